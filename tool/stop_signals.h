// Ctrl-C (SIGINT), and SIGTERM as a supervisor sends it, stop a poll at
// once: the handler makes a stop request (host/line/stop.h) that every wait
// of the transports and the wait between scans watch, so a poll stops within
// a poll() wakeup, in the middle of a wait for a silent station too. A
// second signal ends the program there and then. On Windows a console
// control handler (SetConsoleCtrlHandler) does the same for Ctrl-C,
// Ctrl-Break and the console closing.
#ifndef PLCRTU_TOOL_STOP_SIGNALS_H
#define PLCRTU_TOOL_STOP_SIGNALS_H

#include <csignal>

namespace plctool {

// The stop handlers, for as long as one lives: it clears the stop request,
// installs the handlers and puts the old ones back when it goes. No
// SA_RESTART: a signal wakes a wait, which then looks at the stop request.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
#if !defined(_WIN32)
    struct sigaction oldint_ {}, oldterm_ {};
#endif
};

}  // namespace plctool

#endif
