#include "north/json_north.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/data/tag_write.h"

namespace plcnorth {

using plchost::Tag;
using plchost::Value;
using plchost::ValueType;

namespace {

void Replace(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

nlohmann::ordered_json ValueJson(const Tag& t, const Value& v) {
    if (t.format.type == ValueType::boolean) return v.number != 0;
    return plchost::JsonValue(t.format, v);
}

// A tag's message is made for every value the poller reads, so it is
// written by hand rather than built as a JSON object: the same text, in
// the same order, as the JSON library would dump. Anything it does not
// write itself (a float's digits, a string that needs escaping) it leaves
// to the library, so there is one escaper.
void AppendString(std::string& out, const std::string& s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += plchost::JsonText(nlohmann::ordered_json(s));
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

template <typename N> void AppendNumber(std::string& out, N n) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, n);
    out.append(b, r.ptr);
}

void AppendValue(std::string& out, const Tag& t, const Value& v) {
    const plchost::ValueFormat& f = t.format;
    if (f.type == ValueType::boolean) {
        out += v.number != 0 ? "true" : "false";
        return;
    }
    if (v.isstring) return AppendString(out, v.text);
    if (std::isfinite(v.number)) {
        if (f.type == ValueType::hex) return AppendNumber(out, static_cast<unsigned>(v.number));
        // An integer type read as it is: its digits (what JsonValue gets
        // from the text of the value).
        if (plchost::IsInteger(f.type) && !f.Scaled() && std::fabs(v.number) < 9007199254740992.0 &&
            v.number == std::trunc(v.number))
            return AppendNumber(out, static_cast<long long>(v.number));
    }
    out += plchost::JsonText(ValueJson(t, v));
}

// IsoTime, its date and second made once a second (per thread).
void AppendIsoTime(std::string& out, std::int64_t unixms) {
    if (unixms < 0) {
        out += plchost::IsoTime(unixms);
        return;
    }
    thread_local std::int64_t second = -1;
    thread_local std::string prefix;  // "2026-12-22T18:30:00"
    if (unixms / 1000 != second) {
        second = unixms / 1000;
        prefix = plchost::IsoTime(second * 1000);
        prefix.resize(prefix.size() - 5);  // ".000Z"
    }
    const unsigned ms = static_cast<unsigned>(unixms % 1000);
    const char tail[6] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10), 'Z', 0};
    out += prefix;
    out += tail;
}

}  // namespace

const char* QualityName(Quality q) {
    switch (q) {
    case Quality::good: return "good";
    case Quality::bad: return "bad";
    case Quality::stale: return "stale";
    }
    return "?";
}

bool CheckTopicTemplate(const std::string& tmpl, bool needstag, std::string& error) {
    if (tmpl.empty() || tmpl.find_first_of("+#") != std::string::npos || tmpl.front() == '/' ||
        tmpl.back() == '/' || tmpl.find("//") != std::string::npos || tmpl.find('\0') != std::string::npos) {
        error = "bad topic template '" + tmpl + "': no + or #, no empty level";
        return false;
    }
    if (needstag && tmpl.find("{tag}") == std::string::npos) {
        error = "topic template '" + tmpl + "' has no {tag}: every tag would publish to one topic";
        return false;
    }
    std::string rest = tmpl;
    Replace(rest, "{line}", "");
    Replace(rest, "{station}", "");
    Replace(rest, "{tag}", "");
    if (rest.find_first_of("{}") != std::string::npos) {
        error = "topic template '" + tmpl + "': the fields are {line}, {station} and {tag}";
        return false;
    }
    return true;
}

std::string ExpandTopic(const std::string& tmpl, const std::string& line, unsigned station, const std::string& tag) {
    std::string s = tmpl;
    Replace(s, "{line}", line);
    Replace(s, "{station}", std::to_string(station));
    Replace(s, "{tag}", tag);
    return s;
}

std::string TagPayload(const Tag& tag, const Value* value, std::int64_t unixms, Quality q, const std::string& error,
                       std::uint64_t seq) {
    std::string s;
    s.reserve(96);
    s += "{\"value\":";
    if (value) AppendValue(s, tag, *value);
    else s += "null";
    s += ",\"ts\":\"";
    AppendIsoTime(s, unixms);
    s += "\",\"quality\":\"";
    s += QualityName(q);
    s += '"';
    if (q != Quality::good) {
        s += ",\"error\":";
        AppendString(s, error);
    }
    s += ",\"seq\":";
    AppendNumber(s, seq);
    s += '}';
    return s;
}

