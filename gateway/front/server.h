// The servers, in the shape of Asio's own examples: one connection object per
// client, reads and writes as completion handlers, every buffer and queue
// bounded, a timer on every wait. Modbus TCP clients, RTU frames over TCP and
// the status page are served on one io_context thread; each request goes to
// the line its listener and unit id route it to.
//
// The pieces: admission.h (who may connect), framing.h (MBAP and RTU
// frames), connection.cpp (a client's requests and answers in order),
// http_server.cpp (the status page's connections), and this file, the
// listeners. Every object here belongs to the io thread; Status() and
// Clients() may be called from any thread.
#ifndef PLCRTU_GATEWAY_SERVER_H
#define PLCRTU_GATEWAY_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission.h"
#include "asio_config.h"
#include "gateway/line/line.h"
#include "gateway/line/mapping.h"
#include "gateway/show/stats.h"

namespace plcgw {

struct ServerOptions {
    unsigned maxclients = 64;      // connections served at once; more are closed on accept
    unsigned maxoutstanding = 16;  // requests per connection awaiting their answer; past it, reading stops
    unsigned idlems = 60000;       // a connection with nothing going on for this long is closed
    std::vector<Cidr> allow;       // empty: every address
    MappingOptions mapping;
    const Clock* clock = nullptr;  // what a connection's idle time and a request's arrival read; null: the steady clock
};

// Unit ids first to last (inclusive) of a listener go to line.
struct Route {
    unsigned first = 0, last = 255;
    Line* line = nullptr;
};
using Routes = std::vector<Route>;
// The line a unit id goes to, or null.
Line* RouteFor(const Routes& routes, unsigned unit);

// A listener's own guards, in place of the server's (ServerOptions::allow
// and mapping.readonly): a plant may serve its SCADA reads and writes on one
// port and everyone else reads only on another.
struct Guards {
    std::vector<Cidr> allow;  // empty: every address
    bool readonly = false;
};

// A page of the HTTP server: what GET path answers. Called on the io thread,
// so it must not block.
struct HttpReply {
    std::string status = "200 OK";
    std::string type = "text/html; charset=utf-8";
    std::string body;
};
using HttpHandler = std::function<HttpReply()>;

struct ServerContext;
struct ListenerState;
enum class ListenKind;

class Server {
public:
    Server(asio::io_context& io, Monitor& monitor, ServerOptions options, plchost::Trace& trace);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Each returns false with the reason when it cannot listen; port 0 picks a
    // free port, and the bound address is added to Listeners(). A Modbus
    // listener serves the lines of its routes, with its own guards when given.
    bool ListenModbus(const std::string& host, unsigned port, Routes routes, std::string& error,
                      std::shared_ptr<const Guards> guards = nullptr);
    bool ListenRtu(const std::string& host, unsigned port, Routes routes, std::string& error,
                   std::shared_ptr<const Guards> guards = nullptr);
    bool ListenHttp(const std::string& host, unsigned port, std::string& error);
    // A page of the HTTP server (before Run).
    void AddPage(const std::string& path, HttpHandler handler);
    // Stops accepting and closes every connection (io thread).
    void Close();
    // The listener the last Listen call opened, for the two below.
    unsigned LastListener() const;
    // Closes that one listener and the connections it accepted (io thread):
    // a reload that moves it or ends its line.
    void CloseListener(unsigned id);
    // Gives a Modbus or RTU listener other routes (io thread): its
    // connections stay, and their next request goes by the new ones. The
    // connections read the routes on the io thread only.
    void Reroute(unsigned id, Routes routes);

    // The listeners open now, in the order listened on (any thread).
    std::vector<std::string> Listeners() const;
    // The ports bound, in the order listened on.
    std::vector<unsigned> ModbusPorts() const;
    std::vector<unsigned> RtuPorts() const;
    unsigned HttpPort() const { return httpport_; }

    // The servers' part of a snapshot (any thread).
    void Fill(Snapshot& s) const;

private:
    bool Listen(const std::string& host, unsigned port, int kind, Routes routes, std::shared_ptr<const Guards> guards,
                unsigned& bound, std::string& error);
    std::vector<unsigned> Ports(ListenKind kind) const;
    struct Open {
        unsigned id;
        ListenKind kind;
        std::string said;  // "modbus-tcp 127.0.0.1:5020"
        unsigned port;
        std::shared_ptr<Routes> routes;  // what its connections route by; null for HTTP
        std::shared_ptr<ListenerState> state;
    };
    std::shared_ptr<ServerContext> ctx_;
    mutable std::mutex mu_;  // open_ and lastid_: the status reads them from any thread
    std::vector<Open> open_;
    unsigned lastid_ = 0;
    unsigned httpport_ = 0;
};

}  // namespace plcgw

#endif
