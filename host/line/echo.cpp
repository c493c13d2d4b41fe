#include "host/line/echo.h"

#include <vector>

#include "host/modbus.h"
#include "host/line/serial_line.h"

namespace plchost {

namespace {

// How long the echo may lag behind the request on top of its own time on the
// line: a USB adapter hands received bytes over at its latency timer (up to
// 16 ms by default) and the host may be slow to be scheduled.
constexpr unsigned ECHO_SLACK_MS = 50;

class EchoTransport : public Transport {
public:
    EchoTransport(std::unique_ptr<Transport> inner, const LineSettings& line) : inner_(std::move(inner)), line_(line) {}
    std::string Name() const override { return inner_->Name(); }
    void Flush() override {
        ahead_.clear();
        inner_->Flush();
    }
    unsigned GapMicros() const override { return inner_->GapMicros(); }
    void SetStop(const StopSignal* stop) override {
        Transport::SetStop(stop);
        inner_->SetStop(stop);
    }
    Error Send(const std::uint8_t* data, std::size_t n) override {
        ahead_.clear();
        Error sent = inner_->Send(data, n);
        if (!sent.ok()) return sent;
        const std::uint64_t deadline =
            NowMicros() + LineMicros(line_, n) + 1000ull * ECHO_SLACK_MS;
        std::vector<std::uint8_t> heard;
        std::uint8_t chunk[512];
        while (heard.size() < n) {
            const std::uint64_t now = NowMicros();
            if (now >= deadline) break;
            std::size_t got = 0;
            Error e = inner_->Recv(chunk, sizeof chunk, static_cast<unsigned>((deadline - now + 999) / 1000), got);
            if (!e.ok()) {
                e.station = n ? data[0] : 0;
                return e;
            }
            if (got == 0) break;
            heard.insert(heard.end(), chunk, chunk + got);
        }
        sent_ = NowMicros();
        if (heard.size() > n) {
            // The reply has begun already: keep it for Recv.
            ahead_.assign(heard.begin() + static_cast<long>(n), heard.end());
            heard.resize(n);
        }
        if (heard.empty())
            return Broken(data, n,
                          "no echo of the " + std::to_string(n) + " bytes sent on " + inner_->Name() +
                              ": this adapter does not hear itself, leave out --echo");
        if (heard.size() == n && std::equal(heard.begin(), heard.end(), data)) return Error{};
        return Fail(Kind::badreply, n ? data[0] : 0,
                    "collision on the bus: sent " + Hex(data, n) + ", heard " + Hex(heard) +
                        (heard.size() < n ? " (" + std::to_string(heard.size()) + " of " + std::to_string(n) + " bytes)"
                                          : ""));
    }
    Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        if (ahead_.empty()) return inner_->Recv(buf, max, timeoutms, got);
        got = ahead_.size() < max ? ahead_.size() : max;
        std::copy(ahead_.begin(), ahead_.begin() + static_cast<long>(got), buf);
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<long>(got));
        return Error{};
    }
    // The echo's last byte is the request's last byte on the wire: better
    // than any estimate from the output queue.
    std::uint64_t LastByteSentMicros() const override { return sent_; }

private:
    std::unique_ptr<Transport> inner_;
    LineSettings line_;
    std::vector<std::uint8_t> ahead_;
    std::uint64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<Transport> WithEcho(std::unique_ptr<Transport> inner, const LineSettings& line) {
    return std::make_unique<EchoTransport>(std::move(inner), line);
}

}  // namespace plchost
