// The --trace log: every frame on the wire with the time since start and its
// direction, "->" for sent and "<-" for received. The same frames can go to a
// trace file as JSON lines (--trace-file), one object per frame, for reading
// back (decode --trace) and replaying (sim --replay).
#ifndef PLCRTU_HOST_TRACE_H
#define PLCRTU_HOST_TRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "host/modbus.h"
#include "host/line/transport.h"

namespace plchost {

// What a frame on the wire turned out to be.
enum class Verdict { none, sent, collision, good, badcrc, exception, otherstation, junk, late };
// "good", "bad CRC", "exception", "other station", "junk", "late", ...
const char* VerdictName(Verdict v);
bool ParseVerdict(const std::string& name, Verdict& v);

class Trace {
public:
    explicit Trace(std::FILE* out = nullptr);
    bool On() const { return out_ != nullptr || json_ != nullptr || sink_ != nullptr || textsink_ != nullptr; }
    // Hand every text line (without its newline) to sink instead of writing
    // it: a server gives it a bounded queue that a thread of its own drains,
    // so that a stalled output never stalls the server.
    using TextSink = std::function<void(std::string)>;
    void SetTextSink(TextSink sink);
    // Also write every frame to json as one JSON object a line; the line
    // settings give the gaps in character times.
    void SetJson(std::FILE* json, const LineSettings& line);
    // Also hand every frame and note to a function (a host's callback): the
    // direction ("->", "<-", or "" for a note), the bytes, the verdict, the
    // note or the note's text, and the seconds since the trace began.
    using Sink = std::function<void(const char* direction, const std::uint8_t* data, std::size_t n, Verdict verdict,
                                    const std::string& note, double seconds)>;
    void SetSink(Sink sink);
    // A frame; first is when its first byte went out or came in, last when
    // its last byte did (NowMicros; 0: now).
    void Frame(const char* direction, const std::uint8_t* data, std::size_t n, const std::string& note = "",
               Verdict verdict = Verdict::none, std::uint64_t first = 0, std::uint64_t last = 0);
    void Note(const std::string& text);

private:
    void Text(std::string line);
    std::mutex mu_;  // callers on several threads: one line at a time
    std::FILE* out_;
    std::FILE* json_ = nullptr;
    Sink sink_;
    TextSink textsink_;
    LineSettings line_;
    std::uint64_t start_;
    std::uint64_t lastEnd_ = 0;  // end of the previous frame, for the gap
};

}  // namespace plchost

#endif
