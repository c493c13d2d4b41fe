/*
 * Hands trace lines from the calling threads to one writer thread through a queue bounded by
 * MAX_LINES and MAX_BYTES. Push appends under the lock and returns. Run swaps the whole queue out
 * and writes it with the lock released, so a slow output does not hold up Push.
 */
#include "trace_queue.h"

namespace plcgw {

// thread_ is declared last, so the mutex and the queue exist before Run uses them.
TraceQueue::TraceQueue(std::FILE* out) : out_(out), thread_([this] { Run(); }) {}

TraceQueue::~TraceQueue() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

plchost::Trace::TextSink TraceQueue::Sink() {
    return [this](std::string line) { Push(std::move(line)); };
}

void TraceQueue::Push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || lines_.size() >= MAX_LINES || bytes_ + line.size() > MAX_BYTES) {
            ++unreported_;
            ++dropped_;
            return;
        }
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    cv_.notify_one();
}

void TraceQueue::Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !lines_.empty(); });
        // Checks for emptiness too, so lines queued before the stop are still written.
        if (lines_.empty() && stop_) return;
        std::deque<std::string> batch;
        batch.swap(lines_);
        bytes_ = 0;
        const unsigned long long lost = unreported_;
        unreported_ = 0;
        lock.unlock();
        // Only this thread waits on the output.
        if (lost) std::fprintf(out_, "[trace: %llu lines dropped, the output did not keep up]\n", lost);
        for (const std::string& l : batch) std::fprintf(out_, "%s\n", l.c_str());
        std::fflush(out_);
        lock.lock();
    }
}

}  // namespace plcgw
