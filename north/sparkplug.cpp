#include "north/sparkplug.h"

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>

#include <pthread.h>

#include <nlohmann/json.hpp>

namespace plcnorth {

using plchost::ScanResult;
using plchost::StationState;
using plchost::Tag;
using plchost::Value;

namespace {

constexpr std::size_t MAXWRITEQUEUE = 1000;   // command writes waiting for the line
constexpr std::size_t HISTORYBATCH = 500;     // metrics of one historical DDATA
constexpr unsigned STOPWAITMS = 2000;          // for the NDEATH to go out on a clean exit
constexpr std::size_t MAXSTATEBYTES = 4096;    // a STATE payload is a small JSON object
constexpr std::size_t MAXCOMMANDBYTES = 65536;  // a command writes a few tags, never megabytes
constexpr std::size_t MAXCOMMANDMETRICS = 1000;

std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A Sparkplug id (group, edge node, device, host): not empty, and none of
// the characters MQTT gives a meaning in topics.
bool CheckId(const std::string& what, const std::string& id, std::string& error) {
    if (id.empty()) {
        error = what + " is empty";
        return false;
    }
    if (id.find_first_of("/+#") != std::string::npos) {
        error = what + " '" + id + "' holds '/', '+' or '#', which a Sparkplug id cannot";
        return false;
    }
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            error = what + " '" + id + "' holds a control character";
            return false;
        }
    }
    return true;
}

void Say(const std::string& text) {
    std::fprintf(stderr, "plcrtu: sparkplug: %s\n", text.c_str());
    std::fflush(stderr);
}

bool SameValue(const Value& a, const Value& b) {
    if (a.isstring || b.isstring) return a.isstring == b.isstring && a.text == b.text;
    if (std::isnan(a.number) && std::isnan(b.number)) return true;
    return a.number == b.number;
}

}  // namespace

bool ParseSparkplugTarget(const std::string& text, EdgeConfig& config, std::string& error) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        error = "--sparkplug '" + text + "': expected GROUP/EDGE_NODE";
        return false;
    }
    config.group = text.substr(0, slash);
    config.edge = text.substr(slash + 1);
    if (!CheckId("--sparkplug group", config.group, error) || !CheckId("--sparkplug edge node", config.edge, error))
        return false;
    return true;
}

bool DeviceName(const std::string& templ, unsigned station, std::string& name, std::string& error) {
    static const std::string key = "{station}";
    name.clear();
    for (std::size_t i = 0; i < templ.size();) {
        if (templ.compare(i, key.size(), key) == 0) {
            name += std::to_string(station);
            i += key.size();
        } else if (templ[i] == '{' || templ[i] == '}') {
            error = "--device-name '" + templ + "': only {station} may stand in braces";
            return false;
        } else {
            name += templ[i++];
        }
    }
    return CheckId("--device-name '" + templ + "' for station " + std::to_string(station), name, error);
}

EdgeNode::EdgeNode(EdgeConfig config, std::vector<Tag> tags, std::vector<TagNorth> north)
    : config_(std::move(config)), tags_(std::move(tags)), north_(std::move(north)) {
    north_.resize(tags_.size());
    last_.resize(tags_.size());
    deviceof_.resize(tags_.size());
    std::map<unsigned, std::size_t> bystation;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const unsigned st = tags_[i].station;
        auto it = bystation.find(st);
        if (it == bystation.end()) {
            Device d;
            d.station = st;
            std::string error;
            if (!DeviceName(config_.devicetemplate, st, d.name, error)) d.name = "station" + std::to_string(st);
            it = bystation.emplace(st, devices_.size()).first;
            bydevice_[d.name] = devices_.size();
            devices_.push_back(std::move(d));
        }
        devices_[it->second].tags.push_back(i);
        deviceof_[i] = it->second;
        byname_[devices_[it->second].name + '\0' + tags_[i].name] = i;
    }
}

EdgeNode::~EdgeNode() { Stop(); }

std::string EdgeNode::Topic(const char* type, const std::string& device) const {
    std::string t = std::string(SPARKPLUG_NAMESPACE) + "/" + config_.group + "/" + type + "/" + config_.edge;
    if (!device.empty()) t += "/" + device;
    return t;
}

