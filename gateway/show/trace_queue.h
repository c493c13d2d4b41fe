// The trace's text off the threads that serve: lines go into a bounded queue
// and a thread of their own writes them out. When the output does not keep
// up (a stderr pipe nobody reads), lines are dropped and counted, and the
// count is written once the output moves again; the servers never wait.
#ifndef PLCRTU_GATEWAY_TRACE_QUEUE_H
#define PLCRTU_GATEWAY_TRACE_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/session/trace.h"

namespace plcgw {

class TraceQueue {
public:
    static constexpr std::size_t MAX_LINES = 4096;
    static constexpr std::size_t MAX_BYTES = 1 << 20;

    explicit TraceQueue(std::FILE* out);
    // Writes what is queued (as far as the output takes it) and stops.
    ~TraceQueue();
    TraceQueue(const TraceQueue&) = delete;
    TraceQueue& operator=(const TraceQueue&) = delete;

    // The sink for Trace::SetTextSink; never blocks on the output.
    plchost::Trace::TextSink Sink();
    void Push(std::string line);
    unsigned long long Dropped() const { return dropped_.load(); }

private:
    void Run();
    std::FILE* out_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    unsigned long long unreported_ = 0;  // dropped since the last note of it
    std::atomic<unsigned long long> dropped_{0};
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace plcgw

#endif
