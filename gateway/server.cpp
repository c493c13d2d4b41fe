#include "server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>

#include "host/modbus.h"
#include "host/data/numbers.h"
#include "status.h"

namespace plcgw {

using asio::ip::tcp;
using namespace plchost::modbus;
using plchost::NowMicros;

namespace {

enum ListenKind { MODBUS_TCP, RTU_TCP, HTTP };

// The MBAP header: transaction id, protocol id (0 for Modbus), the length of
// what follows (unit id and PDU), the unit id.
constexpr std::size_t MBAP_LEN = 7;
constexpr unsigned MBAP_MINLEN = 2;    // unit id and a function code
constexpr unsigned MBAP_MAXLEN = 254;  // unit id and the largest PDU, 253 bytes
// The longest RTU frame the standard allows, and what an HTTP request may be.
constexpr std::size_t RTU_BUFFER = MAX_RTU_FRAME;
constexpr std::size_t HTTP_REQUEST_MAX = 8192;
constexpr unsigned HTTP_TIMEOUT_MS = 5000;
constexpr unsigned HTTP_CLIENTS = 16;  // status page connections at once
// How often a connection looks at its clock; also the retry delay after a
// failed accept (out of descriptors), so that the acceptor does not spin.
constexpr unsigned TICK_MS = 200;

std::string Peer(const tcp::socket& s) {
    std::error_code ec;
    const tcp::endpoint e = s.remote_endpoint(ec);
    if (ec) return "?";
    return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
           std::to_string(e.port());
}

unsigned Be16(const std::uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

}  // namespace

bool Cidr::Contains(const asio::ip::address& a0) const {
    asio::ip::address a = a0;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4() != net.is_v4()) return false;
    std::vector<std::uint8_t> x, y;
    if (a.is_v4()) {
        const auto ab = a.to_v4().to_bytes(), nb = net.to_v4().to_bytes();
        x.assign(ab.begin(), ab.end());
        y.assign(nb.begin(), nb.end());
    } else {
        const auto ab = a.to_v6().to_bytes(), nb = net.to_v6().to_bytes();
        x.assign(ab.begin(), ab.end());
        y.assign(nb.begin(), nb.end());
    }
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if ((x[byte] >> bit & 1) != (y[byte] >> bit & 1)) return false;
    }
    return true;
}

bool ParseAllow(const std::string& text, std::vector<Cidr>& out, std::string& error) {
    std::vector<Cidr> list;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        if (item.empty()) continue;
        const std::size_t slash = item.find('/');
        std::error_code ec;
        Cidr c;
        c.net = asio::ip::make_address(item.substr(0, slash), ec);
        const unsigned most = !ec && c.net.is_v4() ? 32 : 128;
        c.bits = most;
        bool ok = !ec;
        if (ok && slash != std::string::npos) {
            const std::string b = item.substr(slash + 1);
            unsigned long long bits = 0;
            ok = plchost::ParseDecimal(b, most, bits);
            c.bits = static_cast<unsigned>(bits);
        }
        if (!ok) {
            error = "bad address range '" + item + "' in --allow: expected e.g. 127.0.0.1, 10.0.0.0/8 or ::1/128";
            return false;
        }
        list.push_back(c);
    }
    if (list.empty()) {
        error = "--allow names no address range";
        return false;
    }
    out = list;
    return true;
}

namespace {
// What Close reaches in every connection.
struct Closable {
    virtual ~Closable() = default;
    virtual void Close() = 0;
};
}  // namespace

struct Server::Shared {
    Shared(asio::io_context& i, Line& l, Monitor& m, ServerOptions o, plchost::Trace& t)
        : io(i), line(l), monitor(m), options(std::move(o)), trace(t) {}
    asio::io_context& io;
    Line& line;
    Monitor& monitor;
    ServerOptions options;
    plchost::Trace& trace;
    std::list<tcp::acceptor> acceptors;
    std::list<std::weak_ptr<Closable>> open;  // every connection, for Close
    std::atomic<unsigned> clients{0};  // Modbus and RTU connections being served
    unsigned httpclients = 0;          // status page connections
    bool closing = false;
    std::vector<std::string> listeners;
    std::function<Snapshot()> status;
};

