/*
 * Plays the station's side of the exchange: a whole request frame goes into Handle and a Reply
 * comes out. Handle filters by CRC and station, Answer carries the request out on one station's
 * memory and builds a correct response, and Inject then may spoil that finished response. Stations
 * reach their memory through bank_, which holds indexes into banks_, so the two must change
 * together. Fault choice, byte damage and echo damage share one generator, so a repeated run needs
 * the same seed and the same sequence of calls. The text functions turn fault and station settings
 * into values and back.
 */
#include "sim.h"

#include <cstdlib>
#include <sstream>

#include "host/numbers.h"

namespace plcsim {

namespace {

// High byte first: 0x01 0x2C gives 300. The caller must have checked that two bytes are there.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> ExceptionReply(std::uint8_t station, std::uint8_t fc, std::uint8_t code) {
    std::vector<std::uint8_t> r{station, static_cast<std::uint8_t>(fc | EXCEPTION_FLAG), code};
    AppendCrc(r);
    return r;
}

// Length of a request of a known function, from its header.
constexpr std::size_t FIXED_REQUEST = 8;  // station, fc, address, quantity or value, CRC
// Also the offset of the first register value in the frame, which Answer relies on.
constexpr std::size_t WRITE_HEADER = 7;   // station, fc, address, quantity, byte count

}  // namespace

// For a multiple write the quantity in bytes 4 and 5 sets the length, so six bytes are needed
// first: a quantity of 3 gives 7 + 6 + 2 = 15. Answer uses the same result to check a finished
// frame.
long RequestLength(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    switch (p[1]) {
    case FC_READ_COILS:
    case FC_READ_REGISTERS:
    case FC_WRITE_COIL:
    case FC_WRITE_REGISTER:
        return static_cast<long>(FIXED_REQUEST);
    case FC_WRITE_REGISTERS:
        if (n < 6) return 0;
        return static_cast<long>(WRITE_HEADER + 2 * static_cast<std::size_t>(Be16(p + 4)) + 2);
    default:
        return -1;
    }
}

const char* FaultName(Fault f) {
    switch (f) {
    case Fault::none: return "none";
    case Fault::drop: return "drop";
    case Fault::corrupt: return "corrupt";
    case Fault::truncate: return "truncate";
    case Fault::delay: return "delay";
    case Fault::station: return "station";
    case Fault::exception: return "exception";
    }
    return "?";
}

// The echo probability is left out because EchoOf draws for it separately. While this is false and
// no fault is forced, Inject takes nothing from the generator.
bool Faults::Any() const { return drop + corrupt + truncate + delay + station + exception > 0; }

// Works on a local copy, so a failed parse leaves out untouched. Keys not given take the defaults
// of Faults, not the earlier values in out, and a repeated key takes its last value.
bool ParseFaults(const std::string& text, Faults& out, std::string& error) {
    Faults f;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // Lets stray commas pass, as in "drop=0.1,,delay=0.2"; empty text gives the defaults.
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "fault item '" + item + "' has no '=' (expected e.g. drop=0.1)";
            return false;
        }
        const std::string key = item.substr(0, eq);
        const std::string val = item.substr(eq + 1);
        double v = 0;
        if (!plchost::ParseReal(val, v)) {
            error = "fault item '" + item + "': '" + val + "' is not a number";
            return false;
        }
        double* prob = nullptr;
        if (key == "drop") prob = &f.drop;
        else if (key == "corrupt") prob = &f.corrupt;
        else if (key == "truncate") prob = &f.truncate;
        else if (key == "delay") prob = &f.delay;
        else if (key == "station") prob = &f.station;
        else if (key == "exception") prob = &f.exception;
        else if (key == "echo") prob = &f.echo;
        if (prob) {
            // Written as a negated range so that a NaN, which fails every comparison, is refused
            // too.
            if (!(v >= 0 && v <= 1)) {
                error = "fault item '" + item + "': a probability lies between 0 and 1";
                return false;
            }
            *prob = v;
        } else if (key == "delayms") {
            // The range test must come first: converting a double that unsigned can't hold is
            // undefined. The conversion drops the fraction, so 2.5 becomes 2, differs and is
            // refused.
            if (!(v >= 0 && v <= 600000) || v != static_cast<double>(static_cast<unsigned>(v))) {
                error = "fault item '" + item + "': delayms is a whole number of milliseconds up to 600000";
                return false;
            }
            f.delayms = static_cast<unsigned>(v);
        } else if (key == "excode") {
            if (!(v >= 1 && v <= 255) || v != static_cast<double>(static_cast<unsigned>(v))) {
                error = "fault item '" + item + "': excode is an exception code from 1 to 255";
                return false;
            }
            f.exceptioncode = static_cast<std::uint8_t>(v);
        } else {
            error = "unknown fault '" + key +
                    "' (known: drop corrupt truncate delay station exception delayms excode echo)";
            return false;
        }
    }
    const double sum = f.drop + f.corrupt + f.truncate + f.delay + f.station + f.exception;
    // The small margin absorbs binary rounding, since fractions such as 0.1 have no exact double
    // and a sum meant to be 1 may land just above it.
    if (sum > 1.0 + 1e-9) {
        error = "fault probabilities in '" + text + "' add up to more than 1";
        return false;
    }
    out = f;
    return true;
}

