/*
 * Stamps each frame and note with seconds since construction and passes it on as a text line, a
 * JSON line and a callback, whichever are set. Frame and Note hold one mutex across the writes and
 * sink calls, so lines from several threads stay whole, and a sink must not call back into the
 * same Trace. Frame also remembers when the previous frame ended, which gives the next JSON line
 * its gap.
 */
#include "host/session/trace.h"

#include <nlohmann/json.hpp>

#include "host/modbus.h"
#include "host/line/transport.h"

namespace plchost {

namespace {

const struct {
    Verdict verdict;
    const char* name;
} VERDICTS[] = {{Verdict::none, ""},
                {Verdict::sent, "sent"},
                {Verdict::collision, "collision"},
                {Verdict::good, "good"},
                {Verdict::badcrc, "bad CRC"},
                {Verdict::exception, "exception"},
                {Verdict::otherstation, "other station"},
                {Verdict::junk, "junk"},
                {Verdict::late, "late"}};

}  // namespace

const char* VerdictName(Verdict v) {
    for (const auto& row : VERDICTS)
        if (row.verdict == v) return row.name;
    return "";
}

// The match is exact and case-sensitive. An empty name succeeds as Verdict::none, and an unknown
// one leaves v untouched.
bool ParseVerdict(const std::string& name, Verdict& v) {
    for (const auto& row : VERDICTS)
        if (name == row.name) {
            v = row.verdict;
            return true;
        }
    return false;
}

Trace::Trace(std::FILE* out) : out_(out), start_(NowMicros()) {}

void Trace::SetJson(std::FILE* json, const LineSettings& line) {
    json_ = json;
    line_ = line;
}

void Trace::Frame(const char* direction, const std::uint8_t* data, std::size_t n, const std::string& note,
                  Verdict verdict, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t now = NowMicros();
    if (!first) first = now;
    if (!last) last = now;
    // Keeps a frame from ending before it starts, since last becomes the base of the next gap.
    if (last < first) last = first;
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ || textsink_) {
        const double t = static_cast<double>(first - start_) / 1e6;
        char head[64];
        std::snprintf(head, sizeof head, "[%10.6f] %s %3zu bytes  ", t, direction, n);
        Text(head + Hex(data, n) + (note.empty() ? "" : "  ") + note);
    }
    if (json_) {
        nlohmann::json j;
        j["time"] = static_cast<double>(first - start_) / 1e6;
        j["direction"] = std::string(direction) == "->" ? "sent" : "received";
        j["bytes"] = Hex(data, n);
        // The silence before the frame in character times: what tells frames
        // apart on an RTU line (3.5 and more between frames, under 1.5 inside one).
        const double chartime = static_cast<double>(line_.CharBits()) * 1e6 / line_.baud;
        // The gap is cut, not rounded, to one decimal, so 3.49 character times shows as 3.4 and
        // never as 3.5. It is null for the first frame and for one that began before the previous
        // ended, where the unsigned difference would wrap.
        if (lastEnd_ && first >= lastEnd_)
            j["gap"] = static_cast<double>(static_cast<long long>(static_cast<double>(first - lastEnd_) / chartime * 10)) / 10;
        else
            j["gap"] = nullptr;
        j["verdict"] = VerdictName(verdict);
        if (!note.empty()) j["note"] = note;
        // A note may quote input: a byte that is not UTF-8 must not throw.
        std::fprintf(json_, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(json_);
    }
    if (sink_) sink_(direction, data, n, verdict, note, static_cast<double>(first - start_) / 1e6);
    // Updated even with no JSON file set, so a file attached later starts with a true gap.
    lastEnd_ = last;
}

void Trace::Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    // Notes reach the callback with null data and the text in the note's place; they never go to
    // the JSON file.
    if (sink_) sink_("", nullptr, 0, Verdict::none, text, static_cast<double>(NowMicros() - start_) / 1e6);
    if (!out_ && !textsink_) return;
    const double t = static_cast<double>(NowMicros() - start_) / 1e6;
    char head[32];
    std::snprintf(head, sizeof head, "[%10.6f]    ", t);
    Text(head + text);
}

void Trace::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

void Trace::SetTextSink(TextSink sink) {
    std::lock_guard<std::mutex> lock(mu_);
    textsink_ = std::move(sink);
}

// Under mu_.
void Trace::Text(std::string line) {
    // A text sink replaces out_. Without one out_ must not be null, which both callers check
    // first.
    if (textsink_) {
        textsink_(std::move(line));
        return;
    }
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace plchost
