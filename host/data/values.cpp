#include "host/data/values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plchost {

namespace {

struct Named {
    const char* name;
    ValueType type;
};
constexpr Named typenames[] = {
    {"u16", ValueType::u16}, {"s16", ValueType::s16}, {"hex", ValueType::hex}, {"u32", ValueType::u32},
    {"s32", ValueType::s32}, {"f32", ValueType::f32}, {"f64", ValueType::f64}, {"str", ValueType::str},
    {"bool", ValueType::boolean},
};
constexpr const char* ordernames[] = {"ABCD", "CDAB", "BADC", "DCBA"};

constexpr unsigned MAXSTRING = 250;  // characters: 125 registers, one reply

// Bytes of a value, high byte first.
unsigned ValueBytes(ValueType t) {
    switch (t) {
    case ValueType::u32:
    case ValueType::s32:
    case ValueType::f32: return 4;
    case ValueType::f64: return 8;
    default: return 2;
    }
}

bool SwapsRegisters(ByteOrder o) { return o == ByteOrder::CDAB || o == ByteOrder::DCBA; }
bool SwapsBytes(ByteOrder o) { return o == ByteOrder::BADC || o == ByteOrder::DCBA; }

// The one place bytes meet registers: the value's bytes, high byte first, to
// and from registers in the given order.
void BytesToRegisters(const std::uint8_t* b, unsigned nbytes, ByteOrder o, std::uint16_t* words) {
    const unsigned n = nbytes / 2;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned k = SwapsRegisters(o) ? n - 1 - i : i;
        const std::uint8_t hi = b[2 * k], lo = b[2 * k + 1];
        words[i] = SwapsBytes(o) ? static_cast<std::uint16_t>(lo << 8 | hi) : static_cast<std::uint16_t>(hi << 8 | lo);
    }
}

void RegistersToBytes(const std::uint16_t* words, unsigned nbytes, ByteOrder o, std::uint8_t* b) {
    const unsigned n = nbytes / 2;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned k = SwapsRegisters(o) ? n - 1 - i : i;
        const std::uint8_t hi = static_cast<std::uint8_t>(words[i] >> 8), lo = static_cast<std::uint8_t>(words[i]);
        b[2 * k] = SwapsBytes(o) ? lo : hi;
        b[2 * k + 1] = SwapsBytes(o) ? hi : lo;
    }
}

