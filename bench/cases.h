// The operations the benchmark measures, each set up once as a host would set
// it up, built once and checked against lengths written down here and against
// the table-driven CRC, with good replies prepared for every frame.
#ifndef PLCRTU_BENCH_CASES_H
#define PLCRTU_BENCH_CASES_H

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

struct Operation {
    const char* key;    // row name
    const char* label;  // what the table says
    std::uint8_t opcode;
    std::uint8_t area;
    std::uint16_t count;  // words, 16-bit groups, or block words
    double bitvalue;
    // The plan it must produce, from the frame layouts: frames, and the bytes
    // of all requests and of all normal replies together.
    unsigned frames;
    unsigned sendbytes;
    unsigned replybytes;
};

// Every build the benchmark measures, in table order.
const std::vector<Operation>& Cases();

// A byte run: what one CRC covers, or one memcpy copies.
struct Run {
    const std::uint8_t* data;
    unsigned len;
};

struct FramePlan {
    unsigned sendoff, sendlen, recvlen, dataoff, datalen;
};

// One case after setup: the host's record and buffers, the plan the driver
// wrote, a copy of the frames it built, and a good reply to every frame.
struct Fixture {
    const Operation* operation = nullptr;
    Bytes rec, send, block;
    std::vector<FramePlan> plan;
    Bytes framecopy;  // the send buffer as built
    std::vector<Bytes> replies;
    std::vector<Run> sealed;   // frame bodies, the bytes each CRC covers
    std::vector<Run> checked;  // reply bodies, the bytes each check's CRC covers
};

// Sets the case up and builds it once; exits with a message naming the case
// when the plan or a CRC is not what it must be.
Fixture MakeFixture(const Operation& operation);

// Fails the whole run with a message; for setup faults.
[[noreturn]] void Fail(const std::string& what);

// Station, function code and byte count of a read reply, repeated through
// the data: a reply whose data move rewrites it with the same bytes, so that
// the same good reply can be checked again and again.
Bytes ReadReply(std::uint8_t station, std::uint8_t function, unsigned recvlen);
// A write's normal reply: the request's first six bytes and their CRC.
Bytes EchoReply(const std::uint8_t* request);

unsigned TotalLen(const std::vector<Run>& runs);

}  // namespace bench

#endif
