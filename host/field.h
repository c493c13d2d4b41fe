// What a field engineer needs on an unknown line: finding the stations on it
// (scan), measuring one of them (probe), and what the USB adapter's latency
// timer does to the replies.
#ifndef PLCRTU_HOST_FIELD_H
#define PLCRTU_HOST_FIELD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "session.h"
#include "trace.h"
#include "transport.h"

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

// Opens the line at one setting, or says why not.
using LineOpener = std::function<std::unique_ptr<Transport>(const LineSettings&, std::string& error)>;

// Asks every station with a one-register read of element (area, addr) at
// every setting, one try each. progress (may be empty) hears of each station
// that answers as it is found.
void Scan(Driver& driver, const LineOpener& open, const std::vector<unsigned>& stations, char area,
          std::int32_t addr, std::vector<ScanSetting>& settings, Trace& trace,
          const std::function<void(const ScanSetting&, const ScanHit&)>& progress);

// --- probe ---------------------------------------------------------------

struct ProbeStats {
    unsigned reads = 0, ok = 0;
    std::vector<double> times;  // ms, of the reads that were answered
    double min = 0, p50 = 0, p99 = 0, max = 0;
    SessionCounters counters;
    unsigned recommendedms = 0;  // the --timeout this station wants at this line setting
};

// Percentile by nearest rank of sorted values.
double Percentile(const std::vector<double>& sorted, double p);
// Fills min, p50, p99, max and the recommended timeout from times, for
// frames of sendlen and recvlen bytes.
void Summarise(ProbeStats& stats, const LineSettings& line, unsigned sendlen, unsigned recvlen);

// --- the USB adapter's latency timer ----------------------------------------

// The folder sysfs is mounted on: $PLCRTU_SYSFS_ROOT, or /sys.
std::string SysfsRoot();
// The latency timer of a USB serial adapter in ms, -1 when the device is not
// one (or the system does not say). Looks the device up by its own name and
// by the name of the device it links to (/dev/serial/by-id/...).
int LatencyTimerMs(const std::string& device, const std::string& sysroot);
// What to say about it: empty when the timer is 1 ms or the device is no USB adapter.
std::string LatencyAdvice(const std::string& device, const std::string& sysroot);

}  // namespace plchost

#endif
