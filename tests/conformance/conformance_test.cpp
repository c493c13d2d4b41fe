// The conformance table against the C interface itself, each row a test.
// The Python and C# runners read the same table through their bindings.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plcrtu/plcrtu_host.h"
#include "plcrtu/plcrtu_version.h"

using nlohmann::json;

namespace {

// The environment variable wins over the path compiled in under the same name. The instantiation
// below calls this before any test runs, so a file that cannot be opened gives an empty array
// instead of an exception, and the Loads test turns that into a failure. A file that opens but
// holds no valid JSON still throws from parse.
json Table() {
    const char* path = std::getenv("PLCRTU_CONFORMANCE_CASES");
    std::ifstream in(path ? path : PLCRTU_CONFORMANCE_CASES);
    if (!in) return json::array();
    return json::parse(in)["rows"];
}

// "silent=127.0.0.1:4000,late=..." from with_peers.py.
std::string Line(std::string line) {
    const char* env = std::getenv("PLCRTU_PEERS");
    std::map<std::string, std::string> peers;
    for (std::string s = env ? env : ""; !s.empty();) {
        const std::size_t comma = s.find(',');
        // Without a further comma, substr takes the whole rest, and the last statement of the loop
        // then empties s, which ends it. An item without an equals sign is skipped.
        const std::string item = s.substr(0, comma);
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos) peers[item.substr(0, eq)] = item.substr(eq + 1);
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
    }
    // Replaces the first name in braces: with "silent=HOST:PORT" in the variable,
    // "rtu-tcp:{silent}" becomes "rtu-tcp:HOST:PORT". A line without a brace goes through
    // unchanged and needs no peers.
    const std::size_t open = line.find('{');
    if (open == std::string::npos) return line;
    const std::size_t close = line.find('}', open);
    const std::string name = line.substr(open + 1, close - open - 1);
    if (!peers.count(name)) return "";  // the test fails on it below
    return line.substr(0, open) + peers[name] + line.substr(close + 1);
}

// The table writes words either as a plain array or as {"range": [first, count]}, which saves
// spelling out long runs. A range wraps at 16 bits: [65534, 4] gives 65534, 65535, 0, 1.
std::vector<std::uint16_t> Words(const json& w) {
    std::vector<std::uint16_t> out;
    if (w.is_array()) {
        for (const auto& v : w) out.push_back(v.get<std::uint16_t>());
    } else {
        const unsigned first = w["range"][0], count = w["range"][1];
        for (unsigned k = 0; k < count; ++k) out.push_back(static_cast<std::uint16_t>(first + k));
    }
    return out;
}

// The table names kinds as text. Returning std::string makes the comparisons look at characters;
// two char pointers would compare by address.
std::string Kind(std::int32_t k) { return plcrtu_host_kind_name(k); }

// A row may expect one kind or a list of acceptable ones, for outcomes that can differ between
// runs. An empty list matches nothing.
bool KindMatches(const json& want, const std::string& got) {
    if (want.is_string()) return want == got;
    for (const auto& w : want)
        if (w == got) return true;
    return false;
}

class Conformance : public ::testing::TestWithParam<json> {};

