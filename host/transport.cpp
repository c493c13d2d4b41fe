// The parts of the transports that do not depend on the platform.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transport.h"

namespace plchost {

unsigned LineSettings::SilenceMicros() const {
    if (baud > 19200) return 1750;
    // Adding 0.999 before the cast rounds up, so the silence is not cut short: with 10 bits a
    // character at 9600 baud, 3645.83 becomes 3646. baud must not be 0.
    return static_cast<unsigned>((3.5 * CharBits() * 1e6) / baud + 0.999);
}

// A steady clock never jumps back, but its epoch is arbitrary: only differences mean anything.
std::uint64_t NowMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SleepMicros(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

bool SplitHostPort(const std::string& text, std::string& host, unsigned& port, std::string& error) {
    // Splitting at the last colon leaves earlier ones in the host: "::1:502" gives "::1" and 502.
    const std::size_t colon = text.rfind(':');
    const std::string p = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    // At most five digits, so strtoul cannot overflow. Port 0 passes.
    bool digits = !p.empty() && p.size() <= 5;
    for (char c : p) digits = digits && c >= '0' && c <= '9';
    if (colon == 0 || !digits || std::strtoul(p.c_str(), nullptr, 10) > 65535) {
        error = "bad TCP address '" + text + "': expected HOST:PORT, e.g. 127.0.0.1:5020";
        return false;
    }
    host = text.substr(0, colon);
    port = static_cast<unsigned>(std::strtoul(p.c_str(), nullptr, 10));
    return true;
}

}  // namespace plchost
