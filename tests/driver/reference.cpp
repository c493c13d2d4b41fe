/*
 * Builds the store a driver call should leave behind and reports where the real one differs. A
 * Model copies the host's store when constructed, so it must be made after the request is set up
 * and before the call. Its setters then patch that copy at the host's own region offsets, and Diff
 * compares it byte by byte with the live store. The letter tables and the CRC supply expected
 * values without asking the driver.
 */
#include "reference.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "tablecrc.h"

namespace ref {

namespace {

struct Row {
    char letter;
    std::uint16_t base;
};

// Register base of element 0 of each word area.
constexpr Row WORDROWS[] = {
    {'N', 0x0000}, {'O', 0xA080}, {'P', 0x7000}, {'Q', 0xB880}, {'R', 0x5000},
    {'a', 0x8000}, {'c', 0x9000}, {'d', 0xA000}, {'e', 0xBC80}, {'f', 0xC080},
    {'g', 0xC480}, {'h', 0xC4C0}, {'i', 0xE4C0}, {'j', 0xF4C0}, {'k', 0x29F0},
    {'l', 0x0AB0}, {'m', 0x39F0}, {'n', 0x1AB0}, {'s', 0x6000},
};
// Coil base of element 0 of each bit area.
constexpr Row BITROWS[] = {
    {'C', 0xE100}, {'E', 0xE900}, {'F', 0x38D0}, {'H', 0x7000}, {'I', 0x48D0}, {'J', 0xD900},
    {'K', 0x9000}, {'L', 0xC100}, {'M', 0x0000}, {'S', 0xE500}, {'T', 0xA000}, {'U', 0xC000},
    {'V', 0xB000}, {'X', 0x5000}, {'Y', 0x6000}, {'p', 0xC080}, {'q', 0x5100}, {'r', 0x4100},
};

// A linear search that returns an optional because 0x0000 is a real base (N and M have it), so
// zero could not mean "not listed".
template <std::size_t N>
std::optional<std::uint16_t> Find(const Row (&rows)[N], std::uint8_t letter) {
    for (const Row& r : rows)
        if (static_cast<std::uint8_t>(r.letter) == letter) return r.base;
    return std::nullopt;
}

std::string Hex2(std::uint8_t v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

// Names a byte of the store by its region and offset.
std::string Where(const Host& h, std::size_t pos) {
    struct Region {
        const char* name;
        const std::uint8_t* start;
        std::size_t size;
    };
    const Region regions[] = {
        {"record", h.rec, Host::RECORD},
        {"send", h.send, Host::SEND},
        {"recv", h.recv, Host::RECV},
        {"block", h.block, Host::BLOCK},
    };
    for (const Region& r : regions) {
        const std::size_t start = h.Offset(r.start);
        // A region also claims the MARGIN bytes behind it, so an overrun is reported against the
        // buffer it ran out of: off == size reads as "past the end".
        if (pos >= start && pos < start + r.size + Host::MARGIN) {
            const std::size_t off = pos - start;
            std::string s = std::string(r.name) + "+" + std::to_string(off);
            if (off >= r.size) return s + " (past the end)";
            if (r.start == h.rec) return s + " (" + FieldAt(static_cast<unsigned>(off)) + ")";
            return s;
        }
    }
    // Reached by bytes that lie in no region and in no margin behind one.
    return "store+" + std::to_string(pos) + " (padding)";
}

}  // namespace

std::uint16_t Crc(const std::uint8_t* data, std::size_t n) { return oracle::TableCrc(data, n); }

// The CRC is taken before anything is appended, or it would cover its own bytes. For the digits
// 123456789 it is 0x4B37, so 37 and then 4B are appended.
Bytes Sealed(Bytes body) {
    const std::uint16_t c = Crc(body);
    body.push_back(static_cast<std::uint8_t>(c & 0xFF));
    body.push_back(static_cast<std::uint8_t>(c >> 8));
    return body;
}

// Both strings repeat the letters of the row tables and must change together with them.
const char WORDLETTERS[] = "NOPQRacdefghijklmns";
const char BITLETTERS[] = "CEFHIJKLMSTUVXYpqr";

std::optional<std::uint16_t> WordBase(std::uint8_t letter) { return Find(WORDROWS, letter); }
std::optional<std::uint16_t> BitBase(std::uint8_t letter) { return Find(BITROWS, letter); }
// The optional is tested for presence, not for its value, so M with base 0 still counts as
// writable.
bool BitWritable(std::uint8_t letter) { return BitBase(letter) && letter != 'X' && letter != 'r'; }

Frame ReadFrame(Bytes bytes, unsigned sendoff, unsigned datalen, std::int32_t frameaddr,
                std::optional<unsigned> framewords) {
    Frame f;
    f.bytes = std::move(bytes);
    f.sendoff = sendoff;
    // Five bytes surround the data: three before it and two of CRC. Ten words give 20 + 5 = 25; a
    // datalen of 65533 wraps to 2.
    f.recvlen = (datalen + 5) & 0xFFFFu;
    f.dataoff = 3;
    f.datalen = datalen & 0xFFFFu;
    f.frameaddr = frameaddr;
    f.framewords = framewords;
    return f;
}

// dataoff and datalen stay 0 and the optionals stay empty, so Plan writes zeros for the first two
// and leaves the others alone.
Frame WriteFrame(Bytes bytes, unsigned sendoff) {
    Frame f;
    f.bytes = std::move(bytes);
    f.sendoff = sendoff;
    f.recvlen = 8;
    return f;
}

// Only the bytes are copied; host is kept by reference for its offsets and must outlive the model.
Model::Model(const Host& h) : host(h), store(h.Snapshot()) {}

void Model::Rec8(unsigned off, std::uint8_t v) { store[host.Offset(host.rec) + off] = v; }
// Copied with memcpy because a record offset may be odd, as the data words from 1145 are. The
// value is stored in the machine's own byte order.
void Model::Rec16(unsigned off, std::uint16_t v) {
    std::memcpy(store.data() + host.Offset(host.rec) + off, &v, 2);
}
void Model::Rec32(unsigned off, std::int32_t v) {
    std::memcpy(store.data() + host.Offset(host.rec) + off, &v, 4);
}
void Model::Send(unsigned off, const Bytes& b) {
    std::memcpy(store.data() + host.Offset(host.send) + off, b.data(), b.size());
}
void Model::Recv(unsigned off, const Bytes& b) {
    std::memcpy(store.data() + host.Offset(host.recv) + off, b.data(), b.size());
}

// Entries past the last frame keep their snapshot bytes, so a call that touches them shows up in
// Diff.
void Model::Plan(const std::vector<Frame>& frames) {
    for (unsigned i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        Send(f.sendoff, f.bytes);
        Rec16(REQ_OFF_SENDLEN + 2 * i, static_cast<std::uint16_t>(f.bytes.size()));
        Rec16(REQ_OFF_SENDOFF + 2 * i, static_cast<std::uint16_t>(f.sendoff));
        Rec16(REQ_OFF_RECVLEN + 2 * i, static_cast<std::uint16_t>(f.recvlen));
        Rec16(REQ_OFF_DATAOFF + 2 * i, static_cast<std::uint16_t>(f.dataoff));
        Rec16(REQ_OFF_DATALEN + 2 * i, static_cast<std::uint16_t>(f.datalen));
        // Presence decides here too, so a frame address of 0 is still written.
        if (f.frameaddr) Rec32(REQ_OFF_FRAMEADDR + 4 * i, *f.frameaddr);
        if (f.framewords) Rec8(REQ_OFF_FRAMEWORDS + i, static_cast<std::uint8_t>(*f.framewords));
    }
    Rec16(REQ_OFF_FRAMENUM, static_cast<std::uint16_t>(frames.size()));
    Rec8(REQ_OFF_CURFRAME, 0);
}

std::string Diff(const Host& h, const Bytes& expected) {
    std::string out;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (h.store[i] == expected[i]) continue;
        // Counting goes on after the twelfth difference so that the closing line is right: 15
        // differing bytes give 12 lines and "3 more".
        if (++differing > 12) continue;
        out += "\n  " + Where(h, i) + ": expected " + Hex2(expected[i]) + ", found " + Hex2(h.store[i]);
    }
    if (differing > 12) out += "\n  ... " + std::to_string(differing - 12) + " more differing bytes";
    return out;
}

std::string Diff(const Host& h, const Model& expected) { return Diff(h, expected.store); }

std::string FieldAt(unsigned off) {
    struct Field {
        unsigned start, width, entries;
        const char* name;
    };
    // The rows join without gaps or overlaps, so each offset up to 2424 has exactly one name; the
    // last row ends at 1145 + 2 * 640 = 2425.
    static const Field fields[] = {
        {0, 1, 1, "area"},           {1, 1, 1, "station"},       {2, 2, 1, "reserved 2-3"},
        {4, 4, 1, "addr"},           {8, 2, 1, "count"},         {10, 3, 1, "reserved 10-12"},
        {13, 1, 1, "opcode"},        {14, 2, 100, "sendlen"},    {214, 2, 100, "sendoff"},
        {414, 2, 1, "reserved 414-415"}, {416, 4, 20, "frameaddr"}, {496, 1, 20, "framewords"},
        {516, 2, 1, "framenum"},     {518, 2, 100, "recvlen"},   {718, 2, 100, "dataoff"},
        {918, 2, 100, "datalen"},    {1118, 9, 1, "reserved 1118-1126"}, {1127, 1, 1, "curframe"},
        {1128, 8, 1, "reserved 1128-1135"}, {1136, 8, 1, "bitvalue"}, {1144, 1, 1, "recvok"},
        {1145, 2, 640, "writedata word"},
    };
    for (const Field& f : fields) {
        if (off < f.start || off >= f.start + f.width * f.entries) continue;
        if (f.entries == 1) return f.name;
        // Dividing by the width gives both bytes of an entry the same index: offsets 20 and 21 are
        // (20 - 14) / 2 = 3, "sendlen[3]".
        return std::string(f.name) + "[" + std::to_string((off - f.start) / f.width) + "]";
    }
    return "beyond 2424";
}

}  // namespace ref
