// A request to stop, made from a signal handler or a console control handler
// and watched by every wait of the transports: a poll told to stop ends its
// wait for a silent station at once instead of at the timeout. The request is
// process-wide, as the signals that make it are.
#ifndef PLCRTU_HOST_STOP_H
#define PLCRTU_HOST_STOP_H

namespace plchost {

// Makes the request. Async-signal-safe on POSIX (a flag and a write to a
// self-pipe); callable from any thread.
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

}  // namespace plchost

#endif