std::string EdgeNode::NodeDeathPayload(std::uint64_t bdseq) {
    encoder_.Begin(NowMs(), false, 0);
    encoder_.AddInt64(METRIC_BDSEQ, static_cast<std::int64_t>(bdseq), NowMs());
    return encoder_.Finish();
}

// The will is asked for before every attempt, and an attempt that never got
// a session (no server, a refused CONNECT) registered no will with anyone:
// its bdSeq goes again to the next attempt, so hosts see one more a session.
std::optional<MqttMessage> EdgeNode::WillLocked() {
    willbdseq_ = nextbdseq_;
    MqttMessage m;
    m.topic = Topic("NDEATH");
    m.payload = NodeDeathPayload(willbdseq_);
    m.qos = 1;  // the will of an edge node goes at QoS 1, not retained
    m.retain = false;
    return m;
}

bool EdgeNode::Start(const MqttOptions& options, std::string& error) {
    std::unique_ptr<MqttClient> client;
    {
        std::lock_guard<std::mutex> lock(mu_);
        options_ = options;
        MqttClient::Hooks hooks;
        hooks.will = [this] {
            std::lock_guard<std::mutex> l(mu_);
            return WillLocked();
        };
        hooks.connected = [this](MqttClient& c) {
            std::lock_guard<std::mutex> l(mu_);
            OnConnectedLocked(c);
        };
        hooks.disconnected = [this](const std::string& reason) {
            std::lock_guard<std::mutex> l(mu_);
            if (connected_) Say("connection lost: " + reason);
            connected_ = born_ = false;
            for (Device& d : devices_) d.born = false;
        };
        hooks.message = [this](const MqttMessage& m) {
            std::lock_guard<std::mutex> l(mu_);
            OnMessageLocked(m);
        };
        client = MqttClient::Create(options_, std::move(hooks), error);
        if (!client) return false;
        connected_ = born_ = hostonline_ = false;
        client_ = std::move(client);
    }
    // The client's network thread leaves SIGINT and SIGTERM to the poll loop.
    return client_->Start(error);
}

void EdgeNode::OnConnectedLocked(MqttClient& c) {
    bdseq_ = willbdseq_;
    nextbdseq_ = (bdseq_ + 1) % SEQ_MODULUS;
    connected_ = true;
    born_ = false;
    hostonline_ = false;
    for (Device& d : devices_) d.born = false;
    std::string error;
    if (!c.Subscribe(Topic("NCMD"), 1, error) || !c.Subscribe(Topic("DCMD") + "/+", 1, error))
        Say("subscribing to the commands: " + error);
    // As the JSON north says it: an operator sees the link come up (and
    // every reconnect) without a broker's log.
    const std::string node = " as edge node " + config_.group + "/" + config_.edge;
    const std::string broker = options_.host + ":" + std::to_string(options_.port);
    if (!config_.primaryhost.empty()) {
        // Nothing goes out until the host's retained STATE says online.
        if (!c.Subscribe(std::string(SPARKPLUG_NAMESPACE) + "/STATE/" + config_.primaryhost, STATE_QOS, error))
            Say("subscribing to the primary host's state: " + error);
        Say("connected to " + broker + node + "; the births wait for primary host " + config_.primaryhost +
            " to be online");
        return;
    }
    Say("connected to " + broker + node);
    BirthsLocked();
    FlushStoreLocked();
}

std::uint64_t EdgeNode::NextSeq() {
    seq_ = (seq_ + 1) % SEQ_MODULUS;
    return seq_;
}

bool EdgeNode::Publish(const std::string& topic, std::string payload) {
    if (!client_) return false;
    MqttMessage m;
    m.topic = topic;
    m.payload = std::move(payload);
    m.qos = SPARKPLUG_QOS;
    std::string error;
    if (client_->Publish(m, error) == 0) {
        ++stats_.publishfailed;
        return false;
    }
    return true;
}