namespace {

using Shared = Server::Shared;

// What a Modbus client connection shares, whatever its framing: the answers
// in request order, the bounds, the clock.
class ClientConn : public Closable, public std::enable_shared_from_this<ClientConn> {
public:
    ClientConn(std::shared_ptr<Shared> shared, tcp::socket sock)
        : shared_(std::move(shared)), sock_(std::move(sock)), timer_(shared_->io),
          alive_(std::make_shared<std::atomic<bool>>(true)), peer_(Peer(sock_)) {
        ++shared_->clients;
        shared_->monitor.Update([](Counters& c) { ++c.connections; });
    }
    virtual ~ClientConn() { --shared_->clients; }

    const std::string& Who() const { return peer_; }

    void Start() {
        lastprogress_ = NowMicros();
        Tick();
        ReadNext();
    }

    void Close() override {
        if (!alive_->load()) return;
        alive_->store(false);
        std::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        timer_.cancel();
    }

protected:
    // One request in flight: its answer is sent when it and every answer
    // before it are ready, so each connection gets its answers in order.
    struct Slot {
        std::uint16_t tx = 0;
        std::uint8_t unit = 0;
        bool ready = false;
        bool silent = false;  // an RTU broadcast: nothing goes back
        std::vector<std::uint8_t> adu;
    };

    virtual void ReadNext() = 0;
    virtual std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const = 0;

    bool Full() const { return slots_.size() >= shared_->options.maxoutstanding; }

    // A whole request has arrived. Reading goes on while fewer than the
    // bound await their answers.
    void Request(std::uint16_t tx, std::uint8_t unit, std::vector<std::uint8_t> pdu, bool silentbroadcast) {
        lastprogress_ = NowMicros();
        shared_->monitor.Update([](Counters& c) { ++c.requests; });
        const std::uint64_t seq = firstseq_ + slots_.size();
        Slot slot;
        slot.tx = tx;
        slot.unit = unit;
        slot.silent = silentbroadcast && unit == STATION_BROADCAST;
        slots_.push_back(std::move(slot));

        Action action;
        const std::uint8_t ex = Decode(unit, pdu.data(), pdu.size(), shared_->options.mapping, action);
        if (ex) {
            if (shared_->trace.On())
                shared_->trace.Note("request from " + peer_ + " unit " + std::to_string(unit) + ": " +
                                    plchost::Hex(pdu) + ": " + ExceptionText(ex) + " from the gateway");
            Answer(seq, ExceptionPdu(pdu.empty() ? 0 : pdu[0], ex), true);
            return;
        }
        Job job;
        job.action = std::move(action);
        job.pdu = pdu;
        job.client = peer_;
        job.received = lastprogress_;
        job.alive = alive_;
        std::weak_ptr<ClientConn> self = shared_from_this();
        asio::io_context& io = shared_->io;
        job.done = [self, seq, &io](std::vector<std::uint8_t> answer) {
            asio::post(io, [self, seq, answer = std::move(answer)]() mutable {
                if (auto c = self.lock()) c->Answer(seq, std::move(answer), false);
            });
        };
        if (!shared_->line.Submit(std::move(job))) {
            shared_->monitor.Update([](Counters& c) { ++c.busy; });
            Answer(seq, ExceptionPdu(pdu[0], EX_DEVICE_BUSY), true);
        }
    }

    void Answer(std::uint64_t seq, std::vector<std::uint8_t> pdu, bool bygateway) {
        if (seq < firstseq_ || seq - firstseq_ >= slots_.size()) return;
        if (bygateway)
            shared_->monitor.Update([](Counters& c) {
                ++c.exceptions;
                ++c.gateway;
            });
        Slot& s = slots_[static_cast<std::size_t>(seq - firstseq_)];
        s.adu = Frame(s, pdu);
        s.ready = true;
        Pump();
    }

    void Pump() {
        while (!writing_ && !slots_.empty() && slots_.front().ready && slots_.front().silent) Pop();
        if (writing_ || slots_.empty() || !slots_.front().ready || !alive_->load()) return;
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(slots_.front().adu), [this, self](std::error_code ec, std::size_t) {
            writing_ = false;
            if (ec) {
                Close();
                return;
            }
            lastprogress_ = NowMicros();
            Pop();
            Pump();
        });
    }

