// Typed values in registers: what a run of 16-bit holding registers stands
// for (a signed counter, a 32-bit total, a float in two registers, a string),
// the byte order the controller keeps it in, and engineering units through a
// scale and an offset. The command line, the gateway and any host linking the
// host library read and write values through this one codec.
#ifndef PLCRTU_HOST_VALUES_H
#define PLCRTU_HOST_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plchost {

enum class ValueType { u16, s16, hex, u32, s32, f32, f64, str, boolean };

// The order of a value's bytes across its registers, named by the bytes of
// the value written high byte first as A B C D (and on for 64 bits):
//   ABCD  high register first, high byte first in each register
//   CDAB  low register first, high byte first (the registers swapped)
//   BADC  high register first, the bytes swapped in each register
//   DCBA  low register first, the bytes swapped (wholly little-endian)
// For a 16-bit value only the byte swap counts (ABCD = CDAB, BADC = DCBA);
// for a string, ABCD keeps the first character in the high byte of each
// register and BADC in the low byte.
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

struct ValueFormat {
    ValueType type = ValueType::u16;
    ByteOrder order = ByteOrder::ABCD;
    double scale = 1;   // engineering value = raw * scale + offset
    double offset = 0;
    unsigned length = 0;  // str only: characters, 1 to 250

    bool Scaled() const { return scale != 1 || offset != 0; }
};

// "u16" -> ValueType::u16; false for a name that is no type.
bool ParseValueType(const std::string& text, ValueType& type);
bool ParseByteOrder(const std::string& text, ByteOrder& order);
const char* ValueTypeName(ValueType type);
const char* ByteOrderName(ByteOrder order);
// "u16 s16 hex u32 s32 f32 f64 str", for messages.
std::string ValueTypeNames();

// Registers the value takes: 1, 2, 4, or (length + 1) / 2 for a string; 1
// for a bit (one coil).
unsigned RegisterCount(const ValueFormat& f);
bool IsInteger(ValueType type);

// Checks a format on its own: a string needs a length, a string's order is
// ABCD or BADC, the scale is finite and not 0, scale and offset are for
// numbers. False with a message otherwise.
bool CheckFormat(const ValueFormat& f, std::string& error);

// A value read back: a number (scaled), or the characters of a string.
struct Value {
    bool isstring = false;
    double number = 0;
    std::string text;
};

// Decodes RegisterCount(f) registers starting at words[0]. A string ends at
// its first NUL byte or at its length.
Value Decode(const ValueFormat& f, const std::uint16_t* words);

// The value as a person reads it: integers in full, floats in the fewest
// digits that give the same value back, hex as 0x1234, strings as they are
// (bytes from the controller: see Printable in textfile.h before they reach
// a terminal).
// Every number it prints, Encode takes back to the same registers.
std::string FormatValue(const ValueFormat& f, const Value& v);
// The same as a JSON value: a number, or a string; non-finite floats (which
// JSON cannot hold) as null.
nlohmann::ordered_json JsonValue(const ValueFormat& f, const Value& v);
// JSON as one line, for every JSON the host writes. A controller's string
// is bytes, not text: well-formed UTF-8 passes through as its characters,
// and each byte that is not part of it becomes U+FFFD (nlohmann-json's
// replace handler) rather than failing the whole record.
std::string JsonText(const nlohmann::ordered_json& value);


// Encodes the text of one value into registers. Integers are checked for
// range and must be whole after the scale and offset are taken off; floats
// must be finite and within range of their type; a string must fit its
// length. On error returns false and error names the value and what is wrong.
bool Encode(const ValueFormat& f, const std::string& text, std::vector<std::uint16_t>& words, std::string& error);

}  // namespace plchost

#endif