// One row is one line: it is opened once, its steps run in table order on that handle, and it is
// closed at the end. Settings and written registers therefore carry from one step to the next, and
// the order of steps in the table matters.
TEST_P(Conformance, Row) {
    const json& row = GetParam();
    const std::string text = Line(row["line"]);
    ASSERT_FALSE(text.empty()) << "no peer for " << row["line"] << " (run through with_peers.py)";
    plcrtu_host_line* line = nullptr;
    plcrtu_host_error err{};
    const std::int32_t opened = plcrtu_host_open(text.c_str(), nullptr, &line, &err);
    // A row with "open" tests the open itself. The line must stay null, so such a row ends here
    // and its steps, if it has any, are not run.
    if (row.contains("open")) {
        EXPECT_EQ(Kind(opened), row["open"].get<std::string>()) << err.text;
        EXPECT_EQ(err.kind, opened);
        EXPECT_EQ(line, nullptr);
        plcrtu_host_close(line);
        return;
    }
    ASSERT_EQ(opened, PLCRTU_HOST_OK) << err.text;
    int n = 0;
    for (const json& step : row["steps"]) {
        ++n;
        // A step can carry a long word list; its first 200 characters are enough to find it in the
        // table.
        SCOPED_TRACE("step " + std::to_string(n) + ": " + step.dump().substr(0, 200));
        const std::string call = step["call"];
        const json& want = step["expect"];
        const std::string element = step.value("element", "");
        const unsigned station = step.value("station", 1u);
        std::vector<std::uint16_t> words;
        std::vector<std::uint8_t> bits;
        double number = 0;
        char vtext[PLCRTU_HOST_TEXT_MAX] = "";
        plcrtu_host_tags* tags = nullptr;
        std::vector<plcrtu_host_reading> readings;
        std::int32_t k = -1;
        // Cleared for each step, so that a kind, code or text left by the step before cannot
        // satisfy this step's checks.
        err = plcrtu_host_error{};
        const auto start = std::chrono::steady_clock::now();
        if (call == "set_timeout") {
            k = plcrtu_host_set_timeout(line, step["ms"], &err);
        } else if (call == "set_tries") {
            k = plcrtu_host_set_tries(line, step["n"], &err);
        } else if (call == "read_words" || call == "block_read") {
            // The fill tells three outcomes apart below: a buffer left alone still holds 0xBEEF, a
            // cleared one holds zeros, and a successful read holds the expected words. The bits
            // use 0xEE in the same way.
            words.assign(step["count"].get<std::size_t>(), 0xBEEF);
            k = (call == "read_words" ? plcrtu_host_read_words : plcrtu_host_block_read)(
                line, station, element.c_str(), words.data(), words.size(), &err);
        } else if (call == "read_bits") {
            bits.assign(step["count"].get<std::size_t>(), 0xEE);
            k = plcrtu_host_read_bits(line, station, element.c_str(), bits.data(), bits.size(), &err);
        } else if (call == "write_words" || call == "block_write") {
            const std::vector<std::uint16_t> w = Words(step["words"]);
            k = (call == "write_words" ? plcrtu_host_write_words : plcrtu_host_block_write)(
                line, station, element.c_str(), w.data(), w.size(), &err);
        } else if (call == "set_bit") {
            k = plcrtu_host_set_bit(line, station, element.c_str(), step["on"].get<bool>() ? 1 : 0, &err);
        } else if (call == "read_value") {
            const std::string order = step.value("order", "ABCD");
            k = plcrtu_host_read_value(line, station, element.c_str(), step["type"].get<std::string>().c_str(),
                                       order.c_str(), &number, vtext, sizeof vtext, &err);
        } else if (call == "write_value") {
            const std::string order = step.value("order", "ABCD");
            k = plcrtu_host_write_value(line, station, element.c_str(), step["type"].get<std::string>().c_str(),
                                        order.c_str(), step["value"].get<std::string>().c_str(), &err);
        } else if (call == "read_tags") {
            const std::string csv = step["tags"];
            k = plcrtu_host_tags_parse(csv.data(), csv.size(), 1, &tags, &err);
            // A table of tags that does not parse leaves its kind in k, so a row can expect that
            // failure; the read is then not tried and readings stays empty.
            if (k == PLCRTU_HOST_OK) {
                if (want.contains("requests")) {
                    EXPECT_EQ(plcrtu_host_tags_requests(tags), want["requests"].get<std::size_t>());
                }
                EXPECT_GT(plcrtu_host_tags_plan(tags, nullptr, 0), 1u);
                // Sized from the library's own count, so the comparison with the row's readings
                // below also catches a tag lost or added in parsing.
                readings.resize(plcrtu_host_tags_count(tags));
                k = plcrtu_host_tags_read(line, tags, readings.data(), readings.size(), &err);
            }
        } else {
            // FAIL leaves the test, so a misspelt call in the table cannot pass as a step that did
            // nothing.
            FAIL() << "unknown call " << call;
        }
        // Taken before the checks, so max_ms measures the call and the little JSON access around
        // it, not the reporting of failures.
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(KindMatches(want["kind"], Kind(k))) << "got " << Kind(k) << ": " << err.text;
        EXPECT_EQ(err.kind, k) << "the error value and the return differ";
        if (k != PLCRTU_HOST_OK) {
            EXPECT_STRNE(err.text, "") << "a failure without a text";
        }
        // Keys from here on are optional: a row states what it cares about, and an absent key is
        // not checked.
        if (want.contains("code")) {
            EXPECT_EQ(err.code, want["code"].get<int>());
        }
        if (want.contains("station")) {
            EXPECT_EQ(err.station, want["station"].get<int>());
        }
        if (want.contains("max_ms")) {
            EXPECT_LE(ms, want["max_ms"].get<double>());
        }
        // Steps other than reads leave both vectors empty, so these loops then have nothing to
        // check.
        if (k == PLCRTU_HOST_REFUSED) {
            // A refused read writes nothing to the caller's buffer.
            for (std::uint16_t w : words) EXPECT_EQ(w, 0xBEEF);
            for (std::uint8_t b : bits) EXPECT_EQ(b, 0xEE);
        } else if (k != PLCRTU_HOST_OK) {
            // A failed read hands back nothing that could pass for data.
            for (std::uint16_t w : words) EXPECT_EQ(w, 0);
            for (std::uint8_t b : bits) EXPECT_EQ(b, 0);
        }
        // Vector equality compares the length too, so the row must list exactly as many words as
        // its count asked for.
        if (want.contains("words")) {
            EXPECT_EQ(words, Words(want["words"]));
        }
        if (want.contains("bits")) {
            EXPECT_EQ(bits, want["bits"].get<std::vector<std::uint8_t>>());
        }
        // The type of the expected value picks the output to check: a string is compared with the
        // text, a number with the double. The double must match exactly, without a tolerance.
        if (want.contains("value")) {
            if (want["value"].is_string()) {
                EXPECT_EQ(std::string(vtext), want["value"].get<std::string>());
            }
            else EXPECT_EQ(number, want["value"].get<double>());
        }
        if (want.contains("readings")) {
            // Fatal on a mismatch, because the loop indexes the expected readings by the same i.
            ASSERT_EQ(readings.size(), want["readings"].size());
            for (std::size_t i = 0; i < readings.size(); ++i) {
                const json& r = want["readings"][i];
                EXPECT_EQ(Kind(readings[i].kind), r["kind"].get<std::string>()) << readings[i].text;
                if (r.contains("value")) {
                    EXPECT_EQ(readings[i].number, r["value"].get<double>()) << i;
                }
            }
        }
        // Still null unless the step was read_tags. Freed within the loop because tags is declared
        // anew for each step.
        plcrtu_host_tags_free(tags);
    }
    plcrtu_host_close(line);
}