std::uint64_t BigEndian(const std::uint8_t* b, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

void PutBigEndian(std::uint64_t v, unsigned n, std::uint8_t* b) {
    for (unsigned i = n; i-- > 0; v >>= 8) b[i] = static_cast<std::uint8_t>(v);
}

// %.*g of v, in a string as long as the text: no buffer to outgrow (gcc
// 12 without optimisation cannot bound the digits and warns of a cut).
std::string FormatG(int digits, double v) {
    const int n = std::snprintf(nullptr, 0, "%.*g", digits, v);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    std::snprintf(&s[0], s.size() + 1, "%.*g", digits, v);
    return s;
}

// The fewest significant digits, up to most, that read back as the same
// value; %.*g with most digits when none do.
template <typename T>
std::string Shortest(T v, int most) {
    for (int p = 1; p <= most; ++p) {
        const std::string text = FormatG(p, static_cast<double>(v));
        T back;
        if (sizeof(T) == sizeof(float)) back = static_cast<T>(std::strtof(text.c_str(), nullptr));
        else back = static_cast<T>(std::strtod(text.c_str(), nullptr));
        if (back != v) continue;
        // %g writes 20 as 2e+01 at one digit: give it the digits to stand plain.
        const double mag = std::fabs(static_cast<double>(v));
        const int exp10 = mag > 0 ? static_cast<int>(std::floor(std::log10(mag))) : 0;
        if (text.find('e') != std::string::npos && exp10 >= p && exp10 < most)
            return FormatG(exp10 + 1, static_cast<double>(v));
        return text;
    }
    return FormatG(most, static_cast<double>(v));
}

// A decimal number held exactly: sign, digits, and the power of ten of the
// last digit. Scaled values are worked out in it, so that a raw 227 at a
// scale written 0.1 is 22.7 and not the binary product 22.700000000000003.
struct Decimal {
    bool negative = false;
    std::string digits = "0";  // no leading zeros
    int exp10 = 0;
};

// Leading zeros off; zero has no sign.
void Normalise(Decimal& d) {
    const std::size_t nz = d.digits.find_first_not_of('0');
    d.digits = nz == std::string::npos ? "0" : d.digits.substr(nz);
    if (d.digits == "0") d.negative = false;
}

// The text of a finite number as %g writes it ("-1.5e-07", "22.7", "65535").
Decimal DecimalOf(const std::string& text) {
    Decimal d;
    std::string_view t(text);
    if (!t.empty() && t[0] == '-') {
        d.negative = true;
        t.remove_prefix(1);
    }
    const std::size_t e = t.find_first_of("eE");
    if (e != std::string_view::npos) {
        int x = 0;
        std::string_view xs = t.substr(e + 1);
        if (!xs.empty() && xs[0] == '+') xs.remove_prefix(1);
        std::from_chars(xs.data(), xs.data() + xs.size(), x);
        d.exp10 = x;
        t = t.substr(0, e);
    }
    d.digits.clear();
    int after = 0;  // digits after the point
    bool point = false;
    for (char c : t) {
        if (c == '.') {
            point = true;
            continue;
        }
        d.digits += c;
        if (point) ++after;
    }
    d.exp10 -= after;
    Normalise(d);
    return d;
}

Decimal Multiply(const Decimal& a, const Decimal& b) {
    std::vector<int> r(a.digits.size() + b.digits.size(), 0);
    for (std::size_t i = a.digits.size(); i-- > 0;)
        for (std::size_t j = b.digits.size(); j-- > 0;) {
            const std::size_t k = i + j + 1;
            const int v = r[k] + (a.digits[i] - '0') * (b.digits[j] - '0');
            r[k] = v % 10;
            r[k - 1] += v / 10;
        }
    Decimal d;
    d.digits.clear();
    for (int v : r) d.digits += static_cast<char>('0' + v);
    d.exp10 = a.exp10 + b.exp10;
    d.negative = a.negative != b.negative;
    Normalise(d);
    return d;
}

// The digits of |x| with the last one at power of ten exp10 (exp10 <= x.exp10).
std::string Aligned(const Decimal& x, int exp10) { return x.digits + std::string(static_cast<std::size_t>(x.exp10 - exp10), '0'); }

int CompareDigits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

Decimal Add(const Decimal& a, const Decimal& b) {
    const int exp10 = std::min(a.exp10, b.exp10);
    std::string x = Aligned(a, exp10), y = Aligned(b, exp10);
    const std::size_t n = std::max(x.size(), y.size());
    x.insert(0, n - x.size(), '0');
    y.insert(0, n - y.size(), '0');
    Decimal d;
    d.exp10 = exp10;
    std::string r(n + 1, '0');
    if (a.negative == b.negative) {
        int carry = 0;
        for (std::size_t i = n; i-- > 0;) {
            const int v = (x[i] - '0') + (y[i] - '0') + carry;
            r[i + 1] = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        r[0] = static_cast<char>('0' + carry);
        d.negative = a.negative;
    } else {
        const bool xbig = CompareDigits(x, y) >= 0;
        const std::string& big = xbig ? x : y;
        const std::string& small = xbig ? y : x;
        int borrow = 0;
        for (std::size_t i = n; i-- > 0;) {
            int v = (big[i] - '0') - (small[i] - '0') - borrow;
            borrow = v < 0;
            r[i + 1] = static_cast<char>('0' + (v + 10) % 10);
        }
        d.negative = xbig ? a.negative : b.negative;
    }
    d.digits = r;
    Normalise(d);
    return d;
}

// The double nearest the decimal: from_chars rounds correctly, however many
// digits it is given.
double Nearest(const Decimal& d) {
    const std::string text = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exp10);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
    if (r.ec == std::errc::result_out_of_range) {
        const bool huge = static_cast<int>(d.digits.size()) + d.exp10 > 0;
        return std::copysign(huge ? HUGE_VAL : 0.0, d.negative ? -1.0 : 1.0);
    }
    return v;
}

// Parses a whole number or decimal ("12", "-3.5", "1e3", "0x1F"); false if
// the text is anything else.
bool ParseNumber(const std::string& text, double& v, bool& erange) {
    erange = false;
    std::string_view t(text);
    const char* end = t.data() + t.size();
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long h = 0;
        const auto r = std::from_chars(t.data() + 2, end, h, 16);
        if (t.size() > 18 || r.ec != std::errc() || r.ptr != end) return false;
        v = static_cast<double>(h);
        return true;
    }
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // from_chars reads "inf" and "nan" too: neither is a value to write.
    if (t.empty() || t[0] == '+') return false;
    for (char c : t)
        if (std::isalpha(static_cast<unsigned char>(c)) && c != 'e' && c != 'E') return false;
    const auto r = std::from_chars(t.data(), end, v, std::chars_format::general);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which, the text tells.
        const std::size_t e = t.find_first_of("eE");
        const std::string_view whole = t.substr(0, std::min(e, t.find('.')));
        const bool tiny = e != std::string_view::npos ? t.substr(e + 1, 1) == "-"
                                                      : whole.find_first_not_of("-0") == std::string_view::npos;
        v = tiny ? 0.0 : HUGE_VAL;
        erange = true;
        return true;
    }
    return r.ec == std::errc();
}

