// MqttClient over libmosquitto. One mosquitto object per connection: when a
// connection goes, its object goes with it, and whatever it held in flight is
// reported lost, so the caller's buffer (not a queue hidden in the library)
// is the one place a message waits. A fresh object per attempt also takes
// the will of that moment.
//
// Only the network thread touches the library. Publish and Subscribe from
// other threads queue their work and wake it through an eventfd, once per
// burst; it runs its own poll() over the socket and the eventfd (the
// library's external-loop calls), and sends a burst corked, so that a scan's
// messages cost a wake-up, not one each.
//
// The library is told it runs threaded (mosquitto_threaded_set), so that it
// never writes a packet inside mosquitto_publish: every packet waits for the
// loop's one corked mosquitto_loop_write, and the messages of a burst and
// the ones the burst's PUBACKs make room for leave in a few TCP segments
// instead of one each. The in-flight window is the smaller of ours and the
// broker's Receive Maximum (mosquitto's default is 20): a message the library
// held back behind the broker's window would be released from inside
// mosquitto_loop_read one by one, and cut each read short.
//
// The message ids in flight, and the deliveries a read produced, are the
// network thread's alone; the mutex is taken once per burst and once per
// read, not once per message, so a poller publishing while PUBACKs come in
// does not contend for it.
//
// The library never holds the broker's socket: it connects to a relay of
// ours on loopback (Relay, below), which holds the connection to the broker,
// TLS included, and passes on what the broker sends only once every packet's
// header, length and properties are checked (mqtt_inbound.h): the library
// asserts, ending the process, on a property it does not know.
//
// The library still reads each packet in three read() calls (the command
// byte, the length, the rest) and writes one write() a packet (corked, so
// the segments are few): its API has no batched I/O, and those system calls
// are most of what a message costs. They stay the library's own.
#include "north/mqtt_client.h"
#include "north/mqtt_inbound.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcnorth {

bool MqttBuiltIn() { return true; }