JsonNorth::JsonNorth(std::vector<Tag> tags, NorthOptions north, MqttOptions mqtt)
    : tags_(std::move(tags)),
      north_(std::move(north)),
      mqtt_(std::move(mqtt)),
      state_(tags_.size()),
      clock_(plchost::ClockOr(north_.clock)),
      integritytimer_(north_.integrityms, clock_) {
    // One clock for the north: its broker reconnects wait on it too.
    if (!mqtt_.clock) mqtt_.clock = &clock_;
    // The connection's texts name its line: serve runs one north per line.
    if (mqtt_.name.empty()) mqtt_.name = north_.line;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        topics_.push_back(ExpandTopic(north_.topic, north_.line, tags_[i].station, tags_[i].name));
        settopics_[topics_.back() + "/set"] = i;
    }
    status_ = ExpandTopic(north_.statustopic, north_.line, 0, "");
}

JsonNorth::~JsonNorth() { Stop(0); }

bool JsonNorth::Start(std::string& error) {
    if (!plchost::Text(store_.Open(north_.bufferpath, north_.bufferbytes, north_.memorybytes), error)) return false;
    SayStoreNews();
    pumper_ = StopSignalsBlocked([this] { Pump(); });
    MqttClient::Hooks hooks;
    const std::string status = status_;
    hooks.will = [status] { return std::optional<MqttMessage>(MqttMessage{status, "offline", 1, true}); };
    hooks.connected = [this](MqttClient& c) { OnConnected(c); };
    hooks.disconnected = [](const std::string& why) {
        std::fprintf(stderr, "plcrtu: mqtt: %s\n", why.c_str());
        std::fflush(stderr);
    };
    hooks.deliveries = [this](const std::vector<DeliveryReport>& reports) {
        {
            std::lock_guard<std::mutex> lock(mail_);
            mailreports_.insert(mailreports_.end(), reports.begin(), reports.end());
        }
        mailed_.notify_one();
    };
    hooks.message = [this](const MqttMessage& m) { OnMessage(m); };
    if (!plchost::Text(MqttClient::Create(mqtt_, std::move(hooks), client_), error)) return false;
    return plchost::Text(client_->Start(), error);
}

void JsonNorth::OnConnected(MqttClient& c) {
    std::uint64_t token = 0;
    // The first message of a fresh connection: the window is empty.
    c.Publish(MqttMessage{status_, "online", 1, true}, token);
    for (const auto& kv : settopics_) {
        const plchost::Error e = c.Subscribe(kv.first, 1);
        if (!e.ok()) {
            std::fprintf(stderr, "plcrtu: mqtt: %s\n", e.text.c_str());
            break;
        }
    }
    std::fprintf(stderr, "plcrtu: mqtt: %s: connected to %s:%u\n", mqtt_.name.c_str(), mqtt_.host.c_str(), mqtt_.port);
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(mail_);
        mailconnect_ = true;
    }
    mailed_.notify_one();
}

