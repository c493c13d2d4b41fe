// The mapping of Modbus requests onto the driver's operations. A request
// addresses the controllers' Modbus address space directly: registers through
// the word area whose base is 0 (N), coils through the bit area whose base is
// 0 (M), so register 0xA064 is d100 and coil 0x6005 is Y5. Everything is
// decided here before the line is touched: the function, the quantities, the
// unit id and the guards.
#ifndef PLCRTU_GATEWAY_MAPPING_H
#define PLCRTU_GATEWAY_MAPPING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plcgw {

// The areas through which the whole address space is reached.
constexpr char WORD_AREA = 'N';
constexpr char BIT_AREA = 'M';
// The driver's bit read asks for whole groups of 16 bits.
constexpr unsigned BIT_GROUP = 16;
// Unit ids past the last station (248 to 255) name no station on the line.
constexpr unsigned UNIT_GATEWAY = 255;

enum class Kind { readwords, readbits, writewords, setbit };

// One request, checked and ready for the line.
struct Action {
    Kind kind = Kind::readwords;
    std::uint8_t station = 0;  // 0: a broadcast write, sent with no answer awaited
    std::uint16_t addr = 0;    // the Modbus address of the first register or coil
    std::uint16_t count = 0;   // registers or coils asked for
    std::vector<std::uint16_t> words;  // to write
    bool on = false;           // for setbit
    bool Write() const { return kind == Kind::writewords || kind == Kind::setbit; }
    bool Read() const { return !Write(); }
};

struct MappingOptions {
    bool readonly = false;
};

// Decodes a request PDU (function code first) for a unit id. Returns 0 and
// fills action when the request goes to the line, or the exception code the
// gateway answers at once.
std::uint8_t Decode(std::uint8_t unit, const std::uint8_t* pdu, std::size_t n, const MappingOptions& options,
                    Action& action);

// The bit read as the driver asks for it: whole groups of 16 coils from a
// multiple of 16, covering the request, never past 0xFFFF. One driver read
// carries at most MAXGROUPS groups (2000 coils, the standard's limit for one
// reply); a request that straddles needs two.
struct BitChunk {
    std::uint16_t addr;    // first coil, a multiple of 16
    std::uint16_t groups;  // groups of 16 coils
};
constexpr unsigned MAXGROUPS = 125;
std::vector<BitChunk> BitChunks(std::uint16_t addr, std::uint16_t count);

// The normal answer PDU: for reads from the values read (registers, or one
// 0/1 byte per coil from addr on), for writes the echo the standard defines.
std::vector<std::uint8_t> AnswerPdu(const std::uint8_t* request, std::size_t n, const Action& action,
                                    const std::vector<std::uint16_t>& words, const std::vector<std::uint8_t>& bits);
std::vector<std::uint8_t> ExceptionPdu(std::uint8_t fc, std::uint8_t code);

// "03 read 10 registers from 0x0064" for the trace and the error list.
std::string Describe(const Action& action);

}  // namespace plcgw

#endif