std::thread StopSignalsBlocked(std::function<void()> body) {
    // The new thread takes its signal mask from this one.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    std::thread t(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

namespace {

// The socket's waits (the relay's accept and flush) are real time; the
// reconnect backoff and the connect deadline read the client's handed clock.
using RealClock = std::chrono::steady_clock;

std::once_flag libinit;

// The longest a PUBACK waits to be read while the window has room.
constexpr int kLazyMs = 10;

// The client whose burst this thread is in (BeginBurst), and whether a
// wake-up is owed at its end.
class MosquittoClient;
thread_local MosquittoClient* bursting = nullptr;
thread_local bool owed = false;

// The path to the broker: the library connects to this relay on loopback
// and speaks plain MQTT to it; the relay holds the broker's connection (TCP,
// or TLS with OpenSSL: the certificate checked against the CA and the host
// name), and what the broker sends reaches the library only once
// InboundCheck has passed it (see mqtt_inbound.h). The relay runs on the
// network thread, in the same poll as the library; its buffers are bounded,
// and a full one stops the reads that would fill it.
class Relay {
public:
    Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() { Close(); }

    // Starts the connect to the broker and opens the loopback listener the
    // library is to connect to.
    bool Open(const std::string& host, unsigned port, const TlsOptions& tls, std::string& error) {
        Close();
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        const std::string service = std::to_string(port);
        const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (gai != 0) {
            error = host + ": " + gai_strerror(gai);
            return false;
        }
        int err = 0;
        for (addrinfo* a = found; a && outer_ < 0; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                err = errno;
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                outer_ = fd;
                connecting_ = true;
            } else {
                err = errno;
                close(fd);
            }
        }
        freeaddrinfo(found);
        if (outer_ < 0) {
            error = std::strerror(err ? err : ECONNREFUSED);
            return false;
        }
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::string("the loopback relay: ") + std::strerror(errno);
            Close();
            return false;
        }
        port_ = ntohs(a.sin_port);
        if (tls.enabled && !StartTls(host, tls, error)) {
            Close();
            return false;
        }
        return true;
    }
    unsigned Port() const { return port_; }
    // Decrypted bytes OpenSSL holds that no poll of the socket will announce.
    bool Pending() const { return ssl_ && secure_ && !eof_ && downlen_ < kDown && SSL_pending(ssl_) > 0; }

    // Takes the library's connection from the listener, and no other: the
    // peer must be the library's own socket (anyone on this host could
    // connect to the port). The listener is closed then.
    bool Accept(int libsock, unsigned ms, std::string& error) {
        sockaddr_storage mine{};
        socklen_t minelen = sizeof mine;
        if (getsockname(libsock, reinterpret_cast<sockaddr*>(&mine), &minelen) != 0) {
            error = std::string("the loopback relay: ") + std::strerror(errno);
            return false;
        }
        const auto until = RealClock::now() + std::chrono::milliseconds(ms);
        while (inner_ < 0) {
            sockaddr_storage peer{};
            socklen_t peerlen = sizeof peer;
            const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &peerlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (peerlen == minelen && std::memcmp(&peer, &mine, minelen) == 0) inner_ = fd;
                else close(fd);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - RealClock::now()).count();
            if ((errno != EAGAIN && errno != EINTR) || left <= 0) {
                error = "the loopback relay: the client's connection did not arrive";
                return false;
            }
            pollfd f{listen_, POLLIN, 0};
            poll(&f, 1, static_cast<int>(left));
        }
        close(listen_);
        listen_ = -1;
        const int one = 1;
        setsockopt(inner_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // What to wait for: the broker's socket and the library's, in f[0], f[1].
    void Fds(pollfd* f) const {
        short outer = static_cast<short>((downlen_ < kDown && !eof_ && !connecting_ ? POLLIN : 0) |
                                         (connecting_ || uplen_ ? POLLOUT : 0));
        if (ssl_ && !connecting_ && !secure_) outer = wantwrite_ ? POLLOUT : POLLIN;  // the handshake's turn
        f[0] = {outer_, outer, 0};
        f[1] = {inner_, static_cast<short>((uplen_ < kUp ? POLLIN : 0) | (downok_ ? POLLOUT : 0)), 0};
    }

    // Moves what can move now. forwarded: bytes given to the library. False
    // with why when the connection is over: a socket failed, or the broker
    // sent a packet no broker may send (the rest of the stream is not
    // passed on, and neither is that packet).
    bool Pump(bool fromlib, bool frombroker, bool& forwarded, std::string& error) {
        forwarded = false;
        if (connecting_) {
            pollfd f{outer_, POLLOUT, 0};
            if (poll(&f, 1, 0) <= 0) return true;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(outer_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                error = std::strerror(err);
                return false;
            }
            connecting_ = false;
            frombroker = true;
        }
        if (ssl_ && !secure_) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            if (r != 1) {
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    wantwrite_ = e == SSL_ERROR_WANT_WRITE;
                    return true;
                }
                error = TlsError(r);
                return false;
            }
            secure_ = true;
            frombroker = true;
        }
        if (fromlib && uplen_ < kUp) {
            const ssize_t n = recv(inner_, up_ + uplen_, kUp - uplen_, MSG_DONTWAIT);
            if (n > 0) uplen_ += static_cast<std::size_t>(n);
            else if (n == 0) {
                error = "the MQTT library closed its connection";
                return false;
            } else if (errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
                return false;
            }
        }
        if (uplen_ && !connecting_ && (!ssl_ || secure_)) {
            const ssize_t n = ssl_ ? TlsWrite(error) : send(outer_, up_, uplen_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && !error.empty()) return false;
            if (n < 0 && !ssl_ && errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
                return false;
            }
            if (n > 0) {
                std::memmove(up_, up_ + n, uplen_ - static_cast<std::size_t>(n));
                uplen_ -= static_cast<std::size_t>(n);
            }
        }
        if (ssl_ && secure_ && SSL_pending(ssl_) > 0) frombroker = true;
        while (frombroker && !eof_ && downlen_ < kDown && (!ssl_ || secure_)) {
            const ssize_t n = ssl_ ? TlsRead(error) : recv(outer_, down_ + downlen_, kDown - downlen_, MSG_DONTWAIT);
            if (n < 0 && !error.empty()) return false;
            // Plain: one read a step. TLS: on while OpenSSL holds decrypted bytes.
            frombroker = ssl_ && n > 0 && SSL_pending(ssl_) > 0;
            if (n == 0) eof_ = true;
            else if (n < 0 && !ssl_ && errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
                return false;
            } else if (n > 0) {
                downlen_ += static_cast<std::size_t>(n);
                std::size_t passed = 0;
                std::string why;
                const bool ok = check_.Check(down_ + downok_, downlen_ - downok_, passed, why);
                downok_ += passed;
                if (!ok) {
                    error = "the broker sent " + why;
                    return false;
                }
            }
        }
        if (downok_) {
            const ssize_t n = send(inner_, down_, downok_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                error = std::strerror(errno);
                return false;
            }
            if (n > 0) {
                std::memmove(down_, down_ + n, downlen_ - static_cast<std::size_t>(n));
                downlen_ -= static_cast<std::size_t>(n);
                downok_ -= static_cast<std::size_t>(n);
                forwarded = true;
            }
        }
        // The broker closed: the library reads what it sent up to there (a
        // DISCONNECT's reason), then the end.
        if (eof_ && !downok_ && !shut_) {
            shutdown(inner_, SHUT_WR);
            shut_ = true;
        }
        return true;
    }

    // For a clean stop: what the library wrote (the last messages, the
    // DISCONNECT) out to the broker, waiting up to ms.
    void Flush(unsigned ms) {
        const auto until = RealClock::now() + std::chrono::milliseconds(ms);
        bool forwarded;
        std::string error;
        while (Pump(true, false, forwarded, error) && RealClock::now() < until) {
            pollfd f[2] = {{inner_, POLLIN, 0}, {outer_, POLLOUT, 0}};
            if (!uplen_ && poll(f, 1, 0) == 0) break;  // all of it sent, nothing more written
            poll(f + 1, 1, 10);
        }
    }

    void Close() {
        if (ssl_) SSL_free(ssl_), ssl_ = nullptr;
        if (ctx_) SSL_CTX_free(ctx_), ctx_ = nullptr;
        secure_ = wantwrite_ = false;
        for (int* fd : {&listen_, &outer_, &inner_})
            if (*fd >= 0) close(*fd), *fd = -1;
        uplen_ = downlen_ = downok_ = 0;
        connecting_ = eof_ = shut_ = false;
        check_ = InboundCheck();
    }

