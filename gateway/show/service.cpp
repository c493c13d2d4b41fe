/*
 * Tells systemd how the gateway fares: Notifier sends single datagrams to the notify socket, and
 * ServiceWatch runs a thread that judges the lines, the io thread and any added watcher each
 * round. Ready must come first, as it announces the service and starts that thread; Stop ends the
 * thread before saying goodbye. When the socket is not open, Ready starts no thread and Send
 * returns false.
 */
#include "service.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "host/numbers.h"
#include "host/line/transport.h"

namespace plcgw {

namespace {

// Without a watchdog the status is renewed this often.
constexpr std::uint64_t STATUS_EVERY_US = 5000000;

#if !defined(_WIN32)
// Unset and empty variables both come back as "", so callers need one check for the two.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
#endif

}  // namespace

Notifier::Notifier() {
#if !defined(_WIN32)
    const std::string socketname = Env("NOTIFY_SOCKET");
    if (socketname.empty()) return;
    sockaddr_un addr{};
    // The size check keeps one byte of sun_path free for the terminating NUL: with a 108-byte
    // field the longest name is 107 characters. Send copies the path without checking again.
    if ((socketname[0] != '/' && socketname[0] != '@') || socketname.size() >= sizeof addr.sun_path) {
        error_ = "NOTIFY_SOCKET '" + socketname + "': not a unix socket path or @name";
        return;
    }
    path_ = socketname;
    if (path_[0] == '@') path_[0] = '\0';
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("NOTIFY_SOCKET: ") + std::strerror(errno);
        return;
    }
    unsigned long long us = 0, pid = 0;
    // Without WATCHDOG_PID the watchdog counts as ours; a value that does not parse, or names
    // another process, leaves watchdogus_ at 0, which means no pings.
    const std::string wpid = Env("WATCHDOG_PID");
    const bool ours = wpid.empty() || (plchost::ParseDecimal(wpid, 0xFFFFFFFFull, pid) &&
                                       pid == static_cast<unsigned long long>(::getpid()));
    if (ours && plchost::ParseDecimal(Env("WATCHDOG_USEC"), 1ull << 62, us)) watchdogus_ = us;
#endif
}

Notifier::~Notifier() {
#if !defined(_WIN32)
    if (fd_ >= 0) ::close(fd_);
#endif
}

bool Notifier::Send(const std::string& message) {
#if !defined(_WIN32)
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // A file system path counts its terminating NUL, an abstract name does not, because there
    // every byte is part of the name. "/run/x" adds 7 bytes to the offset, "@x" adds 2.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (path_[0] ? 1 : 0));
    // A datagram goes whole or not at all; MSG_DONTWAIT: a full socket
    // buffer on systemd's side must not hold up the gateway.
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    return n == static_cast<ssize_t>(message.size());
#else
    (void)message;
    return false;
#endif
}

std::string ServiceStatus(const Snapshot& s) {
    unsigned open = 0, down = 0, online = 0, offline = 0, other = 0;
    for (const LineSnapshot& l : s.lines) {
        (l.state == LineState::open ? open : down)++;
        for (const StationHealth& h : l.stations) {
            if (h.state == StationState::online) ++online;
            else if (h.state == StationState::offline) ++offline;
            else ++other;
        }
    }
    std::string t = std::to_string(open) + (s.lines.size() == 1 ? " line" : " lines") + " open, " +
                    std::to_string(down) + " down; " + std::to_string(online) + " stations online, " +
                    std::to_string(offline) + " offline";
    if (other) t += ", " + std::to_string(other) + " not answering yet";
    t += "; " + std::to_string(s.clients) + " clients; " + std::to_string(s.counters.requests) + " requests";
    return t;
}

std::string StuckLines(const Snapshot& s, std::uint64_t us) {
    std::string stuck;
    // The times are unsigned, so a heartbeat later than now must be caught before subtracting.
    // With us at 30 s, a line silent for 31 s is named and one at exactly 30 s is not.
    for (const LineSnapshot& l : s.lines)
        if (s.now > l.heartbeat && s.now - l.heartbeat > us) stuck += (stuck.empty() ? "" : ", ") + l.name;
    return stuck;
}

// The beat starts at the present time, so the first round does not take the io thread for stuck.
// It is shared because a posted beat may still be waiting when this object is gone.
ServiceWatch::ServiceWatch(Notifier& notifier, std::function<Snapshot()> status, Post post)
    : notifier_(notifier), status_(std::move(status)), post_(std::move(post)),
      iobeat_(std::make_shared<std::atomic<std::uint64_t>>(plchost::NowMicros())) {}

ServiceWatch::~ServiceWatch() { Stop(); }

void ServiceWatch::Ready() {
    if (!notifier_.Enabled()) return;
    notifier_.Send("READY=1\nSTATUS=" + ServiceStatus(status_()) + "\nMAINPID=" +
#if !defined(_WIN32)
                   std::to_string(::getpid())
#else
                   std::string("0")
#endif
    );
    thread_ = std::thread([this] { Loop(); });
}

// Seconds and nanoseconds are joined into microseconds: 12 s and 345678000 ns give 12345678.
void ServiceWatch::Reloading() {
#if !defined(_WIN32)
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned long long us = static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
                                  static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
    notifier_.Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(us) + "\nSTATUS=reloading the configuration");
#endif
}

void ServiceWatch::Reloaded(const std::string& status) { notifier_.Send("READY=1\nSTATUS=" + status); }

// The flag is set under the lock so that the loop cannot miss the wake-up, and the join is done
// without it because the loop needs the lock to finish. STOPPING=1 follows the join, so no ping or
// status of the loop comes after it.
void ServiceWatch::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        notifier_.Send("STOPPING=1");
    }
}

void ServiceWatch::Loop() {
    const std::uint64_t watchdog = notifier_.WatchdogMicros();
    // Three rounds fit in one watchdog period: 30 s gives a round every 10 s, which leaves room
    // for a late one.
    const std::uint64_t every = watchdog ? watchdog / 3 : STATUS_EVERY_US;
    std::string said;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::microseconds(every), [this] { return stop_; })) {
        // The lock is released for the round's work, so Stop can set its flag while status_() is
        // slow.
        lock.unlock();
        const Snapshot s = status_();
        std::string message;
        std::string stuck = watchdog ? StuckLines(s, watchdog) : "";
        if (post_) {
            // The beat is judged before a new one is posted, so its age covers the time since the
            // io thread last ran one. With a healthy thread that is about one round.
            if (watchdog && s.now > iobeat_->load() && s.now - iobeat_->load() > watchdog)
                stuck = "the servers" + std::string(stuck.empty() ? "" : ", line " + stuck);
            else if (!stuck.empty())
                stuck = "line " + stuck;
            post_([beat = iobeat_] { beat->store(plchost::NowMicros()); });
        } else if (!stuck.empty()) {
            stuck = "line " + stuck;
        }
        const std::string more = watchdog && more_ ? more_(watchdog) : "";
        if (!more.empty()) stuck += (stuck.empty() ? "" : ", ") + more;
        std::string status = stuck.empty() ? ServiceStatus(s) : "stuck: " + stuck + "; " + ServiceStatus(s);
        // Anything stuck withholds the ping, while the status below still goes out and says what
        // it is.
        if (watchdog && stuck.empty()) message = "WATCHDOG=1";
        if (status != said) message += (message.empty() ? "" : "\n") + ("STATUS=" + status);
        if (!message.empty()) notifier_.Send(message);
        said = status;
        lock.lock();
    }
}

}  // namespace plcgw
