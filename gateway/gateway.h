// plcrtu serve: one process owns its lines and serves them to every Modbus
// TCP client. The gateway puts the pieces together: the lines, each with its
// queue and thread; the servers on one io_context; the status page.
//
// Its rooms, lowest first; each uses only those below it:
// - line/: one line and its queue, the mapping of a request onto the
//   driver's operations, and what a line counts (line/counters.h: the
//   counters, latencies and station health it fills, and the Recorder it
//   tells its errors and state changes). It knows nothing of the pages.
// - show/: what the gateway shows of itself: the snapshot and the Monitor
//   (the servers' counters, the error log, the journal; it is the lines'
//   Recorder), the status page, /metrics, the chart history, the service
//   watch, the trace queue. It reads line/'s counters, never the servers.
// - front/: the servers clients reach: admission, framing, the Modbus and
//   RTU connections, the HTTP connections, the listeners. It hands requests
//   to line/ and counts into show/'s Monitor.
// - this face (gateway.h, gateway.cpp) builds the three and joins them.
//
// Which thread owns what:
// - the io thread (Run) owns the servers: listeners, connections, the HTTP
//   pages; everything in front/.
// - each line's thread owns its transport and session; the line's queue,
//   stations and counters are under the line's lock (line.h).
// - Monitor (the servers' counters, the errors) is under its own lock.
// - Status() may be called from any thread: it copies under those locks.
// Lifetimes: the io_context is declared first, so it is destroyed last,
// after the servers and lines whose sockets and handlers live in it.
#ifndef PLCRTU_GATEWAY_GATEWAY_H
#define PLCRTU_GATEWAY_GATEWAY_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/session/driver.h"
#include "host/session/trace.h"
#include "gateway/front/server.h"
#include "gateway/line/line.h"
#include "gateway/show/stats.h"

namespace plcgw {

constexpr const char* DEFAULT_LISTEN = "127.0.0.1:5020";

// One line of the process, and how clients reach it: listeners of its own
// (every unit id goes to it there), unit ids on the shared listeners, or both.
struct LineConfig {
    std::string name;
    Opener open;
    LineOptions options;
    std::string modbus, rtu;  // HOST:PORT of its own listeners, or none
    std::shared_ptr<const Guards> modbusguards, rtuguards;  // theirs; null: the server's
    // Unit ids first to last on the shared listeners; none: the line is not
    // on them, unless it is the only line, which then takes every unit id.
    std::vector<std::pair<unsigned, unsigned>> units;
    // The stations the configuration lists for the line: id, name ("" for
    // none). The status page shows them before they are asked for.
    std::map<unsigned, std::string> stations;
};

struct GatewayOptions {
    std::string modbus = DEFAULT_LISTEN;  // HOST:PORT of the shared Modbus TCP listener, or none
    std::string rtu;                      // HOST:PORT of the shared RTU-over-TCP listener, or none
    std::shared_ptr<const Guards> modbusguards, rtuguards;  // the shared listeners'; null: the server's
    std::string http;                     // HOST:PORT of the status page, or none
    LineOptions line;                     // the one line's, for the one-line constructor
    std::vector<LineConfig> lines;
    ServerOptions server;
    // What every timer of the gateway reads (the lines', the servers', the
    // monitor's); it outlives the gateway. Null: the steady clock.
    Clock* clock = nullptr;
};

class Gateway {
public:
    // The lines of options.lines.
    Gateway(plchost::Driver& driver, GatewayOptions options, plchost::Trace& trace);
    // One line, options.line, on the shared listeners.
    Gateway(plchost::Driver& driver, Opener open, std::string linename, GatewayOptions options,
            plchost::Trace& trace);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens and starts the lines. False with the reason when a listener
    // fails or the routes overlap; a line that does not open is not fatal
    // (its requests get 0A while it is reopened), lineerror then says why.
    bool Start(std::string& error, std::string& lineerror);
    // Serves until Stop (from any thread) or, when asked, SIGINT or SIGTERM.
    void Run(bool stoponsignal = false);
    void Stop();

