/*
 * Keeps each stop request in two forms: an atomic flag, which the checks read, and something a
 * wait can block on, a pipe or on Windows an event. A request sets the flag before it wakes the
 * waits, and a clear takes back both. PrepareStop makes the process-wide pair, a StopSignal its
 * own on construction. Where there is no pipe or event the flag still carries the request, and
 * SleepUnlessStopped naps briefly to look at it.
 */
#include "host/line/stop.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "host/line/transport.h"

namespace plchost {

namespace {

std::atomic<bool> requested{false};

#if defined(_WIN32)
std::atomic<HANDLE> event{nullptr};
#else
// The self-pipe: the handler writes a byte, the waits poll the read end.
std::atomic<int> readfd{-1}, writefd{-1};
#endif

}  // namespace

bool PrepareStop() {
#if defined(_WIN32)
    if (event.load()) return true;
    HANDLE h = CreateEventA(nullptr, TRUE, requested.load() ? TRUE : FALSE, nullptr);
    if (!h) return false;
    HANDLE none = nullptr;
    // Of two threads that get here together one publishes its event; the other closes its own.
    if (!event.compare_exchange_strong(none, h)) CloseHandle(h);
    return true;
#else
    if (readfd.load() >= 0) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Both ends are non-blocking: the write in a signal handler must not hang on a full pipe, and
    // the draining read in ClearStop must end once the pipe is empty.
    for (int fd : fds)
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
    int none = -1;
    if (!writefd.compare_exchange_strong(none, fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return true;
    }
    readfd.store(fds[0]);
    // A request made before writefd was set left only the flag; asking again puts the byte in the
    // pipe, so polls wake too.
    if (requested.load()) RequestStop();
    return true;
#endif
}

void RequestStop() {
    requested.store(true);
#if defined(_WIN32)
    if (HANDLE h = event.load()) SetEvent(h);
#else
    const int fd = writefd.load();
    if (fd >= 0) {
        // The handler may interrupt code that is about to look at errno, which a failed write
        // would change.
        const int saved = errno;
        const char byte = 1;
        // A full pipe already says stop.
        if (write(fd, &byte, 1) < 0) {
        }
        errno = saved;
    }
#endif
}

bool StopRequested() { return requested.load(); }

void ClearStop() {
    requested.store(false);
#if defined(_WIN32)
    if (HANDLE h = event.load()) ResetEvent(h);
#else
    const int fd = readfd.load();
    char junk[64];
    if (fd >= 0)
        while (read(fd, junk, sizeof junk) > 0) {
        }
#endif
}

bool SleepUnlessStopped(unsigned ms) {
    const std::uint64_t deadline = NowMicros() + 1000ull * ms;
    for (;;) {
        if (StopRequested()) return true;
        const std::uint64_t now = NowMicros();
        if (now >= deadline) return false;
        // Rounded up, so 1500 us left waits 2 ms; rounded down, the last fraction would be a busy
        // loop of zero timeouts.
        const auto left = static_cast<unsigned>((deadline - now + 999) / 1000);
#if defined(_WIN32)
        HANDLE h = event.load();
        if (h) WaitForSingleObject(h, left);
        else Sleep(left < 20 ? left : 20);
#else
        const int fd = readfd.load();
        // The byte is left unread, so other waits on the pipe wake as well; the flag at the top of
        // the loop decides the result.
        pollfd p{fd, POLLIN, 0};
        // Without the pipe, short naps that look at the flag.
        if (fd < 0) poll(nullptr, 0, left < 20 ? static_cast<int>(left) : 20);
        else poll(&p, 1, static_cast<int>(left));
#endif
    }
}

#if defined(_WIN32)
void* StopEvent() { return event.load(); }

StopSignal::StopSignal() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
StopSignal::~StopSignal() {
    if (event_) CloseHandle(static_cast<HANDLE>(event_));
}
void StopSignal::Request() {
    own_.store(true);
    if (event_) SetEvent(static_cast<HANDLE>(event_));
}
void StopSignal::Clear() {
    own_.store(false);
    if (event_) ResetEvent(static_cast<HANDLE>(event_));
}
#else
int StopFd() { return readfd.load(); }

StopSignal::StopSignal() {
    int fds[2];
    if (pipe(fds) != 0) return;  // the flag alone then: waits look at it between short polls
    for (int fd : fds)
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
    // Stored only once both ends are set up; until then they stay -1, which Request, Clear and the
    // destructor skip.
    readfd_ = fds[0];
    writefd_ = fds[1];
}
StopSignal::~StopSignal() {
    if (readfd_ >= 0) close(readfd_);
    if (writefd_ >= 0) close(writefd_);
}
void StopSignal::Request() {
    own_.store(true);
    const char byte = 1;
    // A full pipe already says stop.
    if (writefd_ >= 0 && write(writefd_, &byte, 1) < 0) {
    }
}
void StopSignal::Clear() {
    own_.store(false);
    char junk[64];
    if (readfd_ >= 0)
        while (read(readfd_, junk, sizeof junk) > 0) {
        }
}
#endif

}  // namespace plchost