void EdgeNode::MetricFor(std::size_t tag, const Last& l, bool birth, MetricOut& m) const {
    const Tag& t = tags_[tag];
    m = MetricOut{};
    m.name = birth ? &t.name : nullptr;
    m.alias = tag + 1;
    m.type = SpTypeOf(t.format);
    m.timestamp = l.ts ? l.ts : NowMs();  // never read yet: null, as of now
    m.quality = l.have ? l.quality : SpQuality::bad;
    m.value = m.quality == SpQuality::bad ? nullptr : &l.value;
    if (birth) {
        m.unit = &t.unit;
        m.description = &north_[tag].description;
    }
}

void EdgeNode::BirthsLocked() {
    if (!connected_) return;
    const std::uint64_t now = NowMs();
    seq_ = 0;
    encoder_.Begin(now, true, 0);
    encoder_.AddInt64(METRIC_BDSEQ, static_cast<std::int64_t>(bdseq_), now);
    encoder_.AddBool(METRIC_REBIRTH, false, now);
    born_ = Publish(Topic("NBIRTH"), encoder_.Finish());
    rebirth_ = !born_;
    if (!born_) return;
    ++stats_.nbirths;
    for (Device& d : devices_) {
        d.born = false;
        if (d.answered && !d.offline) DeviceBirthLocked(d, now);
    }
}

void EdgeNode::DeviceBirthLocked(Device& d, std::uint64_t now) {
    encoder_.Begin(now, true, (seq_ + 1) % SEQ_MODULUS);
    MetricOut m;
    for (std::size_t i : d.tags) {
        Last& l = last_[i];
        MetricFor(i, l, true, m);
        encoder_.Add(m);
    }
    if (!Publish(Topic("DBIRTH", d.name), encoder_.Finish())) return;
    NextSeq();
    d.born = true;
    ++stats_.dbirths;
    stats_.metrics += d.tags.size();
    for (std::size_t i : d.tags) {
        Last& l = last_[i];
        l.published = true;
        l.pubvalue = l.value;
        l.pubquality = l.have ? l.quality : SpQuality::bad;
    }
}

void EdgeNode::DeviceDeathLocked(Device& d, std::uint64_t now) {
    encoder_.Begin(now, true, (seq_ + 1) % SEQ_MODULUS);
    if (Publish(Topic("DDEATH", d.name), encoder_.Finish())) {
        NextSeq();
        ++stats_.ddeaths;
    }
    d.born = false;
}

bool EdgeNode::Changed(std::size_t tag, const Last& l) const {
    if (!l.published) return true;
    const SpQuality q = l.have ? l.quality : SpQuality::bad;
    if (q != l.pubquality) return true;
    if (q == SpQuality::bad) return false;
    if (l.value.isstring || l.pubvalue.isstring) return !SameValue(l.value, l.pubvalue);
    const TagNorth& n = north_[tag];
    if (n.deadband <= 0) return !SameValue(l.value, l.pubvalue);
    if (std::isnan(l.value.number) != std::isnan(l.pubvalue.number)) return true;
    const double diff = std::fabs(l.value.number - l.pubvalue.number);
    const double band = n.deadbandpercent ? std::fabs(l.pubvalue.number) * n.deadband / 100 : n.deadband;
    return diff > band;
}

void EdgeNode::Store(std::size_t tag, const Last& l) {
    if (stored_ >= config_.storelimit) {
        // At the bound the oldest value goes, whichever device it is of.
        Device* oldest = nullptr;
        for (Device& d : devices_)
            if (!d.store.empty() && (!oldest || d.store.front().ts < oldest->store.front().ts)) oldest = &d;
        if (oldest) {
            oldest->store.pop_front();
            --stored_;
            ++stats_.dropped;
        }
    }
    Stored s;
    s.tag = tag;
    s.quality = l.have ? l.quality : SpQuality::bad;
    s.isnull = s.quality == SpQuality::bad;
    s.value = l.value;
    s.ts = l.ts;
    devices_[deviceof_[tag]].store.push_back(std::move(s));
    ++stored_;
    ++stats_.stored;
}

