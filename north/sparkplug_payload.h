// Sparkplug B payloads: the protobuf messages of an edge node (NBIRTH,
// NDEATH, DBIRTH, DDEATH, DDATA) built from tags and their readings, and the
// metrics of a command (NCMD, DCMD) read back. The generated protobuf code
// stays behind this header: nothing else in the tree includes it.
//
// Types: a tag's value goes out as the Sparkplug datatype that holds it
// exactly. u16 and hex are UInt16, s16 Int16, u32 UInt32, s32 Int32, f32
// Float, f64 Double, str String, a bit Boolean; a scaled tag (scale or
// offset) is Double, since its engineering value is no longer an integer.
// Int16 and Int32 ride in the schema's uint32 field as two's complement
// (-2 is 0xFFFFFFFE), UInt32 in its uint64 field, as Eclipse Tahu's codecs
// read them.
#ifndef PLCRTU_NORTH_SPARKPLUG_PAYLOAD_H
#define PLCRTU_NORTH_SPARKPLUG_PAYLOAD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/data/values.h"

namespace plcnorth {

// The numbers of the schema's DataType enumeration that a tag can take.
enum class SpType : std::uint32_t {
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};
const char* SpTypeName(SpType t);
SpType SpTypeOf(const plchost::ValueFormat& f);

// The Sparkplug quality property (key "Quality", Int32). Good is implied by
// its absence.
enum class SpQuality { good, bad, stale };
constexpr std::int32_t QUALITY_BAD = 0;
constexpr std::int32_t QUALITY_GOOD = 192;
constexpr std::int32_t QUALITY_STALE = 500;

// Property keys of a metric, as SCADA hosts commonly read them.
constexpr const char* PROP_QUALITY = "Quality";
constexpr const char* PROP_UNIT = "engUnit";
constexpr const char* PROP_DESCRIPTION = "Documentation";

// One metric of a payload. Pointers are borrowed for the call only.
struct MetricOut {
    const std::string* name = nullptr;  // births (and NDEATH's bdSeq); DDATA goes by alias only
    bool hasalias = true;
    std::uint64_t alias = 0;
    SpType type = SpType::UInt16;
    bool withtype = true;            // births name the type; DDATA may leave it to the alias
    std::uint64_t timestamp = 0;     // ms since 1970, when the value was read
    const plchost::Value* value = nullptr;  // nullptr: is_null
    bool historical = false;
    SpQuality quality = SpQuality::good;
    const std::string* unit = nullptr;         // empty or nullptr: no property
    const std::string* description = nullptr;
};

// Builds one payload at a time, reusing its buffers from one to the next.
class PayloadEncoder {
public:
    PayloadEncoder();
    ~PayloadEncoder();
    PayloadEncoder(const PayloadEncoder&) = delete;
    PayloadEncoder& operator=(const PayloadEncoder&) = delete;

    // hasseq false: the payload has no seq (NDEATH).
    void Begin(std::uint64_t timestamp, bool hasseq, std::uint64_t seq);
    void Add(const MetricOut& m);
    void AddBool(const std::string& name, bool value, std::uint64_t timestamp);  // no alias: Node Control/Rebirth
    void AddInt64(const std::string& name, std::int64_t value, std::uint64_t timestamp);  // no alias: bdSeq
    std::size_t Metrics() const;
    // The payload's bytes; the encoder is ready for the next Begin.
    std::string Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A metric of a command, as the host sent it.
struct CommandMetric {
    bool hasname = false, hasalias = false;
    std::string name;
    std::uint64_t alias = 0;
    bool hastype = false;
    std::uint32_t type = 0;
    bool isnull = false;
    // The value as text the host library's codec takes ("21.5", "-3",
    // "true"), or empty with a reason when it has none a tag could take.
    std::string text;
    std::string problem;
    // The schema's field the value came in.
    enum class Field : std::uint8_t { none, int32, int64, float32, float64, boolean, string, other };
    Field field = Field::none;
};

// Why a command's metric does not fit a metric born as type want, or empty
// when it does: a datatype given must be the birth's, as a host learns it
// there (a Boolean is no UInt16, a String "77" no number), the value must
// be in the field that type uses, and a string well-formed UTF-8.
std::string CommandMismatch(const CommandMetric& c, SpType want);

// Decodes an NCMD or DCMD payload; false with a message on bytes that are
// no Sparkplug payload.
bool DecodeCommand(const std::string& bytes, std::vector<CommandMetric>& metrics, std::string& error);

}  // namespace plcnorth

#endif
