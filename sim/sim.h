// The simulated controller: 65536 holding registers and 65536 coils behind one
// Modbus station, answering functions 01, 03, 05, 06 and 16 as the controllers
// do, with optional fault injection. It can stand for several stations on one
// line, each with its own memory; stations not served stay silent, which is
// how a dead station looks. It works on whole request frames and knows
// nothing of lines or sockets; simserve.h puts it on a byte stream.
//
// This interface is kept stable for test programs that drive many
// transactions through it (fault runs, soak tests).
#ifndef PLCRTU_SIM_SIM_H
#define PLCRTU_SIM_SIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/modbus.h"

namespace plcsim {

// The simulator speaks the host side's Modbus vocabulary.
using namespace plchost::modbus;

constexpr std::size_t REGISTERS = 65536;
constexpr std::size_t COILS = 65536;

// Length of the request frame whose first n bytes are given: 0 while too few
// bytes have arrived to tell, -1 for a function the controller does not know
// (such a frame ends where the line goes silent).
long RequestLength(const std::uint8_t* p, std::size_t n);

// What can go wrong with one answer. Each answered request draws at most one
// fault, with the probabilities in Faults.
enum class Fault { none, drop, corrupt, truncate, delay, station, exception };
constexpr std::size_t FAULT_KINDS = 7;
const char* FaultName(Fault f);

struct Faults {
    double drop = 0;       // no answer at all
    double corrupt = 0;    // one byte of the answer changed
    double truncate = 0;   // the answer cut short
    double delay = 0;      // the answer sent delayms late
    double station = 0;    // the answer sent as from another station, CRC intact
    double exception = 0;  // an exception (exceptioncode) instead of the answer
    unsigned delayms = 1000;
    std::uint8_t exceptioncode = EX_DEVICE_FAILURE;
    // Apart from the answer's faults: one byte of the line's echo of a
    // request changed, as a collision does (with the echo on).
    double echo = 0;

    bool Any() const;
};

// Parses a station list "1,2,7" or "1-3,9": stations 1 to 247, each at most once.
bool ParseStations(const std::string& text, std::vector<std::uint8_t>& out, std::string& error);

// Parses "drop=0.1,corrupt=0.05,delay=0.01,delayms=500,exception=0.01,excode=4".
// Keys: drop corrupt truncate delay station exception (probabilities 0 to 1,
// summing to at most 1), delayms, excode, and echo (the probability that the
// echo of a request is damaged). On error returns false and names
// the bad item in error.
bool ParseFaults(const std::string& text, Faults& out, std::string& error);
std::string FormatFaults(const Faults& f);

// One answer: the bytes to send (empty: stay silent) and how long to wait first.
struct Reply {
    std::vector<std::uint8_t> bytes;
    unsigned delayms = 0;
    Fault fault = Fault::none;
};

struct Stats {
    unsigned long requests = 0;    // frames handed to Handle
    unsigned long badcrc = 0;      // ignored: CRC wrong
    unsigned long otherstation = 0;  // ignored: addressed to another station
    unsigned long broadcasts = 0;  // station 0: acted on, not answered
    unsigned long answered = 0;    // normal answers and exceptions, before faults
    unsigned long exceptions = 0;  // exception answers the request itself called for
    unsigned long echoes = 0, echoesdamaged = 0;  // requests echoed, and echoes damaged
    std::array<unsigned long, FAULT_KINDS> faults{};  // by Fault
};

class Controller {
public:
    explicit Controller(std::uint8_t station = 1);

    // The first station served; the memory accessors without a station
    // number reach its memory.
    std::uint8_t Station() const { return station_; }
    // Serves this one station, keeping the first station's memory.
    void SetStation(std::uint8_t station);
    // Serves these stations (at least one), each with its own memory, all
    // cleared; the first becomes Station().
    void SetStations(const std::vector<std::uint8_t>& stations);
    const std::vector<std::uint8_t>& Stations() const { return stations_; }
    bool Serves(std::uint8_t station) const { return bank_[station] >= 0; }

    // Faults are drawn from a generator seeded here, so a run repeats exactly.
    void SetFaults(const Faults& faults, std::uint64_t seed);
    const Faults& GetFaults() const { return faults_; }
    // The next answered request gets this fault, whatever the probabilities.
    void ForceFault(Fault f) { forced_ = f; }

    // The line echoes every request byte back before the answer, as an
    // adapter that hears its own transmission does. The servers ask EchoOf
    // for what the host hears back.
    void SetEcho(bool on) { echo_ = on; }
    bool Echo() const { return echo_; }
    // The next echo is damaged, whatever the probability.
    void ForceEchoDamage() { forcedEcho_ = true; }
    // The damage is drawn once per request, with its first bytes (start),
    // however the line splits it into pieces.
    std::vector<std::uint8_t> EchoOf(const std::uint8_t* bytes, std::size_t n, bool start = true);

    // Answers from elsewhere instead of the memory (a replayed trace): given
    // the whole request, fills the reply and returns true, or returns false
    // to stay silent. Station and CRC are the responder's business.
    using Responder = std::function<bool(const std::uint8_t*, std::size_t, Reply&)>;
    void SetResponder(Responder responder) { responder_ = std::move(responder); }

    // Handles one whole request frame, CRC included. A frame with a bad CRC or
    // for another station gets no answer; station 0 is a broadcast: writes
    // are carried out, nothing is answered.
    Reply Handle(const std::uint8_t* frame, std::size_t n);

    std::uint16_t Register(std::uint16_t addr) const { return Register(station_, addr); }
    void SetRegister(std::uint16_t addr, std::uint16_t v) { SetRegister(station_, addr, v); }
    bool Coil(std::uint16_t addr) const { return Coil(station_, addr); }
    void SetCoil(std::uint16_t addr, bool on) { SetCoil(station_, addr, on); }
    // The memory of one served station (which must be served).
    std::uint16_t Register(std::uint8_t station, std::uint16_t addr) const { return Mem(station).regs[addr]; }
    void SetRegister(std::uint8_t station, std::uint16_t addr, std::uint16_t v) { Mem(station).regs[addr] = v; }
    bool Coil(std::uint8_t station, std::uint16_t addr) const { return Mem(station).coils[addr] != 0; }
    void SetCoil(std::uint8_t station, std::uint16_t addr, bool on) { Mem(station).coils[addr] = on ? 1 : 0; }
    // Clears the memory of every station served.
    void Clear();

    const Stats& GetStats() const { return stats_; }

private:
    struct Memory {
        std::vector<std::uint16_t> regs;
        std::vector<std::uint8_t> coils;
        Memory() : regs(REGISTERS, 0), coils(COILS, 0) {}
    };
    Memory& Mem(std::uint8_t station) { return banks_[static_cast<std::size_t>(bank_[station])]; }
    const Memory& Mem(std::uint8_t station) const { return banks_[static_cast<std::size_t>(bank_[station])]; }
    std::vector<std::uint8_t> Answer(Memory& mem, const std::uint8_t* frame, std::size_t n);
    Reply Inject(std::vector<std::uint8_t> answer);
    double Uniform();

    std::uint8_t station_;
    std::vector<std::uint8_t> stations_;
    std::array<int, 256> bank_;  // index into banks_ by station, -1 when not served
    std::vector<Memory> banks_;
    Faults faults_;
    Fault forced_ = Fault::none;
    bool echo_ = false, forcedEcho_ = false;
    Responder responder_;
    std::mt19937_64 rng_;
    Stats stats_;
};

}  // namespace plcsim

#endif