// Writes the keys ParseFaults reads. Probabilities get the stream's default six significant
// digits, so 0.1234567 comes back as 0.123457.
std::string FormatFaults(const Faults& f) {
    std::ostringstream os;
    os << "drop=" << f.drop << ",corrupt=" << f.corrupt << ",truncate=" << f.truncate << ",delay=" << f.delay
       << ",station=" << f.station << ",exception=" << f.exception << ",delayms=" << f.delayms
       << ",excode=" << unsigned(f.exceptioncode);
    if (f.echo > 0) os << ",echo=" << f.echo;
    return os.str();
}

bool ParseStations(const std::string& text, std::vector<std::uint8_t>& out, std::string& error) {
    std::vector<unsigned> list;
    if (!plchost::ParseStationList(text, list, error)) return false;
    // Narrows each number to a byte, and is reached only after a successful parse, so a failure
    // leaves out as it was.
    out.assign(list.begin(), list.end());
    return true;
}

// Starts with one zeroed memory at index 0 and a fixed seed of 1, so even without SetFaults the
// draws are repeatable.
Controller::Controller(std::uint8_t station) : station_(station), stations_{station}, banks_(1), rng_(1) {
    bank_.fill(-1);
    bank_[station] = 0;
}

void Controller::SetStation(std::uint8_t station) {
    // The memory has to be moved out before banks_ is cleared, and looked up while bank_ still
    // maps the old station.
    Memory first = std::move(Mem(station_));
    banks_.clear();
    banks_.push_back(std::move(first));
    bank_.fill(-1);
    bank_[station] = 0;
    station_ = station;
    stations_ = {station};
}

// An empty list changes nothing. Duplicates are skipped: 3,5,3 gives station 3 index 0 and station
// 5 index 1, with two memories.
void Controller::SetStations(const std::vector<std::uint8_t>& stations) {
    if (stations.empty()) return;
    banks_.clear();
    bank_.fill(-1);
    stations_.clear();
    for (std::uint8_t s : stations) {
        if (bank_[s] >= 0) continue;
        bank_[s] = static_cast<int>(banks_.size());
        banks_.emplace_back();
        stations_.push_back(s);
    }
    station_ = stations_.front();
}

// Reseeding also restarts the draws for echo damage. A fault set by ForceFault stays pending.
void Controller::SetFaults(const Faults& faults, std::uint64_t seed) {
    faults_ = faults;
    rng_.seed(seed);
}

void Controller::Clear() {
    for (Memory& m : banks_) {
        m.regs.assign(REGISTERS, 0);
        m.coils.assign(COILS, 0);
    }
}

// Drawn from the raw generator so that a seed gives the same run on every
// standard library.
double Controller::Uniform() { return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0); }

std::vector<std::uint8_t> Controller::EchoOf(const std::uint8_t* bytes, std::size_t n, bool start) {
    std::vector<std::uint8_t> e(bytes, bytes + n);
    // Later pieces of a request come back unchanged and are not counted; a forced damage waits for
    // the next first piece.
    if (!start) return e;
    ++stats_.echoes;
    // A forced damage skips the probability draw, and so does a probability of 0, which shifts
    // what later draws from the generator return.
    const bool damage = forcedEcho_ || (faults_.echo > 0 && Uniform() < faults_.echo);
    forcedEcho_ = false;
    if (damage && n > 0) {
        // Another transmitter on the line at the same time garbles a byte.
        ++stats_.echoesdamaged;
        const std::size_t at = static_cast<std::size_t>(rng_() % n);
        // The mask lies between 1 and 255, so the byte really changes.
        e[at] = static_cast<std::uint8_t>(e[at] ^ (1 + rng_() % 255));
    }
    return e;
}

