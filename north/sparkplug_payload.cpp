/*
 * Turns tag readings into the bytes of a Sparkplug B protobuf payload and turns command payloads
 * back into plain structs. Going out, Begin resets the one message the encoder owns, the Add calls
 * append metrics to it, and Finish serializes and empties it, so the calls must come in that
 * order. SetValue picks the protobuf field from the metric's type. Coming in, DecodeCommand parses
 * the bytes and has CommandText put a metric's value into text or give a reason why it can't.
 * CommandMismatch then compares such a decoded metric with the type its tag was born with.
 */
#include "north/sparkplug_payload.h"

#include <charconv>
#include <cmath>

#include "host/data/textfile.h"
#include "sparkplug_b.pb.h"

namespace plcnorth {

namespace pb = org::eclipse::tahu::protobuf;

namespace {

// The schema's Int32, which the quality property takes.
constexpr std::uint32_t SPTYPE_INT32 = static_cast<std::uint32_t>(SpType::Int32);
constexpr std::uint32_t SPTYPE_STRING = static_cast<std::uint32_t>(SpType::String);

// A property set holds keys and values as two parallel lists, matched by position. Both must be
// appended together, or the later properties would pair with the wrong keys.
void AddProperty(pb::Payload_PropertySet& set, const char* key, const std::string& text) {
    set.add_keys(key);
    pb::Payload_PropertyValue* v = set.add_values();
    v->set_type(SPTYPE_STRING);
    v->set_string_value(text);
}

void AddQuality(pb::Payload_PropertySet& set, std::int32_t quality) {
    set.add_keys(PROP_QUALITY);
    pb::Payload_PropertyValue* v = set.add_values();
    v->set_type(SPTYPE_INT32);
    v->set_int_value(static_cast<std::uint32_t>(quality));
}

// The type alone decides which field is filled, so it must be the type the receiver was told for
// this metric, even when the datatype itself is not sent.
void SetValue(pb::Payload_Metric& m, SpType type, const plchost::Value& v) {
    switch (type) {
    case SpType::UInt16: m.set_int_value(static_cast<std::uint32_t>(v.number)); break;
    case SpType::Int16:
    // The step through int32_t keeps the sign: -3 becomes 0xFFFFFFFD. Converting a negative
    // floating-point number straight to an unsigned type is undefined in C++.
    case SpType::Int32: m.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(v.number))); break;
    case SpType::UInt32:
    case SpType::UInt64: m.set_long_value(static_cast<std::uint64_t>(v.number)); break;
    case SpType::Int64: m.set_long_value(static_cast<std::uint64_t>(static_cast<std::int64_t>(v.number))); break;
    case SpType::Float: m.set_float_value(static_cast<float>(v.number)); break;
    case SpType::Double: m.set_double_value(v.number); break;
    case SpType::Boolean: m.set_boolean_value(v.number != 0); break;
    case SpType::String: m.set_string_value(v.text); break;
    }
}

template <class T>
std::string Text(T v) {
    // 64 characters hold the longest result: 20 for a 64-bit integer, 24 for a double in its
    // shortest form. to_chars writes no terminating zero, so the string is cut at r.ptr. It
    // ignores the locale, and a float 0.1 gives "0.1", the shortest text that reads back as the
    // same float.
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// A command's value as the text the host library's codec parses.
void CommandText(const pb::Payload_Metric& m, CommandMetric& c) {
    // Without a datatype this is 0, which matches no signed type below, so integers are then read
    // as unsigned.
    const std::uint32_t type = c.hastype ? c.type : 0;
    using Field = CommandMetric::Field;
    switch (m.value_case()) {
    case pb::Payload_Metric::kIntValue: c.field = Field::int32; break;
    case pb::Payload_Metric::kLongValue: c.field = Field::int64; break;
    case pb::Payload_Metric::kFloatValue: c.field = Field::float32; break;
    case pb::Payload_Metric::kDoubleValue: c.field = Field::float64; break;
    case pb::Payload_Metric::kBooleanValue: c.field = Field::boolean; break;
    case pb::Payload_Metric::kStringValue: c.field = Field::string; break;
    case pb::Payload_Metric::VALUE_NOT_SET: c.field = Field::none; break;
    default: c.field = Field::other; break;
    }
    switch (m.value_case()) {
    case pb::Payload_Metric::kIntValue:
        // The field is unsigned on the wire, and only the datatype tells a negative number apart:
        // 0xFFFFFFFE is "-2" as Int32 but "4294967294" as UInt32.
        if (type == static_cast<std::uint32_t>(SpType::Int16) || type == static_cast<std::uint32_t>(SpType::Int32) ||
            type == 1 /* Int8 */)
            c.text = Text(static_cast<std::int32_t>(m.int_value()));
        else
            c.text = Text(m.int_value());
        return;
    case pb::Payload_Metric::kLongValue:
        if (type == static_cast<std::uint32_t>(SpType::Int64))
            c.text = Text(static_cast<std::int64_t>(m.long_value()));
        else
            c.text = Text(m.long_value());
        return;
    case pb::Payload_Metric::kFloatValue:
        // NaN and the infinities leave the switch for the message after it, and text stays empty.
        // The other cases return, so they never reach that message.
        if (!std::isfinite(m.float_value())) break;
        c.text = Text(m.float_value());
        return;
    case pb::Payload_Metric::kDoubleValue:
        if (!std::isfinite(m.double_value())) break;
        c.text = Text(m.double_value());
        return;
    case pb::Payload_Metric::kBooleanValue: c.text = m.boolean_value() ? "1" : "0"; return;
    case pb::Payload_Metric::kStringValue: c.text = m.string_value(); return;
    case pb::Payload_Metric::VALUE_NOT_SET:
        c.problem = c.isnull ? "a null value" : "no value";
        return;
    default: c.problem = "a value of a kind no tag holds (bytes, a data set, a template)"; return;
    }
    c.problem = "a value that is not finite";
}

}  // namespace