    void Pop() {
        slots_.pop_front();
        ++firstseq_;
        if (paused_ && !Full() && alive_->load()) {
            paused_ = false;
            ReadNext();
        }
    }

    // Reading stops while the connection has its fill of requests in flight.
    void Continue() {
        if (!alive_->load()) return;
        if (Full()) paused_ = true;
        else ReadNext();
    }

    void Tick() {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(TICK_MS));
        timer_.async_wait([this, self](std::error_code ec) {
            if (ec || !alive_->load()) return;
            // Idle: no whole request and no answer written for the idle time,
            // with nothing waiting for the line (a slow line is not the
            // client's fault, a client that does not read its answers is).
            const bool waitingforline = !slots_.empty() && !slots_.front().ready;
            if (!waitingforline && NowMicros() - lastprogress_ > 1000ull * shared_->options.idlems) {
                shared_->monitor.Update([](Counters& c) { ++c.idleclosed; });
                if (shared_->trace.On()) shared_->trace.Note("connection from " + peer_ + " closed: idle");
                Close();
                return;
            }
            Tick();
        });
    }

    std::shared_ptr<Shared> shared_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::string peer_;
    std::deque<Slot> slots_;
    std::uint64_t firstseq_ = 0;
    bool writing_ = false, paused_ = false;
    std::uint64_t lastprogress_ = 0;
};

class ModbusConn : public ClientConn {
public:
    using ClientConn::ClientConn;

private:
    void ReadNext() override {
        auto self = shared_from_this();
        asio::async_read(sock_, asio::buffer(header_), [this, self](std::error_code ec, std::size_t) {
            if (ec) return Close();
            const unsigned proto = Be16(header_.data() + 2), len = Be16(header_.data() + 4);
            if (proto != 0 || len < MBAP_MINLEN || len > MBAP_MAXLEN) {
                shared_->monitor.Update([](Counters& c) { ++c.badheader; });
                shared_->monitor.Error("connection from " + peer_ + " closed: bad MBAP header " +
                                       plchost::Hex(header_.data(), header_.size()));
                return Close();
            }
            pdu_.resize(len - 1);
            asio::async_read(sock_, asio::buffer(pdu_), [this, self](std::error_code ec2, std::size_t) {
                if (ec2) return Close();
                Request(static_cast<std::uint16_t>(Be16(header_.data())), header_[6], pdu_, false);
                Continue();
            });
        });
    }

    std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const override {
        std::vector<std::uint8_t> adu;
        adu.reserve(MBAP_LEN + pdu.size());
        const unsigned len = static_cast<unsigned>(pdu.size() + 1);
        adu.push_back(static_cast<std::uint8_t>(slot.tx >> 8));
        adu.push_back(static_cast<std::uint8_t>(slot.tx));
        adu.push_back(0);
        adu.push_back(0);
        adu.push_back(static_cast<std::uint8_t>(len >> 8));
        adu.push_back(static_cast<std::uint8_t>(len));
        adu.push_back(slot.unit);
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        return adu;
    }

    std::array<std::uint8_t, MBAP_LEN> header_{};
    std::vector<std::uint8_t> pdu_;
};

// RTU frames over TCP, as a serial device server carries them: station, PDU,
// CRC. A frame ends where the length its header implies ends; a frame with a
// bad CRC is ignored as a controller ignores it, and so is what follows it in
// the buffer.
class RtuConn : public ClientConn {
public:
    using ClientConn::ClientConn;

private:
    static long Length(const std::vector<std::uint8_t>& b) {
        if (b.size() < 2) return 0;
        switch (b[1]) {
        case FC_READ_COILS:
        case FC_READ_REGISTERS:
        case FC_WRITE_COIL:
        case FC_WRITE_REGISTER:
            return 8;
        case FC_WRITE_REGISTERS:
            return b.size() < 7 ? 0 : 9 + long{b[6]};
        default:
            return -1;
        }
    }