// Whether a number's text, as written, is a whole number: no digit other
// than 0 after the decimal point once the exponent has moved it. The text
// is checked, not the double it parses to, which would round
// "65534.99999999999999" to 65535. Hex is whole.
bool WrittenWhole(std::string_view t) {
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return true;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    long exp10 = 0;
    if (e != std::string_view::npos) {
        std::string_view x = t.substr(e + 1);
        const bool negative = !x.empty() && x[0] == '-';
        if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
        // A larger exponent than this is out of every type's range anyway.
        for (char c : x) exp10 = std::min(exp10 * 10 + (c - '0'), 100000L);
        if (negative) exp10 = -exp10;
        t = t.substr(0, e);
    }
    const std::size_t point = t.find('.');
    const long intdigits = static_cast<long>(point == std::string_view::npos ? t.size() : point) + exp10;
    long k = 0;  // the digit's place: digits from intdigits on are a fraction
    for (char c : t) {
        if (c == '.') continue;
        if (k++ >= intdigits && c != '0') return false;
    }
    return true;
}

std::string Quoted(const std::string& text) { return "'" + text.substr(0, 40) + (text.size() > 40 ? "...'" : "'"); }

// The number a person reads in the registers, as a double: a float32 as
// the shortest decimal that reads back as the same float (3.14, not
// 3.140000104904175), and a scaled value as the decimal result of the
// decimals (raw 227 at a scale of 0.1 is 22.7). Every output takes this
// double, so a binding, a JSON line and Sparkplug all carry the same value.
double AsWritten(const ValueFormat& f, double x) {
    if (!std::isfinite(x)) return f.Scaled() ? x * f.scale + f.offset : x;
    std::string rawtext;
    if (f.type == ValueType::f32) {
        const float fl = static_cast<float>(x);
        rawtext = Shortest(fl, 9);
        if (!f.Scaled()) {
            double near = 0;
            std::from_chars(rawtext.data(), rawtext.data() + rawtext.size(), near);
            // A double that would not narrow back to the controller's float is no reading of it.
            return static_cast<float>(near) == fl && std::signbit(near) == std::signbit(fl) ? near : x;
        }
    } else if (!f.Scaled()) {
        return x;
    } else {
        rawtext = IsInteger(f.type) ? FormatG(17, x) : Shortest(x, 17);
    }
    Decimal d = Multiply(DecimalOf(rawtext), DecimalOf(Shortest(f.scale, 17)));
    if (f.offset != 0) d = Add(d, DecimalOf(Shortest(f.offset, 17)));
    return Nearest(d);
}

}  // namespace

bool ParseValueType(const std::string& text, ValueType& type) {
    for (const Named& n : typenames)
        if (text == n.name) {
            type = n.type;
            return true;
        }
    return false;
}

bool ParseByteOrder(const std::string& text, ByteOrder& order) {
    for (unsigned i = 0; i < 4; ++i)
        if (text == ordernames[i]) {
            order = static_cast<ByteOrder>(i);
            return true;
        }
    return false;
}

const char* ValueTypeName(ValueType type) {
    for (const Named& n : typenames)
        if (n.type == type) return n.name;
    return "?";
}

const char* ByteOrderName(ByteOrder order) { return ordernames[static_cast<unsigned>(order)]; }

std::string ValueTypeNames() { return "u16 s16 hex u32 s32 f32 f64 str"; }

