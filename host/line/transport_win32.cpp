// Serial lines through the Win32 communications API and TCP through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>

#include "host/line/echo.h"
#include "host/line/line_description.h"
#include "host/line/resolve.h"
#include "host/line/serial_line.h"
#include "host/line/stop.h"
#include "host/line/transport.h"

namespace plchost {

namespace {

// A TCP stream has no line timing of its own; this much quiet tells that a
// serial device server has nothing more in flight.
constexpr unsigned STREAM_SILENCE_US = 2000;

std::string WinError(DWORD code) { return "Windows error " + std::to_string(code); }

// Once for the process, whichever line opens first: a static's
// initialisation is the one that threads cannot race on.
bool StartWinsock(std::string& error) {
    static const int started = [] {
        WSADATA w;
        return WSAStartup(MAKEWORD(2, 2), &w);
    }();
    if (started != 0) {
        error = "cannot start Winsock: " + WinError(static_cast<DWORD>(started));
        return false;
    }
    return true;
}

// Reads return at once with what has arrived (the waits are WaitCommEvent's);
// a write gives up after the send limit beyond the time its bytes take on
// the line.
COMMTIMEOUTS Timeouts(const LineSettings& line) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutMultiplier = line.CharBits() * 1000 / line.baud + 1;
    t.WriteTotalTimeoutConstant = SEND_LIMIT_MS;
    return t;
}

constexpr const char* STOPPED = "stopped while waiting";

// How a wait ended.
enum class Waited { ready, timeout, stopped, failed };

// Waits for the event until deadline (NowMicros), a process-wide stop
// request or the line's own (stop, may be null).
Waited WaitFor(HANDLE event, std::uint64_t deadline, const StopSignal* stop) {
    HANDLE handles[3] = {event};
    DWORD count = 1;
    if (HANDLE h = static_cast<HANDLE>(StopEvent())) handles[count++] = h;
    if (HANDLE h = stop ? static_cast<HANDLE>(stop->Event()) : nullptr) handles[count++] = h;
    const std::uint64_t now = NowMicros();
    const DWORD ms = now >= deadline ? 0 : static_cast<DWORD>((deadline - now + 999) / 1000);
    if (Stopped(stop)) return Waited::stopped;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, ms);
    if (r == WAIT_OBJECT_0) return Waited::ready;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return Waited::stopped;
    if (r == WAIT_TIMEOUT) return Waited::timeout;
    return Waited::failed;
}

// One overlapped operation on the port, with its own event.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    void Reset() {
        HANDLE e = ov.hEvent;
        ov = OVERLAPPED{};
        ov.hEvent = e;
        ResetEvent(e);
    }
};

