#include "simserve.h"

#include <vector>

#include "trace.h"

namespace plchost {

namespace {

// How long the line must stay quiet before bytes that make no whole frame are
// given up. Longer than any gap inside a frame that a pty or a socket shows.
constexpr unsigned GIVEUP_MS = 100;
constexpr unsigned IDLE_MS = 1000;

bool Answer(Transport& stream, Trace& trace, const plcsim::Reply& r) {
    if (r.fault != plcsim::Fault::none) trace.Note(std::string("fault: ") + plcsim::FaultName(r.fault));
    if (r.delayms) SleepMicros(1000ull * r.delayms);
    if (r.bytes.empty()) return true;
    trace.Frame("->", r.bytes.data(), r.bytes.size());
    std::string error;
    if (stream.Send(r.bytes.data(), r.bytes.size(), error)) return true;
    trace.Note(error);
    return false;
}

}  // namespace

void Serve(Transport& stream, plcsim::Controller& controller, std::FILE* traceout) {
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
            if (!buf.empty() && plcsim::RequestLength(buf.data(), buf.size()) < 0 &&
                plcsim::CrcOk(buf.data(), buf.size())) {
                trace.Frame("<-", buf.data(), buf.size());
                Answer(stream, trace, controller.Handle(buf.data(), buf.size()));
            } else if (!buf.empty()) {
                trace.Frame("<-", buf.data(), buf.size(), "dropped: no whole frame");
            }
            buf.clear();
            skipping = false;
            continue;
        }
        if (skipping) continue;
        buf.insert(buf.end(), chunk, chunk + n);
        for (;;) {
            const long want = plcsim::RequestLength(buf.data(), buf.size());
            // An unknown function has no length to go by: it waits for silence.
            if (want <= 0 || buf.size() < static_cast<std::size_t>(want)) break;
            const std::size_t len = static_cast<std::size_t>(want);
            trace.Frame("<-", buf.data(), len);
            plcsim::Reply r = controller.Handle(buf.data(), len);
            if (!plcsim::CrcOk(buf.data(), len)) {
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

}  // namespace plchost
