#include "mapping.h"

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;

namespace {

// PDU sizes: function code, address, quantity or value.
constexpr std::size_t FIXED_PDU = 5;
constexpr std::size_t WRITE_MULTI_HEADER = 6;  // function code, address, quantity, byte count
constexpr unsigned ADDRESS_SPACE = 0x10000;

unsigned Be16(const std::uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

void PutBe16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::uint8_t Decode(std::uint8_t unit, const std::uint8_t* pdu, std::size_t n, const MappingOptions& options,
                    Action& action) {
    if (n < 1) return EX_ILLEGAL_FUNCTION;
    const std::uint8_t fc = pdu[0];
    Action a;
    switch (fc) {
    case FC_READ_REGISTERS: a.kind = Kind::readwords; break;
    case FC_READ_COILS: a.kind = Kind::readbits; break;
    case FC_WRITE_REGISTER:
    case FC_WRITE_REGISTERS: a.kind = Kind::writewords; break;
    case FC_WRITE_COIL: a.kind = Kind::setbit; break;
    default: return EX_ILLEGAL_FUNCTION;
    }
    if (a.Write() && options.readonly) return EX_ILLEGAL_FUNCTION;

    if (fc == FC_WRITE_REGISTERS) {
        if (n < WRITE_MULTI_HEADER) return EX_ILLEGAL_VALUE;
        const unsigned qty = Be16(pdu + 3);
        if (qty < 1 || qty > MAXWRITEREGS_STD || pdu[5] != 2 * qty || n != WRITE_MULTI_HEADER + 2 * qty)
            return EX_ILLEGAL_VALUE;
        a.addr = static_cast<std::uint16_t>(Be16(pdu + 1));
        a.count = static_cast<std::uint16_t>(qty);
        if (a.addr + qty > ADDRESS_SPACE) return EX_ILLEGAL_ADDRESS;
        for (unsigned k = 0; k < qty; ++k)
            a.words.push_back(static_cast<std::uint16_t>(Be16(pdu + WRITE_MULTI_HEADER + 2 * k)));
    } else {
        if (n != FIXED_PDU) return EX_ILLEGAL_VALUE;
        a.addr = static_cast<std::uint16_t>(Be16(pdu + 1));
        const unsigned v = Be16(pdu + 3);
        switch (fc) {
        case FC_READ_REGISTERS:
        case FC_READ_COILS: {
            const unsigned most = fc == FC_READ_REGISTERS ? MAXREADREGS : MAXREADCOILS;
            if (v < 1 || v > most) return EX_ILLEGAL_VALUE;
            if (a.addr + v > ADDRESS_SPACE) return EX_ILLEGAL_ADDRESS;
            a.count = static_cast<std::uint16_t>(v);
            break;
        }
        case FC_WRITE_REGISTER:
            a.count = 1;
            a.words.push_back(static_cast<std::uint16_t>(v));
            break;
        case FC_WRITE_COIL:
            if (v != COIL_ON && v != COIL_OFF) return EX_ILLEGAL_VALUE;
            a.count = 1;
            a.on = v == COIL_ON;
            break;
        default:
            break;
        }
    }

    // Unit 0 is the broadcast: writes only. Units past the last station name
    // nothing on the line, and a broadcast read has nobody to answer it.
    if (unit > STATION_MAX || (unit == STATION_BROADCAST && !a.Write())) return EX_GATEWAY_PATH;
    a.station = unit;
    action = std::move(a);
    return 0;
}

std::vector<BitChunk> BitChunks(std::uint16_t addr, std::uint16_t count) {
    std::vector<BitChunk> chunks;
    unsigned from = addr / BIT_GROUP * BIT_GROUP;
    const unsigned end = addr + count;  // at most 0x10000, so the last group ends there at the latest
    while (from < end) {
        unsigned groups = (end - from + BIT_GROUP - 1) / BIT_GROUP;
        if (groups > MAXGROUPS) groups = MAXGROUPS;
        chunks.push_back({static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(groups)});
        from += groups * BIT_GROUP;
    }
    return chunks;
}

std::vector<std::uint8_t> AnswerPdu(const std::uint8_t* request, std::size_t n, const Action& action,
                                    const std::vector<std::uint16_t>& words, const std::vector<std::uint8_t>& bits) {
    std::vector<std::uint8_t> out{request[0]};
    switch (action.kind) {
    case Kind::readwords:
        out.push_back(static_cast<std::uint8_t>(2 * action.count));
        for (unsigned k = 0; k < action.count; ++k) PutBe16(out, words[k]);
        break;
    case Kind::readbits: {
        const unsigned bytes = (action.count + 7u) / 8u;
        out.push_back(static_cast<std::uint8_t>(bytes));
        for (unsigned b = 0; b < bytes; ++b) {
            unsigned v = 0;
            for (unsigned k = 0; k < 8 && 8 * b + k < action.count; ++k) v |= unsigned(bits[8 * b + k] != 0) << k;
            out.push_back(static_cast<std::uint8_t>(v));
        }
        break;
    }
    case Kind::writewords:
    case Kind::setbit:
        // 05 and 06 echo the request; 16 echoes its address and quantity.
        out.assign(request, request + (n < FIXED_PDU ? n : FIXED_PDU));
        break;
    }
    return out;
}

std::vector<std::uint8_t> ExceptionPdu(std::uint8_t fc, std::uint8_t code) {
    return {static_cast<std::uint8_t>(fc | EXCEPTION_FLAG), code};
}

std::string Describe(const Action& a) {
    const std::string where = plchost::Hex4(a.addr);
    const std::string n = std::to_string(a.count);
    switch (a.kind) {
    case Kind::readwords: return "read " + n + (a.count == 1 ? " register at " : " registers from ") + where;
    case Kind::readbits: return "read " + n + (a.count == 1 ? " coil at " : " coils from ") + where;
    case Kind::writewords: return "write " + n + (a.count == 1 ? " register at " : " registers from ") + where;
    case Kind::setbit: return std::string("set coil ") + where + (a.on ? " on" : " off");
    }
    return "?";
}

}  // namespace plcgw
