#include "host/field/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>
#endif

#include "host/modbus.h"
#include "host/numbers.h"
#include "host/line/line_description.h"
#include "host/line/serial_line.h"

namespace plchost {

namespace {

bool Number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
    unsigned long long v = 0;
    if (!ParseDecimal(s, hi, v) || v < lo) return false;
    out = static_cast<unsigned long>(v);
    return true;
}

// An empty item between commas is kept, so "N,,E" fails the parity check. A final comma adds
// nothing: "N," gives just "N", and empty text gives no items.
std::vector<std::string> Items(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) items.push_back(item);
    return items;
}

// A scan's request: station, fc, address, quantity, CRC; its reply with one register.
constexpr unsigned SCAN_REQUEST_LEN = 8;
constexpr unsigned SCAN_REPLY_LEN = 7;
// Time to switch settings between sweeps and scheduling slack per question.
constexpr std::uint64_t STEP_SLACK_US = 5000;

}  // namespace

bool ParseStations(const std::string& text, std::vector<unsigned>& out, std::string& error) {
    if (!ParseStationList(text, out, error)) return false;
    // A scan goes through the addresses in order, whatever order they came in.
    std::sort(out.begin(), out.end());
    return true;
}

bool ParseBauds(const std::string& text, std::vector<unsigned>& out, std::string& error) {
    out.clear();
    for (const std::string& item : Items(text)) {
        // Only rates a port can be set to: a sweep must not find out at the
        // port's reopening, halfway through.
        unsigned long v;
        std::string why;
        if (!Number(item, 0, ULONG_MAX, v) || !CheckBaud(v, why)) {
            if (why.empty()) CheckBaud(0, why);
            error = "bad baud rate '" + item + "': " + why;
            return false;
        }
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(static_cast<unsigned>(v));
    }
    if (out.empty()) error = "no baud rates given";
    return !out.empty();
}

bool ParseParities(const std::string& text, std::vector<char>& out, std::string& error) {
    out.clear();
    for (const std::string& item : Items(text)) {
        if (item != "N" && item != "E" && item != "O") {
            error = "bad parity '" + item + "': expected N, E or O, e.g. N,E";
            return false;
        }
        if (std::find(out.begin(), out.end(), item[0]) == out.end()) out.push_back(item[0]);
    }
    if (out.empty()) error = "no parities given";
    return !out.empty();
}

unsigned ScanTimeoutMs(const LineSettings& line) {
    // Adding 999 rounds the line time up to whole milliseconds: 15625 us becomes 16, and the
    // turnaround makes it 46 ms.
    return static_cast<unsigned>((LineMicros(line, SCAN_REQUEST_LEN + SCAN_REPLY_LEN) + 999) / 1000) +
           SCAN_TURNAROUND_MS;
}

std::uint64_t ScanStepMicros(const LineSettings& line, unsigned timeoutms) {
    return 2ull * line.SilenceMicros() + LineMicros(line, SCAN_REQUEST_LEN) + 1000ull * timeoutms + STEP_SLACK_US;
}

void Scan(Driver& driver, const LineOpener& open, const std::vector<unsigned>& stations, char area,
          std::int32_t addr, std::vector<ScanSetting>& settings, Trace& trace,
          const std::function<void(const ScanSetting&, const ScanHit&)>& progress) {
    for (ScanSetting& s : settings) {
        s.hits.clear();
        s.garbled = 0;
        std::unique_ptr<Transport> line;
        const Error opened = open(s.line, line);
        if (!opened.ok() || !line) {
            s.error = opened.ok() ? "the opener gave no line" : opened.text;
            continue;
        }
        SessionOptions so;
        so.line = s.line;
        so.timeoutms = s.timeoutms ? s.timeoutms : ScanTimeoutMs(s.line);
        so.tries = 1;
        Session session(driver, *line, so, trace);
        for (unsigned st : stations) {
            std::vector<std::uint16_t> words;
            const Error e = session.ReadWords(area, static_cast<std::uint8_t>(st), addr, 1, words);
            const ReplyTiming& t = session.LastTiming();
            ScanHit hit;
            hit.station = st;
            if (t.first && t.first >= t.sent) hit.responsems = static_cast<double>(t.first - t.sent) / 1000;
            if (e.ok()) {
                hit.answer = "registers";
            } else if (e.kind == Kind::exception) {
                // An exception is an answer: a station is there, it only
                // does not have this register.
                hit.answer = e.text.substr(0, e.text.find(" from station"));
            } else if (e.kind == Kind::crc) {
                hit.answer = "bad CRC";
            } else {
                if (e.kind == Kind::badreply || t.first) ++s.garbled;
                continue;
            }
            s.hits.push_back(hit);
            if (progress) progress(s, hit);
        }
    }
}

}  // namespace plchost
