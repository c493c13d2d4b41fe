// sim: serves the simulated controller on a pseudo-terminal or a TCP port,
// for other programs (or another plcrtu) to talk to.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

#if !defined(_WIN32)
// The link sim --pty --link made, removed when the simulator is stopped by a
// signal as well as when it returns. A fixed buffer: the handler may only
// call what is safe in a signal handler.
char madelink[4096];

extern "C" void RemoveLinkAndStop(int sig) {
    if (madelink[0]) unlink(madelink);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Puts a symbolic link to target at path. Only an old symbolic link is
// replaced: a file or folder there is someone's, and is left alone.
void PlaceLink(const std::string& path, const std::string& target) {
    if (path.size() >= sizeof madelink) throw UsageError{"--link " + Shown(path, 60) + ": the path is too long"};
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw UsageError{"--link " + Shown(path, 200) + ": something that is not a symbolic link is there; " +
                             "it is left alone (remove it, or link elsewhere)"};
        if (unlink(path.c_str()) != 0)
            throw UsageError{"--link " + Shown(path, 200) + ": cannot replace the old link: " + std::strerror(errno)};
    }
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw UsageError{"--link " + Shown(path, 200) + ": cannot link it to " + target + ": " + std::strerror(errno)};
    std::snprintf(madelink, sizeof madelink, "%s", path.c_str());
    std::signal(SIGTERM, RemoveLinkAndStop);
    std::signal(SIGINT, RemoveLinkAndStop);
    std::signal(SIGHUP, RemoveLinkAndStop);
}

void RemoveLink() {
    if (madelink[0]) unlink(madelink);
    madelink[0] = 0;
}
#endif

// "station 1" or "stations 1,2,7": every station the simulator answers as.
std::string StationsServed(const plcsim::Controller& c) {
    std::string s = c.Stations().size() > 1 ? "stations " : "station ";
    for (std::size_t i = 0; i < c.Stations().size(); ++i) s += (i ? "," : "") + std::to_string(c.Stations()[i]);
    return s;
}

// The shared options that shape the simulator, listed in sim --help: they
// stand before or after 'sim' alike, and CLI11 shows a subcommand's own only.
const char* const SIM_SHARED[] = {"--tcp", "--stations", "--station", "--fault", "--seed", "--replay", "--echo",
                                  "--baud", "--parity", "--stop", "--trace"};

std::string SharedHelp(const CLI::App& app) {
    std::string s = "The simulator's options (shared with the other commands):\n";
    for (const char* name : SIM_SHARED) {
        const CLI::Option* opt = app.get_option_no_throw(name);
        if (!opt) continue;
        std::string head = "  " + std::string(name) + " " + opt->get_option_text();
        std::string text = opt->get_description();
        if (std::string(name) == "--tcp") text = "serve on a TCP port instead of a pseudo-terminal (port 0: a free one)";
        if (std::string(name) == "--station") text = "the station it answers as, when --stations is not given (default 1)";
        head.resize(std::max<std::size_t>(head.size() + 1, 30), ' ');
        s += head + text + "\n";
    }
    return s;
}

int RunSim(const CommonOptions& o, const SimOptions& so) {
    std::unique_ptr<plcsim::Controller> controller = MakeController(o);
    std::string error;
    std::FILE* traceout = o.trace ? stderr : nullptr;
    if (so.pty) {
        std::string path;
        std::unique_ptr<Transport> pty;
        if (!Text(OpenPty(path, pty), error)) return Fail(error);
        std::string shown = path;
#if !defined(_WIN32)
        if (!so.link.empty()) {
            PlaceLink(so.link, path);
            shown = so.link + " (" + path + ")";
        }
#endif
        Out("plcrtu sim: " + StationsServed(*controller) + " on " + shown + "\n");
        Finish(EXIT_OK);
        // Given a speed or framing, the station holds to it, as a real one
        // does: a master at another hears nothing back.
        plcsim::Serve(*pty, *controller, traceout, o.linegiven ? &o.line.settings : nullptr);
#if !defined(_WIN32)
        RemoveLink();
#endif
        return Fail("the pseudo-terminal " + path + " failed");
    }
    std::string host;
    unsigned port;
    if (!SplitHostPort(o.line.address, host, port, error)) return Fail(error);
    plcsim::TcpServer server(*controller, plcsim::ServerOptions{}, traceout);
    if (!server.Listen(host, port, error)) return Fail(error);
    Out("plcrtu sim: " + StationsServed(*controller) + " on " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
        std::to_string(server.Port()) + "\n");
    Finish(EXIT_OK);
    server.Run();
    return Fail("the server on " + o.line.address + " stopped");
}

}  // namespace

void AddSimCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("sim", "serve the simulated controller: sim --pty [--link PATH] | sim --tcp HOST:PORT");
    sub->fallthrough();
    auto so = std::make_shared<SimOptions>();
    sub->add_flag("--pty", so->pty, "on a new pseudo-terminal");
    sub->add_option("--link", so->link, "a symbolic link to the pseudo-terminal at PATH")->option_text("PATH");
    auto extra = CatchExtra(*sub);
    sub->footer(SharedHelp(app));
    ctx.OnParsed(sub, [&ctx, so, extra] {
        ctx.SetAction("sim", [so, extra](ToolContext& c) {
            RefuseExtra("sim", *extra);
            if (so->pty == (c.options.line.kind == LineKind::rtutcp))
                throw UsageError{"sim: serve on either --pty or --tcp HOST:PORT"};
            if (!so->link.empty() && !so->pty) throw UsageError{"sim: --link is for --pty"};
            return RunSim(c.options, *so);
        });
    });
}

}  // namespace plctool