Reply Controller::Handle(const std::uint8_t* frame, std::size_t n) {
    ++stats_.requests;
    // A responder sees the frame before any CRC or station check, and its reply bypasses Inject,
    // so neither forced nor random faults touch it.
    if (responder_) {
        Reply r;
        if (!responder_(frame, n, r)) return {};
        ++stats_.answered;
        return r;
    }
    // Station, function and CRC take four bytes; this also guards the reads of frame[0] and
    // frame[1] below.
    if (n < 4 || !CrcOk(frame, n)) {
        ++stats_.badcrc;
        return {};
    }
    const std::uint8_t to = frame[0];
    if (to != 0 && !Serves(to)) {
        ++stats_.otherstation;
        return {};
    }
    // The answers built here are discarded and Inject is not called, so a forced fault stays
    // pending for the next answered request.
    if (to == 0) {
        // Every station on the line acts on a broadcast.
        for (Memory& m : banks_) Answer(m, frame, n);
        ++stats_.broadcasts;
        return {};
    }
    std::vector<std::uint8_t> answer = Answer(Mem(to), frame, n);
    ++stats_.answered;
    if (answer.size() > 1 && (answer[1] & EXCEPTION_FLAG)) ++stats_.exceptions;
    // Counting and memory writes are finished by now: a write whose answer is then dropped has
    // still taken effect and still counts as answered.
    return Inject(std::move(answer));
}

// Checks run from function to length to quantity to address, and the first failure decides the
// exception code. Each check precedes any write, so a refused request leaves the memory unchanged.
// The caller guarantees at least four bytes.
std::vector<std::uint8_t> Controller::Answer(Memory& mem, const std::uint8_t* frame, std::size_t n) {
    std::vector<std::uint16_t>& regs = mem.regs;
    std::vector<std::uint8_t>& coils = mem.coils;
    const std::uint8_t st = frame[0];
    const std::uint8_t fc = frame[1];
    const long want = RequestLength(frame, n);
    if (want < 0) return ExceptionReply(st, fc, EX_ILLEGAL_FUNCTION);
    // Past this point the frame has at least 8 bytes, so address and quantity can be read. A
    // multiple write too short to show its quantity yields 0 and is refused here as well.
    if (static_cast<std::size_t>(want) != n) return ExceptionReply(st, fc, EX_ILLEGAL_VALUE);

    const unsigned addr = Be16(frame + 2);
    const unsigned qty = Be16(frame + 4);
    std::vector<std::uint8_t> r{st, fc};
    switch (fc) {
    case FC_READ_COILS: {
        if (qty < 1 || qty > MAXREADCOILS) return ExceptionReply(st, fc, EX_ILLEGAL_VALUE);
        // The sum is taken in unsigned, not 16 bits, so it can't wrap: address 65535 with quantity
        // 2 gives 65537 and is refused, while quantity 1 just fits.
        if (addr + qty > COILS) return ExceptionReply(st, fc, EX_ILLEGAL_ADDRESS);
        // Rounds up to whole bytes: 10 coils take 2. The first coil goes into the lowest bit, and
        // the unused high bits of the last byte stay 0.
        const unsigned bytes = (qty + 7) / 8;
        r.push_back(static_cast<std::uint8_t>(bytes));
        for (unsigned b = 0; b < bytes; ++b) {
            unsigned v = 0;
            for (unsigned k = 0; k < 8 && 8 * b + k < qty; ++k) v |= unsigned(coils[addr + 8 * b + k]) << k;
            r.push_back(static_cast<std::uint8_t>(v));
        }
        break;
    }
    case FC_READ_REGISTERS:
        if (qty < 1 || qty > MAXREADREGS) return ExceptionReply(st, fc, EX_ILLEGAL_VALUE);
        if (addr + qty > REGISTERS) return ExceptionReply(st, fc, EX_ILLEGAL_ADDRESS);
        r.push_back(static_cast<std::uint8_t>(2 * qty));
        for (unsigned k = 0; k < qty; ++k) PutBe16(r, regs[addr + k]);
        break;
    case FC_WRITE_COIL:
        if (qty != COIL_ON && qty != COIL_OFF) return ExceptionReply(st, fc, EX_ILLEGAL_VALUE);
        // No address check is needed, as a 16-bit address is always below COILS; the same holds
        // for the single register write.
        coils[addr] = qty == COIL_ON ? 1 : 0;
        r.assign(frame, frame + 6);  // the answer echoes the request
        break;
    case FC_WRITE_REGISTER:
        // In this function the field read as qty carries the value to store.
        regs[addr] = static_cast<std::uint16_t>(qty);
        r.assign(frame, frame + 6);
        break;
    case FC_WRITE_REGISTERS:
        if (qty < 1 || qty > MAXWRITEREGS) return ExceptionReply(st, fc, EX_ILLEGAL_VALUE);
        if (addr + qty > REGISTERS) return ExceptionReply(st, fc, EX_ILLEGAL_ADDRESS);
        for (unsigned k = 0; k < qty; ++k) regs[addr + k] = Be16(frame + WRITE_HEADER + 2 * k);
        r.assign(frame, frame + 6);  // station, fc, address, quantity
        break;
    // A function added to RequestLength also needs a case here, or it ends as an illegal function.
    default:
        return ExceptionReply(st, fc, EX_ILLEGAL_FUNCTION);
    }
    AppendCrc(r);
    return r;
}

