// A small host for the tests: it loads the built library at run time, as a
// real host does, binds the slots through its callback and owns the record and
// the buffers. The record and buffers can be placed at odd addresses, and are
// surrounded by marker bytes so that a stray write shows.
#ifndef PLCRTU_TESTS_TESTHOST_H
#define PLCRTU_TESTS_TESTHOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/session/dllfun.h"
#include "plcrtu/plcrtu.h"

namespace testhost {

using Bytes = std::vector<std::uint8_t>;

// Hex string "01 03 00 64" to bytes; spaces optional.
Bytes Hex(const std::string& text);
std::string ToHex(const std::uint8_t* data, std::size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// The DllFun of the library under test. The path comes from the environment
// variable PLCRTU_DRIVER, else the library beside the test program.
using plchost::DllFunPtr;
DllFunPtr LoadDriver();

// Marker byte that fills every buffer and the record before a test writes it.
constexpr std::uint8_t MARK = 0xA5;

struct Host {
    // Sizes include no slack: MARGIN bytes of markers follow each one.
    static constexpr std::size_t RECORD = PLCREQUEST_MINSIZE;
    static constexpr std::size_t SEND = SENDBUF_MINSIZE;
    static constexpr std::size_t RECV = 65536 + 16;
    static constexpr std::size_t BLOCK = 9 + 2 * 65535;
    static constexpr std::size_t MARGIN = 64;

    // misalign shifts every region by that many bytes off its natural alignment.
    explicit Host(std::size_t misalign = 1);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Regions (each followed by MARGIN marker bytes, all inside one vector).
    std::uint8_t* rec;
    std::uint8_t* send;
    std::uint8_t* recv;
    std::uint8_t* block;

    // What the callback writes into the cells; null leaves a cell alone when
    // the matching bind flag is false, or writes null when it is true.
    bool bindsend = true, bindrequest = true, bindrecv = true, bindblock = true;
    std::uint8_t* sendptr;
    std::uint8_t* requestptr;
    std::uint8_t* recvptr;
    std::uint8_t* blockptr;

    // What the callback saw on its last call.
    int calls = 0;
    void* cells[7] = {};
    PlcRequest* entry1 = nullptr;  // reqtable entry 1 as read after the call

    // Calls DllFun once with this host's callback.
    std::int32_t Call();

    // Fills a request; the other fields keep what they hold.
    void Request(std::uint8_t area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                 std::uint8_t opcode);
    void SetWords(const std::vector<std::uint16_t>& words);  // into writedata, low byte first
    void SetBitValue(double v);
    // The block buffer header and words.
    void SetBlock(std::uint16_t count, std::uint8_t station, std::uint32_t addr,
                  const std::vector<std::uint16_t>& words);

    // Checks the reply held in recv with curframe k.
    std::int32_t Check(unsigned k);

    // Plan fields, read from the record.
    unsigned FrameNum() const;
    unsigned SendLen(unsigned i) const;
    unsigned SendOff(unsigned i) const;
    unsigned RecvLen(unsigned i) const;
    unsigned DataOff(unsigned i) const;
    unsigned DataLen(unsigned i) const;
    std::int32_t FrameAddr(unsigned i) const;
    unsigned FrameWords(unsigned i) const;
    unsigned CurFrame() const;
    unsigned RecvOk() const;
    Bytes Frame(unsigned i) const;  // the bytes of planned frame i

    // A copy of the whole backing store (all regions and markers), to show
    // that a call changed nothing, or only what it may.
    Bytes Snapshot() const;
    std::size_t Offset(const std::uint8_t* p) const { return static_cast<std::size_t>(p - store.data()); }

    Bytes store;
};

}  // namespace testhost

#endif
