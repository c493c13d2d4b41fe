// probe: how fast one station answers. N reads of one element, each timed
// from the last byte of the request to the first byte of the reply, the
// failures by kind, and the timeout this station wants at this speed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "host/field/probe.h"
#include "host/line/usb_latency.h"
#include "report.h"

namespace plctool {

namespace {

// The count stays text until RunProbe parses it, so a bad value gets the tool's own message with
// the range in it.
struct ProbeOptions {
    std::string element, count = "100";
};

// Checks the arguments before it opens the line, so a typing mistake costs no traffic. Then one
// plan is built, run count times, and the timings and counters are summed up at the end.
int RunProbe(const CommonOptions& o, const ProbeOptions& a) {
    Area area{};
    std::int32_t element = 0;
    std::string error;
    if (a.element.empty()) throw UsageError{"probe: give one element, e.g. probe N100 --count 100"};
    if (!ParseElement(a.element, area, element, error)) throw UsageError{"probe: " + error};
    unsigned long long count;
    if (!ParseNumber(a.count, 1, 1000000, count))
        throw UsageError{"bad value '" + Shown(a.count) + "' for --count: expected 1 to 1000000"};
    // Address 0 is the Modbus broadcast, which no station answers, so there would be nothing to
    // time.
    if (o.station < 1 || o.station > 247)
        throw UsageError{"bad station " + std::to_string(o.station) + ": a controller answers as station 1 to 247"};

    // Works on a copy because the caller's options are const. With retries, a failed first attempt
    // could hide inside a read that ended well.
    CommonOptions once = o;
    once.tries = 1;  // every read is one measurement
    Line line;
    if (!OpenLine(once, line, error)) return Fail(error);
    SayLatency(o, line.notes);
    Driver& driver = line.driver;
    Session& session = *line.session;
    const auto station = static_cast<std::uint8_t>(o.station);
    Plan plan;
    const Error built = driver.Read(area.letter, station, element, 1, plan);
    if (!built.ok()) return Fail("probe " + a.element + ": " + built.text);
    // The wait printed below and the lengths given to Summarise come from frames[0], and one run
    // must be one request for its timing to mean anything.
    if (plan.frames.size() != 1) return Fail("probe " + a.element + ": the driver built no single read frame");
    if (!o.json)
        Out(Format("probe %s at station %u: %llu reads over %s, waiting %u ms each\n", a.element.c_str(), o.station,
                   count, line.transport->Name().c_str(), session.TimeoutMs(plan.frames[0])));
    // Shows the heading before the reads start, which can take long when the station is silent.
    std::fflush(stdout);

    ProbeStats stats;
    std::string lasterror;
    for (unsigned long long i = 0; i < count; ++i) {
        std::vector<std::uint8_t> data;
        // Taken before the run, so that the comparison after it tells whether this very read timed
        // out; the session's counter runs on over all the reads.
        const unsigned long timeoutsbefore = session.Counters().timeouts;
        ++stats.reads;
        const Error e = session.Run(plan, data);
        const bool ok = e.ok();
        // Keeps the latest failure only; the counters hold how many there were of each kind.
        if (!ok) lasterror = e.text;
        stats.ok += ok;
        // Any reply that came in time counts: an exception or a damaged
        // reply is the station answering all the same.
        const ReplyTiming& t = session.LastTiming();
        // A sample needs a first byte, stamped no earlier than the end of the request, and no
        // timeout counted during this read. The stamps are in microseconds and the samples in
        // milliseconds: 12500 between the two gives 12.5.
        if (t.first && t.first >= t.sent && session.Counters().timeouts == timeoutsbefore)
            stats.times.push_back(static_cast<double>(t.first - t.sent) / 1000);
    }
    stats.counters = session.Counters();
    // Runs after the loop because it works on the collected times. The line settings and both
    // frame lengths go in as well, since the time a frame takes on the wire depends on them.
    Summarise(stats, o.line.settings, plan.frames[0].sendlen, plan.frames[0].recvlen);
    const SessionCounters& c = stats.counters;

    if (o.json) {
        Json j;
        j["element"] = a.element;
        j["station"] = o.station;
        j["reads"] = stats.reads;
        j["ok"] = stats.ok;
        // "answered" and "ok" can differ. Of 100 reads with 97 good, 2 exceptions and 1 timeout,
        // ok is 97 and answered is 99.
        j["answered"] = stats.times.size();
        j["min_ms"] = stats.min;
        j["p50_ms"] = stats.p50;
        j["p99_ms"] = stats.p99;
        j["max_ms"] = stats.max;
        j["errors"] = {{"timeout", c.timeouts},       {"bad_crc", c.badcrc},      {"exception", c.exceptions},
                       {"other_station", c.otherstation}, {"bad_reply", c.badreply}, {"collision", c.collisions}};
        j["recommended_timeout_ms"] = stats.recommendedms;
        Out(Dump(j) + "\n");
    } else {
        Out(Format("answered %zu of %u (%u good)\n", stats.times.size(), stats.reads, stats.ok));
        if (!stats.times.empty())
            Out(Format("response time, last byte sent to first byte received:\n"
                       "  min %.1f ms  p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
                       stats.min, stats.p50, stats.p99, stats.max));
        Out(Format("errors: timeout %lu, bad CRC %lu, exception %lu, other station %lu, bad reply %lu, collision %lu\n",
                   c.timeouts, c.badcrc, c.exceptions, c.otherstation, c.badreply, c.collisions));
        if (!lasterror.empty()) Out("last error: " + lasterror + "\n");
        // Zero stands for no recommendation, and the message then points to the wiring and the
        // settings instead.
        if (stats.recommendedms)
            Out(Format("recommended timeout at %u baud: %u ms (--timeout %u)\n", o.line.settings.baud, stats.recommendedms,
                       stats.recommendedms));
        else
            Out("no answer, so no timeout to recommend: check the station, the speed and the wiring (plcrtu scan)\n");
    }
    // Success means that the station answered at all: one that replies with nothing but exceptions
    // still ends in EXIT_OK.
    return Finish(stats.times.empty() ? EXIT_FAILED : EXIT_OK);
}

}  // namespace

void AddProbeCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("probe", "time N reads of one element: response times, errors, the timeout to use");
    sub->fallthrough();
    // The options below are bound to the fields of this object, and the action reads them after
    // parsing, so the lambdas share its ownership.
    auto po = std::make_shared<ProbeOptions>();
    sub->add_option("element", po->element, "the element read, e.g. N100")->type_name("ELEMENT");
    sub->add_option("--count", po->count, "how many reads (default 100)")->option_text("N");
    auto extra = CatchExtra(*sub);
    ctx.OnParsed(sub, [&ctx, po, extra] {
        ctx.SetAction("probe", [po, extra](ToolContext& c) {
            RefuseExtra("probe", *extra);
            return RunProbe(c.options, *po);
        });
    });
}

}  // namespace plctool
