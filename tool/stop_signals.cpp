// The stop handlers. They do only what is safe in a signal handler: set
// the stop request, or on the second signal _exit.
#include "stop_signals.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "host/line/stop.h"

namespace plctool {

namespace {

using namespace plchost;

// The shell's code for a program ended by SIGINT: what a second Ctrl-C exits with.
constexpr int EXIT_INTERRUPTED = 130;

#if defined(_WIN32)
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (StopRequested()) _exit(EXIT_INTERRUPTED);
    RequestStop();
    // Windows ends the process when this returns from a close: give the
    // poll the time to print its statistics (it exits sooner, ending this).
    if (type == CTRL_CLOSE_EVENT) Sleep(3000);
    return TRUE;
}
#else
extern "C" void OnStopSignal(int) {
    // The second one: the user does not want to wait for anything.
    if (StopRequested()) _exit(EXIT_INTERRUPTED);
    RequestStop();
}
#endif

}  // namespace

StopSignals::StopSignals() {
    ClearStop();
    if (!PrepareStop()) std::fprintf(stderr, "plcrtu: note: %s\n", "cannot watch for Ctrl-C; a poll then stops at its next scan");
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldint_);
    sigaction(SIGTERM, &sa, &oldterm_);
#endif
}

StopSignals::~StopSignals() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    sigaction(SIGINT, &oldint_, nullptr);
    sigaction(SIGTERM, &oldterm_, nullptr);
#endif
}

}  // namespace plctool