private:
    bool StartTls(const std::string& host, const TlsOptions& t, std::string& error) {
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return error = TlsError(0), false;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        const bool trust = t.cafile.empty() ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                                            : SSL_CTX_load_verify_locations(ctx_, t.cafile.c_str(), nullptr) == 1;
        if (!trust) return error = "TLS: the CA " + (t.cafile.empty() ? std::string("store") : t.cafile) + ": " + TlsError(0), false;
        if (!t.certfile.empty() && (SSL_CTX_use_certificate_chain_file(ctx_, t.certfile.c_str()) != 1 ||
                                    SSL_CTX_use_PrivateKey_file(ctx_, t.keyfile.c_str(), SSL_FILETYPE_PEM) != 1 ||
                                    SSL_CTX_check_private_key(ctx_) != 1))
            return error = "TLS: the client certificate " + t.certfile + ": " + TlsError(0), false;
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, outer_) != 1) return error = TlsError(0), false;
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        in6_addr ip;
        const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
        if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
        if (!t.skiphostnamecheck) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
            const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            if (ok != 1) return error = "TLS: the host name " + host + ": " + TlsError(0), false;
        }
        SSL_set_connect_state(ssl_);
        return true;
    }

    // OpenSSL's reason, and the certificate check's where that failed.
    std::string TlsError(int r) const {
        std::string why;
        char text[256];
        for (unsigned long e; (e = ERR_get_error()) != 0;) {
            ERR_error_string_n(e, text, sizeof text);
            why += (why.empty() ? "" : "; ") + std::string(text);
        }
        if (ssl_ && SSL_get_verify_result(ssl_) != X509_V_OK)
            why += std::string(why.empty() ? "" : ": ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
        if (why.empty()) why = r == 0 ? "the broker closed the connection" : std::strerror(errno ? errno : EPROTO);
        return "TLS: " + why;
    }

    // -1 with error empty: try again when the socket is ready.
    ssize_t TlsWrite(std::string& error) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, up_, static_cast<int>(std::min<std::size_t>(uplen_, 1 << 30)));
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
        error = TlsError(n);
        return -1;
    }
    ssize_t TlsRead(std::string& error) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, down_ + downlen_, static_cast<int>(kDown - downlen_));
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
        // The broker's close_notify, or its end of the connection without one.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && n == 0)) return 0;
        error = TlsError(n);
        return -1;
    }

    // The broker's side holds at least one packet head the check must see
    // whole; the library's side a burst of publishes.
    static constexpr std::size_t kDown = 2 * InboundCheck::kMaxHead, kUp = 256 * 1024;
    int listen_ = -1, outer_ = -1, inner_ = -1;
    unsigned port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool secure_ = false, wantwrite_ = false;  // the handshake done; what it waits for
    bool connecting_ = false, eof_ = false, shut_ = false;
    std::uint8_t up_[kUp];
    std::uint8_t down_[kDown];
    std::size_t uplen_ = 0, downlen_ = 0, downok_ = 0;  // downok_: checked, not yet with the library
    InboundCheck check_;
};

// A message Publish accepted, for the network thread to hand over.
struct Out {
    std::uint64_t token;
    MqttMessage m;
};

class MosquittoClient final : public MqttClient {
public:
    MosquittoClient(const MqttOptions& o, Hooks h)
        : options_(o), hooks_(std::move(h)), clock_(plchost::ClockOr(options_.clock)) {
        if (options_.clientid.empty()) {
            char host[64] = "host";
            gethostname(host, sizeof host - 1);
            options_.clientid = std::string("plcrtu-") + host + "-" + std::to_string(getpid());
        }
    }
    ~MosquittoClient() override {
        Stop(std::nullopt, 0);
        if (efd_ >= 0) close(efd_);
    }

