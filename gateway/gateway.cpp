/*
 * Joins the configured lines to the TCP listeners and the status pages, and keeps both running
 * through reloads. Each line lives in a slot with its settings, its driver if it has its own, and
 * the ids of its own listeners; the server reaches it by routes that hold plain Line pointers. A
 * line must therefore lose its listeners and routes before it stops, which sets the order of steps
 * in Reload. Start comes before Run, whose thread then serves all connections, and server changes
 * made later are posted to it. The slot list has its own mutex, and readers work on a copy whose
 * shared pointers keep the slots alive.
 */
#include "gateway.h"

#include <chrono>
#include <csignal>
#include <future>

#include "host/line/stop.h"
#include "host/line/transport.h"
#include "gateway/show/status.h"

namespace plcgw {

namespace {

// The member pointer chooses between ListenModbus and ListenRtu, which have the same signature.
// Guards are passed even when null, as a default argument does not apply through a pointer.
bool ListenAt(Server& server, const std::string& addr,
              bool (Server::*listen)(const std::string&, unsigned, Routes, std::string&, std::shared_ptr<const Guards>),
              Routes routes, std::shared_ptr<const Guards> guards, std::string& error) {
    std::string host;
    unsigned port = 0;
    if (!plchost::SplitHostPort(addr, host, port, error)) return false;
    return (server.*listen)(host, port, std::move(routes), error, std::move(guards));
}

#if defined(SIGHUP)
// Armed again after each: every SIGHUP calls f.
void WaitHangup(asio::signal_set& set, const std::function<void()>& f) {
    // Both arguments are captured by reference and must outlive the wait: Run keeps the set as a
    // local and the function is a member. Cancelling or destroying the set gives an error, which
    // ends the chain.
    set.async_wait([&set, &f](std::error_code ec, int) {
        if (ec) return;
        f();
        WaitHangup(set, f);
    });
}
#endif

}  // namespace

Gateway::Gateway(plchost::Driver& driver, GatewayOptions options, plchost::Trace& trace)
    : options_(std::move(options)), driver_(driver), trace_(trace) {
    // Must come before the server is made, which takes its copy of these options below.
    options_.server.clock = options_.clock;
    for (const LineConfig& c : options_.lines) {
        std::string error;
        // The first line uses the caller's driver; each later one loads its own.
        lines_.push_back(MakeSlot(c, !lines_.empty(), error));
        // A constructor has no result to return, so the first load failure is kept for Start to
        // report.
        if (!error.empty() && drivererror_.empty()) drivererror_ = error;
    }
    server_ = std::make_unique<Server>(io_, monitor_, options_.server, trace);
    // The pages run on the io thread and build a new snapshot for each request.
    server_->AddPage("/", [this] { return HttpReply{"200 OK", "text/html; charset=utf-8", StatusHtml(Status())}; });
    server_->AddPage("/index.html",
                     [this] { return HttpReply{"200 OK", "text/html; charset=utf-8", StatusHtml(Status())}; });
    server_->AddPage("/status.json", [this] { return HttpReply{"200 OK", "application/json", StatusJson(Status()) + "\n"}; });
}

// Makes the slot but does not start its line. On a failed load the slot is still returned, with
// error set, so the caller must look at error before using it.
std::shared_ptr<Gateway::Slot> Gateway::MakeSlot(const LineConfig& config, bool owndriver, std::string& error) {
    auto s = std::make_shared<Slot>();
    s->config = config;
    s->config.options.clock = options_.clock;
    plchost::Driver* d = &driver_;
    if (owndriver) {
        s->driver = std::make_unique<plchost::Driver>();
        // Loads from the same path as the shared driver, into a separate instance that the slot
        // owns.
        const plchost::Error loaded = s->driver->Load(driver_.Path());
        if (!loaded.ok()) error = "line " + config.name + ": " + loaded.text;
        d = s->driver.get();
    }
    s->line = std::make_unique<Line>(*d, s->config.open, s->config.name, s->config.options, trace_, monitor_);
    return s;
}

// The copy is made under the lock and used without it, so a slow reader does not hold up a reload,
// and a slot dropped meanwhile lives until the reader is done.
Gateway::Slots Gateway::Lines() const {
    std::lock_guard<std::mutex> lock(linesmu_);
    return lines_;
}

namespace {
// Whatever lines the options named are replaced by this one, which takes its settings from o.line.
GatewayOptions OneLine(Opener open, std::string name, GatewayOptions o) {
    LineConfig c;
    c.name = std::move(name);
    c.open = std::move(open);
    c.options = o.line;
    o.lines = {c};
    return o;
}
}  // namespace

Gateway::Gateway(plchost::Driver& driver, Opener open, std::string linename, GatewayOptions options,
                 plchost::Trace& trace)
    : Gateway(driver, OneLine(std::move(open), std::move(linename), std::move(options)), trace) {}

Gateway::~Gateway() {
    // The lines first, so that nothing is posted any more; then the servers
    // close what is open. No io thread runs by now (Run has returned, or
    // never ran), and the io_context, declared first, goes last.
    for (auto& l : lines_) l->line->Stop();
    server_->Close();
}

// Builds the unit table of the shared listeners and refuses ranges that are out of order, past 255
// or overlapping. The routes hold raw Line pointers, so they are good only while the slots live.
bool Gateway::SharedRoutes(const Slots& slots, Routes& shared, std::string& error) {
    for (const auto& s : slots) {
        std::vector<std::pair<unsigned, unsigned>> units = s->config.units;
        // A single line without units takes them all. Among several, a line without units gets no
        // shared route and is reached by its own listeners only.
        if (units.empty() && slots.size() == 1) units = {{0, 255}};
        for (const auto& u : units) {
            if (u.first > u.second || u.second > 255) {
                error = "line " + s->config.name + ": bad unit range " + std::to_string(u.first) + "-" +
                        std::to_string(u.second);
                return false;
            }
            // Two inclusive ranges overlap when each starts no later than the other ends. Against
            // 1-10, the range 10-20 is refused (10 <= 10 and 1 <= 20), while 11-20 passes, as 11
            // <= 10 is false. Ranges of the same line are compared too.
            for (const Route& r : shared)
                if (u.first <= r.last && r.first <= u.second) {
                    error = "line " + s->config.name + ": units " + std::to_string(u.first) + "-" +
                            std::to_string(u.second) + " are also line " + r.line->Name() + "'s";
                    return false;
                }
            shared.push_back({u.first, u.second, s->line.get()});
        }
    }
    return true;
}

// A line's own listeners send it all units, whatever its units setting says. Each id is recorded
// as soon as its listener is open, so CloseOwn can still close the first when the second fails.
bool Gateway::ListenOwn(Slot& s, std::string& error) {
    const LineConfig& c = s.config;
    const Routes own = {{0, 255, s.line.get()}};
    if (!c.modbus.empty()) {
        if (!ListenAt(*server_, c.modbus, &Server::ListenModbus, own, c.modbusguards, error)) return false;
        s.own.push_back(server_->LastListener());
    }
    if (!c.rtu.empty()) {
        if (!ListenAt(*server_, c.rtu, &Server::ListenRtu, own, c.rtuguards, error)) return false;
        s.own.push_back(server_->LastListener());
    }
    return true;
}

void Gateway::CloseOwn(Slot& s) {
    for (unsigned id : s.own) server_->CloseListener(id);
    // Emptied because ListenOwn appends: a line that listens again must not keep the ids of closed
    // listeners.
    s.own.clear();
}

// With no routes there is nobody to serve, so no listener is opened and that counts as success;
// sharedids_ then stays empty, which Reload reads as a sign to call this again.
bool Gateway::ListenShared(const Routes& shared, std::string& error) {
    if (shared.empty()) return true;
    if (!options_.modbus.empty()) {
        if (!ListenAt(*server_, options_.modbus, &Server::ListenModbus, shared, options_.modbusguards, error))
            return false;
        sharedids_.push_back(server_->LastListener());
    }
    if (!options_.rtu.empty()) {
        if (!ListenAt(*server_, options_.rtu, &Server::ListenRtu, shared, options_.rtuguards, error)) return false;
        sharedids_.push_back(server_->LastListener());
    }
    return true;
}

// False means the gateway cannot serve: a driver, a unit range or a listener failed. A line that
// does not open is no such failure; it goes into lineerror and the result is still true. The
// server is called directly here, so this has to run before the io thread does.
bool Gateway::Start(std::string& error, std::string& lineerror) {
    if (!drivererror_.empty()) {
        error = drivererror_;
        return false;
    }
    Routes shared;
    if (!SharedRoutes(lines_, shared, error)) return false;
    // Listeners come before lines, so a port that is taken is reported before any line has been
    // opened.
    for (auto& s : lines_)
        if (!ListenOwn(*s, error)) return false;
    if (!ListenShared(shared, error)) return false;
    if (!options_.http.empty()) {
        std::string host;
        unsigned port = 0;
        if (!plchost::SplitHostPort(options_.http, host, port, error)) return false;
        if (!server_->ListenHttp(host, port, error)) return false;
    }
    for (auto& s : lines_) {
        const plchost::Error opened = s->line->Start();
        // With two lines failing the text reads like "a: reason; b: reason"; with a single line
        // the name is left out.
        if (!opened.ok())
            lineerror += (lineerror.empty() ? "" : "; ") + (lines_.size() > 1 ? s->config.name + ": " : "") + opened.text;
    }
    return true;
}

namespace {
// How long a reload waits for the io thread to take a step: it answers
// within a request's handling, so this is long enough for a loaded one and
// short of the watchdog's bound.
constexpr auto IO_STEP_WAIT = std::chrono::seconds(5);
}  // namespace

// Runs f on the io thread and waits for it. Must not be called from that thread, which would wait
// for work only it can do, until the time is up. False does not cancel f: it stays queued and may
// run after the caller has returned, so whatever it captures must be owned by it, not referred to
// on the caller's stack.
bool Gateway::OnIo(std::function<void()> f) {
    // Shared with the posted handler, which may set the value after a caller that gave up has
    // gone.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    asio::post(io_, [f = std::move(f), done] {
        f();
        done->set_value();
    });
    return ran.wait_for(IO_STEP_WAIT) == std::future_status::ready;
}

