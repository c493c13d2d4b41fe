// Serial lines through the Win32 communications API and TCP through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>

#include "host/line/echo.h"
#include "host/line/transport.h"

namespace plchost {

namespace {

// A TCP stream has no line timing of its own; this much quiet tells that a
// serial device server has nothing more in flight.
constexpr unsigned STREAM_SILENCE_US = 2000;

std::string WinError(DWORD code) { return "Windows error " + std::to_string(code); }

bool StartWinsock(std::string& error) {
    static bool started = false;
    if (started) return true;
    WSADATA w;
    const int r = WSAStartup(MAKEWORD(2, 2), &w);
    if (r != 0) {
        error = "cannot start Winsock: " + WinError(static_cast<DWORD>(r));
        return false;
    }
    started = true;
    return true;
}

// Reads return at once with what has arrived; a write gives up after the
// send limit beyond the time its bytes take on the line.
COMMTIMEOUTS Timeouts(const LineSettings& line) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutMultiplier = line.CharBits() * 1000 / line.baud + 1;
    t.WriteTotalTimeoutConstant = SEND_LIMIT_MS;
    return t;
}

class ComTransport : public Transport {
public:
    ComTransport(HANDLE h, std::string name, LineSettings line) : h_(h), name_(std::move(name)), line_(line) {}
    ~ComTransport() override { CloseHandle(h_); }
    std::string Name() const override { return name_; }
    void Flush() override { PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT); }
    unsigned GapMicros() const override { return line_.SilenceMicros(); }
    bool Send(const std::uint8_t* data, std::size_t n, std::string& error) override {
        DWORD done = 0;
        if (!WriteFile(h_, data, static_cast<DWORD>(n), &done, nullptr)) {
            error = "cannot send to " + name_ + ": " + WinError(GetLastError());
            return false;
        }
        if (done != n) {
            error = "cannot send to " + name_ + ": " + std::to_string(done) + " of " + std::to_string(n) +
                    " bytes taken within the write timeout";
            return false;
        }
        return true;
    }
    long Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::string& error) override {
        // Watch the input queue and read only what is there. The timeouts
        // that should return on the first byte are not honoured by every
        // serial layer (Wine waits out the whole time), which would hold each
        // reply for the full timeout.
        const std::uint64_t deadline = NowMicros() + 1000ull * timeoutms;
        for (;;) {
            DWORD errors = 0;
            COMSTAT st{};
            if (!ClearCommError(h_, &errors, &st)) {
                error = "cannot read from " + name_ + ": " + WinError(GetLastError());
                return -1;
            }
            if (st.cbInQue > 0) {
                COMMTIMEOUTS t = Timeouts(line_);
                SetCommTimeouts(h_, &t);
                const DWORD want = st.cbInQue < max ? st.cbInQue : static_cast<DWORD>(max);
                DWORD got = 0;
                if (!ReadFile(h_, buf, want, &got, nullptr)) {
                    error = "cannot read from " + name_ + ": " + WinError(GetLastError());
                    return -1;
                }
                if (got > 0) return static_cast<long>(got);
            }
            if (NowMicros() >= deadline) return 0;
            Sleep(1);
        }
    }

private:
    HANDLE h_;
    std::string name_;
    LineSettings line_;
};

class SocketTransport : public Transport {
public:
    SocketTransport(SOCKET s, std::string name) : s_(s), name_(std::move(name)) {}
    ~SocketTransport() override { closesocket(s_); }
    std::string Name() const override { return name_; }
    void Flush() override {
        // What is there now, and no more than this: Quiet deals with a peer
        // that keeps sending.
        char junk[4096];
        for (int i = 0; i < 16; ++i) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s_, &set);
            timeval tv{0, 0};
            if (select(0, &set, nullptr, nullptr, &tv) <= 0) return;
            if (recv(s_, junk, sizeof junk, 0) <= 0) return;
        }
    }
    unsigned GapMicros() const override { return STREAM_SILENCE_US; }
    bool Send(const std::uint8_t* data, std::size_t n, std::string& error) override {
        // The socket is non-blocking; the limit counts from the last byte taken.
        std::uint64_t last = NowMicros();
        std::size_t done = 0;
        while (done < n) {
            const int w = send(s_, reinterpret_cast<const char*>(data + done), static_cast<int>(n - done), 0);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                last = NowMicros();
                continue;
            }
            const int code = WSAGetLastError();
            if (w == 0 || code != WSAEWOULDBLOCK) {
                error = "cannot send to " + name_ + ": " + WinError(static_cast<DWORD>(code));
                return false;
            }
            const std::uint64_t waited = NowMicros() - last;
            if (waited >= 1000ull * SEND_LIMIT_MS) {
                error = "cannot send to " + name_ + ": it took no byte for " + std::to_string(SEND_LIMIT_MS) +
                        " ms (" + std::to_string(done) + " of " + std::to_string(n) + " bytes sent); is anything reading it?";
                return false;
            }
            const std::uint64_t left = 1000ull * SEND_LIMIT_MS - waited;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s_, &set);
            timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
            select(0, nullptr, &set, nullptr, &tv);
        }
        return true;
    }
    long Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::string& error) override {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s_, &set);
        timeval tv{static_cast<long>(timeoutms / 1000), static_cast<long>(timeoutms % 1000) * 1000};
        const int r = select(0, &set, nullptr, nullptr, &tv);
        if (r < 0) {
            error = "cannot wait for " + name_ + ": " + WinError(static_cast<DWORD>(WSAGetLastError()));
            return -1;
        }
        if (r == 0) return 0;
        const int n = recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(max), 0);
        if (n > 0) return n;
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        error = n == 0 ? name_ + " closed the connection"
                       : "cannot read from " + name_ + ": " + WinError(static_cast<DWORD>(WSAGetLastError()));
        return -1;
    }

