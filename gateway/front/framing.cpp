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
constexpr long RTU_FIXED = 8;
// Function 16: station, function, address, quantity, byte count, data, CRC.
constexpr std::size_t RTU_BYTECOUNT_AT = 6;
constexpr long RTU_MULTI_OVERHEAD = 9;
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

long RtuRequestLength(const std::vector<std::uint8_t>& b) {
    if (b.size() < 2) return 0;
    switch (b[1]) {
    case FC_READ_COILS:
    case FC_READ_REGISTERS:
    case FC_WRITE_COIL:
    case FC_WRITE_REGISTER:
        return RTU_FIXED;
    case FC_WRITE_REGISTERS:
        return b.size() <= RTU_BYTECOUNT_AT ? 0 : RTU_MULTI_OVERHEAD + long{b[RTU_BYTECOUNT_AT]};
    default:
        return -1;
    }
}

int TakeRtuFrame(std::vector<std::uint8_t>& in, std::uint8_t& unit, std::vector<std::uint8_t>& pdu) {
    long want = RtuRequestLength(in);
    // A function the gateway does not serve has no length to go by: the
    // frame is what has arrived once its CRC checks.
    if (want < 0) want = in.size() >= RTU_MIN && CrcOk(in.data(), in.size()) ? static_cast<long>(in.size()) : 0;
    if (want == 0 || in.size() < static_cast<std::size_t>(want)) return 0;
    const std::size_t n = static_cast<std::size_t>(want);
    if (!CrcOk(in.data(), n)) {
        in.clear();
        return -1;
    }
    unit = in[0];
    pdu.assign(in.begin() + 1, in.begin() + static_cast<long>(n - 2));
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    return 1;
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
