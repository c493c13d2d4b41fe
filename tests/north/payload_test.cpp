// A tag's message as the JSON north writes it by hand, against the same
// message built as a JSON object and dumped by the JSON library (what the
// north did before): the same text, byte for byte, for every kind of value,
// quality and error text, so the schema tests and every subscriber see no
// difference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/data/poller.h"
#include "north/json_north.h"

namespace {

using plchost::Tag;
using plchost::Value;
using plchost::ValueType;
using plcnorth::Quality;

// Builds the expected text the slow way, as the yardstick for TagPayload. The ordered object keeps
// keys in insertion order, so the order of the assignments below is part of the expected bytes:
// value, ts, quality, error if there is one, seq. A null v means no value is known and gives a
// JSON null.
std::string Reference(const Tag& t, const Value* v, std::int64_t ms, Quality q, const std::string& error,
                      std::uint64_t seq) {
    nlohmann::ordered_json j;
    if (!v) j["value"] = nullptr;
    else if (t.format.type == ValueType::boolean) j["value"] = v->number != 0;
    else j["value"] = plchost::JsonValue(t.format, *v);
    j["ts"] = plchost::IsoTime(ms);
    j["quality"] = plcnorth::QualityName(q);
    // The key depends on the quality alone: a bad or stale tag with an empty text still gets
    // "error":"", and a good one drops whatever error was passed.
    if (q != Quality::good) j["error"] = error;
    j["seq"] = seq;
    return plchost::JsonText(j);
}

Tag Make(ValueType type, double scale = 1, double offset = 0) {
    Tag t;
    t.name = "t";
    t.format.type = type;
    t.format.scale = scale;
    t.format.offset = offset;
    // Some texts in the cases are longer than 8 bytes; they are put straight into a Value, not
    // decoded from registers.
    if (type == ValueType::str) t.format.length = 8;
    return t;
}

Value Number(double n) {
    Value v;
    v.number = n;
    return v;
}

Value Text(const std::string& s) {
    Value v;
    v.isstring = true;
    v.text = s;
    return v;
}

TEST(TagPayload, IsTheJsonLibrarysTextForEveryKindOfValue) {
    // JSON has no literal for NaN or infinity, so these must come out as null, for an integer type
    // as well.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Tag tag;
        Value value;
    };
    // The f32 made from float 0.1 is 0.10000000149011612 once widened to double, so a writer that
    // printed it with double precision would differ from the reference. The last strings cover
    // quotes, control characters, multi-byte UTF-8 and bytes that are not UTF-8.
    const std::vector<Case> cases = {
        {Make(ValueType::u16), Number(0)},
        {Make(ValueType::u16), Number(65535)},
        {Make(ValueType::s16), Number(-32768)},
        {Make(ValueType::s16), Number(-0.0)},
        {Make(ValueType::u32), Number(4294967295.0)},
        {Make(ValueType::s32), Number(-2147483648.0)},
        {Make(ValueType::hex), Number(0xBEEF)},
        {Make(ValueType::boolean), Number(1)},
        {Make(ValueType::boolean), Number(0)},
        {Make(ValueType::f32), Number(21.5)},
        {Make(ValueType::f32), Number(static_cast<float>(0.1))},
        {Make(ValueType::f64), Number(1e300)},
        {Make(ValueType::f64), Number(-1.0)},
        {Make(ValueType::f64), Number(nan)},
        {Make(ValueType::f64), Number(inf)},
        {Make(ValueType::u16, 0.1), Number(123.4)},
        {Make(ValueType::s16, 1, -40), Number(-12)},
        {Make(ValueType::u16), Number(nan)},
        {Make(ValueType::str), Text("BOILER2")},
        {Make(ValueType::str), Text("")},
        {Make(ValueType::str), Text("a\"b\\c\n\t\x01\x7f")},
        {Make(ValueType::str), Text("caf\xc3\xa9 \xe2\x82\xac")},
        {Make(ValueType::str), Text("bad \xff\xfe utf-8 \xc3")},
    };
    for (const Case& c : cases) {
        // Puts the expected message of the case into any failure, since the loops share one
        // assertion.
        SCOPED_TRACE(Reference(c.tag, &c.value, 0, Quality::good, "", 1));
        // The last two times lie in the same second, at 567 and 9 ms; the 9 shows up missing
        // leading zeros.
        for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{1798241234567}, std::int64_t{1798241234009}})
            EXPECT_EQ(plcnorth::TagPayload(c.tag, &c.value, ms, Quality::good, "", 17),
                      Reference(c.tag, &c.value, ms, Quality::good, "", 17));
    }
}

TEST(TagPayload, BadAndStaleCarryTheirErrorEscapedAsTheLibraryDoes) {
    const Tag t = Make(ValueType::u16);
    const Value v = Number(7);
    const std::vector<std::string> errors = {"timeout", "station 3 in backoff: \"no answer\"", "line\nbroken \xff",
                                             ""};
    for (const std::string& e : errors) {
        EXPECT_EQ(plcnorth::TagPayload(t, nullptr, 1798241234567, Quality::bad, e, 2),
                  Reference(t, nullptr, 1798241234567, Quality::bad, e, 2));
        // Stale still carries a value beside its error, unlike the bad message above. The sequence
        // number is the largest 64-bit unsigned one, which a signed or double conversion would
        // change.
        EXPECT_EQ(plcnorth::TagPayload(t, &v, 1798241234567, Quality::stale, e, 18446744073709551615ull),
                  Reference(t, &v, 1798241234567, Quality::stale, e, 18446744073709551615ull));
    }
}

TEST(TagPayload, TheTimeIsRightAcrossSecondsAndDaysOnOneThread) {
    // The date and second are kept from one message to the next: every
    // millisecond of a change of second and of day must still be right.
    const Tag t = Make(ValueType::u16);
    const Value v = Number(1);
    // 1798243200000 is a whole multiple of 86400000, a UTC midnight, so the loop runs from 10 ms
    // before it to 10 ms after.
    for (std::int64_t ms = 1798243199990; ms < 1798243200011; ++ms)
        EXPECT_EQ(plcnorth::TagPayload(t, &v, ms, Quality::good, "", 1), Reference(t, &v, ms, Quality::good, "", 1));
    // Order matters here: time jumps far back, then from second 5 to second 4, then before the
    // epoch, where -1 is 999 ms into second -1 and division must round down, and at last forward
    // again.
    for (const std::int64_t ms : {std::int64_t{5000}, std::int64_t{4999}, std::int64_t{-1}, std::int64_t{1798243200000}})
        EXPECT_EQ(plcnorth::TagPayload(t, &v, ms, Quality::good, "", 1), Reference(t, &v, ms, Quality::good, "", 1));
}

}  // namespace