private:
    SOCKET s_;
    std::string name_;
};

}  // namespace

std::unique_ptr<Transport> OpenSerial(const std::string& device, const LineSettings& line, const SerialOptions& options,
                                      std::string& notes, std::string& error) {
    // COM10 and above are reachable only through the device namespace.
    const std::string path = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot open serial device " + device + ": " + WinError(GetLastError());
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = line.baud;
    dcb.ByteSize = 8;
    dcb.fBinary = TRUE;
    dcb.fParity = line.parity != 'N';
    dcb.Parity = line.parity == 'E' ? EVENPARITY : line.parity == 'O' ? ODDPARITY : NOPARITY;
    dcb.StopBits = line.stop == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (options.rs485 || options.rtsToggle) {
        // The serial driver raises RTS while it sends and drops it when the
        // output has drained, which is both the RS-485 mode and the toggle.
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;
        if (!SetCommState(h, &dcb)) {
            notes += device + " refuses RTS toggling (" + WinError(GetLastError()) +
                     "): its transceiver must switch direction by itself; going on\n";
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
        } else if (options.rtsDelayBeforeUs || options.rtsDelayAfterUs) {
            notes += device + ": Windows toggles RTS without delays; --rts-delay-before and --rts-delay-after are ignored\n";
        }
    }
    if (!SetCommState(h, &dcb)) {
        error = "cannot set " + device + " to " + std::to_string(line.baud) + " baud: " + WinError(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    COMMTIMEOUTS t = Timeouts(line);
    SetCommTimeouts(h, &t);
    std::unique_ptr<Transport> port = std::make_unique<ComTransport>(h, device, line);
    if (options.echo) return WithEcho(std::move(port), line);
    return port;
}

std::unique_ptr<Transport> OpenTcp(const std::string& hostport, std::string& error, unsigned connectms) {
    std::string host;
    unsigned port;
    if (!SplitHostPort(hostport, host, port, error) || !StartWinsock(error)) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        error = "cannot resolve " + host;
        return nullptr;
    }
    // Non-blocking connects, so that a listener whose queue is full or an
    // address that drops packets costs at most connectms in all.
    const std::uint64_t deadline = NowMicros() + 1000ull * connectms;
    SOCKET s = INVALID_SOCKET;
    std::string why = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long nonblocking = 1;
        if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
            why = WinError(static_cast<DWORD>(WSAGetLastError()));
        } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            break;
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            why = WinError(static_cast<DWORD>(WSAGetLastError()));
        } else {
            const std::uint64_t now = NowMicros();
            const std::uint64_t left = now >= deadline ? 0 : deadline - now;
            fd_set wr, ex;
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(s, &wr);
            FD_SET(s, &ex);
            timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
            const int r = select(0, nullptr, &wr, &ex, &tv);
            int soerr = 0;
            int len = sizeof soerr;
            if (r > 0 && FD_ISSET(s, &wr) &&
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) == 0 && soerr == 0)
                break;
            if (r > 0) getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
            why = r == 0 ? "no connection within " + std::to_string(connectms) + " ms (is its accept queue full?)"
                         : WinError(static_cast<DWORD>(r < 0 ? WSAGetLastError() : soerr));
        }
        closesocket(s);
        s = INVALID_SOCKET;
        if (NowMicros() >= deadline) break;
    }
    freeaddrinfo(res);
    if (s == INVALID_SOCKET) {
        error = "cannot connect to " + hostport + ": " + why;
        return nullptr;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::make_unique<SocketTransport>(s, hostport);
}

std::unique_ptr<Transport> OpenPty(std::string&, std::string& error) {
    error = "sim --pty needs a POSIX system; on Windows serve with sim --tcp HOST:PORT";
    return nullptr;
}

}  // namespace plchost
