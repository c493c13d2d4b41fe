#include "plant.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gateway/line/line_scan.h"
#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/data/textfile.h"
#include "host/data/values.h"
#include "host/line/transport.h"
#include "north_sink.h"
#include "report.h"
#if !defined(PLCRTU_NO_MQTT)
#include "north/json_north.h"
#endif

namespace plctool {

namespace {

constexpr unsigned MIN_SCAN_DEADLINE_MS = 250;

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The north's options of the file for one line: [mqtt] as poll takes it, the
// line's name in its topics, client id and buffer file.
NorthText NorthOf(const plcconfig::Mqtt& m, const std::string& line, std::size_t scanned) {
    NorthText t;
    for (const plcconfig::MqttOption& o : m.options) {
        // The flags: present means on.
        if (o.option == "--mqtt-retain" || o.option == "--mqtt-writes") {
            (o.option == "--mqtt-retain" ? t.retain : t.writes) = true;
            continue;
        }
        // Several lines, each a north of its own: what names one north
        // cannot be shared by all.
        if (scanned > 1 && (o.option == "--line-name" || o.option == "--mqtt-client-id"))
            throw UsageError{o.at.Text() + ": serve publishes " + std::to_string(scanned) +
                             " lines, each under its own name and client id; leave it out"};
        if (scanned > 1 && (o.option == "--mqtt-topic" || o.option == "--mqtt-status-topic") &&
            o.value.find("{line}") == std::string::npos)
            throw UsageError{o.at.Text() + ": serve publishes " + std::to_string(scanned) +
                             " lines: the topic needs {line} to keep them apart"};
        if (std::string* field = NorthField(t, o.option)) *field = o.value;
    }
    if (t.line.empty()) t.line = line;
    return t;
}

}  // namespace

class PlantLine {
public:
    PlantLine(const plcconfig::Config& c, const plcconfig::Line& l) : name_(l.name) {
        const unsigned first = l.stations.empty() ? 1 : l.stations[0].id;
        std::string why;
        if (!plchost::LoadTagFile(l.tags, first, tags_, why)) throw UsageError{l.tagsat.Text() + ": " + why};
        // As poll compiles them, but every request in one Modbus read: the
        // line's queue carries Modbus requests, and a client's identical
        // read may then ride on the scan's.
        plchost::CompileOptions co;
        if (c.poll.maxgap) co.maxgap = *c.poll.maxgap;
        if (!c.poll.maxrequest.empty() && !plchost::ParseMaxRequest(c.poll.maxrequest, co, why))
            throw UsageError{"[poll] max_request: " + why};
        co.blockreads = false;
        co.maxrequest = std::min(co.maxrequest, plchost::modbus::MAXREADREGS);
        for (auto& [station, most] : co.stationmax) most = std::min(most, plchost::modbus::MAXREADREGS);
        intervalms_ = l.intervalms.value_or(c.poll.intervalms.value_or(1000));
        plan_ = plchost::CompileClasses(tags_, co, intervalms_);
        for (const plchost::Request& q : plan_) {
            plcgw::Action a;
            std::vector<std::uint8_t> pdu;
            if (!plcgw::ScanAction(q, a, pdu, why)) throw UsageError{l.tagsat.Text() + ": " + why};
            if (q.intervalms) intervalms_ = std::min(intervalms_ ? intervalms_ : q.intervalms, q.intervalms);
        }
        deadlinems_ = l.deadlinems.value_or(plcgw::LineOptions{}.deadlinems);
        rows_.resize(tags_.size());
        if (c.mqtt) north_ = NorthOf(*c.mqtt, name_, 0), hasnorth_ = true;
    }
    ~PlantLine() { Stop(); }

    void CheckNorth(const plcconfig::Config& c, std::size_t scanned) {
        if (hasnorth_) north_ = NorthOf(*c.mqtt, name_, scanned), CheckNorthText(north_);
    }

