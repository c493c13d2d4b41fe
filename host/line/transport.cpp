// The parts of the transports that do not depend on the platform.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/line/transport.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace plchost {

unsigned LineSettings::SilenceMicros() const {
    if (baud > 19200) return 1750;
    // Adding 0.999 before the cast rounds up to a whole microsecond: at 9600 baud with 10 bits a
    // character, 3645.83 becomes 3646. baud must not be 0.
    return static_cast<unsigned>((3.5 * CharBits() * 1e6) / baud + 0.999);
}

std::uint64_t NowMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SleepMicros(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void WaitMicros(std::uint64_t us) {
    // The end is fixed first, so the time spent on the timer setting and the sleep counts as part
    // of the wait.
    const std::uint64_t until = NowMicros() + us;
#ifdef __linux__
    // The default timer slack (50 us) would make every sleep that much later.
    static thread_local const bool slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slack;
#endif
    if (us > SPIN_US) SleepMicros(us - SPIN_US);
    while (NowMicros() < until) {
    }
}

Error OpenSerial(const std::string& device, const LineSettings& line, std::unique_ptr<Transport>& out) {
    std::string notes;
    return OpenSerial(device, line, SerialOptions{}, out, notes);
}

Error Transport::Quiet(std::uint64_t silenceus, std::uint64_t limitus, std::vector<std::uint8_t>* dropped) {
    // Recv waits in whole milliseconds, so the silence is rounded up: 1750 us is watched for as 2
    // ms.
    const unsigned ms = static_cast<unsigned>((silenceus + 999) / 1000);
    const std::uint64_t start = NowMicros();
    std::uint64_t total = 0;
    std::uint8_t junk[4096];
    // Each Recv that brings bytes starts the silence anew; one that times out empty is the silence
    // itself. The limit is checked only after bytes arrive, so a quiet line succeeds even if the
    // last wait ran past it.
    for (;;) {
        std::size_t n = 0;
        Error e = Recv(junk, sizeof junk, ms, n);
        if (!e.ok()) return e;
        if (n == 0) return Error{};
        // The size is checked before the append, so the trace can pass 256 bytes: 255 held and 256
        // more make 511.
        if (dropped && dropped->size() < 256) dropped->insert(dropped->end(), junk, junk + std::min<std::size_t>(n, 256));
        total += n;
        if (NowMicros() - start >= limitus)
            return LineFailed("the line " + Name() + " never went quiet: " + std::to_string(total) + " bytes in " +
                              std::to_string((NowMicros() - start) / 1000) + " ms without a pause of " +
                              std::to_string(ms) + " ms");
    }
}

// On failure host may already be overwritten, while port is set only on success.
bool SplitHostPort(const std::string& text, std::string& host, unsigned& port, std::string& error) {
    // An IPv6 address goes in brackets, as in a URL: [::1]:5020.
    const bool bracketed = !text.empty() && text[0] == '[';
    const std::size_t close = bracketed ? text.find(']') : std::string::npos;
    // For [::1]:5020 the bracket closes at 4 and the colon is expected at 5. Without a closing
    // bracket there is no colon, the port text stays empty and the address is refused.
    const std::size_t colon = bracketed ? (close == std::string::npos ? close : close + 1) : text.rfind(':');
    const std::string p = colon < text.size() && text[colon] == ':' ? text.substr(colon + 1) : std::string();
    unsigned v = 0;
    // from_chars takes no sign or leading space, and the whole text must be used up: 5020x is
    // refused.
    const auto r = std::from_chars(p.data(), p.data() + p.size(), v, 10);
    const bool ok = !p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size();
    host = bracketed ? (close == std::string::npos ? std::string() : text.substr(1, close - 1)) : text.substr(0, colon < text.size() ? colon : 0);
    // An IPv6 address without brackets is refused: ::1 would split at its last colon into host ":"
    // and port 1, and the colon left in the host gives it away.
    if (!ok || v > 65535 || host.empty() || (!bracketed && host.find(':') != std::string::npos)) {
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        error = "bad TCP address '" + shown + "': expected HOST:PORT, e.g. 127.0.0.1:5020 or [::1]:5020";
        return false;
    }
    port = static_cast<unsigned>(v);
    return true;
}

}  // namespace plchost
