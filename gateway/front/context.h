// What the servers' pieces share: the io_context, the routes to the lines,
// the options, the open connections. Private to the servers; everything in
// it belongs to the io thread, except clients, which the status reads.
#ifndef PLCRTU_GATEWAY_CONTEXT_H
#define PLCRTU_GATEWAY_CONTEXT_H

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asio_config.h"
#include "server.h"

namespace plcgw {

// What Close reaches in every connection.
struct Closable {
    virtual ~Closable() = default;
    virtual void Close() = 0;
};

// How often a connection looks at its clock; also the retry delay after a
// failed accept (out of descriptors), so that the acceptor does not spin.
constexpr unsigned TICK_MS = 200;

enum class ListenKind { modbus, rtu, http };

// One listener's own: whether a reload closed it, its acceptor in the
// context's list, the connections it accepted (io thread).
struct ListenerState {
    bool closed = false;
    std::list<asio::ip::tcp::acceptor>::iterator acceptor;
    std::list<std::weak_ptr<Closable>> conns;
};

struct ServerContext {
    ServerContext(asio::io_context& i, Monitor& m, ServerOptions o, plchost::Trace& t)
        : io(i), monitor(m), options(std::move(o)), clock(options.clock ? *options.clock : SteadyClock()), trace(t) {}
    asio::io_context& io;
    Monitor& monitor;
    ServerOptions options;
    const Clock& clock;
    plchost::Trace& trace;
    std::list<asio::ip::tcp::acceptor> acceptors;
    std::list<std::weak_ptr<Closable>> open;  // every connection, for Close
    std::atomic<unsigned> clients{0};  // Modbus and RTU connections being served
    unsigned httpclients = 0;          // status page connections
    bool closing = false;
    std::map<std::string, HttpHandler> pages;  // the HTTP routes by path
    std::map<std::string, std::string> pagefailures;  // the last failure said of each page
};

// "10.0.0.1:5000", "[::1]:5000", or "?" once the socket has gone.
std::string Peer(const asio::ip::tcp::socket& s);

// The connections, started once accepted; guards null: the server's.
std::shared_ptr<Closable> StartModbusConn(std::shared_ptr<ServerContext> ctx, std::shared_ptr<const Routes> routes,
                                          std::shared_ptr<const Guards> guards, asio::ip::tcp::socket sock);
std::shared_ptr<Closable> StartRtuConn(std::shared_ptr<ServerContext> ctx, std::shared_ptr<const Routes> routes,
                                       std::shared_ptr<const Guards> guards, asio::ip::tcp::socket sock);
std::shared_ptr<Closable> StartHttpConn(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket sock);

}  // namespace plcgw

#endif