// Alternates between the calling thread, which stops and starts lines, and the io thread, which
// changes listeners and routes. False from the route check means nothing was changed; a later
// false leaves the steps already done in place.
bool Gateway::Reload(Change change, std::vector<std::string>& said, std::string& error) {
    const Slots running = Lines();
    const auto find = [](const Slots& in, const std::string& name) -> std::shared_ptr<Slot> {
        for (const auto& s : in)
            if (s->config.name == name) return s;
        return nullptr;
    };
    // What stays, what goes, what comes, by name.
    Slots kept, gone, fresh;
    // A subset of kept: these lines go on running and only their own listeners are closed and
    // opened again.
    std::vector<std::shared_ptr<Slot>> relisten;
    for (const auto& s : running) {
        bool there = false;
        for (const LineConfig& c : change.next.lines) there = there || c.name == s->config.name;
        if (!there) {
            gone.push_back(s);
            said.push_back("line " + s->config.name + ": removed, stopped");
        } else if (change.reopen.count(s->config.name)) {
            // A line to reopen is stopped like a removed one and made anew below, where its
            // message is added. Running a, b, c with a, c, d wanted and c to reopen gives kept a,
            // gone b and c, and fresh c and d.
            gone.push_back(s);
        } else {
            kept.push_back(s);
            if (change.relisten.count(s->config.name)) relisten.push_back(s);
        }
    }
    // The routes of the lines kept are checked before anything changes:
    // a refused reload leaves everything as it was.
    {
        Routes check;
        if (!SharedRoutes(kept, check, error)) return false;
    }
    // 1. The io thread: the listeners of the lines that go or move close;
    //    the shared listeners route to the lines kept only, or close when
    //    their addresses change.
    const bool sharedmoves = change.shared;
    // Everything is captured by value, as this may still run after Reload has timed out and
    // returned.
    if (!OnIo([this, gone, relisten, kept, sharedmoves] {
            for (const auto& s : gone) CloseOwn(*s);
            for (const auto& s : relisten) CloseOwn(*s);
            Routes routes;
            std::string unused;
            // The same slots passed this check above, so the result and the error are not looked
            // at.
            SharedRoutes(kept, routes, unused);
            if (sharedmoves) {
                for (unsigned id : sharedids_) server_->CloseListener(id);
                sharedids_.clear();
            } else {
                for (unsigned id : sharedids_) server_->Reroute(id, routes);
            }
        })) {
        error = "the servers' loop did not take the reload's first step in time";
        return false;
    }
    // 2. The lines that go stop: whoever waits on them is answered 0A.
    {
        // Taken from the list before they stop, so Submit and Status no longer find them; gone
        // still holds the slots during the stop.
        std::lock_guard<std::mutex> lock(linesmu_);
        lines_ = kept;
    }
    for (const auto& s : gone) s->line->Stop();
    // 3. The new and reopened lines, in the file's order.
    Slots next;
    std::string lineerrors;
    for (const LineConfig& c : change.next.lines) {
        // A kept line goes into the new list with its running slot, so its connection and counters
        // carry on.
        if (auto s = find(kept, c.name)) {
            // Only what its listeners read, on the io thread after this.
            if (change.relisten.count(c.name)) {
                s->config.modbus = c.modbus, s->config.rtu = c.rtu;
                s->config.modbusguards = c.modbusguards, s->config.rtuguards = c.rtuguards;
            }
            next.push_back(s);
            continue;
        }
        // Looked up among all lines that were running, only to choose the wording of the message.
        const bool reopened = find(running, c.name) != nullptr;
        std::string why;
        auto s = MakeSlot(c, true, why);
        if (!why.empty()) {
            error = why;
            return false;
        }
        // As in Start, a line that does not open is still taken into service; the reason only goes
        // into the message.
        if (const plchost::Error opened = s->line->Start(); !opened.ok()) lineerrors = why = opened.text;
        said.push_back("line " + c.name + ": " + (reopened ? "line settings changed, reopened" : "added, started") +
                       (why.empty() ? "" : " (it does not open: " + why + "; answering 0A while retrying)"));
        fresh.push_back(s);
        next.push_back(s);
    }
    // 4. The io thread: the new lines' listeners, the shared ones anew.
    options_.modbus = change.next.modbus;
    options_.rtu = change.next.rtu;
    options_.modbusguards = change.next.modbusguards;
    options_.rtuguards = change.next.rtuguards;
    // Shared with the handler, so one that runs late still has a string to write to. It is read
    // here only when the step is known to have finished.
    auto step = std::make_shared<std::string>();
    {
        std::lock_guard<std::mutex> lock(linesmu_);
        lines_ = next;
    }
    const bool ran = OnIo([this, fresh, relisten, next, step] {
        std::string e;
        // A line that cannot listen does not stop the others from trying; the first error is the
        // one reported.
        for (const auto& s : fresh)
            if (!ListenOwn(*s, e) && step->empty()) *step = "line " + s->config.name + ": " + e;
        for (const auto& s : relisten)
            if (!ListenOwn(*s, e) && step->empty()) *step = "line " + s->config.name + ": " + e;
        Routes routes;
        if (!SharedRoutes(next, routes, e)) {
            if (step->empty()) *step = e;
            return;
        }
        // Closed in the first step when they move; else routed anew.
        if (sharedids_.empty()) {
            if (!ListenShared(routes, e) && step->empty()) *step = e;
        } else {
            for (unsigned id : sharedids_) server_->Reroute(id, routes);
        }
    });
    for (const auto& s : relisten) said.push_back("line " + s->config.name + ": listeners changed, reopened");
    if (sharedmoves) said.push_back("shared listeners changed, reopened");
    if (!ran) {
        error = "the servers' loop did not take the reload's last step in time";
        return false;
    }
    if (!step->empty()) {
        error = *step;
        return false;
    }
    return true;
}

