// The gateway as a systemd service (Type=notify), speaking the notify
// protocol itself: one datagram to the unix socket $NOTIFY_SOCKET names per
// message, as sd_notify(3) documents it. No libsystemd: the protocol is a
// few lines, the static and cross builds keep no dependency on it, and a
// test can stand in for systemd with a plain datagram socket.
//
//   READY=1      once the listeners are bound and the lines started;
//   WATCHDOG=1   every third of $WATCHDOG_USEC, and only while every line's
//                loop has come round within $WATCHDOG_USEC: a line stuck in
//                its transport stops the pings, and systemd restarts the
//                service (WatchdogSec= must exceed the longest exchange a
//                line may take: its timeout times its tries);
//                Whoever else has threads to watch (serve's scans and their
//                north) adds them with Watch;
//   RELOADING=1  as a reload of the configuration begins, READY=1 again
//                once it is done, kept or refused;
//   STATUS=...   a one-line summary, renewed with each watchdog round;
//   STOPPING=1   on the way out.
//
// Without $NOTIFY_SOCKET every call does nothing. On Windows there is no
// such protocol: the service wrapper there watches the process instead.
#ifndef PLCRTU_GATEWAY_SERVICE_H
#define PLCRTU_GATEWAY_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "stats.h"

namespace plcgw {

class Notifier {
public:
    // Reads $NOTIFY_SOCKET ("/path" or "@abstract"), $WATCHDOG_USEC and
    // $WATCHDOG_PID (the watchdog is ours only when it names this process).
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    bool Enabled() const { return fd_ >= 0; }
    std::uint64_t WatchdogMicros() const { return watchdogus_; }
    // Sends one message ("READY=1\nSTATUS=..."); false when it did not go.
    bool Send(const std::string& message);
    // Why the socket could not be used, when $NOTIFY_SOCKET was set.
    const std::string& Error() const { return error_; }

private:
    int fd_ = -1;
    std::string path_;  // the socket's address; a leading NUL for the abstract namespace
    std::uint64_t watchdogus_ = 0;
    std::string error_;
};

// "2 lines open, 0 down; 3 stations online, 1 offline; 5 clients; 1234 requests"
std::string ServiceStatus(const Snapshot& s);
// The lines whose loop has not come round within us, by name; empty: all alive.
std::string StuckLines(const Snapshot& s, std::uint64_t us);

// A thread that keeps systemd told: the watchdog while the lines live, the
// status line. status() is Gateway::Status, which copies under the lines'
// locks, so a line that holds its lock for ever stops the pings too; post
// (Gateway::Post) hands the io thread a beat each round, so a stuck server
// loop stops them as well.
class ServiceWatch {
public:
    using Post = std::function<void(std::function<void()>)>;
    ServiceWatch(Notifier& notifier, std::function<Snapshot()> status, Post post = nullptr);
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;
    // More threads to judge each round (before Ready): stuck(us) names
    // those busy on one pass longer than us, "" when all are alive.
    void Watch(std::function<std::string(std::uint64_t us)> stuck) { more_ = std::move(stuck); }
    // READY=1 with the first status, then the rounds.
    void Ready();
    // Around a reload (any thread): RELOADING=1 with the monotonic time
    // systemd asks for, then READY=1 with what it did.
    void Reloading();
    void Reloaded(const std::string& status);
    void Stop();

private:
    void Loop();
    Notifier& notifier_;
    std::function<Snapshot()> status_;
    Post post_;
    std::function<std::string(std::uint64_t)> more_;
    std::shared_ptr<std::atomic<std::uint64_t>> iobeat_;  // NowMicros when the io thread last ran our beat
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace plcgw

#endif
