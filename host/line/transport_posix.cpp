// Serial lines through termios, TCP through BSD sockets, and the
// pseudo-terminal of `plcrtu sim --pty`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/line/echo.h"
#include "host/line/line_description.h"
#include "host/line/resolve.h"
#include "host/line/serial_line.h"
#include "host/line/stop.h"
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

// How a wait ended.
enum class Waited { ready, timeout, stopped, failed };

// Waits for events on fd until deadline (NowMicros), a process-wide stop
// request or the line's own (stop, may be null). A signal that interrupts
// the wait does not end it: it goes on with the time left.
Waited WaitFor(int fd, short events, std::uint64_t deadline, const StopSignal* stop) {
    for (;;) {
        if (Stopped(stop)) return Waited::stopped;
        const std::uint64_t now = NowMicros();
        int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
        pollfd p[3] = {{fd, events, 0}, {StopFd(), POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
        // Without a line's pipe, short polls that look at its flag.
        if (stop && p[2].fd < 0 && left > 20) left = 20;
        // poll skips entries with a negative fd.
        const int r = poll(p, 3, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Waited::failed;
        if ((p[1].revents | p[2].revents) & POLLIN) return Waited::stopped;
        if (p[0].revents) return Waited::ready;
        if (NowMicros() >= deadline) return Waited::timeout;
    }
}

std::uint64_t Deadline(unsigned ms) { return NowMicros() + 1000ull * ms; }

constexpr const char* STOPPED = "stopped while waiting";

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE on the socket instead
#endif

class FdTransport : public Transport {
public:
    // fd must be non-blocking: every wait goes through poll with a limit.
    // saved, when given, is the port's termios before it was opened, put
    // back when it closes.
    FdTransport(int fd, std::string name, bool serial, LineSettings line = {}, int keep = -1,
                const termios* saved = nullptr)
        : fd_(fd), keep_(keep), name_(std::move(name)), serial_(serial), line_(line), restore_(saved != nullptr) {
        if (saved) saved_ = *saved;
        struct stat st{};
        socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    ~FdTransport() override {
        if (restore_) {
            // What this program queued goes out first, within a bound: the
            // next program on the port finds it as the last one left it.
            std::string ignored;
            Drain(0, ignored);
            tcsetattr(fd_, TCSANOW, &saved_);
            // The tty may outlive this descriptor (another holds it open):
            // it must not stay closed to the next program.
            ioctl(fd_, TIOCNXCL);
        }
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
    Error Send(const std::uint8_t* data, std::size_t n) override {
        std::string error;
        const bool ok = Put(data, n, error);
        return Sent(ok, data, n, error);
    }
    bool Put(const std::uint8_t* data, std::size_t n, std::string& error) {
        if (!rtsToggle_) {
            const bool ok = Write(data, n, error);
            // What is still queued goes out at the line's speed; a port that
            // cannot tell is taken to have sent it all.
            std::size_t queued = 0;
            if (serial_ && !OutputQueued(fd_, queued)) queued = 0;
            lastSent_ = NowMicros() + (queued ? LineMicros(line_, queued) : 0);
            return ok;
        }
        if (!SetRts(fd_, true, error)) {
            error = "cannot raise RTS on " + name_ + ": " + error;
            return false;
        }
        SleepMicros(options_.rtsDelayBeforeUs);
        bool ok = Write(data, n, error);
        // The transceiver must not be switched back while the last
        // character is still being shifted out.
        if (ok) ok = Drain(n, error);
        lastSent_ = NowMicros();
        SleepMicros(options_.rtsDelayAfterUs);
        std::string why;
        if (!SetRts(fd_, false, why) && ok) {
            error = "cannot drop RTS on " + name_ + " (the bus stays driven): " + why;
            ok = false;
        }
        return ok;
    }
    std::uint64_t LastByteSentMicros() const override { return serial_ ? lastSent_ : 0; }
    bool TcpStream() const override { return socket_; }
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
            // A peer that reset the connection must not raise SIGPIPE: a C
            // host's process would die of it, and the failure is ours to report.
            const ssize_t w = socket_ ? send(fd_, data + done, n - done, SEND_FLAGS) : write(fd_, data + done, n - done);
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
            const Waited r = WaitFor(fd_, POLLOUT, last + 1000ull * SEND_LIMIT_MS, stop_);
            if (r == Waited::stopped) {
                error = STOPPED;
                return false;
            }
            if (r == Waited::failed) {
                error = "cannot wait for " + name_ + ": " + Errno();
                return false;
            }
            if (r == Waited::timeout) {
                error = "cannot send to " + name_ + ": it took no byte for " + std::to_string(SEND_LIMIT_MS) +
                        " ms (" + std::to_string(done) + " of " + std::to_string(n) +
                        " bytes sent); is anything reading it?";
                return false;
            }
        }
        return true;
    }

    // Waits until the port's output queue is empty: at most the time the
    // bytes take on the line and the send limit beyond it. tcdrain alone has
    // no limit (a port held by flow control drains never); it runs only once
    // the queue is empty, when what it waits for is the UART's own FIFO.
    bool Drain(std::size_t n, std::string& error) {
        const std::uint64_t deadline = NowMicros() + LineMicros(line_, n) + 1000ull * SEND_LIMIT_MS;
        for (;;) {
            std::size_t queued = 0;
            if (!OutputQueued(fd_, queued)) {
                error = "cannot tell whether " + name_ + " has sent its output: " + Errno();
                return false;
            }
            if (queued == 0) break;
            if (NowMicros() >= deadline || Stopped()) {
                tcflush(fd_, TCOFLUSH);
                error = Stopped() ? std::string(STOPPED)
                                        : name_ + " did not send its output (" + std::to_string(queued) +
                                              " bytes left) within " +
                                              std::to_string((LineMicros(line_, n) + 999) / 1000 + SEND_LIMIT_MS) +
                                              " ms: is the port held by flow control?";
                return false;
            }
            // A character time or two, then look again.
            SleepMicros(std::max<std::uint64_t>(LineMicros(line_, queued < 2 ? queued : 2), 100));
        }
        while (tcdrain(fd_) != 0) {
            if (errno == EINTR) continue;
            error = "cannot wait for " + name_ + " to send its output: " + Errno();
            return false;
        }
        return true;
    }

public:
    Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        const Waited r = WaitFor(fd_, POLLIN, Deadline(timeoutms), stop_);
        if (r == Waited::timeout) return Error{};
        if (r == Waited::stopped) return StoppedWaiting();
        if (r == Waited::failed) return LineFailed("cannot wait for " + name_ + ": " + Errno());
        ssize_t n;
        do n = read(fd_, buf, max);
        while (n < 0 && errno == EINTR);
        if (n > 0) got = static_cast<std::size_t>(n);
        if (n > 0 || (n < 0 && errno == EAGAIN)) return Error{};
        return LineFailed(n == 0 ? name_ + " closed the connection" : "cannot read from " + name_ + ": " + Errno());
    }

private:
    int fd_;
    int keep_;  // the pty's terminal end, held open so the controller end never sees a hang-up
    std::string name_;
    bool serial_;
    bool socket_ = false;
    LineSettings line_;
    bool restore_ = false;
    termios saved_{};
    bool rtsToggle_ = false;
    SerialOptions options_;
    std::uint64_t lastSent_ = 0;
};

// The process that holds the lock on path, from /proc/locks (an flock of
// the same inode); 0 when nothing tells.
long LockHolder(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (!f) return 0;
    long pid = 0;
    char row[256];
    // A bounded read: a few thousand locks on a busy machine.
    for (int n = 0; pid == 0 && n < 100000 && std::fgets(row, sizeof row, f); ++n) {
        char kind[16] = "", dev[64] = "";
        long p = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:88 0 EOF"; a blocked waiter's row starts with "->".
        if (std::sscanf(row, "%*s %15s %*s %*s %ld %63s", kind, &p, dev) == 3 && std::strcmp(kind, "FLOCK") == 0 &&
            std::strcmp(dev, want) == 0)
            pid = p;
    }
    std::fclose(f);
    return pid;
}

std::string InUse(const std::string& device) {
    const long pid = LockHolder(device);
    return device + DEVICE_IN_USE + (pid > 0 ? " by process " + std::to_string(pid) : std::string(" by another program"));
}

// The termios constant of a rate of the one table; false for any other,
// with why.
bool BaudConstant(unsigned baud, speed_t& out, std::string& why) {
    if (!CheckBaud(baud, why)) return false;
    switch (baud) {
    case 1200: out = B1200; return true;
    case 2400: out = B2400; return true;
    case 4800: out = B4800; return true;
    case 9600: out = B9600; return true;
    case 19200: out = B19200; return true;
    case 38400: out = B38400; return true;
    case 57600: out = B57600; return true;
    case 115200: out = B115200; return true;
    case 230400: out = B230400; return true;
    case 460800: out = B460800; return true;
    case 921600: out = B921600; return true;
    }
    // A rate added to the table needs its constant here.
    why = "no termios speed for " + std::to_string(baud) + " baud";
    return false;
}

// The controller end of a pty reads the terminal end's modes: what the
// master set with tcsetattr.
bool FdTransport::PeerLine(LineSettings& line) const {
    termios t{};
    if (keep_ < 0 || tcgetattr(fd_, &t) != 0) return false;
    const speed_t speed = cfgetospeed(&t);
    unsigned baud = 0;
    for (unsigned b : BAUD_RATES) {
        speed_t code;
        std::string why;
        if (BaudConstant(b, code, why) && code == speed) baud = b;
    }
    if (!baud) return false;
    line.baud = baud;
    line.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    line.stop = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

// The modes of a raw 8-bit line, built from nothing as libmodbus builds
// them: whatever the last program left (hardware or software flow control,
// canonical input, echo, output processing, a line discipline's mapping of
// CR and NL) would otherwise stay. Reads return at once with what is there;
// every wait is a poll.
termios RawModes(const LineSettings& line, speed_t speed) {
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    if (line.parity == 'E') t.c_cflag |= PARENB;
    if (line.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (line.stop == 2) t.c_cflag |= CSTOPB;
    // A character with a parity error arrives as a 0 byte, which the CRC
    // then refuses; without parity nothing is checked.
    if (line.parity != 'N') t.c_iflag = INPCK;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

// The flags that must have taken: a driver may keep a setting it cannot do
// and still report success (a pty drops parity, forcing 8 bits without it).
bool SameModes(const termios& want, const termios& got) {
    constexpr tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    constexpr tcflag_t iflags = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK;
    constexpr tcflag_t lflags = ICANON | ECHO | ISIG | IEXTEN;
    return (want.c_cflag & cflags) == (got.c_cflag & cflags) && (want.c_iflag & iflags) == (got.c_iflag & iflags) &&
           (want.c_lflag & lflags) == (got.c_lflag & lflags) && (got.c_oflag & OPOST) == 0 &&
           cfgetospeed(&want) == cfgetospeed(&got) && cfgetispeed(&want) == cfgetispeed(&got);
}

}  // namespace

Error OpenSerial(const std::string& device, const LineSettings& line, const SerialOptions& options,
                 std::unique_ptr<Transport>& out, std::string& notes) {
    speed_t speed;
    std::string refused;
    if (!BaudConstant(line.baud, speed, refused)) {
        return Fail(Kind::refused, 0, "unsupported baud rate " + std::to_string(line.baud) + ": " + refused);
    }
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: a holder set TIOCEXCL.
        return Fail(Kind::io, 0, errno == EBUSY ? InUse(device) : "cannot open serial device " + device + ": " + Errno());
    }
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) {
        const std::string why = device + " is not a serial device: " + Errno();
        close(fd);
        return Fail(Kind::io, 0, why);
    }
    // One program on a port at a time, as pyserial's exclusive open: two
    // would read each other's replies. TIOCEXCL refuses later opens but not
    // root's; the lock holds for root too, and names its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string why =
            errno == EWOULDBLOCK ? InUse(device) : "cannot lock serial device " + device + ": " + Errno();
        close(fd);
        return Fail(Kind::io, 0, why);
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        const std::string why = "cannot open " + device + " exclusively: " + Errno();
        close(fd);
        return Fail(Kind::io, 0, why);
    }
    const termios t = RawModes(line, speed);
    termios got{};
    errno = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &got) != 0 || !SameModes(t, got)) {
        const std::string why = "cannot set " + device + " to " + std::to_string(line.baud) + " baud, 8 bits, parity " +
                                line.parity + ", " + std::to_string(line.stop) + " stop bits, raw: " +
                                (errno ? Errno() : std::string("the port kept other modes"));
        tcsetattr(fd, TCSANOW, &saved);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return Fail(Kind::io, 0, why);
    }
    // Input from before the open is no answer to anything sent here.
    if (tcflush(fd, TCIFLUSH) != 0) {
        const std::string why = "cannot flush " + device + ": " + Errno();
        tcsetattr(fd, TCSANOW, &saved);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return Fail(Kind::io, 0, why);
    }
    auto port = std::make_unique<FdTransport>(fd, device, true, line, -1, &saved);
    std::string why;
    if (options.rs485 && !SetRs485(fd, device, options, why)) notes += why + "\n";
    if (options.rtsToggle) {
        if (CanDriveRts(fd, device, why)) port->ToggleRts(options);
        else notes += why + "\n";
    }
    if (options.echo) out = WithEcho(std::move(port), line);
    else out = std::move(port);
    return Error{};
}