// Status copies these fields under the same mutex, so a snapshot does not mix two reloads.
void Gateway::CountReload(bool ok, const std::string& what, std::int64_t unixms) {
    std::lock_guard<std::mutex> lock(reloadmu_);
    ++(ok ? reloads_.ok : reloads_.refused);
    reloads_.lastok = ok;
    reloads_.last = what;
    reloads_.lastunixms = unixms;
}

// Turns the calling thread into the io thread and returns once the loop ends, as after Stop. The
// signal sets are locals that last until then.
void Gateway::Run(bool stoponsignal) {
    std::unique_ptr<asio::signal_set> signals;
    if (stoponsignal) {
        // A signal ends the process: the stop the transports watch ends an
        // exchange in progress (a silent station's timeout, the silence owed
        // after it) at once, so that the lines' threads join without waiting
        // out a request's deadline.
        plchost::PrepareStop();
        signals = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
        // This runs as an ordinary handler on the io thread, not in signal context, so it may lock
        // and allocate.
        signals->async_wait([this](std::error_code ec, int) {
            if (ec) return;
            plchost::RequestStop();
            Stop();
        });
    }
#if defined(SIGHUP)
    std::unique_ptr<asio::signal_set> hangup;
    // Without a handler set beforehand, SIGHUP keeps the effect it has in the process.
    if (onhangup_) {
        hangup = std::make_unique<asio::signal_set>(io_, SIGHUP);
        WaitHangup(*hangup, onhangup_);
    }
#endif
    io_.run();
}