// The port is opened for overlapped I/O: every wait is an event with a
// bound, never a sleep loop (Sleep(1) lasts a timer tick, about 15.6 ms,
// which every fragment of a reply would cost).
class ComTransport : public Transport {
public:
    ComTransport(HANDLE h, std::string name, LineSettings line, const DCB& dcb, const COMMTIMEOUTS& timeouts)
        : h_(h), name_(std::move(name)), line_(line), saveddcb_(dcb), savedtimeouts_(timeouts) {}
    ~ComTransport() override {
        // The port as the last program left it.
        SetCommState(h_, &saveddcb_);
        SetCommTimeouts(h_, &savedtimeouts_);
        CloseHandle(h_);
    }
    std::string Name() const override { return name_; }
    void Flush() override { PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT); }
    unsigned GapMicros() const override { return line_.SilenceMicros(); }
    bool Ready(std::string& error) const {
        if (write_.ov.hEvent && read_.ov.hEvent) return true;
        error = "cannot make the events for " + name_ + ": " + WinError(GetLastError());
        return false;
    }

    Error Send(const std::uint8_t* data, std::size_t n) override {
        std::string error;
        const bool ok = Put(data, n, error);
        return Sent(ok, data, n, error);
    }
    bool Put(const std::uint8_t* data, std::size_t n, std::string& error) {
        write_.Reset();
        DWORD done = 0;
        if (!WriteFile(h_, data, static_cast<DWORD>(n), &done, &write_.ov)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                error = "cannot send to " + name_ + ": " + WinError(code);
                return false;
            }
            const std::uint64_t deadline = NowMicros() + LineMicros(line_, n) + 1000ull * SEND_LIMIT_MS;
            const Waited w = WaitFor(write_.ov.hEvent, deadline, stop_);
            if (w != Waited::ready) {
                Cancel(write_);
                error = w == Waited::stopped ? std::string(STOPPED)
                        : w == Waited::timeout
                            ? "cannot send to " + name_ + ": the port took the " + std::to_string(n) +
                                  " bytes not within " + std::to_string(SEND_LIMIT_MS) + " ms beyond their time on the line"
                            : "cannot wait for " + name_ + ": " + WinError(GetLastError());
                return false;
            }
            if (!GetOverlappedResult(h_, &write_.ov, &done, FALSE)) {
                error = "cannot send to " + name_ + ": " + WinError(GetLastError());
                return false;
            }
        }
        if (done != n) {
            error = "cannot send to " + name_ + ": " + std::to_string(done) + " of " + std::to_string(n) +
                    " bytes taken within the write timeout";
            return false;
        }
        return true;
    }

    Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        const std::uint64_t deadline = NowMicros() + 1000ull * timeoutms;
        for (;;) {
            DWORD errors = 0;
            COMSTAT st{};
            if (!ClearCommError(h_, &errors, &st))
                return LineFailed("cannot read from " + name_ + ": " + WinError(GetLastError()));
            if (st.cbInQue > 0) {
                const DWORD want = st.cbInQue < max ? st.cbInQue : static_cast<DWORD>(max);
                Error e = Read(buf, want, got);
                if (!e.ok() || got > 0) return e;
            }
            if (NowMicros() >= deadline) return Error{};
            // Wait for the next byte; the reads themselves return at once.
            read_.Reset();
            DWORD mask = 0;
            if (!WaitCommEvent(h_, &mask, &read_.ov)) {
                const DWORD code = GetLastError();
                if (code != ERROR_IO_PENDING) return LineFailed("cannot wait for " + name_ + ": " + WinError(code));
                const Waited w = WaitFor(read_.ov.hEvent, deadline, stop_);
                if (w != Waited::ready) Cancel(read_);
                if (w == Waited::stopped) return StoppedWaiting();
                if (w == Waited::failed) return LineFailed("cannot wait for " + name_ + ": " + WinError(GetLastError()));
                if (w == Waited::timeout) continue;  // one more look at the queue, then nothing
                DWORD ignored = 0;
                GetOverlappedResult(h_, &read_.ov, &ignored, FALSE);
            }
        }
    }

private:
    Error Read(std::uint8_t* buf, DWORD want, std::size_t& n) {
        Overlapped op;
        DWORD got = 0;
        if (!ReadFile(h_, buf, want, &got, &op.ov)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) return LineFailed("cannot read from " + name_ + ": " + WinError(code));
            // With these timeouts a read of queued bytes completes at once;
            // bound it all the same.
            if (WaitFor(op.ov.hEvent, NowMicros() + 1000ull * SEND_LIMIT_MS, stop_) != Waited::ready) {
                Cancel(op);
                return LineFailed("cannot read from " + name_ + ": a read of queued bytes did not complete");
            }
            if (!GetOverlappedResult(h_, &op.ov, &got, FALSE))
                return LineFailed("cannot read from " + name_ + ": " + WinError(GetLastError()));
        }
        n = got;
        return Error{};
    }
    // Ends an operation given up on and waits until the port has let go of
    // its OVERLAPPED, which must outlive it.
    void Cancel(Overlapped& op) {
        DWORD ignored = 0;
        CancelIoEx(h_, &op.ov);
        GetOverlappedResult(h_, &op.ov, &ignored, TRUE);
    }

    HANDLE h_;
    std::string name_;
    LineSettings line_;
    DCB saveddcb_;
    COMMTIMEOUTS savedtimeouts_;
    Overlapped write_, read_;
};

