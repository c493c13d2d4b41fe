// scan: which stations answer on this line, and at which speed and parity.
// Every address gets one short read with a wait worked out from the baud
// rate, so the whole scan has a bound, said before it starts.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "host/field/scan.h"
#include "host/line/usb_latency.h"
#include "report.h"
#include "trace_file.h"

namespace plctool {

namespace {

// Empty bauds or parities mean no sweep: RunScan then takes the line's own speed or parity.
struct ScanOptions {
    std::string stations = "1-247", bauds, parities, element = "N0";
};

// Gives for example "9600 8E1". The 8 data bits are fixed. A six-digit speed such as "115200 8N1"
// just fills the 10 columns the printouts below allow.
std::string Setting(const LineSettings& l) {
    return std::to_string(l.baud) + " 8" + std::string(1, l.parity) + std::to_string(l.stop);
}

// Parses all the lists first, works out the settings and the time bound, announces them, scans,
// then sums up by setting. A usage error is thrown before anything is opened or printed.
int RunScan(const CommonOptions& o, const ScanOptions& a) {
    std::vector<unsigned> stations, bauds;
    std::vector<char> parities;
    std::string error;
    Area area{};
    std::int32_t element = 0;
    if (!ParseStations(a.stations, stations, error)) throw UsageError{"scan --stations: " + error};
    if (!a.bauds.empty() && !ParseBauds(a.bauds, bauds, error)) throw UsageError{"scan --bauds: " + error};
    if (!a.parities.empty() && !ParseParities(a.parities, parities, error))
        throw UsageError{"scan --parities: " + error};
    if (!ParseElement(a.element, area, element, error)) throw UsageError{"scan --element: " + error};
    if (area.kind != AreaKind::word)
        throw UsageError{"scan --element " + a.element + ": " + std::string(1, area.letter) +
                         " is a bit area; scan reads one word"};
    // Together with the next line this makes sure of at least one setting, which the use of
    // settings[0] in the heading relies on.
    if (bauds.empty()) bauds.push_back(o.line.settings.baud);
    if (parities.empty()) parities.push_back(o.line.settings.parity);

    // Each speed is paired with each parity, the speeds outermost: 9600,19200 with N,E gives four
    // settings, both parities of 9600 first.
    std::vector<ScanSetting> settings;
    std::uint64_t boundus = 0;
    for (unsigned b : bauds)
        for (char p : parities) {
            ScanSetting s;
            s.line = o.line.settings;
            s.line.baud = b;
            s.line.parity = p;
            // A timeout given by the user holds for all the settings. Zero means none was given,
            // and the wait is then worked out for each setting.
            s.timeoutms = o.timeoutms ? o.timeoutms : ScanTimeoutMs(s.line);
            // The bound adds up in microseconds, one step a station: 247 stations at 50000 each
            // add 12.35 s.
            boundus += stations.size() * ScanStepMicros(s.line, s.timeoutms);
            settings.push_back(s);
        }
    const double bound = static_cast<double>(boundus) / 1e6;

    Driver driver;
    if (!LoadDriver(o, driver, error)) return Fail(error);
    // Made once, outside the opener, so each setting that is opened gets the same controller.
    std::unique_ptr<plcsim::Controller> sim = MakeController(o);
    Line files;  // the trace and its file
    // The trace object exists even when tracing is off, with a null stream, because Scan takes it
    // by reference.
    files.trace = std::make_unique<Trace>(o.trace ? stderr : nullptr);
    if (!OpenTraceFile(o, files, error)) return Fail(error);

    if (o.json) {
        // The JSON is a stream of objects, one a line: this start, then one for each hit as it
        // comes, and an end with the summary.
        Json head;
        head["scan"] = "start";
        head["stations"] = stations.size();
        head["settings"] = settings.size();
        head["bound_s"] = bound;
        Out(Dump(head) + "\n");
    } else {
        // The waits can differ between settings, so in a sweep the line names the setting its
        // figure belongs to, the first one.
        Out(Format("scan: %zu stations x %zu setting%s, wait %u ms each%s: at most %.1f s\n", stations.size(),
                   settings.size(), settings.size() == 1 ? "" : "s", settings[0].timeoutms,
                   settings.size() > 1 ? (" at " + Setting(settings[0].line)).c_str() : "", bound));
    }
    std::fflush(stdout);
    if (o.line.kind != LineKind::serial && settings.size() > 1)
        std::fprintf(stderr, "plcrtu: note: speeds and parities mean nothing off a serial line; each is asked all the same\n");
    PortNotes notes;
    SayLatency(o, notes);

    const std::uint64_t start = NowMicros();
    // Scan calls this to get a transport for a setting. Only the line settings are replaced in the
    // copy; the rest of the line's description stays. It holds references to locals, so it must
    // not be kept beyond this function.
    const LineOpener open = [&](const LineSettings& l, std::unique_ptr<Transport>& out) {
        LineDescription d = o.line;
        d.settings = l;
        return OpenTransport(d, *sim, notes, out);
    };
    // The hits, garbled counts and errors read in the summary are left in settings by this call,
    // so the summary has to come after it.
    Scan(driver, open, stations, area.letter, element, settings, *files.trace,
         [&](const ScanSetting& s, const ScanHit& h) {
             if (o.json) {
                 Json j;
                 j["station"] = h.station;
                 j["baud"] = s.line.baud;
                 j["parity"] = std::string(1, s.line.parity);
                 j["response_ms"] = h.responsems;
                 j["answer"] = h.answer;
                 Out(Dump(j) + "\n");
             } else {
                 Out(Format("  station %3u  %-10s %7.1f ms  ", h.station, Setting(s.line).c_str(), h.responsems) +
                     h.answer + "\n");
             }
             // Sends each hit out as it is found, even into a pipe, since a long scan may have far
             // to go.
             std::fflush(stdout);
         });
    const double took = static_cast<double>(NowMicros() - start) / 1e6;

    // Both are gathered over all the settings and decide the exit code. Garbled replies do not
    // count towards any.
    bool any = false, failed = false;
    Json summary = Json::array();
    for (const ScanSetting& s : settings) {
        std::string list;
        for (const ScanHit& h : s.hits) list += (list.empty() ? "" : " ") + std::to_string(h.station);
        any = any || !s.hits.empty();
        failed = failed || !s.error.empty();
        if (o.json) {
            Json j;
            j["baud"] = s.line.baud;
            j["parity"] = std::string(1, s.line.parity);
            j["answered"] = s.hits.size();
            j["garbled"] = s.garbled;
            if (!s.error.empty()) j["error"] = s.error;
            summary.push_back(j);
        } else if (!s.error.empty()) {
            // As text, a setting's error takes the place of its station count; the JSON gives
            // both.
            Out(Format("%-10s could not be set: ", Setting(s.line).c_str()) + s.error + "\n");
        } else {
            Out(Format("%-10s %zu station%s answered", Setting(s.line).c_str(), s.hits.size(),
                       s.hits.size() == 1 ? "" : "s") +
                (list.empty() ? "" : ": " + list) +
                // Replies that made no sense: a station may be there at another speed or parity.
                (s.garbled ? " (" + std::to_string(s.garbled) + " garbled replies)" : "") + "\n");
        }
    }
    if (o.json) {
        Json end;
        end["scan"] = "end";
        end["settings"] = summary;
        end["took_s"] = took;
        end["bound_s"] = bound;
        Out(Dump(end) + "\n");
    } else {
        Out(Format("scan took %.1f s", took) + (any ? "" : "; no station answered") + "\n");
    }
    // One setting that could not be used fails the whole scan, even when stations answered at
    // another: hits at 9600 and an error at 19200 end in EXIT_FAILED.
    return Finish(failed || !any ? EXIT_FAILED : EXIT_OK);
}

}  // namespace

void AddScanCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("scan", "find the stations on a line: one short read per address");
    sub->fallthrough();
    // Holds the defaults from ScanOptions until the parser overwrites them, and is shared with the
    // action, which runs after this function has returned.
    auto so = std::make_shared<ScanOptions>();
    sub->add_option("--stations", so->stations, "the addresses to ask (default 1-247)")->option_text("1-247|1,5,200");
    sub->add_option("--bauds", so->bauds, "sweep these speeds (default: --baud)")->option_text("9600,19200,...");
    sub->add_option("--parities", so->parities, "sweep these parities (default: --parity)")->option_text("N,E,O");
    sub->add_option("--element", so->element, "the word each station is asked for (default N0)")
        ->option_text("ELEMENT");
    auto extra = CatchExtra(*sub);
    ctx.OnParsed(sub, [&ctx, so, extra] {
        ctx.SetAction("scan", [so, extra](ToolContext& c) {
            RefuseExtra("scan", *extra);
            return RunScan(c.options, *so);
        });
    });
}

}  // namespace plctool