// GoogleTest accepts only letters, digits and underscores here and wants distinct names. The index
// in front keeps names apart even when two rows become equal after the replacement or the cut to
// 60 characters. Row 7, "read N0, 2 words", becomes "7_read_N0__2_words".
std::string RowName(const ::testing::TestParamInfo<json>& info) {
    std::string name = std::to_string(info.index) + "_";
    // isalnum is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII, hence the cast.
    for (char c : info.param["name"].get<std::string>())
        name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(Table, Conformance, ::testing::ValuesIn(Table().get<std::vector<json>>()), RowName);

// A table that cannot be read would leave no rows to run, and no failure.
TEST(ConformanceTable, Loads) { EXPECT_FALSE(Table().empty()); }

// The round trip of the table: random values of each type written as a C
// caller formats them (%.17g for a double, %.9g for a float) leave exactly
// the registers of their bits, and the registers' digest is the table's.
struct SplitMix64 {
    // The whole state of the generator. The same seed gives the same sequence on every platform,
    // which the stored digests depend on; the standard library's distributions do not promise
    // that.
    std::uint64_t state;
    // Advances the state by a fixed step and mixes a copy of it; the mixed value does not flow
    // back. The arithmetic wraps modulo 2^64, and that wrapping is part of the result.
    std::uint64_t operator()() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// The value of these bits as text and its registers (ABCD); false for bits
// that are no value to write (an infinity or a NaN).
bool RoundTripValue(const std::string& type, std::uint64_t bits, std::string& text, std::vector<std::uint16_t>& regs) {
    // The longest text is a double such as -1.7976931348623157e+308, 24 characters, so nothing is
    // cut.
    char buf[64];
    auto word = [&](int shift) { return static_cast<std::uint16_t>(bits >> shift & 0xFFFF); };
    if (type == "f64") {
        // An exponent of all ones marks an infinity or a NaN. Returning before text and regs are
        // assigned leaves the caller's previous values in place, and the caller relies on regs
        // keeping its size.
        if ((bits >> 52 & 0x7FF) == 0x7FF) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // 17 significant digits bring any double back to the same bits, and 9 do so for a float;
        // with fewer, neighbouring values could share a text and the registers would differ.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        // Highest word first: 1.0 has the bits 0x3FF0000000000000 and gives 0x3FF0, 0, 0, 0.
        regs = {word(48), word(32), word(16), word(0)};
    } else if (type == "f32") {
        // Narrower types use the low bits of the draw and drop the rest, so each attempt costs one
        // draw whatever the type.
        const auto b = static_cast<std::uint32_t>(bits);
        if ((b >> 23 & 0xFF) == 0xFF) return false;
        float f;
        std::memcpy(&f, &b, sizeof f);
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
        regs = {word(16), word(0)};
    } else if (type == "u32" || type == "s32") {
        const auto b = static_cast<std::uint32_t>(bits);
        // The casts to long match the format on platforms where the 32-bit type is not a long. The
        // bits 0xFFFFFFFE are written as 4294967294 for u32 and as -2 for s32, with the registers
        // 0xFFFF, 0xFFFE for both.
        if (type == "u32") std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(b));
        else std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(static_cast<std::int32_t>(b)));
        regs = {word(16), word(0)};
    } else {
        // Any type name not handled above ends here as one register, and any but u16 is written as
        // signed: 0xFFFF becomes 65535 or -1.
        const auto b = static_cast<std::uint16_t>(bits);
        if (type == "u16") std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(b));
        else std::snprintf(buf, sizeof buf, "%d", static_cast<int>(static_cast<std::int16_t>(b)));
        regs = {b};
    }
    text = buf;
    return true;
}

