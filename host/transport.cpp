// The parts of the transports that do not depend on the platform.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sim.h"
#include "transport.h"

namespace plchost {

unsigned LineSettings::SilenceMicros() const {
    if (baud > 19200) return 1750;
    return static_cast<unsigned>((3.5 * CharBits() * 1e6) / baud + 0.999);
}

std::uint64_t NowMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SleepMicros(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

bool SplitHostPort(const std::string& text, std::string& host, unsigned& port, std::string& error) {
    const std::size_t colon = text.rfind(':');
    const std::string p = colon == std::string::npos ? std::string() : text.substr(colon + 1);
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

namespace {

class SimTransport : public Transport {
public:
    explicit SimTransport(plcsim::Controller& c) : controller_(c) {}
    std::string Name() const override { return "simulated controller"; }
    void Flush() override {
        pending_.clear();
        delayms_ = 0;
    }
    bool Send(const std::uint8_t* data, std::size_t n, std::string&) override {
        plcsim::Reply r = controller_.Handle(data, n);
        // A second request before the first answer arrived: the line would
        // carry both answers one after the other.
        pending_.insert(pending_.end(), r.bytes.begin(), r.bytes.end());
        delayms_ += r.delayms;
        return true;
    }
    long Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::string&) override {
        if (pending_.empty()) return 0;
        if (delayms_ > timeoutms) {
            delayms_ -= timeoutms;
            return 0;
        }
        delayms_ = 0;
        const std::size_t n = pending_.size() < max ? pending_.size() : max;
        for (std::size_t i = 0; i < n; ++i) buf[i] = pending_[i];
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }

private:
    plcsim::Controller& controller_;
    std::vector<std::uint8_t> pending_;
    unsigned delayms_ = 0;
};

}  // namespace

std::unique_ptr<Transport> OpenSim(plcsim::Controller& controller) {
    return std::make_unique<SimTransport>(controller);
}

}  // namespace plchost