bool IsInteger(ValueType t) {
    return t == ValueType::u16 || t == ValueType::s16 || t == ValueType::hex || t == ValueType::u32 ||
           t == ValueType::s32;
}

unsigned RegisterCount(const ValueFormat& f) {
    if (f.type == ValueType::str) return (f.length + 1) / 2;
    if (f.type == ValueType::boolean) return 1;
    return ValueBytes(f.type) / 2;
}

bool CheckFormat(const ValueFormat& f, std::string& error) {
    const bool number = f.type != ValueType::str && f.type != ValueType::hex && f.type != ValueType::boolean;
    if (f.type == ValueType::str) {
        if (f.length < 1 || f.length > MAXSTRING) {
            error = "a str value needs a length of 1 to " + std::to_string(MAXSTRING) + " characters";
            return false;
        }
        if (f.order != ByteOrder::ABCD && f.order != ByteOrder::BADC) {
            error = std::string("order ") + ByteOrderName(f.order) +
                    " does not apply to a string: ABCD (first character in the high byte) or BADC (in the low byte)";
            return false;
        }
    }
    if (!std::isfinite(f.scale) || f.scale == 0 || !std::isfinite(f.offset)) {
        error = "the scale must be a number other than 0 and the offset a number";
        return false;
    }
    if (!number && f.Scaled()) {
        error = std::string("scale and offset are for numbers, not for ") + ValueTypeName(f.type);
        return false;
    }
    return true;
}

Value Decode(const ValueFormat& f, const std::uint16_t* words) {
    Value v;
    if (f.type == ValueType::str) {
        v.isstring = true;
        std::vector<std::uint8_t> b(2 * RegisterCount(f));
        for (unsigned i = 0; i < RegisterCount(f); ++i) RegistersToBytes(&words[i], 2, f.order, &b[2 * i]);
        for (unsigned i = 0; i < f.length && b[i] != 0; ++i) v.text += static_cast<char>(b[i]);
        return v;
    }
    if (f.type == ValueType::boolean) {
        v.number = words[0] ? 1 : 0;
        return v;
    }
    const unsigned n = ValueBytes(f.type);
    std::uint8_t b[8];
    RegistersToBytes(words, n, f.order, b);
    const std::uint64_t raw = BigEndian(b, n);
    double x = 0;
    switch (f.type) {
    case ValueType::u16:
    case ValueType::hex:
    case ValueType::u32: x = static_cast<double>(raw); break;
    case ValueType::s16: x = static_cast<std::int16_t>(raw); break;
    case ValueType::s32: x = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)); break;
    case ValueType::f32: {
        const std::uint32_t bits = static_cast<std::uint32_t>(raw);
        float fl;
        std::memcpy(&fl, &bits, sizeof fl);
        x = fl;
        break;
    }
    case ValueType::f64: std::memcpy(&x, &raw, sizeof x); break;
    default: break;
    }
    v.number = AsWritten(f, x);
    return v;
}

std::string FormatValue(const ValueFormat& f, const Value& v) {
    if (v.isstring) return v.text;
    char buf[32];
    if (f.type == ValueType::hex) {
        std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v.number));
        return buf;
    }
    // A scaled value is the decimal result of its raw value, scale and
    // offset (see AsWritten): its shortest text is that decimal.
    if (f.Scaled()) return Shortest(v.number, 17);
    if (IsInteger(f.type) || f.type == ValueType::boolean) {
        std::snprintf(buf, sizeof buf, "%.0f", v.number);
        return buf;
    }
    if (f.type == ValueType::f32) return Shortest(static_cast<float>(v.number), 9);
    return Shortest(v.number, 17);
}

nlohmann::ordered_json JsonValue(const ValueFormat& f, const Value& v) {
    if (v.isstring) return v.text;
    if (!std::isfinite(v.number)) return nullptr;
    if (f.type == ValueType::hex) return static_cast<unsigned>(v.number);
    // The number as the table shows it: integers stay integers, a float
    // keeps the fewest digits that read back as the same value.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(FormatValue(f, v), nullptr, false);
    if (j.is_discarded()) return v.number;
    return j;
}

