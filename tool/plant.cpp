#include "plant.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/plan.h"
#include "gateway/line/line_scan.h"
#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/data/textfile.h"
#include "host/data/values.h"
#include "host/line/transport.h"
#include "north_sink.h"
#include "report.h"
#include "sparkplug_sink.h"

namespace plctool {

namespace {

constexpr unsigned MIN_SCAN_DEADLINE_MS = 250;

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The north's options of the file for one line: [mqtt] as poll takes it, the
// line's name in its topics, client id and buffer file; with [mqtt]
// sparkplug, the line is an edge node of that group.
struct LineNorthText {
    NorthText mqtt;
    SparkplugText sparkplug;
};

LineNorthText NorthOf(const plcconfig::Mqtt& m, const plcconfig::Line& line, std::size_t scanned) {
    LineNorthText l;
    NorthText& t = l.mqtt;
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
        if (std::string* field = SparkplugField(l.sparkplug, o.option))
            *field = o.option == "--sparkplug" ? o.value + "/" + line.Node() : o.value;
    }
    if (t.line.empty()) t.line = line.name;
    return l;
}

// A tag file's text, for a reload to see whether it changed; read as its
// loader reads it, which has read it by then.
std::string TagFileText(const std::string& path) {
    std::string text, error;
    plchost::ReadTextFile(path, "tag file", plchost::TextLimits{plchost::MAX_TAG_FILE_BYTES, plchost::MAX_TAG_LINE},
                          text, error);
    return text;
}

// A test's fault: the name of a line whose north hand-off stalls after its
// first scan, so that a test sees the watchdog stop its pings. Said loudly
// whenever it is set; nothing but a test sets a variable of this name.
std::string StallLine() {
    const char* v = std::getenv("PLCRTU_TEST_STALL_NORTH");
    return v ? v : "";
}

}  // namespace

class PlantLine {
public:
    PlantLine(const plcconfig::Config& c, const plcconfig::Line& l) : name_(l.name) {
        const unsigned first = l.stations.empty() ? 1 : l.stations[0].id;
        std::string why;
        if (!plchost::LoadTagFile(l.tags, first, tags_, why)) throw UsageError{l.tagsat.Text() + ": " + why};
        // As serve sends them, the same plan check-config counts.
        if (!plcconfig::ScanPlan(c, l, tags_, plan_, intervalms_, why)) throw UsageError{why};
        deadlinems_ = l.deadlinems.value_or(plcgw::LineOptions{}.deadlinems);
        rows_.resize(tags_.size());
        if (c.mqtt) north_ = NorthOf(*c.mqtt, l, 0), hasnorth_ = true;
        // What a reload compares, a text each: equal, unchanged.
        tagskey_ = l.tags + "\n" + TagFileText(l.tags) + "\n" + std::to_string(c.poll.maxgap.value_or(0)) + "\n" +
                   c.poll.maxrequest;
        intervalkey_ = std::to_string(intervalms_) + "/" + std::to_string(deadlinems_);
        if (c.mqtt)
            for (const plcconfig::MqttOption& o : c.mqtt->options) northkey_ += o.option + "=" + o.value + "\n";
        // A Sparkplug line's node name is the line's own key, not [mqtt]'s.
        if (c.mqtt) northkey_ += "node=" + l.Node() + "\n";
        stall_ = StallLine() == name_;
    }

    const std::string& Name() const { return name_; }
    // What changed against the line running before, "" for nothing.
    std::string Changed(const PlantLine& before) const {
        std::string what;
        const auto add = [&what](const char* w) { what += (what.empty() ? "" : ", ") + std::string(w); };
        if (tagskey_ != before.tagskey_) add("tags changed");
        if (intervalkey_ != before.intervalkey_) add("interval changed");
        if (northkey_ != before.northkey_ || hasnorth_ != before.hasnorth_) add("north settings changed");
        return what;
    }
    // How long its scan thread has been past the bound of what it does now
    // (a scan's reads, a write: their deadline), or its north's own thread
    // on one piece of work, whichever is longer; 0 when neither is.
    std::uint64_t OverdueMicros() const {
        const std::uint64_t since = busysince_.load(), allowed = allowedus_.load();
        const std::uint64_t now = plchost::NowMicros();
        std::uint64_t late = since && now > since + allowed ? now - since - allowed : 0;
        if (sink_) late = std::max(late, sink_->BusyMicros());
        return late;
    }
    ~PlantLine() { Stop(); }