    // What a reload changes, as its caller judged it against the lines
    // running: next holds every line that is to run (with its opener) and
    // the shared listeners; reopen the lines (by name) whose line settings
    // changed, relisten those whose own listeners did; shared: the shared
    // listeners' addresses or guards changed. A line of next not running
    // starts, a running line not in next stops.
    struct Change {
        GatewayOptions next;
        std::set<std::string> reopen, relisten;
        bool shared = false;
    };
    // Applies a change while Run serves (from any thread but the io
    // thread): the untouched lines and their connections go on serving
    // throughout; a reopened or removed line's own listeners close with
    // their connections, while the shared listeners keep theirs and route
    // anew. said gets what was done, a line a sentence; false with the
    // reason when a step failed (what was done until then stays).
    bool Reload(Change change, std::vector<std::string>& said, std::string& error);
    // SIGHUP while Run serves calls f on the io thread (it must not block).
    void OnHangup(std::function<void()> f) { onhangup_ = std::move(f); }
    // A reload's outcome, for the status and the metrics (any thread).
    void CountReload(bool ok, const std::string& what, std::int64_t unixms);

    // The first port of each kind (the shared listener's, when there is one).
    unsigned ModbusPort() const {
        const std::vector<unsigned> p = server_->ModbusPorts();
        return p.empty() ? 0 : p[0];
    }
    unsigned RtuPort() const {
        const std::vector<unsigned> p = server_->RtuPorts();
        return p.empty() ? 0 : p[0];
    }
    unsigned HttpPort() const { return server_->HttpPort(); }
    std::vector<std::string> Listeners() const { return server_->Listeners(); }
    // For more pages on the status server (before Run).
    Server& Servers() { return *server_; }
    // The trace lines dropped because the output did not keep up, for the
    // snapshot; set by whoever gives the trace a queue.
    void CountTraceDrops(std::function<unsigned long long()> f) { tracedrops_ = std::move(f); }
    // Safe from any thread.
    Snapshot Status() const;
    // Runs f on the io thread (from any thread): the service's watchdog
    // sees by it that the servers' loop still turns.
    void Post(std::function<void()> f) { asio::post(io_, std::move(f)); }
    // For serve's own scans of a line's tags (any thread, after Start): the
    // job to the line called line, as a client's would go; false when there
    // is no such line or its queue is full. Offline: whether the line holds
    // the station offline.
    bool Submit(const std::string& line, Job job);
    bool Offline(const std::string& line, unsigned station) const;
    // Adds what others keep about the lines (the tag scans, their north) to
    // each snapshot; f runs in Status(), on its caller's thread.
    void AddToStatus(std::function<void(Snapshot&)> f) { addtostatus_ = std::move(f); }

private:
    // A line as it runs: its configuration, its driver (null: the one
    // given; the line goes first, then its driver), the line, the ids of
    // its own listeners.
    struct Slot {
        LineConfig config;
        std::unique_ptr<plchost::Driver> driver;
        std::unique_ptr<Line> line;
        std::vector<unsigned> own;
    };
    using Slots = std::vector<std::shared_ptr<Slot>>;
    std::shared_ptr<Slot> MakeSlot(const LineConfig& c, bool owndriver, std::string& error);
    Slots Lines() const;
    // The shared listeners' routes over these lines; false when they overlap.
    static bool SharedRoutes(const Slots& slots, Routes& routes, std::string& error);
    // io thread: a line's own listeners, the shared ones.
    bool ListenOwn(Slot& s, std::string& error);
    bool ListenShared(const Routes& routes, std::string& error);
    void CloseOwn(Slot& s);
    // Runs f on the io thread and waits for it, a bounded time; false when
    // it did not run in time (f then owns what it needs).
    bool OnIo(std::function<void()> f);

    asio::io_context io_{1};
    GatewayOptions options_;
    Monitor monitor_{options_.clock};
    plchost::Driver& driver_;
    plchost::Trace& trace_;
    // Each line builds and checks with a driver of its own (a check works on
    // its driver's last build); the first line uses the one given.
    std::string drivererror_;
    mutable std::mutex linesmu_;  // lines_: the status, the scans and a reload reach it from their threads
    Slots lines_;
    std::vector<unsigned> sharedids_;  // the shared listeners' (io thread)
    std::unique_ptr<Server> server_;
    std::function<unsigned long long()> tracedrops_;
    std::function<void(Snapshot&)> addtostatus_;
    std::function<void()> onhangup_;
    mutable std::mutex reloadmu_;
    ReloadStats reloads_;
};

}  // namespace plcgw

#endif
