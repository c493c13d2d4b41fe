// Byte transports between the host and a controller: the in-process
// simulated controller, a serial line, RTU frames over a TCP byte stream, or
// Modbus TCP (host/line/modbus_tcp.h). Every wait of a transport is bounded
// and ends early on a stop request (host/line/stop.h), the process-wide one
// or the line's own: Recv and Send then fail with an error of kind stopped.
#ifndef PLCRTU_HOST_TRANSPORT_H
#define PLCRTU_HOST_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/line/stop.h"

namespace plchost {

struct LineSettings {
    unsigned baud = 19200;
    char parity = 'N';  // N, E or O
    unsigned stop = 1;  // 1 or 2

    // Bits on the line per character: start, 8 data, parity, stop.
    unsigned CharBits() const { return 1 + 8 + (parity == 'N' ? 0 : 1) + stop; }
    // The silent interval that marks the start of a frame, in microseconds:
    // 3.5 characters, and a fixed 1750 us above 19200 baud, where the
    // character time gets too short for a UART timer to resolve.
    unsigned SilenceMicros() const;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual std::string Name() const = 0;
    // Drops what has arrived and not been read, without waiting, and at most
    // a bounded amount of it: a peer that never stops sending must not hold
    // the host here (Quiet bounds the rest).
    virtual void Flush() = 0;
    // The silence that marks the start of a frame on this line, in
    // microseconds.
    virtual unsigned GapMicros() const { return 0; }
    // Sends all n bytes, or fails once the line has taken none of them for a
    // bounded time (a terminal nobody reads, a peer that stopped reading).
    // A broken line is of kind io and is given up on; a collision heard in
    // the echo is a bad reply, worth another try. The error's station is
    // the frame's first byte.
    virtual Error Send(const std::uint8_t* data, std::size_t n) = 0;
    // Waits up to timeoutms for at least one byte and puts what has arrived
    // in buf, its count in got: 0 when the time ran out, which is no
    // failure. A line that failed (closed, unplugged) is of kind io, a stop
    // of kind stopped; got is then 0. The transport does not know whose
    // answer it was waiting for: the error's station is 0.
    virtual Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) = 0;

    // When the last byte of the last Send left the port (NowMicros), 0 when
    // the transport cannot tell better than the return from Send.
    virtual std::uint64_t LastByteSentMicros() const { return 0; }
    // The speed and framing the other end of a pty has set, for a simulated
    // station that answers only at its own; false where nothing tells.
    virtual bool PeerLine(LineSettings&) const { return false; }
    // True when the transport itself tells a reply to the last request from
    // a late one (Modbus TCP's transaction ids): the session then need not
    // wait for the line to fall silent after a failed try.
    virtual bool MatchesReplies() const { return false; }
    // True for RTU frames over a TCP connection, where the peer may be a
    // Modbus TCP server that was meant to be spoken to in MBAP.
    virtual bool TcpStream() const { return false; }

    // Waits until the line has been silent for silenceus, dropping anything
    // that arrives meanwhile: a late answer to a try given up on must not be
    // read as the answer to the next frame. Gives up after limitus with an
    // error of kind io naming the line, or with Recv's error when the line
    // fails. dropped (may be null) gets the first bytes dropped, for the trace.
    Error Quiet(std::uint64_t silenceus, std::uint64_t limitus, std::vector<std::uint8_t>* dropped = nullptr);