    // Takes the place of before, stopped: a Sparkplug node's next session
    // goes on from its bdSeq, as a node that reconnects does, or hosts would
    // see the new NBIRTH under the bdSeq of the NDEATH just sent.
    void Follow(const PlantLine& before) {
        if (before.sink_) firstbdseq_ = before.sink_->NextBdSeq();
    }

    void CheckNorth(const plcconfig::Config& c, std::size_t scanned) {
        if (!hasnorth_) return;
        north_ = NorthOf(*c.mqtt, *c.FindLine(name_), scanned);
        CheckNorthText(north_.mqtt);
    }

    void Start(plcgw::Gateway& gateway) {
        StartNorth();
        const std::string name = name_;
        scanner_ = std::make_unique<plcgw::LineScanner>(
            name_, [&gateway, name](plcgw::Job job) { return gateway.Submit(name, std::move(job)); },
            [&gateway, name](unsigned station) { return gateway.Offline(name, station); }, tags_, plan_);
        if (stall_)
            std::fprintf(stderr, "plcrtu serve: test hook PLCRTU_TEST_STALL_NORTH: line %s's north stalls after its first scan\n",
                         name_.c_str());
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
        StopNorth();
    }

    // The line's north, JSON or Sparkplug alike: the scan feeds either the
    // same way, and either stops the same way (offline, or its NDEATH, with
    // what did not go out kept in its file for the next start). Under mu_,
    // for the status page reads it from another thread; the scan's thread
    // uses it unlocked, so a restart goes with the scan stopped or on that
    // thread.
    void StartNorth() {
        if (!hasnorth_) return;
        std::unique_ptr<NorthSink> sink = StartNorthOf(north_.mqtt, north_.sparkplug, tags_, firstbdseq_);
        std::lock_guard<std::mutex> lock(mu_);
        sink_ = std::move(sink);
        stopped_ = false;
    }

    void StopNorth() {
        NorthSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!sink_ || stopped_) return;
            sink = sink_.get();
            stopped_ = true;
        }
        sink->Stop();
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
                if (sink_) l.north = sink_->Row();
            }
        }
    }

    std::string Said() const {
        std::string s = "line " + name_ + ": " + std::to_string(tags_.size()) + (tags_.size() == 1 ? " tag in " : " tags in ") +
                        std::to_string(plan_.size()) + (plan_.size() == 1 ? " request" : " requests") + " every " +
                        std::to_string(intervalms_) + " ms through its queue";
        if (!hasnorth_) return s + ", no north";
        if (north_.sparkplug.Given()) return s + ", north to " + north_.mqtt.url + " as Sparkplug B edge node " + north_.sparkplug.target;
        return s + ", north to " + north_.mqtt.url + " as " + north_.mqtt.line;
    }

    std::string StatsText() const { return sink_ ? "line " + name_ + ": " + sink_->StatsText() : ""; }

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
            if (sink_) sink_->OnRequest(q, r, backoff);
        };
        while (!stopflag_) {
            const auto start = std::chrono::steady_clock::now();
            // The scan's reads are due by the next scan; but a read needs the
            // least reply timeout and the answer's margin the queue grants a
            // try, or every read of a fast scan would be answered 0B unsent.
            const unsigned deadline = intervalms_ ? std::max(intervalms_, MIN_SCAN_DEADLINE_MS) : deadlinems_;
            Busy(deadline);
            const plchost::ScanResult r = scanner_->Scan(deadline, stopflag_, hook);
            if (r.interrupted) break;
            Keep(r);
            Busy(0);  // the hand-off to the north takes no line time
            while (stall_ && !stopflag_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (sink_) {
                sink_->OnScan(r);
                // The writes MQTT asked for meanwhile, through the queue like
                // a client's writes, each due within the scan's interval.
                sink_->BetweenScans([this, deadline](const plchost::Tag& t, const std::vector<std::uint16_t>& words,
                                                     std::string& error) {
                    Busy(deadline);
                    const bool ok = scanner_->Write(t, words, deadline, stopflag_, error);
                    Busy(0);
                    return ok;
                });
            }
            // Scans start every interval; one that took longer is followed at once.
            busysince_ = 0;  // waiting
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
    LineNorthText north_;
    bool hasnorth_ = false, stopped_ = false;
    std::uint64_t firstbdseq_ = 0;  // Sparkplug: of the north's first CONNECT
    std::unique_ptr<NorthSink> sink_;  // the line's north, JSON or Sparkplug
    std::unique_ptr<plcgw::LineScanner> scanner_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<bool> stopflag_{false};
    std::vector<Row> rows_;
    std::string tagskey_, intervalkey_, northkey_;
    bool stall_ = false;
    // What the scan thread does now: since when (NowMicros; 0 while it
    // waits between scans), and the line time it may take (a scan's reads
    // and a write end by their deadline). Past both by the watchdog's
    // bound, the scan or its north is stuck.
    void Busy(unsigned deadlinems) {
        allowedus_ = 1000ull * deadlinems;
        busysince_ = plchost::NowMicros();
    }
    std::atomic<std::uint64_t> busysince_{0}, allowedus_{0};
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
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) l->Fill(s);
}