// The checks run from the datatype to the field to the string's bytes, and the first that fails
// gives the message.
std::string CommandMismatch(const CommandMetric& c, SpType want) {
    using Field = CommandMetric::Field;
    const auto wanted = static_cast<std::uint32_t>(want);
    // A datatype is compared only when the command carries one; otherwise the field the value came
    // in has to decide.
    if (c.hastype && c.type != wanted) {
        const std::string given = pb::DataType_IsValid(static_cast<int>(c.type))
                                      ? pb::DataType_Name(static_cast<pb::DataType>(c.type))
                                      : "unknown (" + std::to_string(c.type) + ")";
        return "datatype " + given + ", the metric is " + SpTypeName(want) + " (as in its birth)";
    }
    // An empty result here does not mean there is a value to use: the caller must look at
    // c.problem too.
    if (c.field == Field::none || c.field == Field::other) return std::string();  // its problem says why
    bool fits = false;
    switch (want) {
    case SpType::Int16:
    case SpType::Int32:
    case SpType::Int64:
    case SpType::UInt16:
    case SpType::UInt32:
    // Either integer field passes for any integer type, so an Int16 metric sent as a 64-bit
    // integer is no mismatch.
    case SpType::UInt64: fits = c.field == Field::int32 || c.field == Field::int64; break;
    case SpType::Float: fits = c.field == Field::float32; break;
    case SpType::Double: fits = c.field == Field::float64; break;
    case SpType::Boolean: fits = c.field == Field::boolean; break;
    case SpType::String: fits = c.field == Field::string; break;
    }
    // Indexed by the number of the Field enumerator, from none = 0 to other = 7, so the two lists
    // must keep the same order. A Boolean metric sent in the int32 field gives "an integer value,
    // the metric is Boolean (as in its birth)".
    static const char* const names[] = {"no", "an integer", "a 64-bit integer", "a float", "a double",
                                        "a boolean", "a string", "another"};
    if (!fits)
        return std::string(names[static_cast<int>(c.field)]) + " value, the metric is " + SpTypeName(want) +
               " (as in its birth)";
    if (c.field == Field::string && !plchost::IsUtf8(c.text)) return "a string that is not UTF-8";
    return std::string();
}

const char* SpTypeName(SpType t) {
    switch (t) {
    case SpType::Int16: return "Int16";
    case SpType::Int32: return "Int32";
    case SpType::Int64: return "Int64";
    case SpType::UInt16: return "UInt16";
    case SpType::UInt32: return "UInt32";
    case SpType::UInt64: return "UInt64";
    case SpType::Float: return "Float";
    case SpType::Double: return "Double";
    case SpType::Boolean: return "Boolean";
    case SpType::String: return "String";
    }
    // Reached only by a number that is none of the enumerators, which an enum class can hold after
    // a cast.
    return "?";
}

SpType SpTypeOf(const plchost::ValueFormat& f) {
    using plchost::ValueType;
    if (f.type == ValueType::boolean) return SpType::Boolean;
    if (f.type == ValueType::str) return SpType::String;
    // Must stand before the integer cases: a u16 with a scale would otherwise go out as UInt16 and
    // lose its fraction. Booleans and strings are settled above, so scaling does not change their
    // type.
    if (f.Scaled()) return SpType::Double;
    switch (f.type) {
    case ValueType::u16:
    case ValueType::hex: return SpType::UInt16;
    case ValueType::s16: return SpType::Int16;
    case ValueType::u32: return SpType::UInt32;
    case ValueType::s32: return SpType::Int32;
    case ValueType::f32: return SpType::Float;
    case ValueType::f64: return SpType::Double;
    default: break;
    }
    return SpType::Double;
}