// A socket whose waits are WSAEventSelect's event beside the stop event.
class SocketTransport : public Transport {
public:
    SocketTransport(SOCKET s, WSAEVENT event, std::string name) : s_(s), event_(event), name_(std::move(name)) {}
    ~SocketTransport() override {
        closesocket(s_);
        WSACloseEvent(event_);
    }
    std::string Name() const override { return name_; }
    void Flush() override {
        // What is there now, and no more than this: Quiet deals with a peer
        // that keeps sending.
        char junk[4096];
        for (int i = 0; i < 16; ++i)
            if (recv(s_, junk, sizeof junk, 0) <= 0) return;
    }
    unsigned GapMicros() const override { return STREAM_SILENCE_US; }
    bool TcpStream() const override { return true; }
    Error Send(const std::uint8_t* data, std::size_t n) override {
        std::string error;
        const bool ok = Put(data, n, error);
        return Sent(ok, data, n, error);
    }
    bool Put(const std::uint8_t* data, std::size_t n, std::string& error) {
        // The limit counts from the last byte taken.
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
            const Waited r = Wait(last + 1000ull * SEND_LIMIT_MS, error);
            if (r == Waited::timeout) {
                error = "cannot send to " + name_ + ": it took no byte for " + std::to_string(SEND_LIMIT_MS) +
                        " ms (" + std::to_string(done) + " of " + std::to_string(n) + " bytes sent); is anything reading it?";
                return false;
            }
            if (r != Waited::ready) return false;
        }
        return true;
    }
    Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        const std::uint64_t deadline = NowMicros() + 1000ull * timeoutms;
        for (;;) {
            const int n = recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(max), 0);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return Error{};
            }
            if (n == 0) return LineFailed(name_ + " closed the connection");
            const int code = WSAGetLastError();
            if (code != WSAEWOULDBLOCK)
                return LineFailed("cannot read from " + name_ + ": " + WinError(static_cast<DWORD>(code)));
            if (NowMicros() >= deadline) return Error{};
            std::string error;
            const Waited r = Wait(deadline, error);
            if (r == Waited::timeout) return Error{};
            if (r == Waited::stopped) return StoppedWaiting();
            if (r != Waited::ready) return LineFailed(error);
        }
    }

private:
    // Waits for the socket's network events (read, write, close) or a stop.
    Waited Wait(std::uint64_t deadline, std::string& error) {
        const Waited r = WaitFor(event_, deadline, stop_);
        if (r == Waited::ready) {
            WSANETWORKEVENTS events{};
            WSAEnumNetworkEvents(s_, event_, &events);
        } else if (r == Waited::stopped) {
            error = STOPPED;
        } else if (r == Waited::failed) {
            error = "cannot wait for " + name_ + ": " + WinError(GetLastError());
        }
        return r;
    }

    SOCKET s_;
    WSAEVENT event_;
    std::string name_;
};

}  // namespace

