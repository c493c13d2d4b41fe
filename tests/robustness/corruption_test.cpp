// Damaged replies, counted: for every kind of reply that a plan can ask for,
// the check must reject every single-bit error, every double-bit error, every
// odd number of flipped bits and every burst of up to 16 bits, and leave the
// receive buffer exactly as received. Random replies of the right length must
// be accepted at the rate of a 16-bit check, 2^-16, and exactly when their
// last two bytes are the CRC of the rest.
//
// The workload follows PLCRTU_ROBUSTNESS: "full" for the figures of the
// README (tools/robustness.sh), "quick" for slow runners, anything else for
// the ordinary test run. Each test prints what it counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tablecrc.h"
#include "testhost.h"

namespace {

using testhost::Bytes;
using testhost::Hex;
using testhost::Host;

enum class Level { Quick, Normal, Full };

Level Workload() {
    const char* env = std::getenv("PLCRTU_ROBUSTNESS");
    const std::string v = env ? env : "";
    if (v == "full") return Level::Full;
    if (v == "quick") return Level::Quick;
    return Level::Normal;
}

// Picks the figure for the current workload.
std::uint64_t Pick(std::uint64_t quick, std::uint64_t normal, std::uint64_t full) {
    switch (Workload()) {
    case Level::Quick: return quick;
    case Level::Full: return full;
    default: return normal;
    }
}

// The driver's own bitwise CRC is what is under test; replies are sealed
// with the reference table.
using oracle::TableCrc;

Bytes Sealed(Bytes body) {
    const std::uint16_t c = TableCrc(body.data(), body.size());
    body.push_back(static_cast<std::uint8_t>(c));
    body.push_back(static_cast<std::uint8_t>(c >> 8));
    return body;
}

// A read reply: station, function, byte count, data bytes counting up, CRC.
Bytes ReadReply(std::uint8_t station, std::uint8_t function, unsigned databytes) {
    Bytes b{station, function, static_cast<std::uint8_t>(databytes)};
    for (unsigned i = 0; i < databytes; ++i) b.push_back(static_cast<std::uint8_t>(0x11 * i + 7));
    return Sealed(b);
}

// One kind of reply: the request whose plan expects it, the frame it answers
// and a good reply of the planned length.
struct ReplyKind {
    const char* name;
    std::function<void(Host&)> request;
    unsigned frame;  // curframe of the check
    std::function<Bytes()> reply;
};

const std::vector<ReplyKind>& Kinds() {
    static const std::vector<ReplyKind> kinds = {
        {"word read, P100, 2 words", [](Host& h) { h.Request('P', 1, 100, 2, OP_READ); }, 1,
         [] { return Hex("01 03 04 12 34 56 78 81 07"); }},
        {"word read, 10 words", [](Host& h) { h.Request('N', 1, 100, 10, OP_READ); }, 1,
         [] { return ReadReply(1, 0x03, 20); }},
        {"word read, 125 words", [](Host& h) { h.Request('d', 7, 0, 125, OP_READWORDS); }, 1,
         [] { return ReadReply(7, 0x03, 250); }},
        {"bit read, 2 groups", [](Host& h) { h.Request('X', 1, 0, 2, OP_READ); }, 1,
         [] { return Sealed(Hex("01 01 04 A5 0F 00 81")); }},
        {"bit read, 125 groups", [](Host& h) { h.Request('Y', 1, 16, 125, OP_READ); }, 1,
         [] { return ReadReply(1, 0x01, 250); }},
        {"bit write echo (function 05)",
         [](Host& h) {
             h.Request('Y', 1, 5, 0, OP_WRITE);
             h.SetBitValue(1.0);
         },
         1, [] { return Hex("01 05 60 05 FF 00 82 3B"); }},
        {"word write echo (function 06)",
         [](Host& h) {
             h.Request('P', 1, 100, 1, OP_WRITE);
             h.SetWords({0x1234});
         },
         1, [] { return Hex("01 06 70 64 12 34 DF A2"); }},
        {"word write echo (function 16)",
         [](Host& h) {
             h.Request('N', 1, 100, 2, OP_WRITE);
             h.SetWords({0x000A, 0x0102});
         },
         1, [] { return Sealed(Hex("01 10 00 64 00 02")); }},
        {"block-read frame of 32 registers", [](Host& h) { h.Request('d', 1, 100, 70, OP_BLOCKREAD); }, 1,
         [] { return ReadReply(1, 0x03, 64); }},
        {"block-read d100 70 words, last frame of 6 registers",
         [](Host& h) { h.Request('d', 1, 100, 70, OP_BLOCKREAD); }, 3,
         [] { return Hex("01 03 0C 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 01 9E"); }},
        {"block-write R16 33 words, echo of the second frame",
         [](Host& h) {
             std::vector<std::uint16_t> words;
             for (unsigned k = 0; k < 33; ++k) words.push_back(static_cast<std::uint16_t>(k + 1));
             h.SetBlock(33, 2, 16, words);
             h.Request('R', 9, 0, 0, OP_BLOCKWRITE);
         },
         2, [] { return Hex("02 10 50 30 00 01 10 F5"); }},
        {"word read, 2045 words (4095 bytes)", [](Host& h) { h.Request('N', 1, 0, 2045, OP_READ); }, 1,
         [] { return ReadReply(1, 0x03, 4090); }},
    };
    return kinds;
}

std::string Label(const ReplyKind& k) { return std::string(k.name) + " [" + std::to_string(k.reply().size()) + " bytes]"; }

// A host with the plan of one kind built and its good reply in place. Flip()
// damages the reply, Verdict() checks it and confirms that a rejected reply
// left the receive buffer (and everything after it) exactly as it was.
class Bench {
public:
    explicit Bench(const ReplyKind& kind) : kind_(kind), good_(kind.reply()) {
        kind.request(h_);
        EXPECT_EQ(h_.Call(), 0);
        len_ = h_.RecvLen(kind.frame - 1);
        datalen_ = h_.DataLen(kind.frame - 1);
        dataoff_ = h_.DataOff(kind.frame - 1);
    }
    unsigned Length() const { return len_; }
    unsigned Bits() const { return 8 * len_; }
    const Bytes& Good() const { return good_; }