    plchost::Error Start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable()) return Refused("the MQTT client is already started");
        if (efd_ < 0) efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (efd_ < 0) return Io(std::string("eventfd: ") + std::strerror(errno));
        stopping_ = false;
        thread_ = StopSignalsBlocked([this] { Run(); });
        return plchost::Error{};
    }

    bool WaitConnected(unsigned ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return connected_ && ready_; });
    }

    void Stop(const std::optional<MqttMessage>& last, unsigned waitms) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!thread_.joinable()) return;
            if (connected_ && last) {
                lock.unlock();
                std::uint64_t token = 0;
                Publish(*last, token);  // a copy: last is the caller's; with the window full it is not sent
                lock.lock();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(waitms),
                              [this] { return (handed_ == 0 && outq_.empty() && !reporting_) || !connected_; });
            stopping_ = true;
        }
        // A network thread in its reconnect backoff waits on changed_, one
        // in a session on the eventfd: both are told.
        changed_.notify_all();
        Wake();
        thread_.join();
    }

    bool Connected() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_ && ready_;
    }

    plchost::Error Publish(MqttMessage m, std::uint64_t& token) override {
        token = 0;
        if (m.qos < 0 || m.qos > 2) return Refused("QoS " + std::to_string(m.qos) + " is not 0, 1 or 2");
        if (mosquitto_pub_topic_check(m.topic.c_str()) != MOSQ_ERR_SUCCESS)
            return Refused("'" + m.topic + "' is no topic to publish to");
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!Open()) return Io("not connected");
            if (handed_ + outq_.size() + unsent_.size() >= window_) return Io("in-flight window full");
            token = ++lasttoken_;
            // The network thread drains its queue before it waits again.
            wake = outq_.empty() && subq_.empty() && std::this_thread::get_id() != netthread_;
            outq_.push_back(Out{token, std::move(m)});
            ++stats_.published;
        }
        if (wake && bursting == this) owed = true;
        else if (wake) Wake();
        return plchost::Error{};
    }

    void BeginBurst() override {
        bursting = this;
        owed = false;
    }

    void EndBurst() override {
        if (bursting != this) return;
        bursting = nullptr;
        if (owed) Wake();
        owed = false;
    }

    plchost::Error Subscribe(const std::string& filter, int qos) override {
        if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS || qos < 0 || qos > 2)
            return Refused("cannot subscribe to '" + filter + "' at QoS " + std::to_string(qos));
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!Open()) return Io("not connected");
            wake = outq_.empty() && subq_.empty() && std::this_thread::get_id() != netthread_;
            subq_.emplace_back(filter, qos);
        }
        if (wake) Wake();
        return plchost::Error{};
    }

    MqttStats Stats() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        MqttStats s = stats_;
        s.inflight = static_cast<unsigned>(handed_ + outq_.size() + unsent_.size());
        return s;
    }

    plchost::Error Check() const {
        if (options_.tls.enabled) {
            for (const std::string* f : {&options_.tls.cafile, &options_.tls.certfile, &options_.tls.keyfile})
                if (!f->empty() && access(f->c_str(), R_OK) != 0)
                    return Io("cannot read " + *f + ": " + std::strerror(errno));
            if (options_.tls.certfile.empty() != options_.tls.keyfile.empty())
                return Refused("a client certificate needs its key, and a key its certificate");
        }
        return plchost::Error{};
    }