std::string JsonText(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool Encode(const ValueFormat& f, const std::string& text, std::vector<std::uint16_t>& words, std::string& error) {
    words.clear();
    if (!CheckFormat(f, error)) return false;
    const std::string what = std::string(ValueTypeName(f.type));
    if (f.type == ValueType::str) {
        if (text.size() > f.length) {
            error = "value " + Quoted(text) + " has " + std::to_string(text.size()) + " characters; the str holds " +
                    std::to_string(f.length);
            return false;
        }
        std::vector<std::uint8_t> b(2 * RegisterCount(f), 0);  // NUL-padded
        std::memcpy(b.data(), text.data(), text.size());
        words.resize(RegisterCount(f));
        for (unsigned i = 0; i < words.size(); ++i) BytesToRegisters(&b[2 * i], 2, f.order, &words[i]);
        return true;
    }
    if (f.type == ValueType::boolean) {
        if (text == "1" || text == "on" || text == "true") words = {1};
        else if (text == "0" || text == "off" || text == "false") words = {0};
        else {
            error = "value " + Quoted(text) + " is not a bit: expected on, off, 1 or 0";
            return false;
        }
        return true;
    }
    double v;
    bool erange = false;
    if (!ParseNumber(text, v, erange)) {
        error = "value " + Quoted(text) + " is not a number";
        return false;
    }
    if (erange) {
        error = "value " + Quoted(text) + (std::fabs(v) >= 1 ? " is out of range for " : " is too small for ") + what;
        return false;
    }
    const double raw = f.Scaled() ? (v - f.offset) / f.scale : v;
    const std::string units = f.Scaled() ? " (raw " + Shortest(raw, 15) + " after scale and offset)" : "";
    const unsigned n = ValueBytes(f.type);
    std::uint8_t b[8];
    if (IsInteger(f.type)) {
        double lo = 0, hi = 65535;
        if (f.type == ValueType::s16) lo = -32768, hi = 32767;
        if (f.type == ValueType::u32) hi = 4294967295.0;
        if (f.type == ValueType::s32) lo = -2147483648.0, hi = 2147483647.0;
        const double whole = std::nearbyint(raw);
        // Unscaled, the text itself must be whole. Scaled, the arithmetic's
        // own rounding (0.1 has no exact binary form, so 21.5 at a scale of
        // 0.1 is 215.00000000000003) is no reason to refuse, and nothing
        // more is forgiven: a few units in the last place of the operands.
        const double slack = 8 * DBL_EPSILON * ((std::fabs(v) + std::fabs(f.offset)) / std::fabs(f.scale) + std::fabs(raw));
        const bool exact = f.Scaled() ? std::fabs(raw - whole) <= slack : WrittenWhole(text) && raw == whole;
        if (!std::isfinite(raw) || !exact) {
            error = "value " + Quoted(text) + units + " is not a whole number: " + what + " holds integers only";
            return false;
        }
        if (whole < lo || whole > hi) {
            error = "value " + Quoted(text) + units + " is out of range for " + what + ": " + Shortest(lo, 15) +
                    " to " + Shortest(hi, 15);
            return false;
        }
        const std::uint64_t bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)) &
                                   (n == 2 ? 0xFFFFull : 0xFFFFFFFFull);
        PutBigEndian(bits, n, b);
    } else if (f.type == ValueType::f32) {
        // What rounds to the largest float is in range: 3.4028235e+38, as a
        // read prints FLT_MAX, lies a little above it. A scaled value is
        // printed to 7 digits, which may lie up to half a unit of the 7th
        // digit beyond it; that too is the largest float.
        const double limit = f.Scaled() ? FLT_MAX * (1 + 5e-7) : std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        if (!std::isfinite(raw) || !(std::fabs(raw) < limit)) {
            error = "value " + Quoted(text) + units + " is out of range for f32: at most 3.4028235e+38 either way";
            return false;
        }
        const float fl = std::fabs(raw) > FLT_MAX ? static_cast<float>(std::copysign(FLT_MAX, raw)) : static_cast<float>(raw);
        if (raw != 0 && fl == 0) {
            error = "value " + Quoted(text) + units + " is too small for f32: it would be written as 0";
            return false;
        }
        std::uint32_t bits;
        std::memcpy(&bits, &fl, sizeof bits);
        PutBigEndian(bits, 4, b);
    } else {
        if (!std::isfinite(raw)) {
            error = "value " + Quoted(text) + units + " is out of range for f64";
            return false;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &raw, sizeof bits);
        PutBigEndian(bits, 8, b);
    }
    words.resize(n / 2);
    BytesToRegisters(b, n, f.order, words.data());
    return true;
}

}  // namespace plchost