// For each type, values drawn from the table's seed are written as text, read back a block at a
// time as raw registers, compared with the registers of their bits and folded into a digest. The
// comparison checks the library against this file, the digest checks both against the table.
TEST(ConformanceTable, EveryValueRoundTripsToItsRegisters) {
    std::ifstream in(std::getenv("PLCRTU_CONFORMANCE_CASES") ? std::getenv("PLCRTU_CONFORMANCE_CASES")
                                                             : PLCRTU_CONFORMANCE_CASES);
    ASSERT_TRUE(in) << "no table";
    const json rt = json::parse(in)["roundtrip"];
    plcrtu_host_line* line = nullptr;
    plcrtu_host_error err{};
    ASSERT_EQ(plcrtu_host_open(rt["line"].get<std::string>().c_str(), nullptr, &line, &err), PLCRTU_HOST_OK) << err.text;
    constexpr std::size_t BLOCK = 640;  // words one block read takes
    for (const auto& item : rt["digests"].items()) {
        const std::string type = item.key();
        // JSON keys are text, where "1000" sorts before "200". Keyed by number, the first entry is
        // the smallest count and the last the largest. Each type needs at least one checkpoint,
        // since the count is taken from the map's ends.
        std::map<std::size_t, std::string> checkpoints;
        for (const auto& c : item.value().items()) checkpoints[std::stoul(c.key())] = c.value();
#if defined(PLCRTU_ROUNDTRIP_FIRST_CHECKPOINT)
        const std::size_t count = checkpoints.begin()->first;
#else
        const std::size_t count = checkpoints.rbegin()->first;
#endif
        // Generator and digest start afresh for each type, so a type's digests do not depend on
        // which types ran before it.
        SplitMix64 rng{rt["seed"].get<std::uint64_t>()};
        std::uint64_t digest = 0xCBF29CE484222325ull;
        std::vector<std::uint16_t> want, got, regs;
        std::vector<std::string> texts;
        std::string text;
        std::size_t done = 0, bad = 0;
        while (done < count) {
            want.clear();
            texts.clear();
            // One block of values at d0, d0 + w, ..., then one read of them
            // all (every width, 1, 2 or 4 words, divides the block; regs
            // holds the last value's, the width).
            while (done + texts.size() < count && want.size() + regs.size() <= BLOCK) {
                // Bits without a value use up a draw but do not count towards done or texts, so a
                // checkpoint counts values written, not draws.
                if (!RoundTripValue(type, rng(), text, regs)) continue;
                // The next free register: with two-word values the elements run d0, d2, d4 and so
                // on.
                const std::string element = "d" + std::to_string(want.size());
                // bad rises on every failed write, but only the first five failures of a type are
                // reported, so a broken type does not flood the log. Register mismatches below
                // share the counter.
                if (plcrtu_host_write_value(line, 1, element.c_str(), type.c_str(), "ABCD", text.c_str(), &err) !=
                        PLCRTU_HOST_OK &&
                    ++bad <= 5)
                    ADD_FAILURE() << type << " " << text << ": " << err.text;
                want.insert(want.end(), regs.begin(), regs.end());
                texts.push_back(text);
            }
            got.assign(want.size(), 0);
            ASSERT_EQ(plcrtu_host_block_read(line, 1, "d0", got.data(), got.size(), &err), PLCRTU_HOST_OK) << err.text;
            // All values of a block have the same width, and the loop above adds at least one, so
            // the division is exact and never by zero.
            const std::size_t w = want.size() / texts.size();
            for (std::size_t i = 0; i < texts.size(); ++i) {
                for (std::size_t k = i * w; k < (i + 1) * w; ++k) {
                    if (got[k] != want[k] && ++bad <= 5) ADD_FAILURE() << type << " " << texts[i] << " left other registers";
                    // The digest covers the registers read back, high byte first: 0x1234
                    // contributes 0x12, then 0x34. Changing that order changes every digest in the
                    // table.
                    for (const unsigned byte : {unsigned{got[k]} >> 8, unsigned{got[k]} & 0xFFu})
                        digest = (digest ^ byte) * 0x100000001B3ull;
                }
                // Counted per value, not per block, so a checkpoint may fall in the middle of a
                // block.
                const auto cp = checkpoints.find(++done);
                if (cp != checkpoints.end()) {
                    char hex[17];
                    // Padded to 16 lower-case digits, since the comparison is between strings and
                    // a dropped leading zero would fail it.
                    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
                    EXPECT_EQ(std::string(hex), cp->second) << type << " after " << done << " values";
                }
            }
        }
        // Catches the failures beyond the fifth as well, and shows their total.
        EXPECT_EQ(bad, 0u) << type;
    }
    plcrtu_host_close(line);
}

