// Serial lines through termios, TCP through BSD sockets, and the
// pseudo-terminal of `plcrtu sim --pty`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/line/echo.h"
#include "host/line/serial_line.h"
#include "host/line/transport.h"

namespace plchost {

namespace {

std::string Errno() { return std::strerror(errno); }

// A TCP stream has no line timing of its own; this much quiet tells that a
// serial device server has nothing more in flight.
constexpr unsigned STREAM_SILENCE_US = 2000;

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class FdTransport : public Transport {
public:
    // fd must be non-blocking: every wait goes through poll with a limit.
    FdTransport(int fd, std::string name, bool serial, LineSettings line = {}, int keep = -1)
        : fd_(fd), keep_(keep), name_(std::move(name)), serial_(serial), line_(line) {}
    ~FdTransport() override {
        close(fd_);
        if (keep_ >= 0) close(keep_);
    }
    std::string Name() const override { return name_; }
    void Flush() override {
        if (serial_) tcflush(fd_, TCIFLUSH);
        // What is there now, and no more than this: Quiet deals with a peer
        // that keeps sending.
        std::uint8_t junk[4096];
        for (int i = 0; i < 16 && read(fd_, junk, sizeof junk) > 0; ++i) {
        }
    }
    unsigned GapMicros() const override { return serial_ ? line_.SilenceMicros() : STREAM_SILENCE_US; }
    bool Send(const std::uint8_t* data, std::size_t n, std::string& error) override {
        if (rtsToggle_) {
            SetRts(fd_, true);
            SleepMicros(options_.rtsDelayBeforeUs);
        }
        const bool ok = Write(data, n, error);
        if (rtsToggle_) {
            // The transceiver must not be switched back while the last
            // character is still being shifted out.
            tcdrain(fd_);
            lastSent_ = NowMicros();
            SleepMicros(options_.rtsDelayAfterUs);
            SetRts(fd_, false);
        } else {
            // What is still queued goes out at the line's speed.
            const std::size_t queued = serial_ ? OutputQueued(fd_) : 0;
            lastSent_ = NowMicros() + (queued ? LineMicros(line_, queued) : 0);
        }
        return ok;
    }
    std::uint64_t LastByteSentMicros() const override { return serial_ ? lastSent_ : 0; }
    bool PeerLine(LineSettings& line) const override;
    void ToggleRts(const SerialOptions& options) {
        rtsToggle_ = true;
        options_ = options;
    }

private:
    bool Write(const std::uint8_t* data, std::size_t n, std::string& error) {
        // The limit counts from the last byte the line took, so a slow line
        // that keeps taking bytes is not cut short.
        std::uint64_t last = NowMicros();
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                last = NowMicros();
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w == 0 || errno != EAGAIN) {
                error = "cannot send to " + name_ + ": " + Errno();
                return false;
            }
            const std::uint64_t waited = NowMicros() - last;
            if (waited >= 1000ull * SEND_LIMIT_MS) {
                error = "cannot send to " + name_ + ": it took no byte for " + std::to_string(SEND_LIMIT_MS) +
                        " ms (" + std::to_string(done) + " of " + std::to_string(n) +
                        " bytes sent); is anything reading it?";
                return false;
            }
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, static_cast<int>((1000ull * SEND_LIMIT_MS - waited + 999) / 1000));
        }
        return true;
    }

public:
    long Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::string& error) override {
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(timeoutms));
        if (r < 0 && errno == EINTR) return 0;
        if (r < 0) {
            error = "cannot wait for " + name_ + ": " + Errno();
            return -1;
        }
        if (r == 0) return 0;
        const ssize_t n = read(fd_, buf, max);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        error = n == 0 ? name_ + " closed the connection" : "cannot read from " + name_ + ": " + Errno();
        return -1;
    }

private:
    int fd_;
    int keep_;  // the pty's terminal end, held open so the controller end never sees a hang-up
    std::string name_;
    bool serial_;
    LineSettings line_;
    bool rtsToggle_ = false;
    SerialOptions options_;
    std::uint64_t lastSent_ = 0;
};

