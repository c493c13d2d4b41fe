// The listeners: accept, admit or refuse, start the connection of the
// listener's kind. io thread only, but for Fill.
#include "server.h"

#include <chrono>

#include "context.h"

namespace plcgw {

using asio::ip::tcp;

namespace {

// Counted apart from the Modbus and RTU clients, so status page connections take none of the
// places maxclients grants.
constexpr unsigned HTTP_CLIENTS = 16;  // status page connections at once

// Copied into each accept handler; the copies share the routes and the state, so a change made
// through either is seen by the handlers already waiting.
struct Listener {
    ListenKind kind;
    std::shared_ptr<const Routes> routes;  // null for HTTP
    std::shared_ptr<const Guards> guards;  // null: the server's
    std::shared_ptr<ListenerState> state;
};

// A listener closed on its own (a reload): its acceptor goes from the list
// once its last handler has seen it closed, so nothing is left pointing at it.
bool Closed(ServerContext& ctx, const Listener& l) {
    if (!l.state->closed) return false;
    // The acceptor is destroyed here, so a caller that gets true must return without touching its
    // reference to it. A listener has one handler pending at a time, either the accept or the
    // retry timer, so the erase happens once.
    ctx.acceptors.erase(l.state->acceptor);
    return true;
}

// Keeps one accept pending and arms the next from its own handler. The acceptor is held by
// reference, so it must keep its place in the context's list until Closed erases it.
void Accept(std::shared_ptr<ServerContext> ctx, tcp::acceptor& acceptor, Listener l) {
    acceptor.async_accept([ctx, &acceptor, l](std::error_code ec, tcp::socket sock) {
        // Both flags are looked at before ec: closing an acceptor completes its accept with an
        // error, which would otherwise be taken for a passing one and retried.
        if (ctx->closing) return;
        if (Closed(*ctx, l)) return;
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(ctx->io, std::chrono::milliseconds(TICK_MS));
            // The handler captures its own timer, which keeps it alive until it fires.
            timer->async_wait([ctx, &acceptor, l, timer](std::error_code) {
                // The listener may have been closed during the wait, so both flags are read again
                // before the acceptor is used.
                if (!ctx->closing && !Closed(*ctx, l)) Accept(ctx, acceptor, l);
            });
            return;
        }
        // A peer that disconnected while queued has no remote endpoint; Admit is then skipped and
        // the reason set below stands.
        std::error_code pe;
        const tcp::endpoint peer = sock.remote_endpoint(pe);
        const bool http = l.kind == ListenKind::http;
        // --allow guards the Modbus listeners; the status page has its own
        // listen address and shows nothing it would let anyone change.
        std::string why = "the peer has gone";
        // A listener's guards replace the server's address list rather than add to it, but the
        // client limit is one for all Modbus and RTU listeners together.
        const bool admitted =
            !pe && (http ? Admit({}, peer.address(), ctx->httpclients, HTTP_CLIENTS, why)
                         : Admit(l.guards ? l.guards->allow : ctx->options.allow, peer.address(), ctx->clients,
                                 ctx->options.maxclients, why));
        if (!admitted) {
            ctx->monitor.Update([](Counters& c) { ++c.refused; });
            if (ctx->trace.On()) ctx->trace.Note("connection from " + Peer(sock) + " refused: " + why);
            std::error_code ce;
            sock.close(ce);
        } else if (http) {
            ctx->open.push_back(StartHttpConn(ctx, std::move(sock)));
        } else {
            if (ctx->trace.On()) ctx->trace.Note("connection from " + Peer(sock) + " accepted");
            // Entered in two lists: the context's, which Server::Close walks, and the listener's
            // own, which CloseListener walks. HTTP connections go in the first only.
            ctx->open.push_back(l.kind == ListenKind::modbus ? StartModbusConn(ctx, l.routes, l.guards, std::move(sock))
                                                     : StartRtuConn(ctx, l.routes, l.guards, std::move(sock)));
            l.state->conns.push_back(ctx->open.back());
        }
        // Forget the connections that have gone, so the lists stay bounded.
        const auto gone = [](const std::weak_ptr<Closable>& w) { return w.expired(); };
        // Pruned on each admitted or refused connection, so an expired entry may stay until the
        // next one arrives.
        ctx->open.remove_if(gone);
        l.state->conns.remove_if(gone);
        Accept(ctx, acceptor, l);
    });
}

}  // namespace

// Both ends count and the first match wins: with 1-10 to one line and 11-20 to another, unit 11
// goes to the second and unit 30 gives null.
Line* RouteFor(const Routes& routes, unsigned unit) {
    for (const Route& r : routes)
        if (unit >= r.first && unit <= r.last) return r.line;
    return nullptr;
}

Server::Server(asio::io_context& io, Monitor& monitor, ServerOptions options, plchost::Trace& trace)
    : ctx_(std::make_shared<ServerContext>(io, monitor, std::move(options), trace)) {}

Server::~Server() = default;

