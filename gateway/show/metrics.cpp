/*
 * Writes one Snapshot as text in Prometheus's exposition format. MetricsText appends everything to
 * a single string: a Family writes its header when constructed and then one line per sample, so a
 * family must be finished before the next is constructed. Tables pair most metric names with a
 * member pointer or a small function, and the loops go over metrics outside and lines or stations
 * inside, which keeps each family's samples together. Nothing is kept between calls: the values
 * come from the snapshot passed in, apart from the version.
 */
#include "metrics.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "host/data/textfile.h"
#include "plcrtu/plcrtu_version.h"

namespace plcgw {

namespace {

// A label value as the exposition format quotes it: UTF-8, or Prometheus
// refuses the whole scrape.
std::string Quote(const std::string& v) {
    std::string out = "\"";
    for (char c : plchost::Utf8Replaced(v)) {
        // Each character is looked at once, so a backslash added here is not escaped again. The
        // name a\b comes out as "a\\b", and a line break as a backslash and an n, which keeps the
        // sample on one line.
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

std::string Number(double v) {
    char b[64];
    // Nine significant digits: 1234567.891 is written as 1234567.89. Integer samples go through
    // std::to_string instead and lose nothing.
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// Snapshot times are in microseconds and Prometheus expects seconds: 2500 becomes 0.0025.
std::string Seconds(std::uint64_t us) { return Number(static_cast<double>(us) / 1e6); }

using Labels = std::vector<std::pair<std::string, std::string>>;

std::string LabelText(const Labels& labels) {
    // Without labels there are no braces either, and the value follows the bare metric name.
    if (labels.empty()) return "";
    std::string s = "{";
    // Gives, for example, {line="a",station="3"}. Only the values are escaped; the names are
    // written as they are and must already be valid label names.
    for (std::size_t i = 0; i < labels.size(); ++i)
        s += (i ? "," : "") + labels[i].first + "=" + Quote(labels[i].second);
    return s + "}";
}

// One metric family: its HELP and TYPE once, then every sample of it, so
// that the samples of a family stay together as the format requires.
class Family {
public:
    Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
        // The header is written at once, even if no sample follows. The help text is not escaped,
        // so it must hold no line break or backslash.
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const Labels& labels, const std::string& value, const char* suffix = "") {
        // The suffix belongs to the metric name and goes before the labels, as in
        // name_bucket{...}; the header keeps the name without it.
        out_ += name_ + suffix + LabelText(labels) + " " + value + "\n";
    }
    // For whole numbers, written with all their digits however large a counter has grown.
    void Sample(const Labels& labels, unsigned long long value) { Sample(labels, std::to_string(value)); }
    void Histogram(const Labels& labels, const plcgw::Histogram& h) {
        // The counts go out unchanged because they are already cumulative, as le requires: the
        // bucket for a bound holds every answer up to it. Summing them here would count answers
        // twice.
        for (std::size_t i = 0; i < h.BOUNDS_US.size(); ++i) {
            Labels l = labels;
            l.emplace_back("le", Seconds(h.BOUNDS_US[i]));
            Sample(l, std::to_string(h.counts[i]), "_bucket");
        }
        Labels l = labels;
        // The format wants this bucket to equal _count, so both are written from h.count. It also
        // takes in the answers beyond the last bound.
        l.emplace_back("le", "+Inf");
        Sample(l, std::to_string(h.count), "_bucket");
        Sample(labels, Seconds(h.sum_us), "_sum");
        Sample(labels, std::to_string(h.count), "_count");
    }

private:
    // A reference to the caller's string, which has to outlive the Family.
    std::string& out_;
    std::string name_;
};

Labels LineLabel(const LineSnapshot& l) { return {{"line", l.name}}; }
// The line is named here too, since the same station number can occur on two lines and the samples
// would otherwise collide.
Labels StationLabels(const LineSnapshot& l, const StationHealth& h) {
    return {{"line", l.name}, {"station", std::to_string(h.station)}};
}

// A counter of the server, of every line or of every station: Of is
// Counters or StationHealth.
template <typename Of>
struct Counter {
    const char* name;
    const char* help;
    // A pointer to member lets a table row name a field, read later as object.*member. The field
    // must be an unsigned long long exactly; another type does not compile.
    unsigned long long Of::*member;
};
// Read from the snapshot's own counters, while LINE_COUNTERS reads the same struct in each line.
// That is why Counters::requests appears in both tables under different metric names. A new row is
// all a new metric needs.
constexpr Counter<Counters> SERVER_COUNTERS[] = {
    {"plcrtu_requests_total", "Requests received from clients, on every listener.", &Counters::requests},
    {"plcrtu_gateway_exceptions_total", "Exceptions the gateway decided itself (01 03 06 0A 0B).", &Counters::gateway},
    {"plcrtu_busy_total", "Requests answered 06 because their line's queue was full.", &Counters::busy},
    {"plcrtu_connections_total", "Client connections accepted.", &Counters::connections},
    {"plcrtu_connections_refused_total", "Connections refused: not allowed, or too many.", &Counters::refused},
    {"plcrtu_connections_bad_header_total", "Connections closed for a malformed MBAP header.", &Counters::badheader},
    {"plcrtu_connections_idle_closed_total", "Connections closed for idling or not reading.", &Counters::idleclosed},
};
// Families come out in table order. The help of plcrtu_line_unreachable_total begins "Of those"
// and refers to the deadline row before it, so the two rows belong together, and adding their
// values would count requests twice.
constexpr Counter<Counters> LINE_COUNTERS[] = {
    {"plcrtu_line_requests_total", "Requests the line took from clients.", &Counters::requests},
    {"plcrtu_line_answers_total", "Normal answers the line gave.", &Counters::answers},
    {"plcrtu_line_exceptions_total", "Exception answers the line gave, the controllers' and the gateway's.",
     &Counters::exceptions},
    {"plcrtu_line_dropped_deadline_total", "Requests dropped in the queue because their deadline had passed.",
     &Counters::deadline},
    {"plcrtu_line_unreachable_total",
     "Of those, requests answered 0B at once: the line time queued ahead was more than their deadline left.",
     &Counters::unreachable},
    {"plcrtu_line_dropped_client_gone_total", "Requests dropped because their client had gone.", &Counters::dropped},
    {"plcrtu_line_offline_answered_total", "Requests answered 0B at once because their station was offline.",
     &Counters::offline},
    {"plcrtu_line_coalesced_total", "Reads answered by another client's identical transaction.", &Counters::coalesced},
    {"plcrtu_line_cached_total", "Reads answered from a recent read (--cache-ms).", &Counters::cached},
    {"plcrtu_line_frames_total", "Frames sent on the line.", &Counters::frames},
    {"plcrtu_line_tries_total", "Tries on the line, retries included.", &Counters::tries},
    {"plcrtu_line_broadcasts_total", "Broadcast writes sent with no answer awaited.", &Counters::broadcasts},
    {"plcrtu_line_reopens_total", "Tries to reopen the line after it failed.", &Counters::reopens},
};
// The field names differ from the line's: requests answered while offline are in skipped here and
// in offline in Counters.
constexpr Counter<StationHealth> STATION_COUNTERS[] = {
    {"plcrtu_station_requests_total", "Requests to the station.", &StationHealth::requests},
    {"plcrtu_station_answers_total", "Answers from the station, exceptions among them.", &StationHealth::answers},
    {"plcrtu_station_exceptions_total", "Exception answers from the station.", &StationHealth::exceptions},
    {"plcrtu_station_no_answer_total", "Requests the station did not answer.", &StationHealth::noanswer},
    {"plcrtu_station_offline_answered_total", "Requests answered 0B at once while the station was offline.",
     &StationHealth::skipped},
    {"plcrtu_station_dropped_deadline_total", "Requests to the station dropped for their deadline.",
     &StationHealth::deadline},
    {"plcrtu_station_coalesced_total", "Reads of the station answered by another client's transaction.",
     &StationHealth::coalesced},
    {"plcrtu_station_cached_total", "Reads of the station answered from a recent read.", &StationHealth::cached},
};

// The failed tries of a line or a station by kind, as the label kind.
template <typename Of>
struct ErrorKind {
    // Becomes the value of the label kind, so a table's errors form one family that can be summed
    // or split by kind.
    const char* kind;
    unsigned long long Of::*member;
};
// line_failure exists for lines only; the station table below has the other four kinds.
constexpr ErrorKind<Counters> LINE_ERRORS[] = {
    {"timeout", &Counters::timeouts},         {"crc", &Counters::crcerrors},
    {"other_station", &Counters::otherstation}, {"bad_reply", &Counters::badreply},
    {"line_failure", &Counters::linefailures},
};
constexpr ErrorKind<StationHealth> STATION_ERRORS[] = {
    {"timeout", &StationHealth::timeouts},
    {"crc", &StationHealth::crcerrors},
    {"other_station", &StationHealth::otherstation},
    {"bad_reply", &StationHealth::badreply},
};

// A gauge of every line, its value as the sample writes it.
struct LineGauge {
    const char* name;
    const char* help;
    // A function rather than a member pointer, because the fields differ in type and the
    // heartbeat's age needs the snapshot's time as well. Only lambdas without captures convert to
    // it.
    std::string (*value)(const Snapshot&, const LineSnapshot&);
};
std::string Count(unsigned long long v) { return std::to_string(v); }
// The heartbeat's age is unsigned, so a heartbeat later than the snapshot's time gives 0 instead
// of wrapping round to a huge number. With now at 5000000 and the heartbeat at 3500000 it is 1.5.
const LineGauge LINE_GAUGES[] = {
    {"plcrtu_line_up", "1 while the line is open, 0 while it is down and being reopened.",
     [](const Snapshot&, const LineSnapshot& l) { return Count(l.state == LineState::open ? 1 : 0); }},
    {"plcrtu_line_busy", "1 while a request is on the line.",
     [](const Snapshot&, const LineSnapshot& l) { return Count(l.busy ? 1 : 0); }},
    {"plcrtu_line_heartbeat_age_seconds", "Seconds since the line's loop last came round; it grows while the line is stuck.",
     [](const Snapshot& s, const LineSnapshot& l) { return Seconds(s.now > l.heartbeat ? s.now - l.heartbeat : 0); }},
    {"plcrtu_line_queue_depth", "Transactions waiting for the line now.",
     [](const Snapshot&, const LineSnapshot& l) { return Count(l.queuedepth); }},
    {"plcrtu_line_queue_depth_max", "The deepest the line's queue has been.",
     [](const Snapshot&, const LineSnapshot& l) { return Count(l.queuemax); }},
    {"plcrtu_line_queue_limit", "Transactions the line's queue holds; past it, exception 06.",
     [](const Snapshot&, const LineSnapshot& l) { return Count(l.queuelimit); }},
};

// Has to list every StationState: a station in a state left out here would show 0 for all of them.
constexpr StationState STATES[] = {StationState::unknown, StationState::online, StationState::failing,
                                   StationState::offline};

// Calls f(labels, station) for every station of every line.
template <typename F>
void EachStation(const Snapshot& s, F f) {
    // The labels are built for each call and are gone after it, so f must copy what it wants to
    // keep or extend.
    for (const LineSnapshot& l : s.lines)
        for (const StationHealth& h : l.stations) f(StationLabels(l, h), h);
}

// A family with one sample per (labels, kind) of each error kind of a table.
template <typename Of, std::size_t N>
void Errors(Family& f, const Labels& labels, const ErrorKind<Of> (&kinds)[N], const Of& of) {
    for (const ErrorKind<Of>& e : kinds) {
        // A fresh copy for each kind; adding to one shared list would pile up a kind label per
        // round.
        Labels lb = labels;
        lb.emplace_back("kind", e.kind);
        f.Sample(lb, of.*e.member);
    }
}

}  // namespace

std::string MetricsText(const Snapshot& s) {
    std::string out;
    // The value is a constant 1 and the version travels as a label, since a sample's value can
    // only be a number. The temporary Family writes its header and its sample within this one
    // statement.
    Family(out, "plcrtu_build_info", "gauge", "The version of plcrtu serving, as a label.")
        .Sample({{"version", PLCRTU_VERSION}}, 1);
    Family(out, "plcrtu_uptime_seconds", "gauge", "Seconds since the gateway started.").Sample({}, Seconds(s.uptime));
    Family(out, "plcrtu_clients", "gauge", "Client connections open now.").Sample({}, s.clients);
    Family(out, "plcrtu_clients_limit", "gauge", "Client connections served at most at once.").Sample({}, s.clientlimit);
    // Each pass constructs its own Family, so every counter gets its own HELP and TYPE.
    for (const auto& c : SERVER_COUNTERS) Family(out, c.name, "counter", c.help).Sample({}, s.counters.*c.member);
    {
        Family f(out, "plcrtu_reloads_total", "counter", "Reloads of the configuration (SIGHUP): done, or refused.");
        // Both results are written even at 0, so both series exist before the first reload
        // happens.
        f.Sample({{"result", "ok"}}, s.reloads.ok);
        f.Sample({{"result", "refused"}}, s.reloads.refused);
    }

    for (const LineGauge& g : LINE_GAUGES) {
        Family f(out, g.name, "gauge", g.help);
        // With several lines this adds one sample each under the one header; with none, the header
        // stands alone.
        for (const LineSnapshot& l : s.lines) f.Sample(LineLabel(l), g.value(s, l));
    }
    for (const auto& c : LINE_COUNTERS) {
        Family f(out, c.name, "counter", c.help);
        for (const LineSnapshot& l : s.lines) f.Sample(LineLabel(l), l.counters.*c.member);
    }
    {
        Family f(out, "plcrtu_line_errors_total", "counter", "Tries on the line that failed, by kind.");
        // Errors adds five samples per line, one for each row of LINE_ERRORS, zeros included.
        for (const LineSnapshot& l : s.lines) Errors(f, LineLabel(l), LINE_ERRORS, l.counters);
    }
    {
        Family f(out, "plcrtu_line_latency_seconds", "histogram",
                 "Time from a request's arrival to its answer, for the answers the line's controllers gave.");
        // The totals go out as they stand, and the reader of the metrics takes differences over
        // time. History::Sample does that subtraction itself for the page's charts.
        for (const LineSnapshot& l : s.lines) f.Histogram(LineLabel(l), l.latency);
    }

    {
        Family f(out, "plcrtu_station_state", "gauge",
                 "1 for the station's state (unknown: never answered yet; online; failing; offline), 0 for the others.");
        EachStation(s, [&](const Labels& labels, const StationHealth& h) {
            // Four samples per station, of which the current state's is 1: an offline station
            // gives 0, 0, 0 and 1. The old state's series thus falls to 0 on a change instead of
            // lingering at 1.
            for (StationState st : STATES) {
                Labels lb = labels;
                lb.emplace_back("state", StationStateName(st));
                f.Sample(lb, h.state == st ? 1 : 0);
            }
        });
    }
    for (const auto& c : STATION_COUNTERS) {
        Family f(out, c.name, "counter", c.help);
        // All the stations are walked again for each counter. One walk writing all the counters of
        // a station would mix the families.
        EachStation(s, [&](const Labels& labels, const StationHealth& h) {
            f.Sample(labels, h.*c.member);
        });
    }
    {
        Family f(out, "plcrtu_station_errors_total", "counter", "Tries to the station that failed, by kind.");
        EachStation(s, [&](const Labels& labels, const StationHealth& h) {
            // The station's labels come first and kind is added after them, so these samples carry
            // line, station and kind.
            Errors(f, labels, STATION_ERRORS, h);
        });
    }
    {
        Family f(out, "plcrtu_station_latency_seconds", "histogram",
                 "Time from a request's arrival to the station's answer.");
        EachStation(s, [&](const Labels& labels, const StationHealth& h) {
            // Every station gets a full set of buckets, so this family grows with stations times
            // bounds.
            f.Histogram(labels, h.latency);
        });
    }
    {
        Family f(out, "plcrtu_station_last_answer_age_seconds", "gauge",
                 "Seconds since the station last answered; absent for a station that never did.");
        EachStation(s, [&](const Labels& labels, const StationHealth& h) {
            // A lastanswer of 0 means no answer yet, and an age counted from it would be
            // meaningless, so the sample is left out. The second test keeps the unsigned
            // subtraction from wrapping when the answer is later than the snapshot's time.
            if (h.lastanswer && s.now >= h.lastanswer) f.Sample(labels, Seconds(s.now - h.lastanswer));
        });
    }
    // The north of each line whose tags serve publishes.
    const auto eachnorth = [&s](const std::function<void(const Labels&, const NorthRow&)>& f) {
        // Lines with their north off are passed over, so they have no north samples at all, not
        // zeros.
        for (const LineSnapshot& l : s.lines)
            if (l.north.on) f(LineLabel(l), l.north);
    };
    const struct {
        const char* name;
        const char* type;
        // The type is a column of its own because the table mixes kinds: the waiting messages can
        // fall again and are a gauge, while the other three are counters.
        unsigned long long NorthRow::*member;
        const char* help;
    } NORTH[] = {
        {"plcrtu_north_published_total", "counter", &NorthRow::published, "Messages the broker acknowledged."},
        {"plcrtu_north_waiting", "gauge", &NorthRow::waiting, "Messages waiting in the store and forward buffer."},
        {"plcrtu_north_dropped_total", "counter", &NorthRow::dropped, "Messages dropped at the buffer's bound."},
        {"plcrtu_north_refused_total", "counter", &NorthRow::refused, "Messages the broker refused."},
    };
    // Without a single north that is on, these families are left out entirely, headers included,
    // unlike the line and station families above.
    bool anynorth = false;
    for (const LineSnapshot& l : s.lines) anynorth = anynorth || l.north.on;
    for (const auto& n : NORTH) {
        if (!anynorth) break;
        Family f(out, n.name, n.type, n.help);
        eachnorth([&](const Labels& labels, const NorthRow& r) { f.Sample(labels, r.*n.member); });
    }
    if (anynorth) {
        Family f(out, "plcrtu_north_connected", "gauge", "1 while the north is connected to its broker.");
        // A 0 here means the north is on but has no connection; a line whose north is off has no
        // sample.
        eachnorth([&](const Labels& labels, const NorthRow& r) { f.Sample(labels, r.connected ? 1ull : 0ull); });
    }
    // Every header and sample ends with a line feed, so the text does too, as the format requires
    // of its last line.
    return out;
}

}  // namespace plcgw
