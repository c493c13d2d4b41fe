// The one line and its queue, in the shape of mbusd's: requests from every
// client wait in one bounded queue and go out one at a time, first come first
// served, each through the driver and the host's session with its timeout and
// tries; each answer goes back to whoever asked. The line runs on a thread of
// its own because the transports block; the servers hand it jobs and get the
// answers back through the job's callback.
#ifndef PLCRTU_GATEWAY_LINE_H
#define PLCRTU_GATEWAY_LINE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/line/transport.h"
#include "mapping.h"
#include "stats.h"

namespace plcgw {

struct LineOptions {
    plchost::SessionOptions session;  // line settings, reply timeout, tries per frame
    unsigned queuelimit = 256;        // requests waiting for the line; past it, exception 06
    unsigned offlineafter = 3;        // requests in a row without an answer mark a station offline
    unsigned backoffms = 1000;        // first wait between probes of an offline station, doubling
    unsigned backoffmaxms = 30000;
    unsigned reopenms = 500;          // first wait before reopening a failed line, doubling
    unsigned reopenmaxms = 10000;
    unsigned broadcastms = 100;       // time the stations get to act on a broadcast
};

// One request for the line.
struct Job {
    Action action;
    std::vector<std::uint8_t> pdu;  // the request as received, function code first
    std::string client;             // for the trace and the error list
    std::uint64_t received = 0;     // NowMicros when the request was complete
    // False once the requester has gone: its request is not carried out.
    std::shared_ptr<std::atomic<bool>> alive;
    // Gets the answer PDU (normal or exception), on the line's thread.
    std::function<void(std::vector<std::uint8_t>)> done;
};

// Opens the line: a serial port, a TCP connection to a device server, the
// simulator. Called again after the line fails.
using Opener = std::function<std::unique_ptr<plchost::Transport>(std::string& error)>;

class Line {
public:
    Line(plchost::Driver& driver, Opener open, std::string name, LineOptions options, plchost::Trace& trace,
         Monitor& monitor);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the line once in the caller's thread (false with the reason when
    // that fails; the line then goes on trying in the background) and starts
    // the line's thread.
    bool Start(std::string& error);
    void Stop();

    // Queues a job. False when the queue is full: the caller answers 06.
    bool Submit(Job job);

    // The line's part of a snapshot: its state, the queue and the stations.
    void Fill(Snapshot& s) const;
    const std::string& Name() const { return name_; }

private:
    void Loop();
    bool Open(std::string& error);
    void Process(Job& job);
    // Runs one request on the line; returns the answer PDU.
    enum class Ending { answer, exception, noanswer, linefailed };
    std::vector<std::uint8_t> Carry(const Job& job, Ending& ending);
    std::vector<std::uint8_t> Broadcast(const Job& job);
    StationHealth& Health(std::uint8_t station);
    void Judge(StationHealth& h, Ending ending, std::uint64_t now);
    void LineFailed(const std::string& why);

    plchost::Driver& driver_;
    Opener open_;
    std::string name_;
    LineOptions options_;
    plchost::Trace& trace_;
    Monitor& monitor_;

    mutable std::mutex mu_;  // the queue, the line's state and the stations
    std::condition_variable cv_;
    std::deque<Job> queue_;
    unsigned queuemax_ = 0;
    bool stop_ = false;
    bool open_state_ = false;
    std::string lineerror_;
    std::uint64_t nextreopen_ = 0;
    unsigned reopenwait_ = 0;
    std::array<StationHealth, 256> health_{};
    std::array<bool, 256> seen_{};

    // Owned by the line's thread.
    std::unique_ptr<plchost::Transport> transport_;
    std::unique_ptr<plchost::Session> session_;
    std::thread thread_;
};

}  // namespace plcgw

#endif