    // The good reply must pass, with its data moved: else the corruption
    // counts below would prove nothing.
    bool GoodReplyPasses() {
        Place(good_);
        h_.Check(kind_.frame);
        return h_.RecvOk() == 1 && std::equal(good_.begin() + dataoff_, good_.begin() + dataoff_ + datalen_, h_.recv);
    }

    void Place(const Bytes& reply) {
        std::memcpy(h_.recv, reply.data(), reply.size());
        std::memset(h_.recv + reply.size(), testhost::MARK, GUARD);
    }
    void Flip(unsigned bit) { h_.recv[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8)); }

    // Checks what stands in the buffer. A rejection must leave every byte of
    // the reply and the marker bytes behind it untouched.
    bool Accepted() {
        std::memcpy(before_, h_.recv, len_ + GUARD);
        h_.Check(kind_.frame);
        const bool ok = h_.RecvOk() == 1;
        if (!ok && std::memcmp(before_, h_.recv, len_ + GUARD) != 0) ++changedonreject_;
        return ok;
    }
    std::uint64_t ChangedOnReject() const { return changedonreject_; }
    Host& host() { return h_; }
    unsigned DataLen() const { return datalen_; }
    unsigned DataOff() const { return dataoff_; }

private:
    static constexpr unsigned GUARD = 16;
    const ReplyKind& kind_;
    Bytes good_;
    Host h_;
    unsigned len_ = 0, datalen_ = 0, dataoff_ = 0;
    std::uint64_t changedonreject_ = 0;
    std::uint8_t before_[8192 + GUARD];
};

// Tallies one class of errors: how many were tried, how many got through.
struct Tally {
    std::uint64_t tried = 0, accepted = 0;
    std::string first;  // the first error that got through, for the message
    void Note(bool ok, const std::vector<unsigned>& bits) {
        ++tried;
        if (!ok) return;
        if (accepted++ == 0) {
            first = "bits";
            for (unsigned b : bits) first += " " + std::to_string(b);
        }
    }
};