// One DDATA per scan (a timestamp), in the order stored; false when the
// client took no more (the rest goes at the next Service).
bool EdgeNode::FlushDevice(Device& d) {
    while (!d.store.empty()) {
        const std::uint64_t ts = d.store.front().ts;
        std::size_t n = 0;
        encoder_.Begin(NowMs(), true, (seq_ + 1) % SEQ_MODULUS);
        for (auto it = d.store.begin(); it != d.store.end() && n < HISTORYBATCH && it->ts == ts; ++it, ++n) {
            MetricOut m;
            m.alias = it->tag + 1;
            m.type = SpTypeOf(tags_[it->tag].format);
            m.timestamp = it->ts;
            m.historical = true;
            m.quality = it->quality;
            m.value = it->isnull ? nullptr : &it->value;
            encoder_.Add(m);
        }
        if (!Publish(Topic("DDATA", d.name), encoder_.Finish())) return false;
        NextSeq();
        ++stats_.ddata;
        stats_.historical += n;
        stats_.metrics += n;
        d.store.erase(d.store.begin(), d.store.begin() + static_cast<std::ptrdiff_t>(n));
        stored_ -= n;
    }
    return true;
}

void EdgeNode::FlushStoreLocked() {
    if (!Live()) return;
    // A device whose station is away keeps its history until its DBIRTH.
    for (Device& d : devices_)
        if (d.born && !FlushDevice(d)) return;
}

void EdgeNode::Scan(const ScanResult& r) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = static_cast<std::uint64_t>(r.unixms);
    std::map<unsigned, StationState> state;
    for (const plchost::StationReport& s : r.stations) state[s.station] = s.state;
    for (std::size_t i = 0; i < tags_.size() && i < r.readings.size(); ++i) {
        const plchost::TagReading& g = r.readings[i];
        if (!g.fresh) continue;  // its scan class was not due: nothing new
        Last& l = last_[i];
        const std::uint64_t at = g.unixms > 0 ? static_cast<std::uint64_t>(g.unixms) : now;
        if (g.ok) {
            l.have = true;
            l.value = g.value;
            l.ts = at;
            l.quality = SpQuality::good;
        } else if (state[tags_[i].station] != StationState::ok && l.have) {
            l.quality = SpQuality::stale;  // the station did not answer: the last good value, with its time
        } else {
            l.quality = SpQuality::bad;
            l.have = false;
            l.ts = at;
        }
    }
    for (Device& d : devices_) {
        const StationState s = state.count(d.station) ? state[d.station] : StationState::ok;
        d.offline = s == StationState::backoff;
        if (s == StationState::ok) d.answered = true;
        if (Live()) {
            if (d.offline) {
                if (d.born) DeviceDeathLocked(d, now);
                continue;
            }
            if (!d.born) {
                if (d.answered) DeviceBirthLocked(d, now);
                continue;
            }
        }
        if (d.offline || !d.answered) continue;
        std::vector<std::size_t> changed;
        for (std::size_t i : d.tags)
            if (Changed(i, last_[i])) changed.push_back(i);
        if (changed.empty()) continue;
        // In order behind the history: live data waits while the store is not empty.
        const bool live = Live() && d.born && d.store.empty();
        bool sent = false;
        if (live) {
            encoder_.Begin(NowMs(), true, (seq_ + 1) % SEQ_MODULUS);
            MetricOut m;
            for (std::size_t i : changed) {
                MetricFor(i, last_[i], false, m);
                encoder_.Add(m);
            }
            sent = Publish(Topic("DDATA", d.name), encoder_.Finish());
            if (sent) {
                NextSeq();
                ++stats_.ddata;
                stats_.metrics += changed.size();
            }
        }
        for (std::size_t i : changed) {
            Last& l = last_[i];
            if (!sent) Store(i, l);
            l.published = true;
            l.pubvalue = l.value;
            l.pubquality = l.have ? l.quality : SpQuality::bad;
        }
    }
    FlushStoreLocked();
}