struct PayloadEncoder::Impl {
    pb::Payload payload;
};

PayloadEncoder::PayloadEncoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
PayloadEncoder::~PayloadEncoder() = default;

void PayloadEncoder::Begin(std::uint64_t timestamp, bool hasseq, std::uint64_t seq) {
    pb::Payload& p = impl_->payload;
    // Clearing also drops a seq left by an earlier payload, so hasseq false really leaves the
    // field out. Protobuf keeps the memory of cleared metrics for the next ones.
    p.Clear();
    p.set_timestamp(timestamp);
    if (hasseq) p.set_seq(seq);
}

void PayloadEncoder::Add(const MetricOut& m) {
    pb::Payload_Metric* out = impl_->payload.add_metrics();
    if (m.name) out->set_name(*m.name);
    if (m.hasalias) out->set_alias(m.alias);
    out->set_timestamp(m.timestamp);
    // Leaving the datatype out does not change the encoding: m.type still picks the value's field
    // below.
    if (m.withtype) out->set_datatype(static_cast<std::uint32_t>(m.type));
    if (m.historical) out->set_is_historical(true);
    if (m.value) SetValue(*out, m.type, *m.value);
    else out->set_is_null(true);
    const bool unit = m.unit && !m.unit->empty(), description = m.description && !m.description->empty();
    // mutable_properties creates the set when called, so it is reached only when there is a
    // property to put in; a good metric without unit or description carries none.
    if (unit || description || m.quality != SpQuality::good) {
        pb::Payload_PropertySet* props = out->mutable_properties();
        if (unit) AddProperty(*props, PROP_UNIT, *m.unit);
        if (description) AddProperty(*props, PROP_DESCRIPTION, *m.description);
        if (m.quality != SpQuality::good) AddQuality(*props, m.quality == SpQuality::bad ? QUALITY_BAD : QUALITY_STALE);
    }
}

void PayloadEncoder::AddBool(const std::string& name, bool value, std::uint64_t timestamp) {
    pb::Payload_Metric* out = impl_->payload.add_metrics();
    out->set_name(name);
    out->set_timestamp(timestamp);
    out->set_datatype(static_cast<std::uint32_t>(SpType::Boolean));
    out->set_boolean_value(value);
}

void PayloadEncoder::AddInt64(const std::string& name, std::int64_t value, std::uint64_t timestamp) {
    pb::Payload_Metric* out = impl_->payload.add_metrics();
    out->set_name(name);
    out->set_timestamp(timestamp);
    out->set_datatype(static_cast<std::uint32_t>(SpType::Int64));
    // Sent as two's complement in the unsigned field: -1 becomes 0xFFFFFFFFFFFFFFFF.
    out->set_long_value(static_cast<std::uint64_t>(value));
}

// Counts what was added since Begin and is 0 again after Finish, so ask before finishing.
std::size_t PayloadEncoder::Metrics() const { return static_cast<std::size_t>(impl_->payload.metrics_size()); }

std::string PayloadEncoder::Finish() {
    std::string bytes;
    impl_->payload.SerializeToString(&bytes);
    impl_->payload.Clear();
    return bytes;
}

// On failure only error is written and metrics keeps its old contents; on success metrics is
// replaced and error is left alone. A metric without a usable value is still listed, with its
// problem set.
bool DecodeCommand(const std::string& bytes, std::vector<CommandMetric>& metrics, std::string& error) {
    pb::Payload p;
    if (!p.ParseFromString(bytes)) {
        error = "not a Sparkplug B payload (" + std::to_string(bytes.size()) + " bytes that do not parse)";
        return false;
    }
    metrics.clear();
    for (const pb::Payload_Metric& m : p.metrics()) {
        CommandMetric c;
        // The getters return a default for an absent field, so the has flags are kept beside them:
        // alias 0 may be a real alias or none at all.
        c.hasname = m.has_name();
        c.name = m.name();
        c.hasalias = m.has_alias();
        c.alias = m.alias();
        c.hastype = m.has_datatype();
        c.type = m.datatype();
        c.isnull = m.has_is_null() && m.is_null();
        // Comes after the type and null flags are filled in, since it reads both to choose signed
        // or unsigned text and to word the problem.
        CommandText(m, c);
        metrics.push_back(std::move(c));
    }
    return true;
}

}  // namespace plcnorth
