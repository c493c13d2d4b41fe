// The check of what a broker sends, as the relay drives it: the stream cut
// into chunks at every point, the bytes a call does not pass given again at
// the front of the next. A sound stream passes whole and in order however
// it is cut (a PUBLISH's payload across chunks included); a bad packet
// fails however it is cut, and nothing from it on is passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "north/mqtt_inbound.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the stream in chunks of `cut` bytes as the relay does; the bytes
// passed, and whether the check refused the stream (with why).
struct Fed {
    Bytes passed;
    bool refused = false;
    std::string why;
};

Fed Feed(const Bytes& stream, std::size_t cut) {
    plcnorth::InboundCheck check;
    Fed r;
    Bytes buffer;
    for (std::size_t at = 0; at < stream.size() && !r.refused; at += cut) {
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + cut)));
        std::size_t passed = 0;
        r.refused = !check.Check(buffer.data(), buffer.size(), passed, r.why);
        EXPECT_LE(passed, buffer.size());
        r.passed.insert(r.passed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(passed));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(passed));
    }
    return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every packet type a client receives, hand-written, with properties of
// each layout: a byte, two and four bytes, a variable integer, a string, a
// pair of strings.
const Bytes kConnack = {0x20, 0x0d, 0x00, 0x00, 0x0a, 0x24, 0x01, 0x21, 0x00, 0x14, 0x27, 0x00, 0x10, 0x00, 0x00};
const Bytes kPublish = {0x32, 0x0f, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x07, 0x03, 0x0b, 0x81, 0x01, 'h', 'e', 'l', 'l'};
const Bytes kPuback = {0x40, 0x02, 0x00, 0x07};
const Bytes kPubrecProps = {0x50, 0x0a, 0x00, 0x08, 0x00, 0x06, 0x1f, 0x00, 0x01, 'x', 0x01, 0x00};
const Bytes kPubrel = {0x62, 0x03, 0x00, 0x08, 0x00};
const Bytes kPubcomp = {0x70, 0x02, 0x00, 0x08};
const Bytes kSuback = {0x90, 0x0c, 0x00, 0x01, 0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', 0x01, 0x00};
const Bytes kUnsuback = {0xb0, 0x04, 0x00, 0x02, 0x00, 0x00};
const Bytes kPingresp = {0xd0, 0x00};
const Bytes kAuth = {0xf0, 0x00};
const Bytes kDisconnect = {0xe0, 0x07, 0x8b, 0x05, 0x11, 0x00, 0x00, 0x00, 0x00};

TEST(InboundCheck, ASoundStreamPassesWholeHoweverItIsCut) {
    const Bytes stream = Cat({kConnack, kPublish, kPuback, kPubrecProps, kPubrel, kPubcomp, kSuback, kUnsuback,
                              kPingresp, kAuth, kDisconnect});
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        const Fed r = Feed(stream, cut);
        EXPECT_FALSE(r.refused) << "cut " << cut << ": " << r.why;
        EXPECT_EQ(r.passed, stream) << "cut " << cut;
    }
}

TEST(InboundCheck, APublishPayloadLongerThanTheBufferPassesAsItComes) {
    // 200 KiB of payload: more than the relay holds at once.
    Bytes big = {0x30, 0x84, 0xc0, 0x0c, 0x00, 0x01, 't', 0x00};  // remaining length 4 + 204800
    big.resize(big.size() + 204800, 'p');
    const Bytes stream = Cat({big, kPingresp});
    for (std::size_t cut : {1u, 7u, 4096u, 65536u}) {
        const Fed r = Feed(stream, cut);
        EXPECT_FALSE(r.refused) << r.why;
        EXPECT_EQ(r.passed.size(), stream.size()) << "cut " << cut;
    }
}

struct Bad {
    const char* name;
    Bytes packet;
    const char* why;
};

TEST(InboundCheck, APacketNoBrokerMaySendIsRefusedAndNothingFromItOnPasses) {
    const Bad cases[] = {
        {"CONNACK, property 0x7f", {0x20, 0x04, 0x00, 0x00, 0x01, 0x7f}, "property 0x7f does not exist"},
        {"PUBACK, property 0x7f", {0x40, 0x05, 0x00, 0x01, 0x00, 0x01, 0x7f}, "PUBACK packet: property 0x7f"},
        {"DISCONNECT, property 0x7f", {0xe0, 0x03, 0x00, 0x01, 0x7f}, "DISCONNECT packet: property 0x7f"},
        {"PUBLISH, property 0x7f", {0x30, 0x06, 0x00, 0x01, 't', 0x01, 0x7f, 'p'}, "PUBLISH packet: property 0x7f"},
        {"a two-byte property id", {0x20, 0x05, 0x00, 0x00, 0x02, 0x81, 0x01}, "property 0x81 does not exist"},
        {"remaining length of five bytes", {0x40, 0xff, 0xff, 0xff, 0xff, 0x01}, "remaining length is malformed"},
        {"a value cut short", {0x20, 0x04, 0x00, 0x00, 0x01, 0x21}, "a property's value is cut short"},
        {"a string past its properties", {0x20, 0x06, 0x00, 0x00, 0x03, 0x1f, 0x00, 0x05}, "value is cut short"},
        {"properties past the packet", {0x20, 0x03, 0x00, 0x00, 0x05}, "run past the packet"},
        {"a topic past the packet", {0x30, 0x03, 0x00, 0x09, 't'}, "PUBLISH packet: it is cut short"},
        {"a PUBACK without its id", {0x40, 0x01, 0x00}, "it is cut short"},
        {"a PINGRESP with a body", {0xd0, 0x01, 0x00}, "PINGRESP packet: it is not empty"},
        {"packet type 0", {0x00, 0x00}, "which a broker never sends"},
        {"a SUBSCRIBE", {0x82, 0x00}, "which a broker never sends"},
        {"PUBREL without its flags", {0x60, 0x02, 0x00, 0x01}, "flags it may not have"},
        {"PUBLISH at QoS 3", {0x36, 0x00}, "flags it may not have"},
        {"a huge remaining length", {0x30, 0xff, 0xff, 0xff, 0x7f}, "268435455 bytes, more than"},
    };
    for (const Bad& c : cases) {
        const Bytes stream = Cat({kConnack, c.packet, kPingresp});
        for (std::size_t cut : {std::size_t{1}, std::size_t{3}, stream.size()}) {
            const Fed r = Feed(stream, cut);
            EXPECT_TRUE(r.refused) << c.name << ", cut " << cut;
            EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
            EXPECT_EQ(r.passed, kConnack) << c.name << ", cut " << cut;
        }
    }
}

TEST(InboundCheck, AHeadPastItsBoundIsRefusedWithoutWaitingForTheRest) {
    // A PUBLISH whose topic alone is past the bound: refused once the bound
    // is reached, not held until the whole packet is in.
    Bytes p = {0x30, 0x80, 0x80, 0x08, 0xff, 0xff};  // remaining length 131072, topic 65535 bytes
    p.resize(p.size() + plcnorth::InboundCheck::kMaxHead + 1, 't');
    const Fed r = Feed(p, 4096);
    EXPECT_TRUE(r.refused);
    EXPECT_NE(r.why.find("header is more than"), std::string::npos) << r.why;
    EXPECT_TRUE(r.passed.empty());
}

}  // namespace