void EdgeNode::OnMessageLocked(const MqttMessage& m) {
    const std::string ns = std::string(SPARKPLUG_NAMESPACE) + "/";
    const std::string state = ns + "STATE/" + config_.primaryhost;
    if (!config_.primaryhost.empty() && m.topic == state) {
        ++stats_.states;
        if (m.payload.size() > MAXSTATEBYTES) {
            Say("STATE of " + config_.primaryhost + ": " + std::to_string(m.payload.size()) + " bytes, ignored");
            ++stats_.ignored;
            return;
        }
        const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("online") || !j["online"].is_boolean() ||
            !j.contains("timestamp") || !j["timestamp"].is_number_unsigned()) {
            Say("STATE of " + config_.primaryhost + " is not {\"online\":bool,\"timestamp\":ms}: ignored");
            ++stats_.ignored;
            return;
        }
        const std::uint64_t ts = j["timestamp"].get<std::uint64_t>();
        // An older STATE than one already seen is a late replay: the host's
        // newest word stands.
        if (ts < hoststamp_) {
            ++stats_.ignored;
            return;
        }
        hoststamp_ = ts;
        const bool online = j["online"].get<bool>();
        if (online && !hostonline_) {
            hostonline_ = true;
            Say("primary host " + config_.primaryhost + " is online");
            if (connected_ && !born_) {
                BirthsLocked();
                FlushStoreLocked();
            }
        } else if (!online && hostonline_) {
            hostonline_ = false;
            Say("primary host " + config_.primaryhost + " is offline: disconnecting, values go to the store");
            born_ = false;
            for (Device& d : devices_) d.born = false;
            reconnect_ = true;
        }
        return;
    }
    if (m.retain) {
        // A retained command would replay on every connect.
        ++stats_.ignored;
        Say("retained command on " + m.topic + " ignored");
        return;
    }
    if (m.payload.size() > MAXCOMMANDBYTES) {
        ++stats_.ignored;
        Say("command on " + m.topic + " of " + std::to_string(m.payload.size()) + " bytes ignored (at most " +
            std::to_string(MAXCOMMANDBYTES) + ")");
        return;
    }
    if (m.topic == Topic("NCMD")) {
        std::vector<CommandMetric> metrics;
        std::string error;
        if (!DecodeCommand(m.payload, metrics, error)) {
            ++stats_.ignored;
            Say("NCMD: " + error);
            return;
        }
        bool rebirth = false;
        for (const CommandMetric& c : metrics) {
            if (c.hasname && c.name == METRIC_REBIRTH && c.text == "1") rebirth = true;
            else {
                ++stats_.ignored;
                Say("NCMD metric '" + (c.hasname ? c.name : "alias " + std::to_string(c.alias)) + "' ignored");
            }
        }
        if (rebirth && connected_ && (config_.primaryhost.empty() || hostonline_)) {
            ++stats_.rebirths;
            BirthsLocked();
            FlushStoreLocked();
        }
        return;
    }
    const std::string dcmd = Topic("DCMD") + "/";
    if (m.topic.compare(0, dcmd.size(), dcmd) != 0) {
        ++stats_.ignored;
        return;
    }
    Command(m.topic.substr(dcmd.size()), m.payload);
}

void EdgeNode::Command(const std::string& device, const std::string& payload) {
    const auto dev = bydevice_.find(device);
    std::vector<CommandMetric> metrics;
    std::string error;
    if (dev == bydevice_.end() || !DecodeCommand(payload, metrics, error)) {
        ++stats_.ignored;
        Say("DCMD for " + device + ": " + (dev == bydevice_.end() ? "no such device" : error));
        return;
    }
    if (metrics.size() > MAXCOMMANDMETRICS) {
        ++stats_.ignored;
        Say("DCMD for " + device + ": " + std::to_string(metrics.size()) + " metrics ignored (at most " +
            std::to_string(MAXCOMMANDMETRICS) + " a command)");
        return;
    }
    for (const CommandMetric& c : metrics) {
        std::size_t tag = tags_.size();
        if (c.hasname) {
            const auto it = byname_.find(device + '\0' + c.name);
            if (it != byname_.end()) tag = it->second;
        } else if (c.hasalias && c.alias >= 1 && c.alias <= tags_.size() && deviceof_[c.alias - 1] == dev->second) {
            tag = c.alias - 1;
        }
        const std::string what = "DCMD " + device + " " + (c.hasname ? c.name : "alias " + std::to_string(c.alias));
        std::string why;
        if (tag == tags_.size()) why = "no such metric on this device";
        else if (!config_.writes) why = "writes are off (--mqtt-writes)";
        else if (!north_[tag].writable) why = "the tag is not writable";
        else why = CommandMismatch(c, SpTypeOf(tags_[tag].format));
        if (why.empty() && !c.problem.empty()) why = c.problem;
        if (why.empty() && writes_.size() >= MAXWRITEQUEUE) why = "too many writes waiting for the line";
        WriteAsk w;
        std::string bad;
        if (why.empty() && !plchost::Encode(tags_[tag].format, c.text, w.words, bad)) why = bad;
        if (!why.empty()) {
            ++stats_.refused;
            Say(what + ": refused: " + why);
            continue;
        }
        w.tag = tag;
        w.text = c.text;
        writes_.push_back(std::move(w));
    }
}