Error OpenSerial(const std::string& device, const LineSettings& line, const SerialOptions& options,
                 std::unique_ptr<Transport>& out, std::string& notes) {
    // The same rates as on POSIX, refused with the same words, though a
    // port here would take other numbers.
    std::string why;
    if (!CheckBaud(line.baud, why)) {
        return Fail(Kind::refused, 0, "unsupported baud rate " + std::to_string(line.baud) + ": " + why);
    }
    // COM10 and above are reachable only through the device namespace.
    const std::string path = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A port is opened without sharing: another program holding it is
        // what these two mean.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            return Fail(Kind::io, 0, device + DEVICE_IN_USE + " by another program (" + WinError(code) + ")");
        return Fail(Kind::io, 0, "cannot open serial device " + device + ": " + WinError(code));
    }
    auto fail = [&](const std::string& what) {
        Error e = Fail(Kind::io, 0, what + " " + device + ": " + WinError(GetLastError()));
        CloseHandle(h);
        return e;
    };
    DCB saved{};
    saved.DCBlength = sizeof saved;
    COMMTIMEOUTS savedtimeouts{};
    if (!GetCommState(h, &saved)) return fail("cannot read the settings of");
    if (!GetCommTimeouts(h, &savedtimeouts)) return fail("cannot read the timeouts of");
    // From nothing, as on POSIX: no flow control of either kind, no
    // character replaced, whatever the last program left.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = line.baud;
    dcb.ByteSize = 8;
    dcb.fBinary = TRUE;
    dcb.fParity = line.parity != 'N';
    dcb.Parity = line.parity == 'E' ? EVENPARITY : line.parity == 'O' ? ODDPARITY : NOPARITY;
    dcb.StopBits = line.stop == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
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
    auto undo = [&](const std::string& what) {
        Error e = Fail(Kind::io, 0, what + " " + device + ": " + WinError(GetLastError()));
        SetCommState(h, &saved);
        SetCommTimeouts(h, &savedtimeouts);
        CloseHandle(h);
        return e;
    };
    if (!SetCommState(h, &dcb)) return undo("cannot set " + std::to_string(line.baud) + " baud on");
    COMMTIMEOUTS t = Timeouts(line);
    if (!SetCommTimeouts(h, &t)) return undo("cannot set the timeouts of");
    if (!SetCommMask(h, EV_RXCHAR)) return undo("cannot watch the input of");
    if (!PurgeComm(h, PURGE_RXCLEAR)) return undo("cannot flush");
    auto port = std::make_unique<ComTransport>(h, device, line, saved, savedtimeouts);
    std::string error;
    if (!port->Ready(error)) return Fail(Kind::io, 0, error);
    if (options.echo) out = WithEcho(std::move(port), line);
    else out = std::move(port);
    return Error{};
}

Error OpenTcp(const std::string& hostport, std::unique_ptr<Transport>& out, unsigned connectms, const StopSignal* stop) {
    std::string host, error;
    unsigned port;
    if (!SplitHostPort(hostport, host, port, error)) return Fail(Kind::refused, 0, error);
    if (!StartWinsock(error)) return Fail(Kind::io, 0, error);
    // Non-blocking connects, so that a listener whose queue is full or an
    // address that drops packets costs at most connectms in all, the name's
    // lookup included.
    const std::uint64_t deadline = NowMicros() + 1000ull * connectms;
    Addresses res;
    if (Error e = Resolve(host, port, deadline, stop, res); !e.ok()) return e;
    SOCKET s = INVALID_SOCKET;
    WSAEVENT connected = WSA_INVALID_EVENT;
    std::string why = "no address";
    for (addrinfo* a = res.get(); a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // The event makes the socket non-blocking; its waits watch the
        // stop request too.
        WSAEVENT event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            why = WinError(static_cast<DWORD>(WSAGetLastError()));
        } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            connected = event;
            break;
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            why = WinError(static_cast<DWORD>(WSAGetLastError()));
        } else {
            const Waited r = WaitFor(event, deadline, stop);
            WSANETWORKEVENTS events{};
            const bool told = r == Waited::ready && WSAEnumNetworkEvents(s, event, &events) == 0 &&
                              (events.lNetworkEvents & FD_CONNECT);
            if (told && events.iErrorCode[FD_CONNECT_BIT] == 0) {
                connected = event;
                break;
            }
            why = r == Waited::timeout   ? "no connection within " + std::to_string(connectms) + " ms (is its accept queue full?)"
                  : r == Waited::stopped ? std::string(STOPPED)
                  : told                 ? WinError(static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]))
                                         : WinError(GetLastError());
        }
        if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
        closesocket(s);
        s = INVALID_SOCKET;
        if (NowMicros() >= deadline || Stopped(stop)) break;
    }
    if (s == INVALID_SOCKET)
        return Fail(why == STOPPED ? Kind::stopped : Kind::io, 0, "cannot connect to " + hostport + ": " + why);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto t = std::make_unique<SocketTransport>(s, connected, hostport);
    t->SetStop(stop);
    out = std::move(t);
    return Error{};
}

Error OpenPty(std::string&, std::unique_ptr<Transport>&) {
    return Fail(Kind::refused, 0, "sim --pty needs a POSIX system; on Windows serve with sim --tcp HOST:PORT");
}

}  // namespace plchost
