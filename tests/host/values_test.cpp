// Typed values against registers written down by hand: 3.14 as f32 is
// 0x4048F5C3, so ABCD is 4048 F5C3, CDAB F5C3 4048, BADC 4840 C3F5 and DCBA
// C3F5 4840; pi as f64 is 0x400921FB54442D18; the integers' extremes; strings
// of odd length; and the writes that must be refused, each naming its value.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "host/data/textfile.h"
#include "host/data/values.h"

namespace {

using plchost::ByteOrder;
using plchost::ValueFormat;
using plchost::ValueType;

ValueFormat Format(const char* type, const char* order = "ABCD", double scale = 1, double offset = 0,
                   unsigned length = 0) {
    ValueFormat f;
    EXPECT_TRUE(plchost::ParseValueType(type, f.type)) << type;
    EXPECT_TRUE(plchost::ParseByteOrder(order, f.order)) << order;
    f.scale = scale;
    f.offset = offset;
    f.length = length;
    return f;
}

struct Case {
    const char* type;
    const char* order;
    std::vector<std::uint16_t> words;
    const char* shown;  // as the tool shows it, and as written back
    double scale = 1, offset = 0;
    unsigned length = 0;
};

// Each row both ways: the registers decode to the text, the text encodes to
// the registers.
const Case cases[] = {
    {"f32", "ABCD", {0x4048, 0xF5C3}, "3.14"},
    {"f32", "CDAB", {0xF5C3, 0x4048}, "3.14"},
    {"f32", "BADC", {0x4840, 0xC3F5}, "3.14"},
    {"f32", "DCBA", {0xC3F5, 0x4840}, "3.14"},
    {"f32", "ABCD", {0xC2F6, 0xE979}, "-123.456"},
    {"f32", "ABCD", {0x0000, 0x0000}, "0"},
    {"f64", "ABCD", {0x4009, 0x21FB, 0x5444, 0x2D18}, "3.141592653589793"},
    {"f64", "CDAB", {0x2D18, 0x5444, 0x21FB, 0x4009}, "3.141592653589793"},
    {"f64", "BADC", {0x0940, 0xFB21, 0x4454, 0x182D}, "3.141592653589793"},
    {"f64", "DCBA", {0x182D, 0x4454, 0xFB21, 0x0940}, "3.141592653589793"},
    {"f64", "ABCD", {0x3FF0, 0x0000, 0x0000, 0x0000}, "1"},
    {"u16", "ABCD", {0xFFFE}, "65534"},
    {"u16", "BADC", {0x3412}, "4660"},
    {"s16", "ABCD", {0xFFFE}, "-2"},
    {"s16", "ABCD", {0x8000}, "-32768"},
    {"s16", "ABCD", {0x7FFF}, "32767"},
    {"s16", "BADC", {0xFEFF}, "-2"},
    {"hex", "ABCD", {0x00FF}, "0x00FF"},
    {"u32", "ABCD", {0xFFFF, 0xFFFF}, "4294967295"},
    {"u32", "ABCD", {0x0001, 0x0000}, "65536"},
    {"u32", "CDAB", {0x0000, 0x0001}, "65536"},
    {"u32", "ABCD", {0x1234, 0x5678}, "305419896"},
    {"u32", "CDAB", {0x5678, 0x1234}, "305419896"},
    {"u32", "BADC", {0x3412, 0x7856}, "305419896"},
    {"u32", "DCBA", {0x7856, 0x3412}, "305419896"},
    {"s32", "ABCD", {0x8000, 0x0000}, "-2147483648"},
    {"s32", "CDAB", {0x0000, 0x8000}, "-2147483648"},
    {"s32", "ABCD", {0x7FFF, 0xFFFF}, "2147483647"},
    {"s32", "ABCD", {0xFFFF, 0xFFFE}, "-2"},
    {"s32", "CDAB", {0xFFFE, 0xFFFF}, "-2"},
    // The extremes, as a read prints them, write back to the same registers.
    {"f32", "ABCD", {0x7F7F, 0xFFFF}, "3.4028235e+38"},
    {"f32", "ABCD", {0xFF7F, 0xFFFF}, "-3.4028235e+38"},
    {"f32", "ABCD", {0x0080, 0x0000}, "1.1754944e-38"},
    {"f32", "ABCD", {0x0000, 0x0001}, "1e-45"},
    {"f32", "ABCD", {0x8000, 0x0001}, "-1e-45"},
    {"f32", "ABCD", {0x3DCC, 0xCCCD}, "0.1"},
    {"f32", "ABCD", {0x4B7F, 0xFFFF}, "16777215"},
    {"f64", "ABCD", {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF}, "1.7976931348623157e+308"},
    {"f64", "ABCD", {0xFFEF, 0xFFFF, 0xFFFF, 0xFFFF}, "-1.7976931348623157e+308"},
    {"f64", "ABCD", {0x0010, 0x0000, 0x0000, 0x0000}, "2.2250738585072014e-308"},
    {"f64", "ABCD", {0x3FB9, 0x9999, 0x9999, 0x999A}, "0.1"},
    {"u16", "ABCD", {0xFFFF}, "65535"},
    {"u16", "ABCD", {0x0000}, "0"},
    {"hex", "ABCD", {0xFFFF}, "0xFFFF"},
    {"u32", "ABCD", {0x0000, 0x0000}, "0"},
    {"u16", "ABCD", {0xFFFF}, "6553.5", 0.1},
    {"u32", "ABCD", {0xFFFF, 0xFFFF}, "4294967.295", 0.001},
    {"s32", "ABCD", {0x8000, 0x0000}, "-214748364.8", 0.1},
    {"s16", "ABCD", {0x8000}, "-3266.8", 0.1, 10},
    // A scaled float is printed to 7 digits, which may lie past the largest
    // float: it is still taken.
    {"f32", "ABCD", {0x7F7F, 0xFFFF}, "6.805647e+38", 2},
    // Engineering units: raw * scale + offset.
    {"s16", "ABCD", {0xFF38}, "-20", 0.1},
    {"u16", "ABCD", {215}, "-18.5", 0.1, -40},
    {"s32", "CDAB", {0x3039, 0x0000}, "123.45", 0.01},
    {"f32", "ABCD", {0x4048, 0xF5C3}, "31.4", 10},
    // Strings: the first character high in ABCD, low in BADC; an odd length
    // leaves the last byte NUL.
    {"str", "ABCD", {0x4845, 0x4C4C, 0x4F00}, "HELLO", 1, 0, 5},
    {"str", "BADC", {0x4548, 0x4C4C, 0x004F}, "HELLO", 1, 0, 5},
    {"str", "ABCD", {0x4142, 0x0000}, "AB", 1, 0, 4},
    {"str", "ABCD", {0x5A00}, "Z", 1, 0, 1},
};

class Values : public testing::TestWithParam<Case> {};

TEST_P(Values, RegistersDecodeToTheValueAndTheValueEncodesToTheRegisters) {
    const Case& c = GetParam();
    const ValueFormat f = Format(c.type, c.order, c.scale, c.offset, c.length);
    ASSERT_EQ(plchost::RegisterCount(f), c.words.size());
    EXPECT_EQ(plchost::FormatValue(f, plchost::Decode(f, c.words.data())), c.shown);
    std::vector<std::uint16_t> words;
    std::string error;
    ASSERT_TRUE(plchost::Encode(f, c.shown, words, error)) << error;
    EXPECT_EQ(words, c.words);
}

std::string Name(const char* type, const char* order, std::size_t index) {
    return std::string(type) + "_" + order + "_" + std::to_string(index);
}

INSTANTIATE_TEST_SUITE_P(Table, Values, testing::ValuesIn(cases), [](const testing::TestParamInfo<Case>& i) {
    return Name(i.param.type, i.param.order, i.index);
});

// The number every output carries (a binding's double, a JSON line,
// Sparkplug): a float32 as the shortest decimal that reads back as the same
// float, a scaled value as the decimal result, each as its nearest double,
// the very double the C++ literal on the right stands for.
struct AsWritten {
    const char* type;
    std::vector<std::uint16_t> words;
    double scale, offset;
    double number;
    const char* shown;
    bool writesback = true;  // the text encodes to the registers again
};

const AsWritten aswritten[] = {
    {"f32", {0x4048, 0xF5C3}, 1, 0, 3.14, "3.14"},
    {"f32", {0x3DCC, 0xCCCD}, 1, 0, 0.1, "0.1"},
    {"f32", {0x33D6, 0xBF95}, 1, 0, 1e-7, "1e-07"},
    {"f32", {0x7F7F, 0xFFFF}, 1, 0, 3.4028235e38, "3.4028235e+38"},
    {"f32", {0xFF7F, 0xFFFF}, 1, 0, -3.4028235e38, "-3.4028235e+38"},
    {"f32", {0x0000, 0x0001}, 1, 0, 1e-45, "1e-45"},
    {"f32", {0x007F, 0xFFFF}, 1, 0, 1.1754942e-38, "1.1754942e-38"},
    {"f32", {0x4B7F, 0xFFFF}, 1, 0, 16777215, "16777215"},
    {"f64", {0x3FB9, 0x9999, 0x9999, 0x999A}, 1, 0, 0.1, "0.1"},
    {"u16", {227}, 0.1, 0, 22.7, "22.7"},
    {"s16", {0xFF1D}, 0.1, 0, -22.7, "-22.7"},
    {"u16", {12345}, 0.01, 0, 123.45, "123.45"},
    {"u16", {3}, 1.5, 0.1, 4.6, "4.6"},
    {"u16", {215}, 0.1, -40, -18.5, "-18.5"},
    {"u16", {400}, 0.1, -40, 0, "0"},
    {"s32", {0x0000, 0x0007}, 0.1, 0.2, 0.9, "0.9"},
    {"s16", {0xFF1D}, 0.1, 30, 7.3, "7.3"},
    {"s16", {0xFF1D}, 0.1, 22.7, 0, "0"},
    // Beside an offset 600 orders larger the raw value is lost in the nearest double.
    {"u16", {1}, 1e-300, 1e300, 1e300, "1e+300", false},
    {"u32", {0xFFFF, 0xFFFF}, 0.001, 0, 4294967.295, "4294967.295"},
    {"f32", {0x4048, 0xF5C3}, 10, 0, 31.4, "31.4"},
    {"f32", {0x3DCC, 0xCCCD}, 0.1, 0, 0.01, "0.01"},
    {"f32", {0x3DCC, 0xCCCD}, 3, 0, 0.3, "0.3"},
    {"f32", {0x7F7F, 0xFFFF}, 2, 0, 6.805647e38, "6.805647e+38"},
    {"f64", {0x3FB9, 0x9999, 0x9999, 0x999A}, 3, 0, 0.3, "0.3"},
    {"f64", {0x3FB9, 0x9999, 0x9999, 0x999A}, 1, 0.2, 0.3, "0.3"},
    {"f64", {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF}, 0.5, 0, 8.9884656743115785e307, "8.988465674311579e+307"},
};

TEST(Values, NumbersComeBackAsPeopleWroteThem) {
    for (const AsWritten& r : aswritten) {
        const ValueFormat f = Format(r.type, "ABCD", r.scale, r.offset);
        const plchost::Value v = plchost::Decode(f, r.words.data());
        EXPECT_EQ(v.number, r.number) << r.shown << ": " << plchost::FormatValue(f, v);
        EXPECT_EQ(plchost::FormatValue(f, v), r.shown);
        EXPECT_EQ(plchost::JsonValue(f, v).get<double>(), r.number) << r.shown;
        // Written back, the text gives the registers again; a scaled f64 is
        // divided back in binary, which may land a unit in the last place off.
        if (!r.writesback || (f.type == ValueType::f64 && f.Scaled())) continue;
        std::vector<std::uint16_t> back;
        std::string error;
        ASSERT_TRUE(plchost::Encode(f, plchost::FormatValue(f, v), back, error)) << error;
        EXPECT_EQ(back, r.words) << r.shown;
    }
}

TEST(Values, NegativeZeroNanAndInfinityAreKept) {
    const ValueFormat f32 = Format("f32");
    const std::uint16_t negzero[] = {0x8000, 0x0000}, nan[] = {0x7FC0, 0x0000}, inf[] = {0xFF80, 0x0000};
    const plchost::Value z = plchost::Decode(f32, negzero);
    EXPECT_TRUE(z.number == 0 && std::signbit(z.number));
    EXPECT_EQ(plchost::FormatValue(f32, z), "-0");
    EXPECT_TRUE(std::isnan(plchost::Decode(f32, nan).number));
    EXPECT_EQ(plchost::Decode(f32, inf).number, -HUGE_VAL);
    EXPECT_TRUE(std::isnan(plchost::Decode(Format("f32", "ABCD", 0.1), nan).number));
    EXPECT_EQ(plchost::JsonText(plchost::JsonValue(f32, plchost::Decode(f32, inf))), "null");
}

TEST(Values, StringsEndAtTheirLengthOrAtTheirFirstNul) {
    const ValueFormat three = Format("str", "ABCD", 1, 0, 3);
    const std::uint16_t hel[] = {0x4845, 0x4C41};  // "HELA": the A lies beyond the length
    EXPECT_EQ(plchost::Decode(three, hel).text, "HEL");
    const ValueFormat six = Format("str", "ABCD", 1, 0, 6);
    const std::uint16_t nul[] = {0x4142, 0x0043, 0x4400};
    EXPECT_EQ(plchost::Decode(six, nul).text, "AB");
}

TEST(Values, JsonHoldsNumbersAsNumbersAndStringsQuoted) {
    auto json = [](const ValueFormat& f, std::vector<std::uint16_t> w) {
        return plchost::JsonText(plchost::JsonValue(f, plchost::Decode(f, w.data())));
    };
    EXPECT_EQ(json(Format("f32"), {0x4048, 0xF5C3}), "3.14");
    EXPECT_EQ(json(Format("f32"), {0x7F7F, 0xFFFF}), "3.4028235e+38");
    EXPECT_EQ(json(Format("u32"), {0xFFFF, 0xFFFF}), "4294967295");
    EXPECT_EQ(json(Format("s16", "ABCD", 0.1), {0xFF38}), "-20");
    EXPECT_EQ(json(Format("hex"), {0x00FF}), "255");
    EXPECT_EQ(json(Format("f32"), {0x7FC0, 0x0000}), "null");
    // "A\ and a line feed; then UTF-8 as its characters, and a byte that is
    // no UTF-8 as U+FFFD (not as the Latin-1 character of its value).
    EXPECT_EQ(json(Format("str", "ABCD", 1, 0, 4), {0x2241, 0x5C0A}), "\"\\\"A\\\\\\n\"");
    EXPECT_EQ(json(Format("str", "ABCD", 1, 0, 6), {0x68C3, 0xA96C, 0x6C6F}), "\"h\xC3\xA9llo\"");
    EXPECT_EQ(json(Format("str", "ABCD", 1, 0, 4), {0x41FF, 0x4200}), "\"A\xEF\xBF\xBD" "B\"");
}

// What a table shows of a controller's string: no escape sequence reaches
// the terminal, and every byte that is not text can be told apart.
TEST(Values, PrintableEscapesControlsAndBytesThatAreNotUtf8) {
    const struct {
        const char* in;
        const char* shown;
    } rows[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
        {"a\rb\nc\td\x7F", "a\\x0Db\\x0Ac\\x09d\\x7F"},
        {"\xC2\x9B" "2J", "\\xC2\\x9B2J"},             // CSI as a C1 control in UTF-8
        {"\x9B" "2J", "\\x9B2J"},                         // and as a lone byte
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"\xC3", "\\xC3"},                                // cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                      // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},            // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& r : rows) EXPECT_EQ(plchost::Printable(r.in), r.shown) << r.in;
    EXPECT_EQ(plchost::Excerpt("C:\\dir\\\x1B"), "C:\\dir\\\\x1B");
}

// For text that must be UTF-8 (a web page, a Prometheus label): each byte
// that is not part of a well-formed sequence becomes U+FFFD; well-formed
// text, C1 controls and all, is left as it is.
TEST(Values, Utf8ReplacedKeepsUtf8AndReplacesEveryOtherByte) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"plain \\ \"x\"", "plain \\ \"x\""},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC2\x9B" "2J", "\xC2\x9B" "2J"},
        {"/dev/ttyX\xFF", "/dev/ttyX\xEF\xBF\xBD"},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},                                   // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // a surrogate
        {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // past U+10FFFF
        {"\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},            // a sequence broken off
    };
    for (const auto& r : rows) EXPECT_EQ(plchost::Utf8Replaced(r.in), r.out) << plchost::Printable(r.in);
}