// The pump thread: what the network thread left, in the order it came; at
// the stop, what is left of it (the deliveries and losses of the last
// session) before it ends.
namespace {
std::int64_t SteadyMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::uint64_t JsonNorth::BusyMicros() const {
    const std::int64_t since = pumpbusy_.load();
    const std::int64_t now = SteadyMicros();
    return since && now > since ? static_cast<std::uint64_t>(now - since) : 0;
}

void JsonNorth::Pump() {
    std::vector<DeliveryReport> reports;
    for (;;) {
        bool connect, stop;
        {
            pumpbusy_ = 0;
            std::unique_lock<std::mutex> lock(mail_);
            mailed_.wait(lock, [this] { return mailstop_ || mailconnect_ || !mailreports_.empty(); });
            reports.swap(mailreports_);
            connect = mailconnect_;
            stop = mailstop_;
            mailconnect_ = false;
            pumpbusy_ = SteadyMicros();
        }
        // The reports of the last connection settle before the new one
        // replays: a loss puts its message back in its place first.
        if (!reports.empty()) OnDeliveries(reports);
        reports.clear();
        if (connect && !stop) Reconnected();
        if (stop) return;
    }
}

void JsonNorth::Reconnected() {
    ReportDrops();
    WriteAhead();
    std::lock_guard<std::mutex> lock(pump_);
    // The limits are the new connection's: what the last one's kept goes again.
    for (const StoredMessage& m : held_) store_.Again(m);
    held_.clear();
    PumpLocked();
}

// Messages dropped at the buffer's bound go out as one message of their
// own, in the stream with a seq, so a subscriber sees both the gap and why.
void JsonNorth::ReportDrops() {
    std::uint64_t n = 0;
    // A count the file did not keep is the store's news (said by
    // SayStoreNews, once); the drops go out all the same.
    store_.TakeNewDrops(n);
    if (!n) return;
    const std::uint64_t total = store_.Stats().dropped;
    const std::string ts = plchost::IsoTime(clock_.UnixMs());
    store_.Add(status_ + "/dropped", [&](std::uint64_t seq) {
        nlohmann::ordered_json j;
        j["dropped"] = n;
        j["total"] = total;
        j["ts"] = ts;
        j["seq"] = seq;
        return plchost::JsonText(j);
    }, north_.qos, false);
}

// Called with pump_ held. Next hands out only what is in the buffer's file,
// so a message reaches the client after it is written, never before; and it
// writes nothing itself here (the writes are WriteAhead's, once a request),
// so a pump on the network thread after a delivery never writes a part of a
// request being made on the poll thread.
void JsonNorth::PumpLocked() {
    if (!client_ || held_.size() >= mqtt_.maxinflight) return;
    StoredMessage m;
    // One wake-up of the network thread for all that goes out here.
    struct Burst {
        MqttClient& c;
        explicit Burst(MqttClient& client) : c(client) { c.BeginBurst(); }
        ~Burst() { c.EndBurst(); }
    } burst(*client_);
    // Publish says when the connection cannot take more (or is not there):
    // the message goes back, in its place.
    while (store_.Next(m, false)) {
        // Publish's copy; m keeps its own for a resend.
        std::uint64_t token = 0;
        if (!client_->Publish(MqttMessage{m.topic, m.payload, m.qos, m.retain}, token).ok()) {
            store_.Again(m);
            break;
        }
        inflight_.emplace(token, std::move(m));
    }
}

// What the requests made goes to the buffer's file, in one transaction,
// without pump_: the network thread goes on with deliveries meanwhile. A
// file that refuses it (a full disk) is said once, and again when it takes
// writes again (the store tells each change once); meanwhile the messages
// it refused go out from memory, where a kill would lose them.
void JsonNorth::WriteAhead() {
    store_.Spill();  // a refusal is among the news, said once
    SayStoreNews();
}

void JsonNorth::SayStoreNews() {
    // Taken and said under one lock: the poll and pump threads both
    // call this, and a recovery must not be printed before its refusal.
    std::lock_guard<std::mutex> lock(news_);
    for (const std::string& line : store_.TakeNews()) std::fprintf(stderr, "plcrtu: mqtt: %s\n", line.c_str());
    std::fflush(stderr);
}

// A burst of PUBACKs (or a loss) at once: the lock taken once, and the
// window it opened filled once.
void JsonNorth::OnDeliveries(const std::vector<DeliveryReport>& reports) {
    bool pump = false;
    for (const DeliveryReport& r : reports) pump = OnDelivery(r.token, r.result, r.reason) || pump;
    if (!pump) return;
    std::lock_guard<std::mutex> lock(pump_);
    PumpLocked();
}

bool JsonNorth::OnDelivery(std::uint64_t token, Delivery d, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(pump_);
        const auto it = inflight_.find(token);
        if (it == inflight_.end()) return false;  // a status or result message, not from the buffer
        StoredMessage m = std::move(it->second);
        inflight_.erase(it);
        if (d == Delivery::lost) {
            ++stats_.resent;
            store_.Again(m);
            return false;
        }
        if (d == Delivery::held) {
            // Kept, in the buffer still: the broker never saw it.
            ++stats_.held;
            held_.push_back(std::move(m));
            const std::string kind = reason.substr(0, reason.find('('));
            if (heldsaid_.insert(kind).second) {
                std::fprintf(stderr, "plcrtu: mqtt: not sent, kept in the buffer for a connection that takes it: %s\n",
                             reason.c_str());
                std::fflush(stderr);
            }
            return true;
        }
        store_.Done(m);
        if (d == Delivery::delivered) {
            ++stats_.delivered;
        } else {
            ++stats_.refused;
            if (refusedtopics_.emplace(m.topic, true).second) {
                std::fprintf(stderr, "plcrtu: mqtt: the broker refused '%s': %s\n", m.topic.c_str(), reason.c_str());
                std::fflush(stderr);
            }
        }
    }
    return true;
}