void Report(const std::string& what, const std::string& kind, const Tally& t) {
    std::printf("[ figures ] %-22s %-62s tried %12llu  accepted %llu\n", what.c_str(), kind.c_str(),
                static_cast<unsigned long long>(t.tried), static_cast<unsigned long long>(t.accepted));
}

class Corruption : public ::testing::TestWithParam<std::size_t> {
protected:
    const ReplyKind& kind = Kinds()[GetParam()];
    Bench bench{kind};
    std::mt19937_64 rng{0x5eed0000u + GetParam()};

    void SetUp() override {
        ASSERT_EQ(bench.Length(), bench.Good().size()) << "the plan expects another reply length";
        ASSERT_TRUE(bench.GoodReplyPasses()) << "the undamaged reply is not accepted";
        bench.Place(bench.Good());
    }

    // Flips the given bits, checks, flips them back.
    bool Try(const std::vector<unsigned>& bits) {
        for (unsigned b : bits) bench.Flip(b);
        const bool ok = bench.Accepted();
        if (ok) bench.Place(bench.Good());  // an accepted reply had its data moved
        else
            for (unsigned b : bits) bench.Flip(b);
        return ok;
    }

    void Expect(const std::string& what, const Tally& t) {
        Report(what, Label(kind), t);
        EXPECT_GT(t.tried, 0u);
        EXPECT_EQ(t.accepted, 0u) << what << " got through the check; first: " << t.first;
        EXPECT_EQ(bench.ChangedOnReject(), 0u) << "a rejected reply changed the receive buffer";
    }

    // n distinct random bit positions.
    std::vector<unsigned> Distinct(unsigned n) {
        std::vector<unsigned> bits;
        std::uniform_int_distribution<unsigned> pos(0, bench.Bits() - 1);
        while (bits.size() < n) {
            const unsigned b = pos(rng);
            if (std::find(bits.begin(), bits.end(), b) == bits.end()) bits.push_back(b);
        }
        return bits;
    }
};

TEST_P(Corruption, EverySingleBitErrorIsRejected) {
    Tally t;
    // The 4095-byte reply costs a 4 KB CRC a call: every bit in the full run,
    // an even spread otherwise.
    const unsigned step = bench.Bits() > 4096 ? static_cast<unsigned>(Pick(61, 7, 1)) : 1;
    for (unsigned b = 0; b < bench.Bits(); b += step) t.Note(Try({b}), {b});
    Expect(step == 1 ? "every single-bit error" : "single-bit errors", t);
}

TEST_P(Corruption, EveryDoubleBitErrorIsRejected) {
    Tally t;
    const std::uint64_t pairs = std::uint64_t{bench.Bits()} * (bench.Bits() - 1) / 2;
    // Every pair wherever the count is affordable; the rest are sampled here,
    // and the 4095-byte reply is covered whole by DoubleBitCensus below.
    const std::uint64_t budget = Pick(20000, 200000, 5000000);
    if (pairs <= budget) {
        for (unsigned a = 0; a < bench.Bits(); ++a)
            for (unsigned b = a + 1; b < bench.Bits(); ++b) t.Note(Try({a, b}), {a, b});
        Expect("every double-bit error", t);
    } else {
        const std::uint64_t samples = bench.Bits() > 4096 ? Pick(200, 2000, 100000) : Pick(2000, 20000, 1000000);
        for (std::uint64_t i = 0; i < samples; ++i) {
            const auto bits = Distinct(2);
            t.Note(Try(bits), bits);
        }
        Expect("double-bit errors", t);
    }
}

TEST_P(Corruption, OddNumbersOfFlippedBitsAreRejected) {
    // An odd number of flips is always caught: the generator has x + 1 as a
    // factor. Weights run from 3 to 63 and include the whole reply's worth.
    Tally t;
    const std::uint64_t samples = bench.Bits() > 4096 ? Pick(100, 1000, 20000) : Pick(1000, 5000, 200000);
    std::uniform_int_distribution<unsigned> half(1, std::min(31u, (bench.Bits() - 1) / 2));
    for (std::uint64_t i = 0; i < samples; ++i) {
        const auto bits = Distinct(2 * half(rng) + 1);
        t.Note(Try(bits), bits);
    }
    std::vector<unsigned> all;  // an odd number of flips spread over the reply
    for (unsigned b = 0; b < bench.Bits() - (bench.Bits() % 2 == 0 ? 1 : 0); ++b) all.push_back(b);
    t.Note(Try(all), {static_cast<unsigned>(all.size())});
    Expect("odd numbers of bits", t);
}