// Works on a local acceptor until it listens, so a failure registers nothing and leaves the
// listener ids as they were.
bool Server::Listen(const std::string& host, unsigned port, int k, Routes routes, std::shared_ptr<const Guards> guards,
                    unsigned& bound, std::string& error) {
    std::error_code ec;
    // "[::]:502": the brackets only keep an IPv6 address apart from the port.
    std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    // Only numeric addresses are parsed and no name is looked up, so localhost is translated by
    // hand, to IPv4.
    if (name == "localhost") name = "127.0.0.1";
    const asio::ip::address addr = asio::ip::make_address(name, ec);
    if (ec) {
        error = "cannot listen on '" + host + "': not an IP address (e.g. 127.0.0.1, 0.0.0.0, ::)";
        return false;
    }
    tcp::acceptor a(ctx_->io);
    const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    // Each call overwrites ec, so each step runs only if the one before succeeded; the message
    // then tells of the first failure. The reuse option has to be set before the bind to have
    // effect.
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // Read back from the socket, as port 0 leaves the choice to the system.
    bound = a.local_endpoint(ec).port();
    const ListenKind kind = static_cast<ListenKind>(k);
    const char* what = kind == ListenKind::modbus ? "modbus-tcp" : kind == ListenKind::rtu ? "rtu-tcp" : "http";
    ctx_->acceptors.push_back(std::move(a));
    auto state = std::make_shared<ListenerState>();
    // Points at the acceptor just added; CloseListener closes it through this iterator and Closed
    // erases it.
    state->acceptor = std::prev(ctx_->acceptors.end());
    // One Routes object is shared by open_, the accept handler and the connections; only open_
    // holds it as writable, for Reroute.
    auto shared = kind == ListenKind::http ? nullptr : std::make_shared<Routes>(std::move(routes));
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Ids count up from 1, so 0 names no listener.
        const unsigned id = ++lastid_;
        open_.push_back({id, kind, std::string(what) + " " + host + ":" + std::to_string(bound), bound, shared, state});
    }
    Listener l{kind, shared, std::move(guards), state};
    Accept(ctx_, ctx_->acceptors.back(), l);
    return true;
}

bool Server::ListenModbus(const std::string& host, unsigned port, Routes routes, std::string& error,
                          std::shared_ptr<const Guards> guards) {
    unsigned bound = 0;
    return Listen(host, port, static_cast<int>(ListenKind::modbus), std::move(routes), std::move(guards), bound, error);
}
bool Server::ListenRtu(const std::string& host, unsigned port, Routes routes, std::string& error,
                       std::shared_ptr<const Guards> guards) {
    unsigned bound = 0;
    return Listen(host, port, static_cast<int>(ListenKind::rtu), std::move(routes), std::move(guards), bound, error);
}
// Binds httpport_ itself as the result, so HttpPort() stays 0 until an HTTP listener is open.
bool Server::ListenHttp(const std::string& host, unsigned port, std::string& error) {
    return Listen(host, port, static_cast<int>(ListenKind::http), {}, nullptr, httpport_, error);
}

// Only tells of a new listener after a Listen call that returned true; after a failed one it still
// gives the id before.
unsigned Server::LastListener() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastid_;
}

// An unknown id, or one closed already, finds no entry and does nothing. The lock covers only the
// search: the sockets are closed after it is released.
void Server::CloseListener(unsigned id) {
    std::shared_ptr<ListenerState> state;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto i = open_.begin(); i != open_.end(); ++i)
            if (i->id == id) {
                state = i->state;
                open_.erase(i);
                break;
            }
    }
    if (!state || state->closed) return;
    // Closed first, then the acceptor: its handler, aborted, sees the flag
    // and drops the acceptor from the list.
    state->closed = true;
    std::error_code ec;
    state->acceptor->close(ec);
    for (auto& w : state->conns)
        if (auto c = w.lock()) c->Close();
    state->conns.clear();
}

void Server::Reroute(unsigned id, Routes routes) {
    std::lock_guard<std::mutex> lock(mu_);
    // The vector's contents are replaced, not the pointer, because the accept handler and the
    // connections hold that same object. HTTP listeners have no routes and are passed over.
    for (Open& o : open_)
        if (o.id == id && o.routes) *o.routes = std::move(routes);
}

std::vector<std::string> Server::Listeners() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> said;
    for (const Open& o : open_) said.push_back(o.said);
    return said;
}

std::vector<unsigned> Server::Ports(ListenKind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<unsigned> ports;
    for (const Open& o : open_)
        if (o.kind == kind) ports.push_back(o.port);
    return ports;
}
std::vector<unsigned> Server::ModbusPorts() const { return Ports(ListenKind::modbus); }
std::vector<unsigned> Server::RtuPorts() const { return Ports(ListenKind::rtu); }

void Server::AddPage(const std::string& path, HttpHandler handler) { ctx_->pages[path] = std::move(handler); }

// The flag goes up before the acceptors close, since their aborted handlers read it to know they
// must not accept again. A second call finds closed acceptors and an empty list, so it does no
// harm.
void Server::Close() {
    ctx_->closing = true;
    std::error_code ec;
    for (tcp::acceptor& a : ctx_->acceptors) a.close(ec);
    for (auto& w : ctx_->open)
        if (auto c = w.lock()) c->Close();
    ctx_->open.clear();
}

// Clients here are the Modbus and RTU ones, the number clientlimit applies to; status page
// connections are not included.
void Server::Fill(Snapshot& s) const {
    s.listeners = Listeners();
    s.clients = ctx_->clients;
    s.clientlimit = ctx_->options.maxclients;
    s.readonly = ctx_->options.mapping.readonly;
}

}  // namespace plcgw