void Plant::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : lines_) l->Stop();
}

std::vector<std::string> Plant::Said() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> said;
    for (const auto& l : lines_) said.push_back(l->Said());
    return said;
}

std::string Plant::StatsText() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l->StatsText();
    return s;
}

void Plant::Replace(Plant& next, const std::set<std::string>& restart, plcgw::Gateway& gateway,
                    const std::function<void()>& between, std::vector<std::string>& said) {
    std::vector<std::unique_ptr<PlantLine>> old, kept, starting;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old.swap(lines_);
    }
    // Each line of next: ours kept when nothing of it changed, else next's.
    for (auto& n : next.lines_) {
        auto mine = std::find_if(old.begin(), old.end(), [&n](const auto& o) { return o && o->Name() == n->Name(); });
        if (mine == old.end()) {
            said.push_back("line " + n->Name() + ": tags added, scan and north started");
        } else {
            const std::string what = n->Changed(**mine);
            if (what.empty() && !restart.count(n->Name())) {
                kept.push_back(std::move(*mine));
                continue;
            }
            said.push_back("line " + n->Name() + ": " + (what.empty() ? "" : what + ", ") + "scan and north restarted");
        }
        starting.push_back(std::move(n));
    }
    next.lines_.clear();
    for (const auto& o : old) {
        if (!o) continue;
        const bool there = std::any_of(starting.begin(), starting.end(), [&o](const auto& n) { return n->Name() == o->Name(); });
        if (!there) said.push_back("line " + o->Name() + ": scan and north stopped");
    }
    // The lines kept go on being shown while the rest change.
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_ = std::move(kept);
    }
    // Ours that were not kept stop: the scan first, then its north; the
    // line that takes one's place follows it.
    for (auto& o : old) {
        if (!o) continue;
        o->Stop();
        for (auto& n : starting)
            if (n->Name() == o->Name()) n->Follow(*o);
    }
    old.clear();
    between();
    for (auto& n : starting) {
        try {
            n->Start(gateway);
        } catch (const UsageError& e) {
            said.push_back("line " + n->Name() + ": north does not start: " + e.text);
            n->Stop();
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(std::move(n));
    }
}

std::string Plant::Stuck(std::uint64_t us) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string stuck;
    for (const auto& l : lines_)
        if (l->OverdueMicros() > us) stuck += (stuck.empty() ? "" : ", ") + l->Name();
    return stuck;
}

}  // namespace plctool