void JsonNorth::Begin(const plchost::ScanResult& r) {
    if (r.scan == scan_) return;
    scan_ = r.scan;
    integrity_ = integritytimer_.Due();
}

void JsonNorth::OnRequest(const plchost::Request& q, const plchost::ScanResult& r, bool backoff) {
    Begin(r);
    // The request's messages are made, then written to the buffer in one
    // transaction, and then handed to the client.
    unsigned long made = 0;
    for (std::size_t i : q.tags) made += Consider(i, r.readings[i], backoff);
    WriteAhead();
    std::lock_guard<std::mutex> lock(pump_);
    stats_.made += made;
    PumpLocked();
}

// True when it made a message.
bool JsonNorth::Consider(std::size_t i, const plchost::TagReading& g, bool backoff) {
    const Tag& t = tags_[i];
    TagState& s = state_[i];
    // A tag whose scan class was not due has nothing new, but for the
    // integrity publish of its last reading.
    if (!g.fresh && !(integrity_ && s.published)) return false;
    Quality q = Quality::good;
    if (!g.ok) q = backoff && s.hasgood ? Quality::stale : Quality::bad;
    // The scan that puts a station in backoff failed on its own error;
    // the message says both.
    const std::string error = q == Quality::stale && g.error.find("backoff") == std::string::npos
                                  ? "station " + std::to_string(t.station) + " in backoff: " + g.error
                                  : g.error;
    // Besides report by exception, a bad or stale tag goes out again when
    // its error is another.
    const bool publish = integrity_ ||
                         IsNews(DeadbandOf(t), s.published, q == s.quality, q == Quality::good, s.last, g.value) ||
                         (q != Quality::good && error != s.error);
    if (q == Quality::good && g.fresh) s.hasgood = true, s.good = g.value, s.goodms = g.unixms;
    if (!publish) return false;
    const std::int64_t ts = q == Quality::stale ? s.goodms : g.unixms;
    const Value* v = q == Quality::good ? &g.value : q == Quality::stale ? &s.good : nullptr;
    store_.Add(topics_[i], [&](std::uint64_t seq) { return TagPayload(t, v, ts, q, error, seq); }, north_.qos,
               north_.retain);
    s.published = true;
    s.quality = q;
    s.error = g.ok ? std::string() : error;
    if (q == Quality::good) s.last = g.value;
    return true;
}

void JsonNorth::OnScan(const plchost::ScanResult& r) {
    unsigned long made = 0;
    // Without the per-request hook, the whole scan at once.
    if (r.scan != scan_) {
        Begin(r);
        std::map<unsigned, bool> backoff;
        for (const plchost::StationReport& st : r.stations)
            backoff[st.station] = st.state == plchost::StationState::backoff;
        for (std::size_t i = 0; i < tags_.size(); ++i) made += Consider(i, r.readings[i], backoff[tags_[i].station]);
    }
    if (client_ && client_->Connected()) ReportDrops();
    WriteAhead();
    std::lock_guard<std::mutex> lock(pump_);
    stats_.made += made;
    PumpLocked();
}

