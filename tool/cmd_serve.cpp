// serve: one process owns the line and serves it to every Modbus TCP client.
// The line comes from the shared line options (--serial; --tcp to a device
// server; --modbus-tcp; --sim when asked for); the gateway library does the rest.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "gateway/gateway.h"
#include "gateway/show/history.h"
#include "gateway/show/metrics.h"
#include "gateway/show/status.h"
#include "gateway/show/service.h"
#include "gateway/show/trace_queue.h"
#include "plant.h"
#include "report.h"
#include "serve_options.h"
#include "serve_reload.h"
#include "sim/simserve.h"

namespace plctool {

namespace {

int RunServe(const ToolContext& ctx, ServeText t) {
    const CommonOptions& o = ctx.options;
    const ServeText typed = t;  // a reload resolves the file again under the same command line
    ServePlan plan = ResolveServe(ctx, std::move(t));
    plcgw::GatewayOptions& g = plan.gateway;
    std::vector<ServedLine>& lines = plan.lines;
    std::string error;
    // The lines with tags: scanned by serve itself, published north.
    std::unique_ptr<Plant> plant;
    if (ctx.config) {
        std::vector<std::string> names;
        for (const ServedLine& sl : lines) names.push_back(sl.name);
        plant = std::make_unique<Plant>(*ctx.config, names);
    }
    Driver driver;
    if (!LoadDriver(o, driver, error)) return Fail(error);
    for (ServedLine& s : lines) {
        // The simulator's memory outlives any reopening of its line.
        GiveOpener(s);
        g.lines.push_back(s.config);
    }
    // The trace goes out through a bounded queue and a thread of its own: a
    // stalled stderr must not stall the clients.
    Trace trace;
    std::unique_ptr<plcgw::TraceQueue> tracequeue;
    if (o.trace) {
        tracequeue = std::make_unique<plcgw::TraceQueue>(stderr);
        trace.SetTextSink(tracequeue->Sink());
    }
    plcgw::Gateway gateway(driver, g, trace);
    if (tracequeue) gateway.CountTraceDrops([q = tracequeue.get()] { return q->Dropped(); });
    // The status page with its charts of the last minutes.
    plcgw::History history([&gateway] { return gateway.Status(); });
    for (const char* page : {"/", "/index.html"})
        gateway.Servers().AddPage(page, [&gateway, &history] {
            return plcgw::HttpReply{"200 OK", "text/html; charset=utf-8", plcgw::StatusHtml(gateway.Status(), history.Charts())};
        });
    gateway.Servers().AddPage("/metrics", [&gateway] {
        return plcgw::HttpReply{"200 OK", plcgw::METRICS_CONTENT_TYPE, plcgw::MetricsText(gateway.Status())};
    });
    if (plant) gateway.AddToStatus([p = plant.get()](plcgw::Snapshot& snap) { p->Fill(snap); });
    std::string lineerror;
    if (!gateway.Start(error, lineerror)) return Fail(error);
    if (plant) plant->Start(gateway);
    for (const ServedLine& s : lines)
        Out("plcrtu serve: line " + (ctx.config ? s.name + ": " + LineName(s.options) : s.name) + "\n");
    if (!lineerror.empty())
        Out("plcrtu serve: the line does not open (" + lineerror + "): answering 0A while retrying\n");
    for (const std::string& l : gateway.Listeners()) Out("plcrtu serve: " + l + "\n");
    if (plant)
        for (const std::string& l : plant->Said()) Out("plcrtu serve: " + l + "\n");
    Out("plcrtu serve: ready\n");
    const int code = Finish(EXIT_OK);
    if (code != EXIT_OK) return code;
    // Under systemd (Type=notify): ready now that the listeners are bound and
    // the lines started; the watchdog while every line's loop comes round.
    plcgw::Notifier notifier;
    if (!notifier.Error().empty()) std::fprintf(stderr, "plcrtu serve: note: %s\n", notifier.Error().c_str());
    plcgw::ServiceWatch watch(notifier, [&gateway] { return gateway.Status(); },
                              [&gateway](std::function<void()> f) { gateway.Post(std::move(f)); });
    // The scans and their north are watched with the lines: one stuck on a
    // pass stops the pings as a stuck line does.
    if (plant) watch.Watch([p = plant.get()](std::uint64_t us) {
        const std::string stuck = p->Stuck(us);
        return stuck.empty() ? stuck : "scan or north of line " + stuck;
    });
    // SIGHUP (systemctl reload) reads the file again.
    Reloader reloader(ctx, typed, plan, gateway, plant.get(), watch);
    gateway.OnHangup([&reloader] { reloader.Request(); });
    watch.Ready();
    history.Start();
    gateway.Run(true);
    reloader.Stop();
    if (plant) {
        plant->Stop();
        const std::string stats = plant->StatsText();
        if (!stats.empty()) std::fprintf(stderr, "%s", stats.c_str());
    }
    history.Stop();
    watch.Stop();
    return EXIT_OK;
}

}  // namespace

void AddServeCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand(
        "serve", "serve the line to Modbus TCP clients: serve [--modbus-tcp HOST:PORT] [--rtu-tcp HOST:PORT] "
                 "[--http HOST:PORT] (line: --sim, --serial DEVICE or --tcp HOST:PORT; or the lines of --config FILE)");
    sub->fallthrough();
    auto t = std::make_shared<ServeText>();
    AddServeOptions(*sub, *t);
    auto extra = CatchExtra(*sub);
    ctx.OnParsed(sub, [&ctx, t, extra] {
        ctx.SetAction("serve", [t, extra](ToolContext& c) {
            RefuseExtra("serve", *extra);
            return RunServe(c, *t);
        });
    });
}

}  // namespace plctool
