// sim: serves the simulated controller on a pseudo-terminal or a TCP port,
// for other programs (or another plcrtu) to talk to.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "commands.h"
#include "report.h"
#include "sim/simserve.h"

namespace plctool {

namespace {

struct SimOptions {
    bool pty = false;
    std::string link;
};

int RunSim(const CommonOptions& o, const SimOptions& so) {
    std::unique_ptr<plcsim::Controller> controller = MakeController(o);
    std::string error;
    std::FILE* traceout = o.trace ? stderr : nullptr;
    if (so.pty) {
        std::string path;
        std::unique_ptr<Transport> pty = OpenPty(path, error);
        if (!pty) return Fail(error);
        std::string shown = path;
#if !defined(_WIN32)
        if (!so.link.empty()) {
            unlink(so.link.c_str());
            if (symlink(path.c_str(), so.link.c_str()) != 0)
                return Fail("cannot link " + so.link + " to " + path + ": " + std::strerror(errno));
            shown = so.link + " (" + path + ")";
        }
#endif
        Out("plcrtu sim: station " + std::to_string(controller->Station()) + " on " + shown + "\n");
        Finish(EXIT_OK);
        plcsim::Serve(*pty, *controller, traceout);
        return Fail("the pseudo-terminal " + path + " failed");
    }
    std::string host;
    unsigned port;
    if (!SplitHostPort(o.tcpaddr, host, port, error)) return Fail(error);
    TcpListener listener;
    if (!listener.Listen(host, port, error)) return Fail(error);
    Out("plcrtu sim: station " + std::to_string(controller->Station()) + " on " + host + ":" +
        std::to_string(listener.Port()) + "\n");
    Finish(EXIT_OK);
    for (;;) {
        std::unique_ptr<Transport> conn = listener.Accept(error);
        if (!conn) return Fail(error);
        if (traceout) std::fprintf(traceout, "connection from %s\n", conn->Name().c_str());
        plcsim::Serve(*conn, *controller, traceout);
    }
}

}  // namespace

void AddSimCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("sim", "serve the simulated controller: sim --pty [--link PATH] | sim --tcp HOST:PORT");
    sub->fallthrough();
    auto so = std::make_shared<SimOptions>();
    auto extra = std::make_shared<std::vector<std::string>>();
    sub->add_flag("--pty", so->pty, "on a new pseudo-terminal");
    sub->add_option("--link", so->link, "a symbolic link to the pseudo-terminal at PATH")->option_text("PATH");
    sub->add_option("extra", *extra)->group("");
    ctx.OnParsed(sub, [&ctx, so, extra] {
        ctx.SetAction("sim", [so, extra](ToolContext& c) {
            if (!extra->empty()) throw UsageError{"sim: unexpected '" + Shown((*extra)[0]) + "'"};
            if (so->pty == (c.options.link == LinkKind::tcp))
                throw UsageError{"sim: serve on either --pty or --tcp HOST:PORT"};
            return RunSim(c.options, *so);
        });
    });
}

}  // namespace plctool
