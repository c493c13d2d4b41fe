// Name resolution with a limit. getaddrinfo has none of its own (a resolver
// that does not answer holds the caller for as long as the system's retries
// take, tens of seconds), and a line that reopens resolves each time: a
// lookup runs on a thread of its own and the caller waits for it at most to
// a deadline, or until a stop. A numeric address is never looked up.
#ifndef PLCRTU_HOST_RESOLVE_H
#define PLCRTU_HOST_RESOLVE_H

#include <cstdint>
#include <memory>
#include <string>

#include "host/error.h"
#include "host/line/stop.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace plchost {

struct FreeAddresses {
    void operator()(addrinfo* a) const {
        if (a) freeaddrinfo(a);
    }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// At most this many lookups left running after their callers gave up: a
// resolver that never answers must not collect a thread at every reopen.
constexpr int MAX_ABANDONED_LOOKUPS = 4;

// The stream addresses of host:port into out, by deadline (NowMicros). An
// io error naming the host when it cannot be resolved or the deadline passes
// first; stopped when stop (may be null) or the process-wide request ends
// the wait.
Error Resolve(const std::string& host, unsigned port, std::uint64_t deadline, const StopSignal* stop, Addresses& out);

// The same with the lookup handed in (getaddrinfo's signature), for a test
// that needs a resolver that never answers.
using LookupFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
Error ResolveWith(LookupFn lookup, const std::string& host, unsigned port, std::uint64_t deadline,
                  const StopSignal* stop, Addresses& out);

}  // namespace plchost

#endif
