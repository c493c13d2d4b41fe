// Putting the simulated controller on a line: in the same process, on any
// byte stream (a pseudo-terminal), or on a TCP port for many clients at once.
#ifndef PLCRTU_SIM_SIMSERVE_H
#define PLCRTU_SIM_SIMSERVE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"
#include "host/line/transport.h"

namespace plcsim {

// The controller answers in the same process. Its delay fault is kept in
// virtual time: nothing sleeps, but an answer later than the host waits for
// arrives only after the host has given up, and the next Flush drops it.
std::unique_ptr<plchost::Transport> OpenSim(Controller& controller);

// The most bytes a server holds of one request: a function 16 write of 1019
// registers (the controller answers more than 640 with exception 03). A frame that would be longer, or bytes that make no frame by
// then, are junk: dropped, with all that follows until the line is silent.
constexpr std::size_t MAX_HELD = 2048;
// How long the line must stay quiet before bytes that make no whole frame are
// given up. Longer than any gap inside a frame that a pty or a socket shows.
constexpr unsigned GIVEUP_MS = 100;

// Cuts request frames out of a byte stream by the length each header
// implies, holding at most MAX_HELD bytes. A frame with a bad CRC is handed
// out (the controller counts it) and what follows it is dropped until the
// line falls silent, as a controller resynchronises.
class Framer {
public:
    // Appends bytes and moves every whole frame they complete into frames.
    void Feed(const std::uint8_t* p, std::size_t n, std::vector<std::vector<std::uint8_t>>& frames);
    // The line has been silent for GIVEUP_MS: a frame of a function with no
    // known length ends here; anything else held is dropped.
    void Silence(std::vector<std::vector<std::uint8_t>>& frames);
    // Bytes held, or junk being dropped: the line is in a frame.
    bool Busy() const { return !buf_.empty() || skipping_; }
    std::size_t Held() const { return buf_.size(); }
    std::uint64_t Dropped() const { return dropped_; }

private:
    void Skip();
    std::vector<std::uint8_t> buf_;
    bool skipping_ = false;
    std::uint64_t dropped_ = 0;
};

// Answers requests from the stream until it fails. An answer the stream does
// not take within the transport's send limit is dropped (a terminal nobody
// reads), and serving goes on. trace (may be null) gets every frame.
// With line, the station is at that speed and framing: on a pty whose master
// has set another, it understands nothing and stays silent.
void Serve(plchost::Transport& stream, Controller& controller, std::FILE* trace,
           const plchost::LineSettings* line = nullptr);

struct ServerOptions {
    unsigned idlems = 60000;     // a connection that sends nothing this long is closed
    unsigned sendms = plchost::SEND_LIMIT_MS;  // an answer not taken this long closes its connection
    unsigned maxclients = 256;   // connections beyond these are closed at once
};

// The controller on a TCP port: every connection is served at once, each
// answered in the order of its requests, all on one controller memory, in
// one thread. Every wait has a timer, every buffer a bound: at most MAX_HELD
// bytes of request and 64 KiB of unsent answers a connection (it is read no
// further until its answers are taken).
class TcpServer {
public:
    TcpServer(Controller& controller, ServerOptions options, std::FILE* trace);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    // host may be a name, an IPv4 address or an IPv6 one (brackets allowed);
    // port 0 picks a free port, which Port() tells.
    bool Listen(const std::string& host, unsigned port, std::string& error);
    unsigned Port() const;
    // Serves until Stop (which any thread may call).
    void Run();
    void Stop();
    std::size_t Connections() const;

    struct Impl;  // the server's state, shared with its connections

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plcsim

#endif