    void Start(plcgw::Gateway& gateway) {
#if !defined(PLCRTU_NO_MQTT)
        if (hasnorth_) json_ = StartJsonNorth(north_, tags_);
#else
        if (hasnorth_) StartNorth(north_, tags_);  // says this build has no MQTT
#endif
        const std::string name = name_;
        scanner_ = std::make_unique<plcgw::LineScanner>(
            name_, [&gateway, name](plcgw::Job job) { return gateway.Submit(name, std::move(job)); },
            [&gateway, name](unsigned station) { return gateway.Offline(name, station); }, tags_, plan_);
        thread_ = std::thread([this] { Loop(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        stopflag_ = true;
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (scanner_) scanner_->Abandon();
#if !defined(PLCRTU_NO_MQTT)
        if (json_ && !stopped_) json_->Stop(2000), stopped_ = true;
#endif
    }

    void Fill(plcgw::Snapshot& s) const {
        for (plcgw::LineSnapshot& l : s.lines) {
            if (l.name != name_) continue;
            l.scanned = true;
            const std::int64_t now = UnixMs();
            {
                std::lock_guard<std::mutex> lock(mu_);
                l.tags.clear();
                for (std::size_t i = 0; i < tags_.size(); ++i) {
                    const plchost::Tag& t = tags_[i];
                    const Row& r = rows_[i];
                    plcgw::TagRow row;
                    row.name = t.name;
                    row.station = t.station;
                    row.unit = t.unit;
                    if (!r.read) {
                        row.quality = "not read";
                    } else if (r.reading.ok()) {
                        row.quality = "good";
                        row.value = plchost::Printable(plchost::FormatValue(t.format, r.reading.value));
                        row.agems = std::max<std::int64_t>(0, now - r.reading.unixms);
                    } else if (r.stale && r.hasgood) {
                        row.quality = "stale";
                        row.value = plchost::Printable(plchost::FormatValue(t.format, r.good));
                        row.agems = std::max<std::int64_t>(0, now - r.goodms);
                        row.error = r.reading.error.text;
                    } else {
                        row.quality = "bad";
                        row.error = r.reading.error.text;
                        row.agems = std::max<std::int64_t>(0, now - r.reading.unixms);
                    }
                    l.tags.push_back(std::move(row));
                }
            }
#if !defined(PLCRTU_NO_MQTT)
            if (json_) {
                const plcnorth::NorthStats n = json_->Stats();
                l.north.on = true;
                l.north.connected = json_->Connected();
                l.north.published = n.delivered;
                l.north.waiting = n.store.memory + n.store.disk;
                l.north.dropped = n.store.dropped;
                l.north.refused = n.refused;
            }
#endif
        }
    }

    std::string Said() const {
        std::string s = "line " + name_ + ": " + std::to_string(tags_.size()) + (tags_.size() == 1 ? " tag in " : " tags in ") +
                        std::to_string(plan_.size()) + (plan_.size() == 1 ? " request" : " requests") + " every " +
                        std::to_string(intervalms_) + " ms through its queue";
        return s + (hasnorth_ ? ", north to " + north_.url + " as " + north_.line : ", no north");
    }

    std::string StatsText() const {
#if !defined(PLCRTU_NO_MQTT)
        if (json_) return "line " + name_ + ": " + json_->StatsText();
#endif
        return "";
    }

private:
    struct Row {
        bool read = false, stale = false, hasgood = false;
        plchost::TagReading reading;
        plchost::Value good;
        std::int64_t goodms = 0;
    };

    void Loop() {
        const plchost::Poller::RequestHook hook = [this](const plchost::Request& q, const plchost::ScanResult& r,
                                                         bool backoff) {
#if !defined(PLCRTU_NO_MQTT)
            if (json_) json_->OnRequest(q, r, backoff);
#else
            (void)q, (void)r, (void)backoff;
#endif
        };
        while (!stopflag_) {
            const auto start = std::chrono::steady_clock::now();
            // The scan's reads are due by the next scan; but a read needs the
            // least reply timeout and the answer's margin the queue grants a
            // try, or every read of a fast scan would be answered 0B unsent.
            const unsigned deadline = intervalms_ ? std::max(intervalms_, MIN_SCAN_DEADLINE_MS) : deadlinems_;
            const plchost::ScanResult r = scanner_->Scan(deadline, stopflag_, hook);
            if (r.interrupted) break;
            Keep(r);
#if !defined(PLCRTU_NO_MQTT)
            if (json_) {
                json_->OnScan(r);
                // The set messages that came meanwhile, through the queue
                // like a client's writes, each due within the scan's interval.
                json_->RunWrites([this, deadline](const plchost::Tag& t, const std::vector<std::uint16_t>& words,
                                                  std::string& error) {
                    return scanner_->Write(t, words, deadline, stopflag_, error);
                });
            }
#endif
            // Scans start every interval; one that took longer is followed at once.
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_until(lock, start + std::chrono::milliseconds(intervalms_), [this] { return stop_; });
        }
    }

    void Keep(const plchost::ScanResult& r) {
        std::vector<bool> offline(256, false);
        for (const plchost::StationReport& st : r.stations)
            offline[st.station & 0xFF] = st.state == plchost::StationState::backoff;
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = 0; i < tags_.size() && i < r.readings.size(); ++i) {
            const plchost::TagReading& g = r.readings[i];
            Row& row = rows_[i];
            if (!g.fresh && row.read) continue;
            row.read = true;
            row.reading = g;
            row.stale = !g.ok() && offline[tags_[i].station & 0xFF];
            if (g.ok()) row.hasgood = true, row.good = g.value, row.goodms = g.unixms;
        }
    }

    std::string name_;
    std::vector<plchost::Tag> tags_;
    std::vector<plchost::Request> plan_;
    unsigned intervalms_ = 1000, deadlinems_ = 1000;
    NorthText north_;
    bool hasnorth_ = false, stopped_ = false;
#if !defined(PLCRTU_NO_MQTT)
    std::unique_ptr<plcnorth::JsonNorth> json_;
#endif
    std::unique_ptr<plcgw::LineScanner> scanner_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<bool> stopflag_{false};
    std::vector<Row> rows_;
    std::thread thread_;
};

Plant::Plant(const plcconfig::Config& c, const std::vector<std::string>& lines) {
    for (const std::string& name : lines) {
        const plcconfig::Line* l = c.FindLine(name);
        if (l && !l->tags.empty()) lines_.push_back(std::make_unique<PlantLine>(c, *l));
    }
    for (auto& l : lines_) l->CheckNorth(c, lines_.size());
}

Plant::~Plant() { Stop(); }

void Plant::Start(plcgw::Gateway& gateway) {
    // A north that does not start ends serve: the lines started before it
    // stop first, for none may scan a gateway that is going away.
    try {
        for (auto& l : lines_) l->Start(gateway);
    } catch (...) {
        Stop();
        throw;
    }
}

void Plant::Fill(plcgw::Snapshot& s) const {
    for (const auto& l : lines_) l->Fill(s);
}

void Plant::Stop() {
    for (auto& l : lines_) l->Stop();
}

std::vector<std::string> Plant::Said() const {
    std::vector<std::string> said;
    for (const auto& l : lines_) said.push_back(l->Said());
    return said;
}

std::string Plant::StatsText() const {
    std::string s;
    for (const auto& l : lines_) s += l->StatsText();
    return s;
}

}  // namespace plctool
