// The steps' names, their JSON heads and their plans. Bit reads are planned
// in the 16-bit groups the driver reads them in.
#include "steps.h"

#include "host/data/bits.h"
#include "report.h"

namespace plctool {

std::string ElementName(const Step& s, long offset) {
    return std::string(1, s.area.letter) + std::to_string(s.element + offset);
}

std::string RangeName(const Step& s, unsigned n) {
    return n > 1 ? ElementName(s, 0) + ".." + ElementName(s, static_cast<long>(n) - 1) : ElementName(s, 0);
}

Json StepJson(const Step& s, unsigned station) {
    Json j;
    j["command"] = OperationName(s.op);
    j["station"] = station;
    j["area"] = std::string(1, s.area.letter);
    j["kind"] = s.area.kind == AreaKind::word ? "word" : "bit";
    j["start"] = s.element;
    return j;
}

plchost::Error BuildPlan(Driver& d, const Step& s, std::uint8_t station, Plan& plan) {
    switch (s.op) {
    case Operation::read: {
        // Bits in the groups of 16 that hold them.
        const unsigned count = s.area.kind == AreaKind::bit ? BitGroups(s.count) : s.count;
        return d.Read(s.area.letter, station, s.element, static_cast<std::uint16_t>(count), plan);
    }
    case Operation::write: return d.Write(s.area.letter, station, s.element, s.words, plan);
    case Operation::setbit: return d.SetBit(s.area.letter, station, s.element, s.on, plan);
    case Operation::blockread:
        return d.BlockRead(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count), plan);
    case Operation::blockwrite: return d.BlockWrite(s.area.letter, station, s.element, s.words, plan);
    }
    plan = Plan{};
    return plchost::Fail(plchost::Kind::refused, station, "no such operation");
}

}  // namespace plctool