private:
    // A text of this client's: its name in front, when it has one.
    std::string Named(const std::string& text) const {
        return options_.name.empty() ? text : options_.name + ": " + text;
    }
    plchost::Error Refused(const std::string& text) const {
        return plchost::Fail(plchost::Kind::refused, 0, Named(text));
    }
    plchost::Error Io(const std::string& text) const { return plchost::Fail(plchost::Kind::io, 0, Named(text)); }

    // The network thread: connect, serve, and after a loss wait out the
    // backoff and connect again, until Stop.
    void Run() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            netthread_ = std::this_thread::get_id();
        }
        unsigned delay = options_.reconnectminms;
        while (!Stopping()) {
            const bool wasup = Session();
            if (Stopping()) break;
            if (wasup) delay = options_.reconnectminms;
            const std::uint64_t until = clock_.Now() + 1000ull * delay;
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_ && clock_.Now() < until) clock_.WaitUntil(changed_, lock, until);
            delay = std::min(options_.reconnectmaxms, delay * 2);
        }
    }

    bool Stopping() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    void Fail(const std::string& why) {
        if (hooks_.disconnected) hooks_.disconnected(Named(why));
    }

    // One connection from attempt to loss; true if it got as far as CONNACK.
    bool Session() {
        struct mosquitto* m = mosquitto_new(options_.clientid.c_str(), options_.cleansession, this);
        if (!m) {
            Fail(std::string("cannot make an MQTT client: ") + std::strerror(errno));
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failedconnects;
            return false;
        }
        std::string error;
        if (!Configure(m, error)) {
            mosquitto_destroy(m);
            Fail(error);
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.failedconnects;
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mosq_ = m;
            up_ = false;
            sessionerror_.clear();
            liblog_.clear();
        }
        const std::uint64_t deadline = clock_.Now() + 1000ull * options_.connecttimeoutms;
        bool wasup = false;
        relayed_ = true;
        if (!relay_) relay_ = std::make_unique<Relay>();
        Connect(m, error);
        if (error.empty()) {
            int rc;
            for (;;) {
                rc = MOSQ_ERR_SUCCESS;
                bool up, stop;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    up = up_;
                    stop = stopping_;
                    if (!sessionerror_.empty()) error = sessionerror_;
                }
                wasup = wasup || up;
                if (!error.empty()) break;
                if (stop) {
                    Drain(m);  // the last message (an `offline`), ahead of the DISCONNECT
                    mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
                    mosquitto_loop_write(m, 1);  // the DISCONNECT out, so no will is sent
                    if (relayed_) relay_->Flush(200);
                    error = "stopped";
                    break;
                }
                if (rc == MOSQ_ERR_SUCCESS) rc = Step(m);
                if (rc != MOSQ_ERR_SUCCESS) {
                    error = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
                    // A refused CONNACK says why better than the closed socket after it.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!sessionerror_.empty()) error = sessionerror_;
                    break;
                }
                if (!up && clock_.Now() > deadline) {
                    error = "no CONNACK within " + std::to_string(options_.connecttimeoutms) + " ms";
                    break;
                }
            }
        }
        // What the library settled before the end (QoS 0 written on the way
        // out, PUBACKs of a read the loss cut short) was delivered: it is
        // reported so, not lost, and no longer in sent_.
        Deliver();
        std::vector<std::uint64_t> tokens;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!liblog_.empty() && error != "stopped") error += " (" + liblog_ + ")";
            connected_ = ready_ = false;
            mosq_ = nullptr;
            // In flight, then accepted but never handed to the library: lost.
            for (const auto& kv : sent_) tokens.push_back(kv.second);
            sent_.clear();
            handed_ = 0;
            tokens.insert(tokens.end(), unsent_.begin(), unsent_.end());
            unsent_.clear();
            for (const Out& o : outq_) tokens.push_back(o.token);
            outq_.clear();
            subq_.clear();
            if (wasup && error != "stopped") ++stats_.disconnects;
            else if (!wasup) ++stats_.failedconnects;
            stats_.lost += tokens.size();
        }
        mosquitto_destroy(m);
        if (relay_) relay_->Close();
        Deliver();  // anything the library settled while it closed
        changed_.notify_all();
        const std::string why = "broker " + options_.host + ":" + std::to_string(options_.port) + ": " +
                                (wasup ? "connection lost: " : "cannot connect: ") + error;
        // Lost in the order they were handed over.
        std::sort(tokens.begin(), tokens.end());
        std::vector<DeliveryReport> reports;
        for (std::uint64_t t : tokens) reports.push_back(DeliveryReport{t, Delivery::lost, why});
        Report(reports);
        if (error != "stopped") Fail(why);
        return wasup;
    }

    // Why the library would not send m to this broker.
    std::string Limit(int rc, const MqttMessage& m) const {
        if (rc == MOSQ_ERR_QOS_NOT_SUPPORTED)
            return "the broker takes QoS " + std::to_string(maxqos_) + " at most (its Maximum QoS), this message QoS " +
                   std::to_string(m.qos);
        return "the message (" + std::to_string(m.topic.size() + m.payload.size()) +
               " bytes of topic and payload) is past the broker's Maximum Packet Size of " +
               std::to_string(maxpacket_) + " bytes";
    }

    // A plain connection, through the relay: the library's connect is to
    // loopback, where the relay is listening, so it does not wait on the
    // broker (the relay's own connect to it is under way meanwhile). The
    // broker is asked to send no packet past what the check takes.
    void Connect(struct mosquitto* m, std::string& error) {
        if (!relay_->Open(options_.host, options_.port, options_.tls, error)) return;
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, InboundCheck::kMaxPacket);
        const int rc = mosquitto_connect_bind_v5(m, "127.0.0.1", static_cast<int>(relay_->Port()),
                                                 static_cast<int>(options_.keepalives), nullptr, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("the loopback relay: ") + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            return;
        }
        const int sock = mosquitto_socket(m);
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
        relay_->Accept(sock, options_.connecttimeoutms, error);
    }

    // The relay's turn in a step; false (the session's error set) when it
    // ended the connection.
    bool PumpRelay(bool fromlib, bool frombroker, bool& forwarded) {
        std::string why;
        if (relay_->Pump(fromlib, frombroker, forwarded, why)) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (sessionerror_.empty()) sessionerror_ = why;
        return false;
    }

    // What other threads queued, handed to the library (which, threaded,
    // only queues the packets: the loop's write sends them).
    int Drain(struct mosquitto* m) {
        std::vector<Out>& out = draining_;
        std::vector<std::pair<std::string, int>> subs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!connected_) return MOSQ_ERR_SUCCESS;
            if (outq_.empty() && subq_.empty()) return MOSQ_ERR_SUCCESS;
            out.swap(outq_);
            subs.swap(subq_);
            // Counted as handed over from here, so the window holds while
            // the lock is not.
            handed_ += out.size();
        }
        for (const auto& sub : subs)
            mosquitto_subscribe_v5(m, nullptr, sub.first.c_str(), sub.second, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        int failed = MOSQ_ERR_SUCCESS;
        std::size_t taken = 0;
        std::vector<std::uint64_t> broken;
        std::vector<std::pair<std::uint64_t, std::string>> refused;
        std::vector<DeliveryReport> held;
        for (const Out& o : out) {
            int mid = 0;
            const int rc = failed ? failed
                                  : mosquitto_publish_v5(m, &mid, o.m.topic.c_str(), static_cast<int>(o.m.payload.size()),
                                                         o.m.payload.data(), o.m.qos, o.m.retain, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) {
                sent_.emplace(mid, o.token);
                ++taken;
            } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
                // The connection broke under the burst: the rest goes with it.
                failed = rc;
                broken.push_back(o.token);
            } else if (rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_OVERSIZE_PACKET) {
                // The library would not send it under this broker's limits:
                // the broker never saw it, and refused nothing.
                held.push_back(DeliveryReport{o.token, Delivery::held, Limit(rc, o.m)});
            } else {
                refused.emplace_back(o.token, mosquitto_strerror(rc));
            }
        }
        if (taken != out.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            handed_ -= out.size() - taken;
            unsent_.insert(unsent_.end(), broken.begin(), broken.end());
            stats_.refused += refused.size();
            stats_.held += held.size();
        }
        out.clear();
        if (!held.empty()) {
            changed_.notify_all();
            Report(held);
        }
        if (!refused.empty()) {
            std::vector<DeliveryReport> reports;
            for (auto& r : refused) reports.push_back(DeliveryReport{r.first, Delivery::refused, std::move(r.second)});
            changed_.notify_all();
            Report(reports);
        }
        return failed == MOSQ_ERR_ERRNO || failed == MOSQ_ERR_CONN_LOST ? failed : MOSQ_ERR_SUCCESS;
    }

    // One wait on the socket and the wake-up, then what it calls for: the
    // PUBACKs read, their deliveries reported (which may publish more), the
    // queue drained, and everything written in one corked go.
    int Step(struct mosquitto* m) {
        int sock = mosquitto_socket(m);
        bool queued, lazy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued = connected_ && (!outq_.empty() || !subq_.empty());
            // While the window has room, PUBACKs are not urgent: they are
            // read when the next burst wakes this thread, or after
            // kLazyMs, rather than on every segment the broker sends (each
            // a wake-up, which costs more than reading them).
            lazy = connected_ && ready_ && handed_ > 0 && handed_ * 2 < window_;
        }
        const bool want = mosquitto_want_write(m);
        lazy = lazy && sock >= 0 && !queued && !want;
        // A socket entry of -1 (no socket yet, no relay) is skipped by poll:
        // the wake-up is always waited for.
        pollfd fds[4] = {{sock, static_cast<short>(POLLIN | (want ? POLLOUT : 0)), 0}, {efd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (relayed_) relay_->Fds(&fds[2]);
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        bool woken = false, ready = false, frombroker = false, fromlib = false;
        if (lazy) {
            const int n = poll(&fds[1], 1, kLazyMs);
            if (n < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
            woken = n > 0 && (fds[1].revents & POLLIN);
            ready = frombroker = true;  // whatever the broker sent meanwhile
        } else {
            // Work queued by this thread's own hooks is served without a wait.
            const int n = poll(fds, 4, queued || (relayed_ && relay_->Pending()) ? 0 : 100);
            if (n < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
            woken = n > 0 && (fds[1].revents & POLLIN);
            ready = n > 0 && (fds[0].revents & kReadable);
            frombroker = n > 0 && (fds[2].revents & (kReadable | POLLOUT));
            fromlib = n > 0 && (fds[3].revents & kReadable);
        }
        if (relayed_) {
            bool forwarded = false;
            if (!PumpRelay(fromlib, frombroker, forwarded)) return MOSQ_ERR_CONN_LOST;
            ready = ready || forwarded;
        }
        if (woken) {
            std::uint64_t v;
            if (read(efd_, &v, sizeof v) < 0) {
                // EAGAIN: another read took it.
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (sock >= 0 && ready) rc = mosquitto_loop_read(m, 1);
        Deliver();
        if (rc == MOSQ_ERR_SUCCESS) rc = Drain(m);
        sock = mosquitto_socket(m);
        if (rc == MOSQ_ERR_SUCCESS && sock >= 0 && mosquitto_want_write(m)) {
            const int on = 1, off = 0;
            setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            rc = mosquitto_loop_write(m, 1);
            sock = mosquitto_socket(m);
            if (sock >= 0) setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            // On to the broker in the same step, not after the next poll.
            bool forwarded = false;
            if (rc == MOSQ_ERR_SUCCESS && relayed_ && !PumpRelay(true, false, forwarded)) rc = MOSQ_ERR_CONN_LOST;
            Deliver();  // QoS 0: delivered once written
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
        return rc;
    }

    // The deliveries the library reported since the last call: counted under
    // one lock, then told to the hook.
    void Deliver() {
        if (acks_.empty()) return;
        std::vector<std::pair<std::uint64_t, int>>& acks = delivering_;
        acks.swap(acks_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handed_ -= acks.size();
            for (const auto& a : acks) {
                if (a.second >= 0x80) ++stats_.refused;
                else ++stats_.delivered;
            }
            // Until the hook has run (and perhaps published what the window
            // now has room for), Stop does not take the window for empty.
            reporting_ = true;
        }
        std::vector<DeliveryReport>& reports = reports_;
        reports.clear();
        for (const auto& a : acks) {
            if (a.second >= 0x80) reports.push_back(DeliveryReport{a.first, Delivery::refused, mosquitto_reason_string(a.second)});
            else reports.push_back(DeliveryReport{a.first, Delivery::delivered, std::string()});
        }
        acks.clear();
        Report(reports);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reporting_ = false;
        }
        changed_.notify_all();
    }

    void Report(const std::vector<DeliveryReport>& reports) {
        if (reports.empty()) return;
        if (hooks_.deliveries) hooks_.deliveries(reports);
        else if (hooks_.delivery)
            for (const DeliveryReport& r : reports) hooks_.delivery(r.token, r.result, r.reason);
    }
    void Wake() {
        const std::uint64_t one = 1;
        if (write(efd_, &one, sizeof one) < 0) {
            // A full counter is still a wake-up.
        }
    }

    bool Configure(struct mosquitto* m, std::string& error) {
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Packets wait for the loop's corked write (see the top of the file).
        mosquitto_threaded_set(m, true);
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        // The window is ours (maxinflight); the library must not queue behind it.
        mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 65535);
        mosquitto_connect_v5_callback_set(m, OnConnect);
        mosquitto_disconnect_v5_callback_set(m, OnDisconnect);
        mosquitto_publish_v5_callback_set(m, OnPublish);
        mosquitto_message_v5_callback_set(m, OnMessage);
        mosquitto_log_callback_set(m, OnLog);
        if (!options_.username.empty()) {
            const int rc = mosquitto_username_pw_set(m, options_.username.c_str(),
                                                     options_.password.empty() ? nullptr : options_.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("user name: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        if (hooks_.will) {
            if (const std::optional<MqttMessage> w = hooks_.will()) {
                const int rc = mosquitto_will_set_v5(m, w->topic.c_str(), static_cast<int>(w->payload.size()),
                                                     w->payload.data(), w->qos, w->retain, nullptr);
                if (rc != MOSQ_ERR_SUCCESS) {
                    error = "will on '" + w->topic + "': " + mosquitto_strerror(rc);
                    return false;
                }
            }
        }
        return true;
    }

    static MosquittoClient* Self(void* obj) { return static_cast<MosquittoClient*>(obj); }

    static void OnConnect(struct mosquitto* m, void* obj, int rc, int, const mosquitto_property* props) {
        MosquittoClient* c = Self(obj);
        // The library formats a log line for every packet while a log
        // callback is set; past the connect (where TLS says why it failed)
        // that costs more than the publish itself.
        if (rc == 0 && !std::getenv("PLCRTU_MQTT_LOG")) mosquitto_log_callback_set(m, nullptr);
        if (rc != 0) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->sessionerror_ = std::string("refused: ") + mosquitto_reason_string(rc);
            return;
        }
        // The broker's Receive Maximum (MQTT 5; 65535 when it gives none).
        std::uint16_t receivemax = 65535;
        mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receivemax, false);
        std::uint8_t maxqos = 2;
        mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &maxqos, false);
        std::uint32_t maxpacket = 0;
        mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxpacket, false);
        c->maxqos_ = maxqos;
        c->maxpacket_ = maxpacket;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->up_ = c->connected_ = true;
            c->ready_ = false;
            c->window_ = std::max(1u, std::min<unsigned>(c->options_.maxinflight, receivemax ? receivemax : 65535));
            ++c->stats_.connects;
        }
        // The hook's messages (a birth) go first: other threads see the
        // connection only once it has returned.
        if (c->hooks_.connected) c->hooks_.connected(*c);
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->ready_ = true;
        }
        c->changed_.notify_all();
    }

    static void OnDisconnect(struct mosquitto*, void* obj, int rc, const mosquitto_property*) {
        MosquittoClient* c = Self(obj);
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->connected_ = false;
        if (c->sessionerror_.empty())
            c->sessionerror_ = rc == 0 ? "disconnected" : mosquitto_strerror(rc);
    }

    // Network thread, inside the library's read or write (threaded, the
    // library never writes inside mosquitto_publish_v5, so every id is in
    // sent_ by now): noted, and reported by Deliver after the call.
    static void OnPublish(struct mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
        MosquittoClient* c = Self(obj);
        const auto it = c->sent_.find(mid);
        if (it == c->sent_.end()) return;
        c->acks_.emplace_back(it->second, reason);
        c->sent_.erase(it);
    }

    // The library's errors are said only in its log; its return codes say
    // less. They are added to the reason a connection failed.
    static void OnLog(struct mosquitto*, void* obj, int level, const char* text) {
        // PLCRTU_MQTT_LOG=1: the library's whole log on stderr, for a session that misbehaves.
        static const bool all = std::getenv("PLCRTU_MQTT_LOG") != nullptr;
        if (all && text) std::fprintf(stderr, "plcrtu: mqtt log: %s\n", text);
        if (level != MOSQ_LOG_ERR || !text) return;
        MosquittoClient* c = Self(obj);
        std::lock_guard<std::mutex> lock(c->mutex_);
        if (c->liblog_.size() < 400) c->liblog_ += (c->liblog_.empty() ? "" : "; ") + std::string(text);
    }

    static void OnMessage(struct mosquitto*, void* obj, const struct mosquitto_message* msg, const mosquitto_property*) {
        MosquittoClient* c = Self(obj);
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            ++c->stats_.received;
        }
        if (!c->hooks_.message) return;
        MqttMessage m;
        m.topic = msg->topic;
        if (msg->payloadlen > 0) m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
        m.qos = msg->qos;
        m.retain = msg->retain;
        c->hooks_.message(m);
    }

    MqttOptions options_;
    Hooks hooks_;
    plchost::Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    struct mosquitto* mosq_ = nullptr;  // the current connection's; set and cleared by the network thread
    bool connected_ = false, up_ = false, stopping_ = false;
    bool ready_ = false;  // the connect hook has run: open to every thread
    std::thread::id netthread_;
    // Publish and Subscribe are open to the network thread once connected
    // (the connect hook), to the others once the hook has run. mutex_ held.
    bool Open() const { return connected_ && (ready_ || std::this_thread::get_id() == netthread_); }
    std::string sessionerror_, liblog_;
    std::vector<Out> outq_;  // accepted, for the network thread to hand over
    std::vector<std::pair<std::string, int>> subq_;
    std::vector<std::uint64_t> unsent_;  // taken from outq_, not handed over: the connection broke
    int efd_ = -1;  // wakes the network thread
    // Handed to the library, not yet delivered (the window's count; its ids
    // are in sent_), and the window: maxinflight, or less if the broker
    // says so. mutex_ held.
    std::size_t handed_ = 0;
    unsigned window_ = 1;
    bool reporting_ = false;  // Deliver is telling the hook
    // Network thread only: message id -> token of what the library holds,
    // the deliveries its last call reported (token, reason code), and the
    // vectors Drain and Deliver reuse.
    std::unordered_map<int, std::uint64_t> sent_;
    std::vector<std::pair<std::uint64_t, int>> acks_, delivering_;
    std::vector<Out> draining_;
    std::vector<DeliveryReport> reports_;
    std::uint64_t lasttoken_ = 0;
    MqttStats stats_;
    // Network thread only: the relay of plain connections, and whether this
    // session goes through it.
    std::unique_ptr<Relay> relay_;
    bool relayed_ = false;
    // The broker's limits from its CONNACK, for the reason a message is held.
    int maxqos_ = 2;
    std::uint32_t maxpacket_ = 0;
};

}  // namespace

plchost::Error MqttClient::Create(const MqttOptions& options, Hooks hooks, std::unique_ptr<MqttClient>& client) {
    client.reset();
    std::call_once(libinit, [] { mosquitto_lib_init(); });
    auto c = std::make_unique<MosquittoClient>(options, std::move(hooks));
    plchost::Error e = c->Check();
    if (e.ok()) client = std::move(c);
    return e;
}

}  // namespace plcnorth
