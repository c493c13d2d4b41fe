/*
 * Turns a host and port into socket addresses while bounding the wait for a slow resolver by a
 * deadline and a stop signal. A literal address is answered directly; a name is looked up on a
 * detached thread while the caller waits on the Lookup they share. A caller that gives up marks it
 * abandoned, and the thread then frees its own result. A global count of such threads holds back
 * new lookups.
 */
#include "host/line/resolve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/line/transport.h"

namespace plchost {

namespace {

// What a lookup thread and its caller share; the last of them frees it.
struct Lookup {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int status = 0;
    addrinfo* result = nullptr;
};

// Lookups whose callers gave up and that still run.
std::atomic<int> abandoned{0};

addrinfo Hints(int flags) {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = flags;
    return h;
}

std::string GaiText(int status) {
#if defined(_WIN32)
    return "Windows error " + std::to_string(status);
#else
    return gai_strerror(status);
#endif
}

}  // namespace

Error Resolve(const std::string& host, unsigned port, std::uint64_t deadline, const StopSignal* stop, Addresses& out) {
    return ResolveWith(
        [](const char* h, const char* s, const addrinfo* hints, addrinfo** res) { return getaddrinfo(h, s, hints, res); },
        host, port, deadline, stop, out);
}

Error ResolveWith(LookupFn lookup_fn, const std::string& host, unsigned port, std::uint64_t deadline,
                  const StopSignal* stop, Addresses& out) {
    const std::string service = std::to_string(port);
    addrinfo* res = nullptr;
    const addrinfo numeric = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
    if (getaddrinfo(host.c_str(), service.c_str(), &numeric, &res) == 0) {
        out.reset(res);
        return Error{};
    }
    if (abandoned.load() >= MAX_ABANDONED_LOOKUPS) {
        return Fail(Kind::io, 0,
                    "cannot resolve " + host + ": " + std::to_string(abandoned.load()) +
                        " earlier lookups are still waiting for the resolver");
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // A running getaddrinfo cannot be cancelled, so the thread has its own copies of the
        // strings and its own share of the Lookup, which must outlive a caller that returned.
        std::thread([lookup, host, service, fn = lookup_fn] {
            const addrinfo hints = Hints(AI_NUMERICSERV);
            addrinfo* r = nullptr;
            const int status = fn(host.c_str(), service.c_str(), &hints, &r);
            {
                std::lock_guard<std::mutex> hold(lookup->mu);
                // The caller sets this flag and raises the count under the same mutex, so the
                // decrement always follows its increment.
                if (lookup->abandoned) {
                    if (r) freeaddrinfo(r);
                    --abandoned;
                } else {
                    lookup->status = status;
                    lookup->result = r;
                }
                lookup->done = true;
            }
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Fail(Kind::io, 0, "cannot resolve " + host + ": no thread for the lookup (" + e.what() + ")");
    }
    std::unique_lock<std::mutex> hold(lookup->mu);
    for (;;) {
        // Tested before the deadline, so an answer already there is used even when time has run
        // out.
        if (lookup->done) break;
        const std::uint64_t now = NowMicros();
        const bool stopped = Stopped(stop);
        if (now >= deadline || stopped) {
            lookup->abandoned = true;
            ++abandoned;
            if (stopped) return Fail(Kind::stopped, 0, "cannot resolve " + host + ": stopped while waiting");
            return Fail(Kind::io, 0, "cannot resolve " + host + ": the resolver gave no answer in time");
        }
        // A stop is a flag and a pipe, not this condition: look at it often.
        const std::uint64_t nap = std::min<std::uint64_t>(deadline - now, 20000);
        // now is below deadline here, so the subtraction cannot wrap. With 50 ms left the naps are
        // about 20, 20 and 10 ms.
        lookup->done_cv.wait_for(hold, std::chrono::microseconds(nap));
    }
    if (lookup->status != 0) {
        return Fail(Kind::io, 0, "cannot resolve " + host + ": " + GaiText(lookup->status));
    }
    // The list now belongs to out; the thread does not touch it after setting done.
    out.reset(lookup->result);
    lookup->result = nullptr;
    return Error{};
}

}  // namespace plchost
