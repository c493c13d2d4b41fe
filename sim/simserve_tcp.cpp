// The simulated controller on a TCP port for many clients at once, in the
// shape of Asio's own servers: one connection object per client, kept alive
// by its pending completion handlers, a bound on every buffer and a timer on
// every wait.
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>

#include "host/session/trace.h"
#include "simserve.h"

namespace plcsim {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Unsent answers a connection may pile up before it is read no further.
constexpr std::size_t MAX_QUEUED = 64 * 1024;
// After a failed accept (out of descriptors), wait this long before the next.
constexpr unsigned ACCEPT_RETRY_MS = 100;

}  // namespace

// Everything here is touched from the thread inside Run(), which is why nothing is locked; live is
// the exception, since Connections() may read it from elsewhere.
struct TcpServer::Impl {
    Impl(Controller& c, ServerOptions o, std::FILE* out) : controller(c), options(o), trace(out) {}

    Controller& controller;
    ServerOptions options;
    plchost::Trace trace;
    // Raised by the Connection constructor and lowered by its destructor, so a closed connection
    // still counts until its last handler has let go of it.
    std::atomic<std::size_t> live{0};
    // Declared after what the connections use, so it is torn down first,
    // with the connections its pending handlers still hold.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};

    // Keeps one accept outstanding: its handler either starts the next accept itself or leaves
    // that to the retry timer.
    void Accept();
};

namespace {

// One client, from accept to close. No list owns it: each pending handler holds a shared_ptr, so
// the object goes away once it is closed and its last handler has run. At most one read and one
// write are under way at a time, guarded by reading_ and writing_. Bytes go from chunk_ through
// framer_ to the controller, and the answers wait in queue_ until Write sends them in order.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, TcpServer::Impl& server)
        : socket_(std::move(socket)), server_(server), readtimer_(socket_.get_executor()),
          writetimer_(socket_.get_executor()) {
        ++server_.live;
        std::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        name_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
        socket_.set_option(tcp::no_delay(true), ec);
    }
    ~Connection() { --server_.live; }

    void Start() {
        server_.trace.Note("connection from " + name_);
        Read();
    }

private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        // The earliest moment these bytes may be sent.
        Clock::time_point due;
    };

    // Safe to call at any time: it does nothing while a read is pending or none is wanted. With
    // 65536 bytes queued it still reads, with 65537 it stops, and OnWritten calls it again once
    // answers have left. The limit is checked before a read, so the answers to one more chunk can
    // go past it.
    void Read() {
        if (reading_ || closed_ || eof_ || queued_ > MAX_QUEUED) return;
        reading_ = true;
        ArmReadTimer();
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            self->OnRead(ec, n);
        });
    }

    void OnRead(std::error_code ec, std::size_t n) {
        reading_ = false;
        if (closed_) return;
        if (ec) {
            // The client closed its side: answer what it asked, then close.
            if (ec == asio::error::eof) {
                // Stops further reads; if answers remain, OnWritten closes the connection after
                // the last one.
                eof_ = true;
                readtimer_.cancel();
                if (queue_.empty() && !writing_) Close("closed by the client");
                return;
            }
            Close(ec.message());
            return;
        }
        if (server_.controller.Echo()) {
            // The adapter hears every byte as it goes out, frame or not.
            std::vector<std::uint8_t> e = server_.controller.EchoOf(chunk_.data(), n, !framer_.Busy());
            server_.trace.Frame("->", e.data(), e.size(), name_ + ": echo");
            queued_ += e.size();
            // Queued ahead of the answers to the same bytes, so the client sees its echo first.
            // HandleFrames below sends it even when no frame is complete.
            queue_.push_back({std::move(e), Clock::now()});
        }
        frames_.clear();
        framer_.Feed(chunk_.data(), n, frames_);
        HandleFrames();
        Read();
    }

    // One timer for the read side: the silence that ends a broken frame
    // while bytes are held, else the idle limit.
    void ArmReadTimer() {
        const unsigned ms = framer_.Busy() ? GIVEUP_MS : server_.options.idlems;
        // Re-arming cancels a waiting timer, but not a handler already queued with success. That
        // one carries an older number and is ignored.
        const unsigned gen = ++readgen_;
        readtimer_.expires_after(std::chrono::milliseconds(ms));
        readtimer_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
            if (!ec && gen == self->readgen_) self->OnReadTimer();
        });
    }

    void OnReadTimer() {
        if (closed_) return;
        // The read stays pending meanwhile. Silence empties the framer, so the timer armed next
        // runs for the idle limit.
        if (framer_.Busy()) {
            frames_.clear();
            framer_.Silence(frames_);
            HandleFrames();
            ArmReadTimer();
            return;
        }
        if (writing_ || !queue_.empty()) {  // still answering: not idle
            ArmReadTimer();
            return;
        }
        Close("idle for " + std::to_string(server_.options.idlems) + " ms");
    }

    // Requests act on the controller as soon as they are cut out; only the answers wait. If the
    // first answer is delayed 1000 ms and the second is not, the second still leaves after the
    // first.
    void HandleFrames() {
        for (const auto& f : frames_) {
            server_.trace.Frame("<-", f.data(), f.size(), CrcOk(f.data(), f.size()) ? name_ : name_ + ": CRC bad");
            Reply r = server_.controller.Handle(f.data(), f.size());
            if (r.fault != Fault::none) server_.trace.Note(std::string("fault: ") + FaultName(r.fault));
            if (r.bytes.empty()) continue;
            queued_ += r.bytes.size();
            queue_.push_back({std::move(r.bytes), Clock::now() + std::chrono::milliseconds(r.delayms)});
        }
        Write();
    }

    // Sends the front of the queue. writing_ is also set while a delayed answer waits, so nothing
    // overtakes it. The front entry must stay in place until OnWritten, because the write uses its
    // bytes without copying them; appending to a deque does not move them.
    void Write() {
        if (writing_ || closed_ || queue_.empty()) return;
        writing_ = true;
        const unsigned gen = ++writegen_;
        Pending& p = queue_.front();
        if (p.due > Clock::now()) {
            // A delayed answer: later answers wait behind it, in order.
            writetimer_.expires_at(p.due);
            writetimer_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
                if (ec || gen != self->writegen_) return;
                // Makes the entry due for certain, so the call below sends it instead of waiting
                // again.
                self->queue_.front().due = Clock::now();
                self->writing_ = false;
                self->Write();
            });
            return;
        }
        server_.trace.Frame("->", p.bytes.data(), p.bytes.size(), name_);
        // The limit covers the whole answer, not each piece the socket takes.
        writetimer_.expires_after(std::chrono::milliseconds(server_.options.sendms));
        writetimer_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
            if (!ec && gen == self->writegen_ && self->writing_)
                self->Close("took no answer for " + std::to_string(self->server_.options.sendms) + " ms");
        });
        asio::async_write(socket_, asio::buffer(p.bytes), [self = shared_from_this()](std::error_code ec, std::size_t) {
            self->OnWritten(ec);
        });
    }

    void OnWritten(std::error_code ec) {
        writing_ = false;
        // Outdates a send timer that has expired but whose handler has not run yet, which would
        // otherwise hit the next answer.
        ++writegen_;
        writetimer_.cancel();
        if (closed_) return;
        if (ec) {
            Close(ec.message());
            return;
        }
        queued_ -= queue_.front().bytes.size();
        queue_.pop_front();
        if (queue_.empty() && eof_) {
            Close("closed by the client");
            return;
        }
        Write();
        // Resumes reading if the queue had grown past MAX_QUEUED.
        Read();
    }

    // Works once; later calls return at once. Pending operations then complete with an error, and
    // their handlers find closed_ set. The queue is not cleared here, as a write may still refer
    // to its front.
    void Close(const std::string& why) {
        if (closed_) return;
        closed_ = true;
        server_.trace.Note(name_ + ": " + why);
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        readtimer_.cancel();
        writetimer_.cancel();
    }

    tcp::socket socket_;
    TcpServer::Impl& server_;
    std::string name_;
    asio::steady_timer readtimer_, writetimer_;
    unsigned readgen_ = 0, writegen_ = 0;
    // A member, because the pending read fills it after Read has returned.
    std::array<std::uint8_t, 4096> chunk_{};
    Framer framer_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::deque<Pending> queue_;
    // Total bytes in queue_, including the entry being written.
    std::size_t queued_ = 0;
    bool reading_ = false, writing_ = false, eof_ = false, closed_ = false;
};

}  // namespace