void JsonNorth::OnMessage(const MqttMessage& m) {
    const auto it = settopics_.find(m.topic);
    if (it == settopics_.end()) return;
    const std::size_t i = it->second;
    const Tag& t = tags_[i];
    std::lock_guard<std::mutex> lock(writes_);
    const auto refuse = [&](const std::string& why) {
        ++stats_.writesrefused;
        Result(i, false, why);
    };
    // An empty retained message clears a retained one on the broker: no command.
    if (m.retain && m.payload.empty()) return;
    if (!north_.writes) return refuse("writes from MQTT are off (start the poller with --mqtt-writes)");
    if (m.retain) return refuse("a retained set message is never written: it would replay on every reconnect");
    if (!t.writable) return refuse(t.name + " is not writable (its writable column in the tag file)");
    if (m.payload.size() > 4096) return refuse("a set message of more than 4096 bytes");
    // The value: bare ("21.5", "true", "BOILER2") or {"value": ...}.
    std::string text = m.payload;
    const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
    if (!j.is_discarded()) {
        const nlohmann::json v = j.is_object() && j.contains("value") ? j["value"] : j;
        if (v.is_string()) text = v.get<std::string>();
        else if (v.is_boolean()) text = v.get<bool>() ? "true" : "false";
        else if (v.is_number()) text = j.is_object() ? plchost::JsonText(nlohmann::ordered_json(v)) : m.payload;
        else return refuse("the set message holds no value: a number, a string, true or false, or {\"value\": ...}");
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    Write w;
    w.tag = i;
    w.text = text;
    std::string error;
    if (!plchost::Encode(t.format, text, w.words, error)) return refuse(t.name + ": " + error);
    if (pending_.size() >= 1000) return refuse("too many set messages waiting for the line");
    pending_.push_back(std::move(w));
}

void JsonNorth::RunWrites(plchost::Session& session) {
    RunWrites([&session](const Tag& t, const std::vector<std::uint16_t>& words, std::string& error) {
        return plchost::WriteTag(session, t, words, error);
    });
}

void JsonNorth::RunWrites(const Writer& write) {
    std::deque<Write> todo;
    {
        std::lock_guard<std::mutex> lock(writes_);
        todo.swap(pending_);
    }
    for (const Write& w : todo) {
        const Tag& t = tags_[w.tag];
        std::string error;
        const bool ok = write(t, w.words, error);
        std::lock_guard<std::mutex> lock(writes_);
        if (ok) ++stats_.writes;
        else ++stats_.writesrefused;
        Result(w.tag, ok, ok ? w.text : t.name + ": " + error);
    }
}

void JsonNorth::Result(std::size_t tag, bool ok, const std::string& text) {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j[ok ? "value" : "error"] = text;
    j["ts"] = plchost::IsoTime(clock_.UnixMs());
    const std::string p = plchost::JsonText(j);
    std::uint64_t token = 0;
    // Not connected (or the window full): the result is not kept, as a
    // command's answer is for its sender now, not for a later session.
    if (client_) client_->Publish(MqttMessage{topics_[tag] + "/set/result", p, 1, false}, token);
}

void JsonNorth::Stop(unsigned waitms) {
    if (client_) client_->Stop(MqttMessage{status_, "offline", 1, true}, waitms);
    // The client's last reports (its losses: back in the buffer) are the
    // pump thread's to settle before it ends.
    if (pumper_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mail_);
            mailstop_ = true;
        }
        mailed_.notify_one();
        pumper_.join();
    }
    {
        std::lock_guard<std::mutex> lock(pump_);
        for (const StoredMessage& m : held_) store_.Again(m);
        held_.clear();
    }
    if (!client_) return;
    // What did not go out stays in the file for the next run (with the rows
    // delivered meanwhile deleted).
    WriteAhead();
    stats_.mqtt = client_->Stats();
    client_.reset();
}

NorthStats JsonNorth::Stats() const {
    std::lock_guard<std::mutex> wl(writes_);
    std::lock_guard<std::mutex> lock(pump_);
    NorthStats s = stats_;
    s.store = store_.Stats();
    if (client_) s.mqtt = client_->Stats();
    return s;
}

std::string JsonNorth::StatsText() const {
    const NorthStats s = Stats();
    std::ostringstream os;
    os << "--- mqtt statistics ---\n"
       << s.made << " messages made, " << s.delivered << " delivered, " << s.refused << " refused by the broker, "
       << s.resent << " resent after a lost connection";
    if (s.held) os << ", " << s.held << " kept back by the broker's limits (not sent, not refused)";
    os << "\n"
       << s.mqtt.connects << " connects, " << s.mqtt.disconnects << " connections lost, " << s.mqtt.failedconnects
       << " failed attempts\n"
       << "buffer: " << s.store.memory << " in memory, " << s.store.disk << " on disk (" << s.store.diskbytes
       << " bytes), " << s.store.onway << " on their way, " << s.store.dropped << " dropped at the bound";
    if (s.store.fileerrors) os << ", " << s.store.fileerrors << " failed reads or counts of the file (said above)";
    os << "\n";
    if (s.writes || s.writesrefused) os << "writes: " << s.writes << " done, " << s.writesrefused << " refused\n";
    return os.str();
}

}  // namespace plcnorth
