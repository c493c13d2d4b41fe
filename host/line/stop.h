// Requests to stop, watched by every wait of the transports: a poll told to
// stop ends its wait for a silent station at once instead of at the timeout.
//
// Two kinds. The process-wide request is made from a signal handler or a
// console control handler, as the tool's are, and stops every line. A
// StopSignal belongs to one line (a C caller's line, a gateway's line) and
// stops that line only. A wait watches the process-wide request and the
// signal of its own line.
#ifndef PLCRTU_HOST_STOP_H
#define PLCRTU_HOST_STOP_H

#include <atomic>

namespace plchost {

// The process-wide request. Async-signal-safe on POSIX (a flag and a write
// to a self-pipe); callable from any thread.
void RequestStop();
bool StopRequested();
// Withdraws the request (a test that goes on after one).
void ClearStop();
// Creates what the waits watch; call it before installing a handler that
// calls RequestStop, which must not allocate. False when it cannot be made.
bool PrepareStop();

// Sleeps up to ms; true when a stop request ended the sleep early (or had
// been made before).
bool SleepUnlessStopped(unsigned ms);

#if defined(_WIN32)
// A manual-reset event, set by RequestStop; null until PrepareStop.
void* StopEvent();
#else
// Readable once a stop is requested; -1 until PrepareStop.
int StopFd();
#endif

// One line's stop: Request from any thread ends that line's waits, and the
// ones after, until Clear. Waitable as the process-wide request is (a pipe,
// an event), made when the signal is constructed.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Request();
    void Clear();
    // This line's request or the process-wide one.
    bool Requested() const { return own_.load() || StopRequested(); }
#if defined(_WIN32)
    void* Event() const { return event_; }
#else
    int Fd() const { return readfd_; }
#endif

private:
    std::atomic<bool> own_{false};
#if defined(_WIN32)
    void* event_ = nullptr;
#else
    int readfd_ = -1, writefd_ = -1;
#endif
};

// Whether a wait on a line with this signal (null: none) is to end.
inline bool Stopped(const StopSignal* s) { return s ? s->Requested() : StopRequested(); }

}  // namespace plchost

#endif
