/*
 * Plays the host's side towards the driver library: a Host cuts one marker-filled store into
 * record, send, receive and block regions, and its setters write requests into them byte by byte.
 * Call puts the Host in the global current and enters the library, whose callback Bind reads
 * current to hand over the region pointers. The plan accessors then read the results straight from
 * the record, so they mean something only after a call. As there is a single current, calls must
 * not overlap.
 */
#include "testhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/session/dllfun.h"

namespace testhost {

// A high digit waits in hi until its partner arrives, and any other character is skipped, even
// inside a pair. An odd last digit is dropped: "01 0" gives the single byte 01.
Bytes Hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string ToHex(const std::uint8_t* data, std::size_t n) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

namespace {

std::string DriverPath() {
    if (const char* env = std::getenv("PLCRTU_DRIVER")) return env;
#if defined(_WIN32)
    return plchost::ProgramDir() + "\\plcrtu.dll";
#else
    return plchost::ProgramDir() + "/libplcrtu.so";
#endif
}

// The callback has no context argument, so it finds its Host here.
Host* current = nullptr;

void PLCRTU_CDECL Bind(unsigned char** sendcell, PlcRequest** requestcell, unsigned char** recvcell,
                       unsigned char** blockcell, void** spare1, void** spare2, PlcRequest** reqtable) {
    Host& h = *current;
    ++h.calls;
    void* seen[7] = {sendcell, requestcell, recvcell, blockcell, spare1, spare2, reqtable};
    std::memcpy(h.cells, seen, sizeof seen);
    if (h.bindsend) *sendcell = h.sendptr;
    if (h.bindrequest) *requestcell = reinterpret_cast<PlcRequest*>(h.requestptr);
    if (h.bindrecv) *recvcell = h.recvptr;
    if (h.bindblock) *blockcell = h.blockptr;
}

// Copied with memcpy because the record may lie at an odd address, where a direct 16-bit load is
// undefined.
unsigned U16(const std::uint8_t* rec, unsigned off) {
    std::uint16_t v;
    std::memcpy(&v, rec + off, 2);
    return v;
}

}  // namespace

DllFunPtr LoadDriver() {
    static DllFunPtr fn = [] {
        void* lib = nullptr;
        std::string error;
        const DllFunPtr f = plchost::LoadDllFun(DriverPath(), lib, error);
        if (!f) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return f;
    }();
    return fn;
}

Host::Host(std::size_t misalign) {
    // One store, each region starting misalign bytes past a 16-byte boundary.
    auto region = [&](std::size_t size) {
        // Rounding up keeps the regions equally aligned, and the extra 16 bytes leave room for the
        // shift. A size of 100 takes 164 + 15 = 179, cut to 176, plus 16: 192 bytes.
        return (size + MARGIN + 15) / 16 * 16 + 16;
    };
    store.assign(16 + region(RECORD) + region(SEND) + region(RECV) + region(BLOCK), MARK);
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(store.data());
    // The outer modulo turns 16 into 0 when the store is already aligned; a remainder of 8 gives
    // 8.
    std::size_t pos = (16 - base % 16) % 16;
    auto place = [&](std::size_t size) {
        std::uint8_t* p = store.data() + pos + misalign;
        pos += region(size);
        return p;
    };
    rec = place(RECORD);
    send = place(SEND);
    recv = place(RECV);
    block = place(BLOCK);
    sendptr = send;
    requestptr = rec;
    recvptr = recv;
    blockptr = block;
}

Host::~Host() {
    if (current == this) current = nullptr;
}

std::int32_t Host::Call() {
    current = this;
    const std::int32_t r = LoadDriver()(Bind);
    // Entry 1 of the request table is read through the address Bind saved, so the library must
    // have called back by now.
    entry1 = static_cast<PlcRequest**>(cells[6])[1];
    return r;
}

void Host::Request(std::uint8_t area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                   std::uint8_t opcode) {
    rec[REQ_OFF_AREA] = area;
    rec[REQ_OFF_STATION] = station;
    std::memcpy(rec + REQ_OFF_ADDR, &addr, 4);
    std::memcpy(rec + REQ_OFF_COUNT, &count, 2);
    rec[REQ_OFF_OPCODE] = opcode;
}

void Host::SetWords(const std::vector<std::uint16_t>& words) {
    for (std::size_t k = 0; k < words.size(); ++k) {
        rec[REQ_OFF_WRITEDATA + 2 * k] = static_cast<std::uint8_t>(words[k]);
        rec[REQ_OFF_WRITEDATA + 2 * k + 1] = static_cast<std::uint8_t>(words[k] >> 8);
    }
}

void Host::SetBitValue(double v) { std::memcpy(rec + REQ_OFF_BITVALUE, &v, 8); }

// Count and address go high byte first, the words low byte first, and bytes 2 and 3 stay
// untouched. The count may differ from the number of words.
void Host::SetBlock(std::uint16_t count, std::uint8_t station, std::uint32_t addr,
                    const std::vector<std::uint16_t>& words) {
    block[0] = static_cast<std::uint8_t>(count >> 8);
    block[1] = static_cast<std::uint8_t>(count);
    block[4] = station;
    for (int i = 0; i < 4; ++i) block[5 + i] = static_cast<std::uint8_t>(addr >> (24 - 8 * i));
    for (std::size_t k = 0; k < words.size(); ++k) {
        block[9 + 2 * k] = static_cast<std::uint8_t>(words[k]);
        block[10 + 2 * k] = static_cast<std::uint8_t>(words[k] >> 8);
    }
}

// The reply must already be in recv. Only these two fields change, so the record still holds the
// plan of the earlier call.
std::int32_t Host::Check(unsigned k) {
    rec[REQ_OFF_CURFRAME] = static_cast<std::uint8_t>(k);
    rec[REQ_OFF_OPCODE] = OP_CHECK;
    return Call();
}

unsigned Host::FrameNum() const { return U16(rec, REQ_OFF_FRAMENUM); }
unsigned Host::SendLen(unsigned i) const { return U16(rec, REQ_OFF_SENDLEN + 2 * i); }
unsigned Host::SendOff(unsigned i) const { return U16(rec, REQ_OFF_SENDOFF + 2 * i); }
unsigned Host::RecvLen(unsigned i) const { return U16(rec, REQ_OFF_RECVLEN + 2 * i); }
unsigned Host::DataOff(unsigned i) const { return U16(rec, REQ_OFF_DATAOFF + 2 * i); }
unsigned Host::DataLen(unsigned i) const { return U16(rec, REQ_OFF_DATALEN + 2 * i); }
std::int32_t Host::FrameAddr(unsigned i) const {
    std::int32_t v;
    std::memcpy(&v, rec + REQ_OFF_FRAMEADDR + 4 * i, 4);
    return v;
}
unsigned Host::FrameWords(unsigned i) const { return rec[REQ_OFF_FRAMEWORDS + i]; }
unsigned Host::CurFrame() const { return rec[REQ_OFF_CURFRAME]; }
unsigned Host::RecvOk() const { return rec[REQ_OFF_RECVOK]; }
Bytes Host::Frame(unsigned i) const { return Bytes(send + SendOff(i), send + SendOff(i) + SendLen(i)); }
Bytes Host::Snapshot() const { return store; }

}  // namespace testhost
