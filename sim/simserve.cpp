#include "simserve.h"

#include <algorithm>
#include <vector>

#include "host/session/trace.h"

namespace plcsim {

using plchost::Transport;
using plchost::Trace;
using plchost::NowMicros;
using plchost::SleepMicros;

namespace {

constexpr unsigned IDLE_MS = 1000;

void Answer(Transport& stream, Trace& trace, const Reply& r) {
    if (r.fault != Fault::none) trace.Note(std::string("fault: ") + FaultName(r.fault));
    if (r.delayms) SleepMicros(1000ull * r.delayms);
    if (r.bytes.empty()) return;
    trace.Frame("->", r.bytes.data(), r.bytes.size());
    const plchost::Error sent = stream.Send(r.bytes.data(), r.bytes.size());
    if (sent.ok()) return;
    // Nobody reads the answers: the requests waiting behind this one are
    // as stale, and would each cost the send limit again.
    trace.Note(sent.text + ": answer dropped, and the requests waiting");
    stream.Flush();
}

}  // namespace

void Framer::Skip() {
    dropped_ += buf_.size();
    buf_.clear();
    skipping_ = true;
}

void Framer::Feed(const std::uint8_t* p, std::size_t n, std::vector<std::vector<std::uint8_t>>& frames) {
    if (skipping_) {
        dropped_ += n;
        return;
    }
    while (n > 0) {
        // Never more than MAX_HELD: what does not fit waits for the next round.
        const std::size_t take = std::min(n, MAX_HELD - buf_.size());
        buf_.insert(buf_.end(), p, p + take);
        p += take;
        n -= take;
        for (;;) {
            const long want = RequestLength(buf_.data(), buf_.size());
            if (want > static_cast<long>(MAX_HELD)) {
                Skip();
                break;
            }
            // An unknown function has no length to go by: it waits for silence.
            if (want <= 0 || buf_.size() < static_cast<std::size_t>(want)) break;
            const auto len = static_cast<std::size_t>(want);
            frames.emplace_back(buf_.begin(), buf_.begin() + static_cast<long>(len));
            if (!CrcOk(buf_.data(), len)) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
                Skip();
                break;
            }
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
        }
        if (buf_.size() >= MAX_HELD) Skip();  // no frame of a known function is this long
        if (skipping_) {
            dropped_ += n;
            return;
        }
    }
}

void Framer::Silence(std::vector<std::vector<std::uint8_t>>& frames) {
    if (!buf_.empty() && RequestLength(buf_.data(), buf_.size()) < 0 && CrcOk(buf_.data(), buf_.size()))
        frames.push_back(buf_);
    else
        dropped_ += buf_.size();
    buf_.clear();
    skipping_ = false;
}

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
    Framer framer;
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint8_t chunk[1024];
    for (;;) {
        std::size_t n = 0;
        const plchost::Error got = stream.Recv(chunk, sizeof chunk, framer.Busy() ? GIVEUP_MS : IDLE_MS, n);
        if (!got.ok()) {
            trace.Note(got.text);
            return;
        }
        if (n > 0 && controller.Echo()) {
            // The adapter hears every byte as it goes out, frame or not.
            const std::vector<std::uint8_t> e = controller.EchoOf(chunk, n, !framer.Busy());
            trace.Frame("->", e.data(), e.size(), "echo");
            const plchost::Error sent = stream.Send(e.data(), e.size());
            if (!sent.ok()) trace.Note(sent.text + ": echo dropped");
        }
        plchost::LineSettings peer;
        if (n > 0 && line && stream.PeerLine(peer) && !SameLine(peer, *line)) {
            // A UART at another speed or framing hears only noise: no frame,
            // no answer, for as long as the master stays at it.
            trace.Frame("<-", chunk, n,
                        "sent at " + LineText(peer) + ", this station is at " + LineText(*line) + ": not understood");
            continue;
        }
        const std::uint64_t before = framer.Dropped();
        frames.clear();
        if (n == 0) framer.Silence(frames);
        else framer.Feed(chunk, n, frames);
        for (const auto& f : frames) {
            const bool good = CrcOk(f.data(), f.size());
            trace.Frame("<-", f.data(), f.size(), good ? "" : "CRC bad: ignored until the line is silent");
            Answer(stream, trace, controller.Handle(f.data(), f.size()));
        }
        if (framer.Dropped() > before && n == 0)
            trace.Note("dropped " + std::to_string(framer.Dropped() - before) + " bytes: no whole frame");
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
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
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
        return plchost::Error{};
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned timeoutms, std::size_t& got) override {
        got = 0;
        if (!echo_.empty()) {
            got = echo_.size() < max ? echo_.size() : max;
            std::copy(echo_.begin(), echo_.begin() + static_cast<long>(got), buf);
            echo_.erase(echo_.begin(), echo_.begin() + static_cast<long>(got));
            return plchost::Error{};
        }
        if (pending_.empty()) return plchost::Error{};
        if (delayms_ > timeoutms) {
            delayms_ -= timeoutms;
            return plchost::Error{};
        }
        delayms_ = 0;
        got = pending_.size() < max ? pending_.size() : max;
        for (std::size_t i = 0; i < got; ++i) buf[i] = pending_[i];
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(got));
        return plchost::Error{};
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
