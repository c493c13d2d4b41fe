// The listeners: accept, admit or refuse, start the connection of the
// listener's kind. io thread only, but for Fill.
#include "server.h"

#include <chrono>

#include "context.h"

namespace plcgw {

using asio::ip::tcp;

namespace {

constexpr unsigned HTTP_CLIENTS = 16;  // status page connections at once

struct Listener {
    ListenKind kind;
    std::shared_ptr<const Routes> routes;  // null for HTTP
    std::shared_ptr<const Guards> guards;  // null: the server's
};

void Accept(std::shared_ptr<ServerContext> ctx, tcp::acceptor& acceptor, Listener l) {
    acceptor.async_accept([ctx, &acceptor, l](std::error_code ec, tcp::socket sock) {
        if (ctx->closing) return;
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(ctx->io, std::chrono::milliseconds(TICK_MS));
            timer->async_wait([ctx, &acceptor, l, timer](std::error_code) {
                if (!ctx->closing) Accept(ctx, acceptor, l);
            });
            return;
        }
        std::error_code pe;
        const tcp::endpoint peer = sock.remote_endpoint(pe);
        const bool http = l.kind == ListenKind::http;
        // --allow guards the Modbus listeners; the status page has its own
        // listen address and shows nothing it would let anyone change.
        std::string why = "the peer has gone";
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
            ctx->open.push_back(l.kind == ListenKind::modbus ? StartModbusConn(ctx, l.routes, l.guards, std::move(sock))
                                                     : StartRtuConn(ctx, l.routes, l.guards, std::move(sock)));
        }
        // Forget the connections that have gone, so the list stays bounded.
        ctx->open.remove_if([](const std::weak_ptr<Closable>& w) { return w.expired(); });
        Accept(ctx, acceptor, l);
    });
}

}  // namespace

Line* RouteFor(const Routes& routes, unsigned unit) {
    for (const Route& r : routes)
        if (unit >= r.first && unit <= r.last) return r.line;
    return nullptr;
}

Server::Server(asio::io_context& io, Monitor& monitor, ServerOptions options, plchost::Trace& trace)
    : ctx_(std::make_shared<ServerContext>(io, monitor, std::move(options), trace)) {}

Server::~Server() = default;

bool Server::Listen(const std::string& host, unsigned port, int k, Routes routes, std::shared_ptr<const Guards> guards,
                    unsigned& bound, std::string& error) {
    std::error_code ec;
    // "[::]:502": the brackets only keep an IPv6 address apart from the port.
    std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    if (name == "localhost") name = "127.0.0.1";
    const asio::ip::address addr = asio::ip::make_address(name, ec);
    if (ec) {
        error = "cannot listen on '" + host + "': not an IP address (e.g. 127.0.0.1, 0.0.0.0, ::)";
        return false;
    }
    tcp::acceptor a(ctx_->io);
    const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    bound = a.local_endpoint(ec).port();
    const ListenKind kind = static_cast<ListenKind>(k);
    const char* what = kind == ListenKind::modbus ? "modbus-tcp" : kind == ListenKind::rtu ? "rtu-tcp" : "http";
    listeners_.push_back(std::string(what) + " " + host + ":" + std::to_string(bound));
    ctx_->acceptors.push_back(std::move(a));
    Listener l{kind, kind == ListenKind::http ? nullptr : std::make_shared<const Routes>(std::move(routes)),
               std::move(guards)};
    Accept(ctx_, ctx_->acceptors.back(), l);
    return true;
}

bool Server::ListenModbus(const std::string& host, unsigned port, Routes routes, std::string& error,
                          std::shared_ptr<const Guards> guards) {
    unsigned bound = 0;
    if (!Listen(host, port, static_cast<int>(ListenKind::modbus), std::move(routes), std::move(guards), bound, error))
        return false;
    modbusports_.push_back(bound);
    return true;
}
bool Server::ListenRtu(const std::string& host, unsigned port, Routes routes, std::string& error,
                       std::shared_ptr<const Guards> guards) {
    unsigned bound = 0;
    if (!Listen(host, port, static_cast<int>(ListenKind::rtu), std::move(routes), std::move(guards), bound, error))
        return false;
    rtuports_.push_back(bound);
    return true;
}
bool Server::ListenHttp(const std::string& host, unsigned port, std::string& error) {
    return Listen(host, port, static_cast<int>(ListenKind::http), {}, nullptr, httpport_, error);
}

void Server::AddPage(const std::string& path, HttpHandler handler) { ctx_->pages[path] = std::move(handler); }

void Server::Close() {
    ctx_->closing = true;
    std::error_code ec;
    for (tcp::acceptor& a : ctx_->acceptors) a.close(ec);
    for (auto& w : ctx_->open)
        if (auto c = w.lock()) c->Close();
    ctx_->open.clear();
}

void Server::Fill(Snapshot& s) const {
    s.listeners = listeners_;
    s.clients = ctx_->clients;
    s.clientlimit = ctx_->options.maxclients;
    s.readonly = ctx_->options.mapping.readonly;
}

}  // namespace plcgw