bool EdgeNode::Service(plchost::Session& session) {
    std::deque<WriteAsk> writes;
    bool reconnect = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        writes.swap(writes_);
        reconnect = reconnect_;
        reconnect_ = false;
        if (rebirth_ && connected_ && (config_.primaryhost.empty() || hostonline_)) BirthsLocked();
        FlushStoreLocked();
    }
    bool wrote = false;
    for (const WriteAsk& w : writes) {
        std::string error;
        const Tag& t = tags_[w.tag];
        const auto station = static_cast<std::uint8_t>(t.station);
        const bool ok = t.area.kind == plchost::AreaKind::bit
                            ? session.SetBit(t.area.letter, station, t.element, w.words.at(0) != 0, error)
                            : session.WriteWords(t.area.letter, station, t.element, w.words, error);
        std::lock_guard<std::mutex> lock(mu_);
        if (ok) {
            ++stats_.writes;
            wrote = true;
            Say("DCMD " + devices_[deviceof_[w.tag]].name + " " + t.name + ": wrote " + w.text);
        } else {
            ++stats_.refused;
            Say("DCMD " + devices_[deviceof_[w.tag]].name + " " + t.name + ": refused: " + error);
        }
    }
    if (reconnect) {
        // The primary host went away: a clean disconnect with the NDEATH,
        // then a new session that waits for the host's STATE again.
        std::unique_ptr<MqttClient> old;
        std::optional<MqttMessage> death;
        {
            std::lock_guard<std::mutex> lock(mu_);
            old = std::move(client_);
            connected_ = false;  // a disconnect of our own, not a lost connection
            MqttMessage m;
            m.topic = Topic("NDEATH");
            m.payload = NodeDeathPayload(bdseq_);
            m.qos = 1;
            death = m;
        }
        if (reconnector_.joinable()) reconnector_.join();
        reconnector_ = std::thread([this, old = std::move(old), death]() mutable {
            // Like the network thread, this one leaves SIGINT and SIGTERM to the poll loop.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            if (old) old->Stop(death, STOPWAITMS);
            old.reset();
            std::string error;
            MqttOptions options;
            {
                std::lock_guard<std::mutex> lock(mu_);
                options = options_;
            }
            if (!Start(options, error)) Say("reconnecting: " + error);
        });
    }
    return wrote;
}

void EdgeNode::Stop() {
    if (reconnector_.joinable()) reconnector_.join();
    std::unique_ptr<MqttClient> client;
    std::optional<MqttMessage> death;
    {
        std::lock_guard<std::mutex> lock(mu_);
        client = std::move(client_);
        if (!client) return;
        MqttMessage m;
        m.topic = Topic("NDEATH");
        m.payload = NodeDeathPayload(bdseq_);
        m.qos = 1;
        death = m;
        connected_ = born_ = false;
    }
    client->Stop(death, STOPWAITMS);
}

EdgeStats EdgeNode::Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

std::string EdgeNode::StatsText() const {
    const EdgeStats s = Stats();
    std::size_t stored = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stored = stored_;
    }
    char b[512];
    std::snprintf(b, sizeof b,
                  "sparkplug: %lu NBIRTH, %lu DBIRTH, %lu DDATA, %lu DDEATH, %lu metrics; commands: %lu rebirths, "
                  "%lu writes, %lu refused, %lu ignored; store: %lu stored, %lu sent as history, %lu dropped, %zu "
                  "waiting; %lu not accepted by the client\n",
                  s.nbirths, s.dbirths, s.ddata, s.ddeaths, s.metrics, s.rebirths, s.writes, s.refused, s.ignored,
                  s.stored, s.historical, s.dropped, stored, s.publishfailed);
    return b;
}

}  // namespace plcnorth