    // Takes whole frames off the buffer while the bound allows.
    bool TakeFrames() {
        while (!Full() && alive_->load()) {
            long want = Length(in_);
            // A function the gateway does not serve has no length to go by:
            // the frame is what has arrived once its CRC checks.
            if (want < 0) want = in_.size() >= 4 && CrcOk(in_.data(), in_.size()) ? static_cast<long>(in_.size()) : 0;
            if (want == 0 || in_.size() < static_cast<std::size_t>(want)) return true;
            const std::size_t n = static_cast<std::size_t>(want);
            if (!CrcOk(in_.data(), n)) {
                shared_->monitor.Update([](Counters& c) { ++c.crcerrors; });
                in_.clear();
                return true;
            }
            std::vector<std::uint8_t> pdu(in_.begin() + 1, in_.begin() + static_cast<long>(n - 2));
            const std::uint8_t unit = in_[0];
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
            Request(0, unit, std::move(pdu), true);
        }
        return false;
    }

    void ReadNext() override {
        if (!TakeFrames()) {
            paused_ = true;
            return;
        }
        if (in_.size() >= RTU_BUFFER) in_.clear();  // no frame is this long: resynchronise
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(chunk_.data(), RTU_BUFFER - in_.size()),
                              [this, self](std::error_code ec, std::size_t n) {
                                  if (ec) return Close();
                                  in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<long>(n));
                                  ReadNext();
                              });
    }

    std::vector<std::uint8_t> Frame(const Slot& slot, const std::vector<std::uint8_t>& pdu) const override {
        // Sized once: station, PDU, CRC. (Growing a one-byte vector by insert
        // also trips a false array-bounds warning of gcc 12 at -O3.)
        std::vector<std::uint8_t> adu;
        adu.reserve(1 + pdu.size() + 2);
        adu.push_back(slot.unit);
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        AppendCrc(adu);
        return adu;
    }

    std::vector<std::uint8_t> in_;
    std::array<std::uint8_t, RTU_BUFFER> chunk_{};
};

// The status page: one GET, one answer, then the connection closes.
class HttpConn : public Closable, public std::enable_shared_from_this<HttpConn> {
public:
    HttpConn(std::shared_ptr<Shared> shared, tcp::socket sock)
        : shared_(std::move(shared)), sock_(std::move(sock)), timer_(shared_->io), in_(HTTP_REQUEST_MAX) {
        ++shared_->httpclients;
    }
    ~HttpConn() override { --shared_->httpclients; }

    void Start() {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(HTTP_TIMEOUT_MS));
        timer_.async_wait([this, self](std::error_code ec) {
            if (!ec) Close();
        });
        asio::async_read_until(sock_, in_, "\r\n\r\n", [this, self](std::error_code ec, std::size_t) {
            if (ec) return Close();
            std::istream is(&in_);
            std::string method, target;
            is >> method >> target;
            Respond(method, target);
        });
    }

    void Close() override {
        std::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        timer_.cancel();
    }

private:
    void Respond(const std::string& method, std::string target) {
        const std::size_t q = target.find('?');
        if (q != std::string::npos) target.erase(q);
        std::string status = "200 OK", type = "text/html; charset=utf-8", body;
        if (method != "GET" && method != "HEAD") {
            status = "405 Method Not Allowed";
            type = "text/plain";
            body = "the status page is read-only\n";
        } else if (target == "/" || target == "/index.html") {
            body = StatusHtml(shared_->status());
        } else if (target == "/status.json") {
            type = "application/json";
            body = StatusJson(shared_->status()) + "\n";
        } else {
            status = "404 Not Found";
            type = "text/plain";
            body = "not found: the status page is / and /status.json\n";
        }
        out_ = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        if (method != "HEAD") out_ += body;
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(out_), [this, self](std::error_code, std::size_t) { Close(); });
    }

    std::shared_ptr<Shared> shared_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    asio::streambuf in_;
    std::string out_;
};