TEST_P(Corruption, BurstsOfUpTo16BitsAreRejected) {
    // A burst of length n flips its first and last bit and any of those in
    // between. Lengths 2 to 16, anywhere, the CRC bytes included.
    Tally t;
    const std::uint64_t samples = bench.Bits() > 4096 ? Pick(100, 1000, 20000) : Pick(1000, 5000, 200000);
    std::uniform_int_distribution<unsigned> length(2, 16);
    for (std::uint64_t i = 0; i < samples; ++i) {
        const unsigned n = length(rng);
        const unsigned start = std::uniform_int_distribution<unsigned>(0, bench.Bits() - n)(rng);
        std::vector<unsigned> bits{start, start + n - 1};
        for (unsigned b = start + 1; b + 1 < start + n; ++b)
            if (rng() & 1) bits.push_back(b);
        t.Note(Try(bits), bits);
    }
    Expect("bursts of 2 to 16 bits", t);
}

INSTANTIATE_TEST_SUITE_P(EveryReplyKind, Corruption, ::testing::Range<std::size_t>(0, Kinds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             std::string n = "kind" + std::to_string(p.param) + "_";
                             for (const char* c = Kinds()[p.param].name; *c && *c != '('; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             while (n.back() == '_') n.pop_back();
                             return n;
                         });

// ---- Double-bit errors in long replies, counted whole ------------------
//
// For a reply of fixed length the check is linear: flipping a set of bits is
// caught unless the XOR of their syndromes (what each flip alone does to the
// CRC comparison) is zero. So every double-bit error of a reply is caught
// exactly when the 8L syndromes are non-zero and pairwise distinct, and the
// double-bit errors that get through are the pairs with equal syndromes. The
// census below counts them for every pair at once; the driver then confirms
// the census where it predicts a miss and where it predicts none.

// Syndrome of every bit of an L-byte reply, bit i = byte i / 8, bit i % 8.
std::vector<std::uint16_t> Syndromes(unsigned len) {
    std::vector<std::uint16_t> s(8 * len);
    // A flipped data bit travels through the CRC register over the bytes
    // behind it; start from the last data byte and walk to the front.
    for (unsigned bit = 0; bit < 8; ++bit) {
        unsigned r = 1u << bit;
        for (int step = 0; step < 8; ++step) r = (r & 1) ? (r >> 1) ^ oracle::POLY_REFLECTED : r >> 1;
        for (unsigned byte = len - 2; byte-- > 0;) {
            s[8 * byte + bit] = static_cast<std::uint16_t>(r);
            for (int step = 0; step < 8; ++step) r = (r & 1) ? (r >> 1) ^ oracle::POLY_REFLECTED : r >> 1;
        }
        // The CRC bytes stand low byte first: their bits flip the compared
        // value directly.
        s[8 * (len - 2) + bit] = static_cast<std::uint16_t>(1u << bit);
        s[8 * (len - 1) + bit] = static_cast<std::uint16_t>(1u << (8 + bit));
    }
    return s;
}

struct Census {
    std::uint64_t pairs = 0, missed = 0, zero = 0;
    std::vector<std::pair<unsigned, unsigned>> examples;  // up to 64 missed pairs
};

Census CountPairs(unsigned len) {
    const auto s = Syndromes(len);
    Census c;
    c.pairs = std::uint64_t{s.size()} * (s.size() - 1) / 2;
    std::vector<std::vector<unsigned>> byvalue(65536);
    for (unsigned i = 0; i < s.size(); ++i) byvalue[s[i]].push_back(i);
    c.zero = byvalue[0].size();
    for (const auto& bits : byvalue) {
        c.missed += std::uint64_t{bits.size()} * (bits.size() - (bits.empty() ? 0 : 1)) / 2;
        for (unsigned a = 0; a < bits.size(); ++a)
            for (unsigned b = a + 1; b < bits.size() && c.examples.size() < 64; ++b)
                c.examples.push_back({bits[a], bits[b]});
    }
    return c;
}

// The driver's verdict on the good read reply of count words with the given
// bits flipped.
class LongRead {
public:
    explicit LongRead(unsigned count) : good_(ReadReply(1, 0x03, 2 * count)) {
        h_.Request('N', 1, 0, static_cast<std::uint16_t>(count), OP_READ);
        h_.Call();
    }
    unsigned Length() const { return static_cast<unsigned>(good_.size()); }
    bool Accepts(const std::vector<unsigned>& bits) {
        std::memcpy(h_.recv, good_.data(), good_.size());
        for (unsigned b : bits) h_.recv[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
        h_.Check(1);
        return h_.RecvOk() == 1;
    }

private:
    Bytes good_;
    Host h_;
};

TEST(DoubleBitCensus, SyndromesAgreeWithTheDriverOnEveryBit) {
    // The census stands on the syndromes; each one is the effect of one flip,
    // which the driver can be asked about directly: a reply with that flip
    // and the syndrome XORed into its CRC bytes must be accepted again.
    for (unsigned count : {2u, 125u, 2045u}) {
        LongRead r(count);
        const auto s = Syndromes(r.Length());
        const unsigned crcbits = 8 * (r.Length() - 2);
        const unsigned step = count > 1000 ? static_cast<unsigned>(Pick(97, 13, 1)) : 1;
        unsigned confirmed = 0, tried = 0;
        for (unsigned b = 0; b < crcbits; b += step, ++tried) {
            std::vector<unsigned> bits{b};
            for (unsigned k = 0; k < 16; ++k)
                if (s[b] >> k & 1) bits.push_back(crcbits + k);
            confirmed += r.Accepts(bits) ? 1 : 0;
        }
        std::printf("[ figures ] syndromes confirmed by the driver, %u-byte reply: %u of %u data bits\n",
                    r.Length(), confirmed, tried);
        EXPECT_EQ(confirmed, tried) << "the syndrome of some bit differs from what the driver computes";
    }
}

TEST(DoubleBitCensus, EveryDoubleBitErrorUpTo4095BytesIsCaught) {
    // 4095 bytes is 32,760 bits, inside the 32,767 bits within which a
    // double-bit error always changes a CRC-16/MODBUS.
    for (unsigned len : {9u, 69u, 255u, 1029u, 4095u}) {
        const Census c = CountPairs(len);
        std::printf("[ figures ] double-bit census, %4u-byte reply: %llu pairs, %llu undetected, %llu silent bits\n",
                    len, static_cast<unsigned long long>(c.pairs), static_cast<unsigned long long>(c.missed),
                    static_cast<unsigned long long>(c.zero));
        EXPECT_EQ(c.zero, 0u);
        EXPECT_EQ(c.missed, 0u) << "a double-bit error of a " << len << "-byte reply gets through";
    }
    // And the driver agrees on pairs of the longest reply, sampled.
    LongRead r(2045);
    ASSERT_EQ(r.Length(), 4095u);
    std::mt19937 rng(4095);
    std::uniform_int_distribution<unsigned> pos(0, 8 * 4095 - 1);
    const unsigned samples = static_cast<unsigned>(Pick(200, 2000, 50000));
    unsigned accepted = 0;
    for (unsigned i = 0; i < samples; ++i) {
        const unsigned a = pos(rng), b = pos(rng);
        if (a != b) accepted += r.Accepts({a, b}) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 0u);
}

TEST(DoubleBitCensus, PastTheBoundTheDriverMissesExactlyThePredictedPairs) {
    // One word more gives 4097 bytes, 32,776 bits: pairs of bits 32,767 apart
    // now get through. The census predicts which, and the driver must accept
    // exactly those, which shows that the census counts what the driver does.
    LongRead r(2046);
    ASSERT_EQ(r.Length(), 4097u);
    const Census c = CountPairs(r.Length());
    std::printf("[ figures ] double-bit census, 4097-byte reply: %llu pairs, %llu undetected\n",
                static_cast<unsigned long long>(c.pairs), static_cast<unsigned long long>(c.missed));
    ASSERT_GT(c.missed, 0u);
    ASSERT_LE(c.missed, c.examples.size());
    for (const auto& [a, b] : c.examples) {
        EXPECT_EQ(b - a, 32767u);
        EXPECT_TRUE(r.Accepts({a, b})) << "bits " << a << " and " << b << " were predicted to get through";
        EXPECT_FALSE(r.Accepts({a, b + 1 < 8 * r.Length() ? b + 1 : b - 1}));
    }
}

// ---- Random replies --------------------------------------------------------

TEST(RandomReplies, AreAcceptedAtTheRateOfA16BitCheck) {
    // Uniform random bytes of the planned length pass a 16-bit check with
    // probability 2^-16. The count of accepted replies is then binomial; it
    // must lie within five standard deviations of n / 65536, and every single
    // verdict must be the one the reply's own CRC gives.
    struct Shape {
        const char* name;
        std::function<void(Host&)> request;
        unsigned frame;
    };
    const std::vector<Shape> shapes = {
        {"write echo", [](Host& h) { h.Request('N', 1, 100, 2, OP_WRITE); }, 1},
        {"word read, 2 words", [](Host& h) { h.Request('P', 1, 100, 2, OP_READ); }, 1},
        {"bit read, 2 groups", [](Host& h) { h.Request('X', 1, 0, 2, OP_READ); }, 1},
        {"block-read frame of 6 registers", [](Host& h) { h.Request('d', 1, 100, 70, OP_BLOCKREAD); }, 3},
        {"block-write echo", [](Host& h) {
             h.SetBlock(33, 2, 16, std::vector<std::uint16_t>(33, 1));
             h.Request('R', 9, 0, 0, OP_BLOCKWRITE);
         }, 2},
    };
    const std::uint64_t perShape = Pick(1u << 18, 1u << 20, 1u << 24);
    std::uint64_t total = 0, accepted = 0, wrong = 0, badmove = 0;
    std::mt19937_64 rng(65536);
    for (const Shape& s : shapes) {
        Host h;
        s.request(h);
        h.Call();
        const unsigned len = h.RecvLen(s.frame - 1), off = h.DataOff(s.frame - 1), n = h.DataLen(s.frame - 1);
        std::uint64_t mine = 0;
        std::uint8_t reply[80];
        for (std::uint64_t i = 0; i < perShape; ++i) {
            for (unsigned j = 0; j < len; j += 8) {
                const std::uint64_t r = rng();
                std::memcpy(reply + j, &r, 8);
            }
            std::memcpy(h.recv, reply, len);
            h.Check(s.frame);
            const std::uint16_t c = TableCrc(reply, len - 2);
            const bool shouldpass = reply[len - 2] == (c & 0xFF) && reply[len - 1] == (c >> 8);
            const bool passed = h.RecvOk() == 1;
            if (passed != shouldpass) ++wrong;
            if (passed) {
                ++mine;
                if (std::memcmp(h.recv, reply + off, n) != 0 || std::memcmp(h.recv + n, reply + n, len - n) != 0)
                    ++badmove;
            } else if (std::memcmp(h.recv, reply, len) != 0) {
                ++badmove;
            }
        }
        std::printf("[ figures ] random %-32s [%2u bytes]: %10llu replies, %5llu accepted\n", s.name, len,
                    static_cast<unsigned long long>(perShape), static_cast<unsigned long long>(mine));
        total += perShape;
        accepted += mine;
    }
    const double expected = static_cast<double>(total) / 65536.0;
    const double sd = std::sqrt(expected * (1.0 - 1.0 / 65536.0));
    std::printf("[ figures ] random replies: %llu tried, %llu accepted, expected %.1f +- %.1f (rate %.3g, 2^-16 = %.3g)\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(accepted), expected, sd,
                static_cast<double>(accepted) / static_cast<double>(total), 1.0 / 65536.0);
    EXPECT_EQ(wrong, 0u) << "a verdict differs from the reply's own CRC";
    EXPECT_EQ(badmove, 0u) << "a check moved the wrong bytes, or changed a rejected reply";
    EXPECT_LE(std::fabs(static_cast<double>(accepted) - expected), 5 * sd);
}

}  // namespace
