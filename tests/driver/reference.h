// What the driver tests compare against, written independently of the
// driver's sources: the table-driven CRC-16/MODBUS of tablecrc.h, the area letters and their
// bases as the controllers define them, and a model of the test host's whole
// store after a call, so that a test states every byte a call may change and
// everything else is shown to keep its marker.
#ifndef PLCRTU_TESTS_DRIVER_REFERENCE_H
#define PLCRTU_TESTS_DRIVER_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testhost.h"

namespace ref {

using testhost::Bytes;
using testhost::Host;

// CRC-16/MODBUS by the reference table (the driver computes it bit by bit).
std::uint16_t Crc(const std::uint8_t* data, std::size_t n);
inline std::uint16_t Crc(const Bytes& b) { return Crc(b.data(), b.size()); }
// body followed by its CRC, low byte first.
Bytes Sealed(Bytes body);

// The area tables. Base of a letter, or nothing when the table lists none.
std::optional<std::uint16_t> WordBase(std::uint8_t letter);
std::optional<std::uint16_t> BitBase(std::uint8_t letter);
bool BitWritable(std::uint8_t letter);  // every bit letter but X and r
extern const char WORDLETTERS[];        // the 19 word letters
extern const char BITLETTERS[];         // the 18 bit letters

// One planned frame as a test expects it. frameaddr is set by reads only,
// framewords by block reads only; when empty, the entry must keep its bytes.
struct Frame {
    Bytes bytes;
    unsigned sendoff = 0;
    unsigned recvlen = 0;
    unsigned dataoff = 0;
    unsigned datalen = 0;
    std::optional<std::int32_t> frameaddr;
    std::optional<unsigned> framewords;
};

// A read frame: reply of datalen bytes from offset 3. Lengths wrap in their
// 16-bit fields as the record stores them.
Frame ReadFrame(Bytes bytes, unsigned sendoff, unsigned datalen, std::int32_t frameaddr,
                std::optional<unsigned> framewords = std::nullopt);
// A write frame: an 8-byte reply with no data.
Frame WriteFrame(Bytes bytes, unsigned sendoff = 0);

// The expected store: a snapshot taken before the call, with the bytes the
// call is expected to write put in.
struct Model {
    explicit Model(const Host& host);
    void Rec8(unsigned off, std::uint8_t v);
    void Rec16(unsigned off, std::uint16_t v);
    void Rec32(unsigned off, std::int32_t v);
    void Send(unsigned off, const Bytes& b);
    void Recv(unsigned off, const Bytes& b);
    // Frames into the send buffer, their plan entries, framenum, curframe 0.
    void Plan(const std::vector<Frame>& frames);

    const Host& host;
    Bytes store;
};

// "" when the host's store equals the model; otherwise the differing bytes,
// named by region and record field (at most a dozen of them).
std::string Diff(const Host& host, const Model& expected);
// The same between the host's store and a snapshot of it.
std::string Diff(const Host& host, const Bytes& snapshot);

// The name of a record offset, such as "sendlen[3]" or "reserved 10-12".
std::string FieldAt(unsigned off);

}  // namespace ref

#endif