// Expects a complete answer with its CRC, since the faults below index and shorten it without
// checking. A forced fault is used once and takes no draw for the choice.
Reply Controller::Inject(std::vector<std::uint8_t> answer) {
    Fault f = forced_;
    forced_ = Fault::none;
    if (f == Fault::none && faults_.Any()) {
        double u = Uniform();
        const std::pair<double, Fault> table[] = {
            {faults_.drop, Fault::drop},         {faults_.corrupt, Fault::corrupt},
            {faults_.truncate, Fault::truncate}, {faults_.delay, Fault::delay},
            {faults_.station, Fault::station},   {faults_.exception, Fault::exception},
        };
        for (const auto& row : table) {
            // Walks the probabilities as adjacent slices of 0 to 1. With drop=0.1 and
            // corrupt=0.05, a draw of 0.12 passes drop, leaves 0.02 and picks corrupt; a draw
            // beyond all slices leaves no fault.
            if (u < row.first) {
                f = row.second;
                break;
            }
            u -= row.first;
        }
    }
    Reply r;
    r.fault = f;
    // Indexed by the enum value, with answers left intact counted under none, so FAULT_KINDS must
    // cover each enumerator.
    ++stats_.faults[static_cast<std::size_t>(f)];
    switch (f) {
    case Fault::none:
        r.bytes = std::move(answer);
        break;
    case Fault::drop:
        break;
    case Fault::corrupt: {
        r.bytes = std::move(answer);
        const std::size_t at = static_cast<std::size_t>(rng_() % r.bytes.size());
        r.bytes[at] = static_cast<std::uint8_t>(r.bytes[at] ^ (1 + rng_() % 255));  // never xor 0
        break;
    }
    case Fault::truncate:
        r.bytes = std::move(answer);
        // Keeps between 1 byte and all but one: a 5-byte exception is cut to 1 to 4 bytes, never
        // to silence.
        r.bytes.resize(1 + static_cast<std::size_t>(rng_() % (r.bytes.size() - 1)));
        break;
    case Fault::delay:
        r.bytes = std::move(answer);
        r.delayms = faults_.delayms;
        break;
    case Fault::station: {
        r.bytes = std::move(answer);
        // The old CRC comes off and a new one is computed after the address changes, so only the
        // station number gives the fault away. Station 247 wraps to 1 to stay in the valid range.
        r.bytes.resize(r.bytes.size() - 2);
        r.bytes[0] = static_cast<std::uint8_t>(r.bytes[0] == 247 ? 1 : r.bytes[0] + 1);
        AppendCrc(r.bytes);
        break;
    }
    case Fault::exception:
        r.bytes = ExceptionReply(answer[0], static_cast<std::uint8_t>(answer[1] & ~EXCEPTION_FLAG),
                                 faults_.exceptioncode);
        break;
    }
    return r;
}

}  // namespace plcsim