// Two lines on two threads: each one's values come back to it alone, the
// driver's process-wide cells shared under the library's lock.
TEST(HostLibrary, TwoLinesOnTwoThreads) {
    // Failures go into a counter of the thread's own, read after the join, so the threads share no
    // test state.
    auto run = [](std::uint16_t seed, int& failures) {
        plcrtu_host_line* line = nullptr;
        plcrtu_host_error err{};
        if (plcrtu_host_open("sim", nullptr, &line, &err) != PLCRTU_HOST_OK) {
            ++failures;
            return;
        }
        for (std::uint16_t i = 0; i < 300; ++i) {
            std::vector<std::uint16_t> w(40), back(40);
            // With seeds 1000 and 30000 the lines write 1000 to 1338 and 30000 to 30338. The
            // ranges do not meet, so a word that crossed over from the other line shows up as a
            // mismatch.
            for (std::size_t k = 0; k < w.size(); ++k) w[k] = static_cast<std::uint16_t>(seed + i + k);
            // Both lines use the same station and element, so nothing but the separate handles
            // keeps their values apart. A failed write skips the read, and a round adds at most
            // one failure.
            if (plcrtu_host_block_write(line, 1, "R0", w.data(), w.size(), &err) != PLCRTU_HOST_OK ||
                plcrtu_host_block_read(line, 1, "R0", back.data(), back.size(), &err) != PLCRTU_HOST_OK ||
                back != w)
                ++failures;
        }
        plcrtu_host_close(line);
    };
    int fa = 0, fb = 0;
    std::thread a(run, 1000, std::ref(fa)), b(run, 30000, std::ref(fb));
    a.join();
    b.join();
    EXPECT_EQ(fa, 0);
    EXPECT_EQ(fb, 0);
}

TEST(HostLibrary, VersionAndKinds) {
    // The macros come from the headers, the calls from the linked library, so a library built from
    // other headers shows up here.
    EXPECT_STREQ(plcrtu_host_version(), PLCRTU_VERSION);
    EXPECT_EQ(plcrtu_host_abi_version(), static_cast<std::uint32_t>(PLCRTU_HOST_ABI_VERSION));
    EXPECT_STREQ(plcrtu_host_kind_name(PLCRTU_HOST_EXCEPTION), "exception");
    EXPECT_EQ(plcrtu_host_element_kind("Y5"), PLCRTU_HOST_ELEMENT_BIT);
    EXPECT_EQ(plcrtu_host_element_kind("N0"), PLCRTU_HOST_ELEMENT_WORD);
    EXPECT_EQ(plcrtu_host_element_kind("Z0"), PLCRTU_HOST_ELEMENT_NONE);
}

}  // namespace