void Gateway::Stop() {
    // Posted so that any thread may call it, while the server is still closed on the io thread.
    // After io_.stop() the loop runs no further handlers; those left are dropped with the
    // io_context.
    asio::post(io_, [this] {
        server_->Close();
        io_.stop();
    });
}

Snapshot Gateway::Status() const {
    Snapshot s;
    monitor_.Fill(s);
    server_->Fill(s);
    // Saved before the lines' counters are added in. With 100 requests at the servers and 60 and
    // 38 at two lines, the sum would say 198; the 100 is put back below.
    const unsigned long long requests = s.counters.requests;
    for (const auto& l : Lines()) {
        LineSnapshot ls;
        l->line->Fill(ls);
        ls.configured = l->config.stations;
        s.counters.Add(ls.counters);
        s.lines.push_back(std::move(ls));
    }
    {
        std::lock_guard<std::mutex> lock(reloadmu_);
        s.reloads = reloads_;
    }
    s.counters.requests = requests;  // the lines' requests are among the servers'
    if (tracedrops_) s.tracedropped = tracedrops_();
    // Called last, so it sees the finished snapshot and may change it. For a status page this
    // happens on the io thread, where it must not block.
    if (addtostatus_) addtostatus_(s);
    return s;
}

// False for a name no line has; otherwise the line's own answer. During a reload, a line taken off
// the list counts as unknown.
bool Gateway::Submit(const std::string& line, Job job) {
    for (const auto& l : Lines())
        if (l->config.name == line) return l->line->Submit(std::move(job));
    return false;
}

// False also covers an unknown line and a station the line has no health entry for, so it does not
// prove that the station answers.
bool Gateway::Offline(const std::string& line, unsigned station) const {
    for (const auto& l : Lines()) {
        if (l->config.name != line) continue;
        LineSnapshot s;
        l->line->Fill(s);
        for (const StationHealth& h : s.stations)
            if (h.station == station) return h.offline;
    }
    return false;
}

}  // namespace plcgw
