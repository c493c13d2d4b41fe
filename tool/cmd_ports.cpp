// ports: the serial ports of this machine, by the names --serial takes.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "host/line/usb_latency.h"
#include "host/line/ports.h"
#include "report.h"

namespace plctool {

namespace {

int RunPorts(const CommonOptions& o) {
    // The folders can be put elsewhere, for tests on a machine without adapters.
    const char* dev = std::getenv("PLCRTU_DEV_ROOT");
    // An empty variable counts as unset: both give /dev.
    const std::string devroot = dev && *dev ? dev : "/dev";
    const std::string sysroot = SysfsRoot();
    const std::vector<PortInfo> ports = ListPorts(devroot, sysroot);
    if (o.json) {
        // With no ports the array is printed empty, so a reader of the JSON gets a list in either
        // case.
        Json list = Json::array();
        for (const PortInfo& p : ports) {
            Json j;
            j["name"] = p.name;
            j["kind"] = p.kind;
            if (!p.target.empty()) j["target"] = p.target;
            const int latency = LatencyTimerMs(p.name, sysroot);
            // A negative value means there is no timer to report, and the key is left out. A timer
            // of 0 or 1 ms is still listed here, unlike in the text below.
            if (latency >= 0) j["latency_timer_ms"] = latency;
            list.push_back(j);
        }
        Out(Dump(list) + "\n");
        return Finish(EXIT_OK);
    }
    if (ports.empty()) Out("no serial ports found\n");
    for (const PortInfo& p : ports) {
        std::string line = p.kind;
        // Pads the kind to 8 characters so that the names line up; a longer kind would be cut.
        line.resize(8, ' ');
        line += " " + p.name;
        if (!p.target.empty()) line += " -> " + p.target;
        const int latency = LatencyTimerMs(p.name, sysroot);
        // The text mentions the timer only when it is above 1 ms: 16 is shown, 1 is not.
        if (latency > 1) line += "  (latency timer " + std::to_string(latency) + " ms)";
        Out(line + "\n");
    }
    return Finish(EXIT_OK);
}

}  // namespace

void AddPortsCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("ports", "list the serial ports");
    sub->fallthrough();
    // The shared pointer is captured by value below, so the collected arguments outlive this
    // function and can be refused when the action runs.
    auto extra = CatchExtra(*sub);
    ctx.OnParsed(sub, [&ctx, extra] {
        ctx.SetAction("ports", [extra](ToolContext& c) {
            RefuseExtra("ports", *extra);
            return RunPorts(c.options);
        });
    });
}

}  // namespace plctool