struct Refusal {
    const char* type;
    const char* text;
    const char* says;  // part of the message besides the value itself
    double scale = 1, offset = 0;
    unsigned length = 0;
};

const Refusal refusals[] = {
    {"u16", "65536", "out of range for u16: 0 to 65535"},
    {"u16", "-1", "out of range for u16"},
    {"u16", "1.5", "not a whole number"},
    // An integer type never rounds: not by a fraction past the double's
    // precision, nor after scale and offset.
    {"u32", "4000000000.5", "not a whole number"},
    {"u16", "65534.99999", "not a whole number"},
    {"u16", "65534.99999999999999999", "not a whole number"},
    {"u16", "1.55e1", "not a whole number"},
    {"s32", "-2147483648.5", "not a whole number"},
    {"u32", "4000000000.5", "(raw 4000000000.25 after scale and offset) is not a whole number", 1, 0.25},
    {"u16", "32767.25", "not a whole number", 0.5},
    {"u16", "6553.50001", "not a whole number", 0.1},
    {"f32", "3.40282357e+38", "out of range for f32"},
    {"s16", "32768", "out of range for s16: -32768 to 32767"},
    {"s16", "-32769", "out of range for s16"},
    {"u32", "4294967296", "out of range for u32: 0 to 4294967295"},
    {"s32", "2147483648", "out of range for s32: -2147483648 to 2147483647"},
    {"s32", "-2147483649", "out of range for s32"},
    {"hex", "0x10000", "out of range for hex"},
    {"s16", "21.55", "not a whole number", 0.1},
    {"s16", "3276.8", "out of range for s16", 0.1},
    {"u16", "-41", "out of range for u16", 1, -40},
    {"f32", "1e39", "out of range for f32"},
    {"f32", "1e-50", "too small for f32"},
    {"f64", "1e309", "out of range for f64"},
    {"f64", "1e-400", "too small for f64"},
    {"f32", "nan", "not a number"},
    {"f32", "inf", "not a number"},
    {"u16", "12abc", "not a number"},
    {"u16", "", "not a number"},
    {"str", "TOOLONG", "has 7 characters; the str holds 5", 1, 0, 5},
    {"bool", "2", "not a bit"},
};

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, AWriteThatDoesNotFitIsRefusedNamingTheValue) {
    const Refusal& r = GetParam();
    const ValueFormat f = Format(r.type, "ABCD", r.scale, r.offset, r.length);
    std::vector<std::uint16_t> words{0xDEAD};
    std::string error;
    EXPECT_FALSE(plchost::Encode(f, r.text, words, error));
    EXPECT_TRUE(words.empty());
    EXPECT_NE(error.find(std::string("'") + r.text + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(refusals), [](const testing::TestParamInfo<Refusal>& i) {
    return Name(i.param.type, "value", i.index);
});

// Whole numbers however they are written.
TEST(Values, WholeNumbersInAnyNotationAreTaken) {
    const struct {
        const char* type;
        const char* text;
        std::uint16_t word;
    } rows[] = {
        {"u16", "1e3", 1000},    {"u16", "655.35e2", 65535}, {"u16", "65535.000", 65535},
        {"u16", "0.000000000000000001e18", 1}, {"s16", "-0", 0}, {"s16", "-32768.0", 0x8000},
        {"u16", "0x10", 16},     {"u16", "+7", 7},
    };
    for (const auto& r : rows) {
        std::vector<std::uint16_t> words;
        std::string error;
        EXPECT_TRUE(plchost::Encode(Format(r.type), r.text, words, error)) << r.text << ": " << error;
        EXPECT_EQ(words, std::vector<std::uint16_t>{r.word}) << r.text;
    }
}

TEST(Values, FormatsThatMakeNoSenseAreRefused) {
    std::string error;
    EXPECT_FALSE(plchost::CheckFormat(Format("str", "CDAB", 1, 0, 4), error));
    EXPECT_NE(error.find("ABCD"), std::string::npos) << error;
    EXPECT_FALSE(plchost::CheckFormat(Format("str"), error));  // no length
    EXPECT_FALSE(plchost::CheckFormat(Format("hex", "ABCD", 2), error));
    EXPECT_FALSE(plchost::CheckFormat(Format("u16", "ABCD", 0), error));
    EXPECT_TRUE(plchost::CheckFormat(Format("u16", "ABCD", 0.5, 3), error)) << error;
}

}  // namespace
