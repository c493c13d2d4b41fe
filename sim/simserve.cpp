#include "simserve.h"

#include <algorithm>
#include <vector>

#include "host/trace.h"

namespace plcsim {

using plchost::Transport;
using plchost::Trace;
using plchost::NowMicros;
using plchost::SleepMicros;

namespace {

// How long the line must stay quiet before bytes that make no whole frame are
// given up. Longer than any gap inside a frame that a pty or a socket shows.
constexpr unsigned GIVEUP_MS = 100;
constexpr unsigned IDLE_MS = 1000;

bool Answer(Transport& stream, Trace& trace, const Reply& r) {
    if (r.fault != Fault::none) trace.Note(std::string("fault: ") + FaultName(r.fault));
    if (r.delayms) SleepMicros(1000ull * r.delayms);
    if (r.bytes.empty()) return true;
    trace.Frame("->", r.bytes.data(), r.bytes.size());
    std::string error;
    if (stream.Send(r.bytes.data(), r.bytes.size(), error)) return true;
    trace.Note(error);
    return false;
}

}  // namespace

namespace {

bool SameLine(const plchost::LineSettings& a, const plchost::LineSettings& b) {
    return a.baud == b.baud && a.parity == b.parity && a.stop == b.stop;
}

std::string LineText(const plchost::LineSettings& l) {
    return std::to_string(l.baud) + " 8" + std::string(1, l.parity) + std::to_string(l.stop);
}

}  // namespace

void Serve(Transport& stream, Controller& controller, std::FILE* traceout, const plchost::LineSettings* line) {
    Trace trace(traceout);
    std::vector<std::uint8_t> buf;
    std::uint8_t chunk[1024];
    std::string error;
    bool skipping = false;  // garbage seen: drop everything until the line is silent
    for (;;) {
        const long n = stream.Recv(chunk, sizeof chunk, buf.empty() && !skipping ? IDLE_MS : GIVEUP_MS, error);
        if (n < 0) {
            trace.Note(error);
            return;
        }
        if (n == 0) {
            if (!buf.empty() && RequestLength(buf.data(), buf.size()) < 0 &&
                CrcOk(buf.data(), buf.size())) {
                trace.Frame("<-", buf.data(), buf.size());
                Answer(stream, trace, controller.Handle(buf.data(), buf.size()));
            } else if (!buf.empty()) {
                trace.Frame("<-", buf.data(), buf.size(), "dropped: no whole frame");
            }
            buf.clear();
            skipping = false;
            continue;
        }
        if (controller.Echo()) {
            // The adapter hears every byte as it goes out, frame or not.
            const std::vector<std::uint8_t> e =
                controller.EchoOf(chunk, static_cast<std::size_t>(n), buf.empty() && !skipping);
            trace.Frame("->", e.data(), e.size(), "echo");
            if (!stream.Send(e.data(), e.size(), error)) {
                trace.Note(error);
                return;
            }
        }
        plchost::LineSettings peer;
        if (line && !skipping && stream.PeerLine(peer) && !SameLine(peer, *line)) {
            // A UART at another speed or framing hears only noise: no frame,
            // no answer, for as long as the master stays at it.
            trace.Frame("<-", chunk, static_cast<std::size_t>(n),
                        "sent at " + LineText(peer) + ", this station is at " + LineText(*line) + ": not understood");
            buf.clear();
            continue;
        }
        if (skipping) continue;
        buf.insert(buf.end(), chunk, chunk + n);
        for (;;) {
            const long want = RequestLength(buf.data(), buf.size());
            // An unknown function has no length to go by: it waits for silence.
            if (want <= 0 || buf.size() < static_cast<std::size_t>(want)) break;
            const std::size_t len = static_cast<std::size_t>(want);
            trace.Frame("<-", buf.data(), len);
            Reply r = controller.Handle(buf.data(), len);
            if (!CrcOk(buf.data(), len)) {
                trace.Note("CRC bad: ignored until the line is silent");
                buf.clear();
                skipping = true;
                break;
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
            if (!Answer(stream, trace, r)) return;
        }
    }
}

namespace {

class SimTransport : public Transport {
public:
    explicit SimTransport(Controller& c) : controller_(c) {}
    std::string Name() const override { return "simulated controller"; }
    void Flush() override {
        echo_.clear();
        pending_.clear();
        delayms_ = 0;
    }
    bool Send(const std::uint8_t* data, std::size_t n, std::string&) override {
        // The echo is on the line while the request is, ahead of any answer
        // and of any delay.
        if (controller_.Echo()) {
            const std::vector<std::uint8_t> e = controller_.EchoOf(data, n);
            echo_.insert(echo_.end(), e.begin(), e.end());
        }
        Reply r = controller_.Handle(data, n);
        // A second request before the first answer arrived: the line would
        // carry both answers one after the other.
        pending_.insert(pending_.end(), r.bytes.begin(), r.bytes.end());
        delayms_ += r.delayms;
        return true;
    }
    long Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::string&) override {
        if (!echo_.empty()) {
            const std::size_t n = echo_.size() < max ? echo_.size() : max;
            std::copy(echo_.begin(), echo_.begin() + static_cast<long>(n), buf);
            echo_.erase(echo_.begin(), echo_.begin() + static_cast<long>(n));
            return static_cast<long>(n);
        }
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
    Controller& controller_;
    std::vector<std::uint8_t> echo_, pending_;
    unsigned delayms_ = 0;
};

}  // namespace

std::unique_ptr<Transport> OpenSim(Controller& controller) {
    return std::make_unique<SimTransport>(controller);
}

}  // namespace plcsim