void Accept(std::shared_ptr<Shared> shared, tcp::acceptor& acceptor, ListenKind kind) {
    acceptor.async_accept([shared, &acceptor, kind](std::error_code ec, tcp::socket sock) {
        if (shared->closing) return;
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(shared->io, std::chrono::milliseconds(TICK_MS));
            timer->async_wait([shared, &acceptor, kind, timer](std::error_code) {
                if (!shared->closing) Accept(shared, acceptor, kind);
            });
            return;
        }
        std::error_code pe;
        const tcp::endpoint peer = sock.remote_endpoint(pe);
        const ServerOptions& o = shared->options;
        // --allow guards the Modbus listeners; the status page has its own
        // listen address and shows nothing it would let anyone change.
        const bool allowed =
            !pe && (kind == HTTP || o.allow.empty() ||
                    std::any_of(o.allow.begin(), o.allow.end(), [&](const Cidr& c) { return c.Contains(peer.address()); }));
        const bool room = kind == HTTP ? shared->httpclients < HTTP_CLIENTS : shared->clients < o.maxclients;
        if (!allowed || !room) {
            shared->monitor.Update([](Counters& c) { ++c.refused; });
            if (shared->trace.On())
                shared->trace.Note("connection from " + Peer(sock) + " refused: " +
                                   (!allowed ? "not in --allow" : "too many connections"));
            std::error_code ce;
            sock.close(ce);
        } else if (kind == HTTP) {
            auto c = std::make_shared<HttpConn>(shared, std::move(sock));
            shared->open.push_back(c);
            c->Start();
        } else {
            std::shared_ptr<ClientConn> c;
            if (kind == MODBUS_TCP) c = std::make_shared<ModbusConn>(shared, std::move(sock));
            else c = std::make_shared<RtuConn>(shared, std::move(sock));
            if (shared->trace.On()) shared->trace.Note("connection from " + c->Who() + " accepted");
            shared->open.push_back(c);
            c->Start();
        }
        // Forget the connections that have gone, so the list stays bounded.
        shared->open.remove_if([](const std::weak_ptr<void>& w) { return w.expired(); });
        Accept(shared, acceptor, kind);
    });
}

}  // namespace

Server::Server(asio::io_context& io, Line& line, Monitor& monitor, ServerOptions options, plchost::Trace& trace)
    : shared_(std::make_shared<Shared>(io, line, monitor, std::move(options), trace)) {
    Shared* s = shared_.get();
    s->status = [this] { return Status(); };
}

Server::~Server() {
    shared_->status = [] { return Snapshot{}; };
}

bool Server::Listen(const std::string& host, unsigned port, int kind, unsigned& bound, std::string& error) {
    std::error_code ec;
    // "[::]:502": the brackets only keep an IPv6 address apart from the port.
    std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    if (name == "localhost") name = "127.0.0.1";
    const asio::ip::address addr = asio::ip::make_address(name, ec);
    if (ec) {
        error = "cannot listen on '" + host + "': not an IP address (e.g. 127.0.0.1, 0.0.0.0, ::)";
        return false;
    }
    tcp::acceptor a(shared_->io);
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
    const char* what = kind == MODBUS_TCP ? "modbus-tcp" : kind == RTU_TCP ? "rtu-tcp" : "http";
    listeners_.push_back(std::string(what) + " " + host + ":" + std::to_string(bound));
    shared_->acceptors.push_back(std::move(a));
    Accept(shared_, shared_->acceptors.back(), static_cast<ListenKind>(kind));
    return true;
}

bool Server::ListenModbus(const std::string& host, unsigned port, std::string& error) {
    return Listen(host, port, MODBUS_TCP, modbusport_, error);
}
bool Server::ListenRtu(const std::string& host, unsigned port, std::string& error) {
    return Listen(host, port, RTU_TCP, rtuport_, error);
}
bool Server::ListenHttp(const std::string& host, unsigned port, std::string& error) {
    return Listen(host, port, HTTP, httpport_, error);
}

void Server::Close() {
    shared_->closing = true;
    std::error_code ec;
    for (tcp::acceptor& a : shared_->acceptors) a.close(ec);
    for (auto& w : shared_->open)
        if (auto c = w.lock()) c->Close();
    shared_->open.clear();
}

Snapshot Server::Status() const {
    Snapshot s;
    shared_->line.Fill(s);
    shared_->monitor.Fill(s);
    s.listeners = listeners_;
    s.clients = shared_->clients;
    s.clientlimit = shared_->options.maxclients;
    s.readonly = shared_->options.mapping.readonly;
    return s;
}

}  // namespace plcgw
