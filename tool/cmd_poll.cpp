// poll ELEMENT [COUNT] | poll --tags FILE: continuous polling with a record
// per scan and the statistics at the end; read --tags FILE: one scan;
// frames --tags FILE: the plan the tags compile into, with its frames
// (frames_tags.cpp). The tags and their options are tag_options.h's.
//
// Ctrl-C and SIGTERM stop a poll at once (stop_signals.h): the scan cut
// short is neither printed nor counted; the statistics are.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "config_options.h"
#include "host/data/bits.h"
#include "host/data/poller.h"
#include "host/line/stop.h"
#include "host/modbus.h"
#include "host/data/tags.h"
#include "frames_tags.h"
#include "north_sink.h"
#include "poll_output.h"
#include "sparkplug_sink.h"
#include "report.h"
#include "stop_signals.h"
#include "tag_options.h"
#include "typed.h"

namespace plctool {

namespace {

bool StdoutIsTerminal() {
#if defined(_WIN32)
    if (!_isatty(_fileno(stdout))) return false;
    // Redrawing in place needs the console's escape sequences.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) && SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

constexpr const char* CLEAR_SCREEN = "\x1b[H\x1b[2J";

struct PollText {
    std::vector<std::string> args;
    TypeText type;
    std::string interval, count, backoff, backoffafter;
    NorthText north;
    SparkplugText sparkplug;
};

// poll ELEMENT [COUNT] as tags: one a value (or a bit), named by its element,
// on every station of the list.
std::vector<Tag> ElementTags(const PollText& p, const CommonOptions& o, bool& typed) {
    if (p.args.empty()) throw UsageError{"poll: give an ELEMENT [COUNT], e.g. poll N100 10, or --tags FILE"};
    if (p.args.size() > 2) throw UsageError{"poll: unexpected '" + Shown(p.args[2]) + "' after the count"};
    Tag t;
    std::string error;
    if (!ParseElement(p.args[0], t.area, t.element, error)) throw UsageError{"poll: " + error};
    const bool bits = t.area.kind == AreaKind::bit;
    typed = p.type.Given();
    if (bits && typed) throw UsageError{"poll " + p.args[0] + ": " + t.area.letter + " is a bit area; --type is for words"};
    t.format = bits ? ValueFormat{} : ResolveType(p.type, "poll");
    if (bits) t.format.type = ValueType::boolean;
    unsigned long long count = 1;
    const bool str = t.format.type == ValueType::str;
    // Words by block read; a string in one reply.
    const unsigned long long most = bits ? MAXREADBITS : str ? 2 * modbus::MAXREADREGS
                                                             : modbus::MAXBLOCKREAD / RegisterCount(t.format);
    if (p.args.size() > 1 && !ParseNumber(p.args[1], 1, most, count))
        throw UsageError{"poll " + p.args[0] + ": bad count '" + Shown(p.args[1]) + "': " +
                         (bits ? "bits" : str ? "characters" : "values") + " from 1 to " + std::to_string(most)};
    unsigned values = static_cast<unsigned>(count);
    if (str) t.format.length = values, values = 1;
    // Bits are read in groups of 16 from the first: the groups must fit too.
    const unsigned long span = bits ? 16ul * BitGroups(values) : static_cast<unsigned long>(values) * t.Size();
    std::string wraps;
    if (!ElementsFit(t.area, t.element, span, wraps)) throw UsageError{"poll " + Shown(p.args[0]) + ": " + wraps};
    std::vector<Tag> tags;
    for (unsigned station : o.stations) {
        for (unsigned i = 0; i < values; ++i) {
            Tag v = t;
            v.station = station;
            v.element = t.element + static_cast<std::int32_t>(i * t.Size());
            v.name = v.ElementText();
            tags.push_back(v);
        }
    }
    return tags;
}

// What the configuration gives for what the command line left out: the
// line's tag file (unless an ELEMENT is polled), the plan's bounds, the pace.
void FromConfig(const plcconfig::Config& c, const plcconfig::Line& line, TagText& t, PollText& p) {
    if (t.tags.empty() && p.args.empty()) t.tags = line.tags;
    FillNumber(t.maxgap, c.poll.maxgap);
    if (t.maxrequest.empty()) t.maxrequest = c.poll.maxrequest;
    FillNumber(p.interval, c.poll.intervalms);
    FillNumber(p.backoff, c.poll.backoffms);
    FillNumber(p.backoffafter, c.poll.backoffafter);
}

struct Output {
    bool json = false, csv = false, terminal = false, bystation = false, rawwords = false;
    std::vector<unsigned> stations;
    bool headed = false;

    void Record(const std::vector<Tag>& tags, const ScanResult& r) {
        std::string s;
        const std::vector<unsigned> each = bystation ? stations : std::vector<unsigned>{0};
        if (csv && !headed) {
            s += RecordCsvHeader(tags, bystation ? each[0] : 0);
            headed = true;
        }
        if (!json && !csv && terminal) s += CLEAR_SCREEN;
        for (unsigned st : each) {
            if (json) s += RecordJson(tags, r, st) + "\n";
            else if (csv) s += RecordCsv(tags, r, st);
            else s += RecordTable(tags, r, st, rawwords) + (each.size() > 1 ? "\n" : "");
        }
        Out(s);
        std::fflush(stdout);
    }
};

int RunScans(const std::vector<Tag>& tags, const CompileOptions& co, const CommonOptions& o, Output& out,
             PollerOptions po, unsigned intervalms, unsigned long count, bool once, const NorthText* northtext = nullptr,
             const SparkplugText* sparkplug = nullptr) {
    // Scan classes (the tag file's interval column): the loop beats at the
    // fastest class, and each request runs on its class's beat.
    const std::vector<Request> plan = CompileClasses(tags, co, intervalms);
    for (const Request& q : plan)
        if (q.intervalms) intervalms = std::min(intervalms ? intervalms : q.intervalms, q.intervalms);
    Line line;
    std::string error;
    if (!OpenLine(o, line, error)) return Fail(error);
    if (once) {
        Poller poller(*line.session, tags, plan, po);
        const ScanResult r = poller.Scan();
        out.Record(tags, r);
        for (const TagReading& g : r.readings)
            if (!g.ok()) return Finish(EXIT_FAILED);
        return Finish(EXIT_OK);
    }
    ToolLine keeper(o, line);
    Poller poller(*line.session, tags, plan, po, &keeper);
    // --mqtt: the north sink sees each request as its reply arrives, and
    // runs MQTT's writes between scans.
    std::unique_ptr<NorthSink> north;
    // --sparkplug: an edge node instead of the JSON north.
    if (northtext && (northtext->Given() || (sparkplug && (sparkplug->Given() || !sparkplug->devicename.empty() ||
                                                            !sparkplug->primaryhost.empty()))))
        north = StartNorthOf(*northtext, sparkplug ? *sparkplug : SparkplugText{}, tags);
    if (north)
        poller.OnRequest([&north](const Request& q, const ScanResult& r, bool backoff) { north->OnRequest(q, r, backoff); });
    StopSignals signals;
    Error lineend;  // the line's state after the last scan
    for (unsigned long n = 0; !StopRequested() && (count == 0 || n < count); ++n) {
        const std::uint64_t start = NowMicros();
        const ScanResult r = poller.Scan();
        lineend = r.line;
        if (r.interrupted) break;
        out.Record(tags, r);
        if (north) north->OnScan(r), north->BetweenScans(*line.session);
        // A reader that went away (poll ... | head) ends the polling: Finish
        // below reports the failed write.
        if (std::ferror(stdout)) break;
        if (count && n + 1 >= count) break;
        // Scans start every interval; one that took longer is followed at once.
        const std::uint64_t next = start + 1000ull * intervalms;
        const std::uint64_t now = NowMicros();
        if (now < next && SleepUnlessStopped(static_cast<unsigned>((next - now + 999) / 1000))) break;
    }
    const std::string stats = StatsText(poller.Stats()) + (north ? north->Stop() : std::string());
    // A poll that ends with its line down has not done its job.
    const std::string down = lineend.ok() ? std::string() : "the line is down at the end of the poll: " + lineend.text;
    // The records' stream stays one format; the statistics go beside it.
    int code = EXIT_OK;
    if (out.json || out.csv) {
        code = Finish(EXIT_OK);
        std::fprintf(stderr, "%s", stats.c_str());
        std::fflush(stderr);
    } else {
        Out("\n" + stats);
        code = Finish(EXIT_OK);
    }
    if (!down.empty()) return Fail(down);
    return code;
}

}  // namespace

void AddPollCommands(CLI::App& app, ToolContext& ctx) {
    auto tagtext = std::make_shared<TagText>();
    auto polltext = std::make_shared<PollText>();
    CLI::App* poll = app.add_subcommand("poll", "poll ELEMENT [COUNT] (bit areas: COUNT bits) or --tags FILE every --interval, with statistics");
    poll->fallthrough();
    poll->add_option("args", polltext->args, "ELEMENT [COUNT]")->type_name("ELEMENT [COUNT]");
    AddTagOptions(*poll, *tagtext, true);
    AddTypeOptions(*poll, polltext->type);
    poll->add_option("--interval", polltext->interval, "milliseconds from one scan to the next (default 1000)")
        ->option_text("MS");
    poll->add_option("--count", polltext->count, "scans, then stop (default: until Ctrl-C)")->option_text("N");
    poll->add_option("--backoff", polltext->backoff, "a station that keeps failing is tried every MS (default 10000)")
        ->option_text("MS");
    poll->add_option("--backoff-after", polltext->backoffafter, "failed requests in a row that start the backoff (default 3)")
        ->option_text("N");
    AddNorthOptions(*poll, polltext->north);
    AddSparkplugOptions(*poll, polltext->sparkplug);
    ctx.OnParsed(poll, [&ctx, tagtext, polltext] {
        ctx.SetAction("poll", [tagtext, polltext](ToolContext& c) {
            const CommonOptions& o = c.options;
            PollText p = *polltext;
            TagText t = *tagtext;
            if (c.config) FromConfig(*c.config, *c.line, t, p);
            Output out;
            out.json = o.json;
            out.csv = t.csv;
            if (out.json && out.csv) throw UsageError{"poll: --json or --csv, not both"};
            out.terminal = !out.json && !out.csv && StdoutIsTerminal();
            std::vector<Tag> tags;
            if (!t.tags.empty()) {
                if (!p.args.empty()) throw UsageError{"poll: the tags come from --tags " + t.tags + " or ELEMENT, not both"};
                if (p.type.Given()) throw UsageError{"poll --tags: each tag has its type in the file; --type is for ELEMENT"};
                tags = LoadTags(t, o);
            } else {
                for (unsigned s : o.stations)
                    if (s < modbus::STATION_MIN || s > modbus::STATION_MAX)
                        throw UsageError{"bad station " + std::to_string(s) + ": a controller answers as station 1 to 247"};
                bool typed = false;
                tags = ElementTags(p, o, typed);
                out.bystation = true;
                out.rawwords = !typed;
                out.stations = o.stations;
            }
            PollerOptions po;
            if (!p.backoff.empty()) po.backoffms = OptionNumber("--backoff", p.backoff, 1, 3600000);
            if (!p.backoffafter.empty()) po.backoffafter = OptionNumber("--backoff-after", p.backoffafter, 1, 1000);
            const unsigned interval = p.interval.empty() ? 1000 : OptionNumber("--interval", p.interval, 0, 86400000);
            const unsigned long count = p.count.empty() ? 0 : OptionNumber("--count", p.count, 1, 4000000000u);
            return RunScans(tags, Compiling(t), o, out, po, interval, count, false, &p.north, &p.sparkplug);
        });
    });

    // read --tags FILE: one scan. frames --tags FILE: the compiled plan.
    {
        CLI::App* read = app.get_subcommand("read");
        auto readtags = std::make_shared<TagText>();
        AddTagOptions(*read, *readtags, true);
        ctx.OnParsed(read, [&ctx, readtags] {
            if (readtags->tags.empty()) return;
            ctx.SetAction("read --tags", [readtags](ToolContext& c) {
                Output out;
                out.json = c.options.json;
                out.csv = readtags->csv;
                if (out.json && out.csv) throw UsageError{"read --tags: --json or --csv, not both"};
                return RunScans(LoadTags(*readtags, c.options), Compiling(*readtags), c.options, out, PollerOptions{},
                                0, 1, true);
            });
        });
    }
    {
        CLI::App* frames = app.get_subcommand("frames");
        auto frametags = std::make_shared<TagText>();
        AddTagOptions(*frames, *frametags, false);
        ctx.OnParsed(frames, [&ctx, frametags] {
            if (frametags->tags.empty()) return;
            ctx.SetAction("frames --tags", [frametags](ToolContext& c) { return RunFramesTags(*frametags, c.options); });
        });
    }
}

}  // namespace plctool
