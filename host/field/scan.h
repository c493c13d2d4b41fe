// Finding the stations on an unknown line: every station at every line
// setting, one short question each.
#ifndef PLCRTU_HOST_FIELD_SCAN_H
#define PLCRTU_HOST_FIELD_SCAN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "host/line/transport.h"

namespace plchost {

// --- scan ----------------------------------------------------------------

// Stations "1-247", "1,5,200" or "1-10,200"; false with a message on a bad list.
bool ParseStations(const std::string& text, std::vector<unsigned>& out, std::string& error);
// "9600,19200": baud rates; "N,E,O": parities.
bool ParseBauds(const std::string& text, std::vector<unsigned>& out, std::string& error);
bool ParseParities(const std::string& text, std::vector<char>& out, std::string& error);

// The time a scan waits for each station at one line setting: the short read
// and its reply on the line and a short turnaround, far below a session's
// default, since a scan mostly waits for stations that are not there.
constexpr unsigned SCAN_TURNAROUND_MS = 30;
unsigned ScanTimeoutMs(const LineSettings& line);
// The longest one station's question can take at this setting with this
// timeout: the silent interval before it, the request, the wait.
std::uint64_t ScanStepMicros(const LineSettings& line, unsigned timeoutms);

struct ScanHit {
    unsigned station = 0;
    double responsems = 0;  // last byte sent to first byte received
    std::string answer;     // "registers", "exception 02 (...)", "bad CRC"
};

struct ScanSetting {
    LineSettings line;
    unsigned timeoutms = 0;
    std::vector<ScanHit> hits;
    unsigned garbled = 0;  // replies that made no sense: a hint of the wrong speed or parity
    std::string error;     // the port could not be opened at this setting
};

// Opens the line at one setting into out, or says why not, as the line
// openers do.
using LineOpener = std::function<Error(const LineSettings&, std::unique_ptr<Transport>& out)>;

// Asks every station with a one-register read of element (area, addr) at
// every setting, one try each. progress (may be empty) hears of each station
// that answers as it is found.
void Scan(Driver& driver, const LineOpener& open, const std::vector<unsigned>& stations, char area,
          std::int32_t addr, std::vector<ScanSetting>& settings, Trace& trace,
          const std::function<void(const ScanSetting&, const ScanHit&)>& progress);

}  // namespace plchost

#endif