Error OpenTcp(const std::string& hostport, std::unique_ptr<Transport>& out, unsigned connectms, const StopSignal* stop) {
    std::string host, error;
    unsigned port;
    if (!SplitHostPort(hostport, host, port, error)) return Fail(Kind::refused, 0, error);
    // Non-blocking connects, so that a listener whose queue is full (the
    // kernel would retry for two minutes) or an address that drops packets
    // costs at most connectms in all, the name's lookup included.
    const std::uint64_t deadline = NowMicros() + 1000ull * connectms;
    Addresses res;
    if (Error e = Resolve(host, port, deadline, stop, res); !e.ok()) return e;
    int fd = -1;
    std::string why = "no address";
    for (addrinfo* a = res.get(); a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        if (!SetNonBlocking(fd)) {
            why = Errno();
        } else if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            break;
        } else if (errno != EINPROGRESS) {
            why = Errno();
        } else {
            const Waited r = WaitFor(fd, POLLOUT, deadline, stop);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (r == Waited::ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) break;
            why = r == Waited::timeout   ? "no connection within " + std::to_string(connectms) + " ms (is its accept queue full?)"
                  : r == Waited::stopped ? std::string(STOPPED)
                  : r == Waited::failed  ? Errno()
                                         : std::string(std::strerror(soerr));
        }
        close(fd);
        fd = -1;
        if (NowMicros() >= deadline || Stopped(stop)) break;
    }
    if (fd < 0) return Fail(why == STOPPED ? Kind::stopped : Kind::io, 0, "cannot connect to " + hostport + ": " + why);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto t = std::make_unique<FdTransport>(fd, hostport, false);
    t->SetStop(stop);
    out = std::move(t);
    return Error{};
}

Error OpenPty(std::string& path, std::unique_ptr<Transport>& out) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !SetNonBlocking(master)) {
        const std::string why = "cannot open a pseudo-terminal: " + Errno();
        if (master >= 0) close(master);
        return Fail(Kind::io, 0, why);
    }
    const char* name = ptsname(master);
    path = name ? name : "";
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        const std::string why = "cannot open the pseudo-terminal " + path + ": " + Errno();
        close(master);
        if (slave >= 0) close(slave);
        return Fail(Kind::io, 0, why);
    }
    // Raw until the master sets its own modes: no echo, no line editing.
    const termios raw = RawModes(LineSettings{}, B19200);
    if (tcsetattr(slave, TCSANOW, &raw) != 0) {
        const std::string why = "cannot set the pseudo-terminal " + path + " raw: " + Errno();
        close(master);
        close(slave);
        return Fail(Kind::io, 0, why);
    }
    out = std::make_unique<FdTransport>(master, path, false, LineSettings{}, slave);
    return Error{};
}

}  // namespace plchost