void TcpServer::Impl::Accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            trace.Note("cannot accept a connection: " + ec.message());
            retry.expires_after(std::chrono::milliseconds(ACCEPT_RETRY_MS));
            retry.async_wait([this](std::error_code e) {
                if (!e) Accept();
            });
            return;
        }
        // The count is current here, since each connection raises it before the next accept
        // starts. With maxclients 256 and 256 alive, the next client is closed unanswered.
        if (live >= options.maxclients) {
            trace.Note("connection refused: already " + std::to_string(options.maxclients) + " clients");
            std::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(std::move(socket), *this)->Start();
        }
        Accept();
    });
}

TcpServer::TcpServer(Controller& controller, ServerOptions options, std::FILE* trace)
    : impl_(std::make_unique<Impl>(controller, options, trace)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
TcpServer::~TcpServer() = default;

// Binds the first address the name resolves to and tries no other. Clients can connect from then
// on, but are only served once Run accepts them.
bool TcpServer::Listen(const std::string& hostin, unsigned port, std::string& error) {
    std::string host = hostin;
    // Brackets are for the notation only: "[::1]" is resolved as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string where = hostin + ":" + std::to_string(port);
    std::error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        error = "cannot listen on " + where + ": cannot resolve " + host + (ec ? ": " + ec.message() : "");
        return false;
    }
    const tcp::endpoint at = found.begin()->endpoint();
    tcp::acceptor& a = impl_->acceptor;
    a.open(at.protocol(), ec);
    // Must come before bind to have an effect. Each step runs only if the one before succeeded, so
    // ec holds the first failure.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        std::error_code ignored;
        // Leaves the acceptor closed, so that Listen can be called again.
        a.close(ignored);
        return false;
    }
    return true;
}

// Asks the socket itself, so a port picked by the system is reported; 0 if it is not listening.
unsigned TcpServer::Port() const {
    std::error_code ec;
    const auto at = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : at.port();
}

void TcpServer::Run() {
    // Gives the loop its first work; without any, run() would return at once.
    impl_->Accept();
    impl_->io.run();
}

void TcpServer::Stop() {
    // Posted so that the acceptor is closed in Run's thread. Run then returns without waiting for
    // open connections or unsent answers; those are released with io.
    asio::post(impl_->io, [impl = impl_.get()] {
        std::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
}

std::size_t TcpServer::Connections() const { return impl_->live; }

}  // namespace plcsim
