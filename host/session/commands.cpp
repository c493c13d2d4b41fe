// The commands: each checks its call, has the driver build the plan, checks
// the plan, runs it and shapes its data.
#include <algorithm>
#include <string>
#include <utility>

#include "host/modbus.h"
#include "host/session/session.h"
#include "host/session/session_parts.h"

namespace plchost {

using namespace modbus;
using namespace session_parts;

namespace {

void ToWords(const std::vector<std::uint8_t>& data, std::vector<std::uint16_t>& words) {
    words.clear();
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
}

Error Refused(std::uint8_t station, std::string why) { return Fail(Kind::refused, station, std::move(why)); }

// Data that came whole and checked, and still does not fit the call.
Error Unfit(std::uint8_t station, std::string why) { return Fail(Kind::badreply, station, std::move(why)); }

}  // namespace

Error Session::ReadWords(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                         std::vector<std::uint16_t>& words) {
    words.clear();
    Ask ask;
    std::string why;
    if (!Check("ReadWords", area, AreaKind::word, false, addr, count, MAXREADREGS, "words", 1, ask, why))
        return Refused(station, why);
    Plan plan;
    Error built = driver_.Read(area, station, addr, count, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, FC_READ_REGISTERS, nullptr, why)) return Refused(station, why);
    std::vector<std::uint8_t> data;
    Error e = Run(plan, data);
    if (!e.ok()) return e;
    ToWords(data, words);
    if (words.size() != count) {
        words.clear();
        return Unfit(station, "ReadWords: " + std::to_string(data.size()) + " data bytes for " + std::to_string(count) +
                                  " words");
    }
    return e;
}

Error Session::ReadBits(char area, std::uint8_t station, std::int32_t addr, std::uint16_t groups,
                        std::vector<std::uint8_t>& bits) {
    bits.clear();
    Ask ask;
    std::string why;
    // A group is 16 bits: one reply holds at most 125 of them (2000 bits).
    if (!Check("ReadBits", area, AreaKind::bit, false, addr, groups, MAXREADCOILS / 16, "groups of 16 bits", 16, ask,
               why))
        return Refused(station, why);
    Plan plan;
    Error built = driver_.Read(area, station, addr, groups, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, FC_READ_COILS, nullptr, why)) return Refused(station, why);
    std::vector<std::uint8_t> data;
    Error e = Run(plan, data);
    if (!e.ok()) return e;
    if (data.size() != 2u * groups)
        return Unfit(station, "ReadBits: " + std::to_string(data.size()) + " data bytes for " +
                                  std::to_string(groups) + " groups of 16 bits");
    // The first element is bit 0 of the first byte, eight to a byte.
    for (std::uint8_t byte : data)
        for (int j = 0; j < 8; ++j) bits.push_back(static_cast<std::uint8_t>(byte >> j & 1));
    return e;
}

Error Session::WriteWords(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words) {
    Ask ask;
    std::string why;
    if (!Check("WriteWords", area, AreaKind::word, true, addr, words.size(), MAXWRITEREGS, "words", 1, ask, why))
        return Refused(station, why);
    Plan plan;
    Error built = driver_.Write(area, station, addr, words, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, words.size() == 1 ? FC_WRITE_REGISTER : FC_WRITE_REGISTERS, &words, why))
        return Refused(station, why);
    std::vector<std::uint8_t> data;
    return Run(plan, data);
}

Error Session::SetBit(char area, std::uint8_t station, std::int32_t addr, bool on) {
    Ask ask;
    std::string why;
    if (!Check("SetBit", area, AreaKind::bit, true, addr, 1, 1, "bits", 1, ask, why)) return Refused(station, why);
    Plan plan;
    Error built = driver_.SetBit(area, station, addr, on, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, FC_WRITE_COIL, nullptr, why)) return Refused(station, why);
    if (Be16(plan.frames[0].bytes, 4) != (on ? COIL_ON : COIL_OFF))
        return Refused(station, "SetBit: the driver's frame does not switch the bit " + std::string(on ? "on" : "off"));
    std::vector<std::uint8_t> data;
    return Run(plan, data);
}

Error Session::BlockRead(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                         std::vector<std::uint16_t>& words) {
    words.clear();
    Ask ask;
    std::string why;
    if (!Check("BlockRead", area, AreaKind::word, false, addr, count, MAXWORDS, "words", 1, ask, why))
        return Refused(station, why);
    Plan plan;
    Error built = driver_.BlockRead(area, station, addr, count, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, FC_READ_REGISTERS, nullptr, why)) return Refused(station, why);
    std::vector<std::vector<std::uint8_t>> parts;
    Error e = Run(plan, parts);
    if (!e.ok()) return e;
    // Each frame's registers go where its frameaddr says.
    words.assign(count, 0);
    for (std::size_t i = 0; i < plan.frames.size(); ++i) {
        const PlanFrame& f = plan.frames[i];
        std::vector<std::uint16_t> part;
        ToWords(parts[i], part);
        const long at = static_cast<long>(f.frameaddr) - addr;
        if (at < 0 || part.size() != f.framewords || static_cast<std::size_t>(at) + part.size() > words.size()) {
            words.clear();
            return Unfit(station, "the plan's frame " + std::to_string(i + 1) + " (element " +
                                      std::to_string(f.frameaddr) + ", " + std::to_string(f.framewords) +
                                      " words) lies outside the block asked for");
        }
        std::copy(part.begin(), part.end(), words.begin() + at);
    }
    return e;
}

Error Session::BlockWrite(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words) {
    Ask ask;
    std::string why;
    if (!Check("BlockWrite", area, AreaKind::word, true, addr, words.size(), MAXBLOCKWORDS, "words", 1, ask, why))
        return Refused(station, why);
    Plan plan;
    Error built = driver_.BlockWrite(area, station, addr, words, plan);
    if (!built.ok()) return built;
    if (!Covers(plan, ask, station, FC_WRITE_REGISTERS, &words, why)) return Refused(station, why);
    std::vector<std::uint8_t> data;
    return Run(plan, data);
}

}  // namespace plchost
