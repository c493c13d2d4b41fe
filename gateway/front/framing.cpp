#include "framing.h"

#include "host/modbus.h"

namespace plcgw {

using namespace plchost::modbus;

namespace {

unsigned Be16(const std::uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

void PutBe16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// RTU: station, function, address, quantity or value, CRC.
constexpr std::size_t RTU_FIXED = 8;
// Function 16: station, function, address, quantity, byte count, data, CRC.
constexpr std::size_t RTU_BYTECOUNT_AT = 6;
constexpr std::size_t RTU_MULTI_OVERHEAD = 9;
constexpr std::size_t RTU_MIN = 4;  // station, function, CRC

}  // namespace

bool ParseMbap(const std::uint8_t* h, MbapHeader& out) {
    const unsigned proto = Be16(h + 2), len = Be16(h + 4);
    if (proto != 0 || len < MBAP_MINLEN || len > MBAP_MAXLEN) return false;
    out.tx = static_cast<std::uint16_t>(Be16(h));
    out.unit = h[6];
    out.pdulen = len - 1;
    return true;
}

std::vector<std::uint8_t> MbapAdu(std::uint16_t tx, std::uint8_t unit, const std::vector<std::uint8_t>& pdu) {
    std::vector<std::uint8_t> adu;
    adu.reserve(MBAP_LEN + pdu.size());
    PutBe16(adu, tx);
    PutBe16(adu, 0);
    PutBe16(adu, static_cast<unsigned>(pdu.size() + 1));
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

RtuLength RtuRequestLength(const std::vector<std::uint8_t>& b, std::size_t& length) {
    length = 0;
    if (b.size() < 2) return RtuLength::needmore;
    switch (b[1]) {
    case FC_READ_COILS:
    case FC_READ_REGISTERS:
    case FC_WRITE_COIL:
    case FC_WRITE_REGISTER:
        length = RTU_FIXED;
        return RtuLength::known;
    case FC_WRITE_REGISTERS:
        if (b.size() <= RTU_BYTECOUNT_AT) return RtuLength::needmore;
        length = RTU_MULTI_OVERHEAD + std::size_t{b[RTU_BYTECOUNT_AT]};
        return RtuLength::known;
    default:
        return RtuLength::unserved;
    }
}

RtuTake TakeRtuFrame(std::vector<std::uint8_t>& in, std::uint8_t& unit, std::vector<std::uint8_t>& pdu,
                     plchost::Error& dropped) {
    std::size_t n = 0;
    const RtuLength told = RtuRequestLength(in, n);
    if (told == RtuLength::needmore) return RtuTake::needmore;
    // A function the gateway does not serve has no length to go by: the
    // frame is what has arrived once its CRC checks.
    if (told == RtuLength::unserved) {
        if (in.size() < RTU_MIN || !CrcOk(in.data(), in.size())) return RtuTake::needmore;
        n = in.size();
    }
    if (in.size() < n) return RtuTake::needmore;
    if (!CrcOk(in.data(), n)) {
        dropped = plchost::Fail(plchost::Kind::crc, in[0],
                                "RTU request with a bad CRC dropped: " + plchost::Hex(in.data(), n));
        in.clear();
        return RtuTake::dropped;
    }
    unit = in[0];
    pdu.assign(in.begin() + 1, in.begin() + static_cast<long>(n - 2));
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    return RtuTake::frame;
}

std::vector<std::uint8_t> RtuAdu(std::uint8_t unit, const std::vector<std::uint8_t>& pdu) {
    // Sized once: station, PDU, CRC. (Growing a one-byte vector by insert
    // also trips a false array-bounds warning of gcc 12 at -O3.)
    std::vector<std::uint8_t> adu;
    adu.reserve(1 + pdu.size() + 2);
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    AppendCrc(adu);
    return adu;
}

}  // namespace plcgw