bool BaudConstant(unsigned baud, speed_t& out) {
    static const struct {
        unsigned baud;
        speed_t code;
    } table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& row : table)
        if (row.baud == baud) {
            out = row.code;
            return true;
        }
    return false;
}

// The controller end of a pty reads the terminal end's modes: what the
// master set with tcsetattr.
bool FdTransport::PeerLine(LineSettings& line) const {
    termios t{};
    if (keep_ < 0 || tcgetattr(fd_, &t) != 0) return false;
    const speed_t speed = cfgetospeed(&t);
    unsigned baud = 0;
    for (unsigned b : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u}) {
        speed_t code;
        if (BaudConstant(b, code) && code == speed) baud = b;
    }
    if (!baud) return false;
    line.baud = baud;
    line.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    line.stop = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

void MakeRaw(termios& t) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

}  // namespace

std::unique_ptr<Transport> OpenSerial(const std::string& device, const LineSettings& line, const SerialOptions& options,
                                      std::string& notes, std::string& error) {
    speed_t speed;
    if (!BaudConstant(line.baud, speed)) {
        error = "unsupported baud rate " + std::to_string(line.baud) +
                " (1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600)";
        return nullptr;
    }
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open serial device " + device + ": " + Errno();
        return nullptr;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = device + " is not a serial device: " + Errno();
        close(fd);
        return nullptr;
    }
    MakeRaw(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= CS8;
    if (line.parity == 'E') t.c_cflag |= PARENB;
    if (line.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (line.stop == 2) t.c_cflag |= CSTOPB;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set " + device + " to " + std::to_string(line.baud) + " baud: " + Errno();
        close(fd);
        return nullptr;
    }
    auto port = std::make_unique<FdTransport>(fd, device, true, line);
    std::string why;
    if (options.rs485 && !SetRs485(fd, device, options, why)) notes += why + "\n";
    if (options.rtsToggle) {
        if (CanDriveRts(fd, device, why)) port->ToggleRts(options);
        else notes += why + "\n";
    }
    if (options.echo) return WithEcho(std::move(port), line);
    return port;
}

std::unique_ptr<Transport> OpenTcp(const std::string& hostport, std::string& error, unsigned connectms) {
    std::string host;
    unsigned port;
    if (!SplitHostPort(hostport, host, port, error)) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(gai);
        return nullptr;
    }
    // Non-blocking connects, so that a listener whose queue is full (the
    // kernel would retry for two minutes) or an address that drops packets
    // costs at most connectms in all.
    const std::uint64_t deadline = NowMicros() + 1000ull * connectms;
    int fd = -1;
    std::string why = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (!SetNonBlocking(fd)) {
            why = Errno();
        } else if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            break;
        } else if (errno != EINPROGRESS) {
            why = Errno();
        } else {
            int r = 0;
            for (;;) {
                const std::uint64_t now = NowMicros();
                pollfd p{fd, POLLOUT, 0};
                r = now >= deadline ? 0 : poll(&p, 1, static_cast<int>((deadline - now + 999) / 1000));
                if (r < 0 && errno == EINTR) continue;
                break;
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) break;
            why = r == 0 ? "no connection within " + std::to_string(connectms) + " ms (is its accept queue full?)"
                         : r < 0 ? Errno() : std::string(std::strerror(soerr));
        }
        close(fd);
        fd = -1;
        if (NowMicros() >= deadline) break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        error = "cannot connect to " + hostport + ": " + why;
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<FdTransport>(fd, hostport, false);
}

std::unique_ptr<Transport> OpenPty(std::string& path, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !SetNonBlocking(master)) {
        error = "cannot open a pseudo-terminal: " + Errno();
        if (master >= 0) close(master);
        return nullptr;
    }
    const char* name = ptsname(master);
    path = name ? name : "";
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        error = "cannot open the pseudo-terminal " + path + ": " + Errno();
        close(master);
        if (slave >= 0) close(slave);
        return nullptr;
    }
    // Raw until the master sets its own modes: no echo, no line editing.
    MakeRaw(t);
    tcsetattr(slave, TCSANOW, &t);
    return std::make_unique<FdTransport>(master, path, false, LineSettings{}, slave);
}

}  // namespace plchost