    // The line's own stop, watched beside the process-wide request; null
    // for that one alone. The signal outlives the transport. A transport
    // that wraps another hands it on.
    virtual void SetStop(const StopSignal* stop) { stop_ = stop; }
    bool Stopped() const { return plchost::Stopped(stop_); }

protected:
    // A Send that failed with text: the line is broken.
    static Error Broken(const std::uint8_t* data, std::size_t n, std::string text) {
        return Fail(Kind::io, n ? data[0] : 0, std::move(text));
    }
    // For a transport whose sending reports a bool and a text. A send that
    // failed while the line was told to stop was stopped: its wait ended,
    // or the stop broke what it was writing to; the line itself may be fine.
    Error Sent(bool ok, const std::uint8_t* data, std::size_t n, std::string text) const {
        if (ok) return Error{};
        if (Stopped()) return Fail(Kind::stopped, n ? data[0] : 0, std::move(text));
        return Broken(data, n, std::move(text));
    }
    // A Recv that failed: the line is broken, or a stop ended the wait.
    static Error LineFailed(std::string text) { return Fail(Kind::io, 0, std::move(text)); }
    static Error StoppedWaiting() { return Fail(Kind::stopped, 0, "stopped while waiting"); }

    const StopSignal* stop_ = nullptr;
};

constexpr const char* DEVICE_IN_USE = " is in use";
inline bool DeviceInUse(const std::string& error) { return error.find(DEVICE_IN_USE) != std::string::npos; }

// How long Send waits for a line that takes nothing, and how long OpenTcp
// waits for a connection.
constexpr unsigned SEND_LIMIT_MS = 2000;
constexpr unsigned CONNECT_LIMIT_MS = 3000;

// What a serial line may need beyond its speed and framing.
struct SerialOptions {
    // The port's own RS-485 direction control (Linux TIOCSRS485, Windows RTS
    // toggle), with RTS delays before and after sending, in microseconds.
    bool rs485 = false;
    unsigned rtsDelayBeforeUs = 0, rtsDelayAfterUs = 0;
    // Direction by hand: RTS up, send, wait until the output has drained, RTS down.
    bool rtsToggle = false;
    // The adapter hears its own transmission: read each request back first.
    bool echo = false;
};

// The openers put the transport into out and return ok, or return an Error
// whose text names the device or host and leave out alone: kind refused for
// a setting no line can have (a rate no port sets, a host:port that is not
// one), io for a device or host that does not open, stopped when the line's
// stop ended the wait.
Error OpenSerial(const std::string& device, const LineSettings& line, std::unique_ptr<Transport>& out);
// The same with the options; notes gets what the port refused and the tool
// goes on without (one line each, said once). A device is opened for this
// program alone (flock and TIOCEXCL; on Windows without sharing): a second
// opener fails with DEVICE_IN_USE in its text, naming the holder's process
// where the system tells it.
Error OpenSerial(const std::string& device, const LineSettings& line, const SerialOptions& options,
                 std::unique_ptr<Transport>& out, std::string& notes);
// host:port, RTU frames over a TCP stream (serial device servers). Gives up
// on a name that does not resolve or a peer that does not take the
// connection within connectms in all; stop (may be null) is the line's own,
// watched by the connect and by the transport after it.
Error OpenTcp(const std::string& hostport, std::unique_ptr<Transport>& out, unsigned connectms = CONNECT_LIMIT_MS,
              const StopSignal* stop = nullptr);

// Opens a pseudo-terminal pair (POSIX only) and gives its controller end;
// path is the terminal a master opens.
Error OpenPty(std::string& path, std::unique_ptr<Transport>& out);

// Splits "host:port"; false with a message naming the text if it is not one.
bool SplitHostPort(const std::string& text, std::string& host, unsigned& port, std::string& error);

// Monotonic clock in microseconds, and a sleep.
std::uint64_t NowMicros();
void SleepMicros(std::uint64_t us);
// A wait that ends on time, for the silence before a frame: it sleeps to
// SPIN_US before the end and spins the rest, since a thread woken from a
// sleep comes back 50 to 150 us late on common machines, timer slack or not,
// and at 115200 baud and above that is a tenth of the silence. It costs up
// to SPIN_US of CPU a wait.
constexpr std::uint64_t SPIN_US = 100;
void WaitMicros(std::uint64_t us);

}  // namespace plchost

#endif
