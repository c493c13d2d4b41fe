/*
 * Parses the broker's byte stream just far enough to refuse a malformed MQTT packet before its
 * bytes go on. InboundCheck::Check goes packet by packet through flags, remaining length and then
 * Head, which steps a Cursor over the variable header and gives the property block to Properties.
 * For a PUBLISH, PublishHeadEnd first finds where the payload starts, so that the payload can pass
 * unread. The only state kept between calls is payload_; a head that is still incomplete is parsed
 * again from its first byte when the caller gives it again with more behind it.
 */
#include "north/mqtt_inbound.h"

#include <algorithm>
#include <cstdio>

namespace plcnorth {

namespace {

// MQTT control packet types, the high nibble of the first byte.
enum : std::uint8_t {
    kConnack = 2, kPublish = 3, kPuback = 4, kPubrec = 5, kPubrel = 6, kPubcomp = 7,
    kSuback = 9, kUnsuback = 11, kPingresp = 13, kDisconnect = 14, kAuth = 15,
};

const char* PacketName(std::uint8_t type) {
    static const char* const names[16] = {"reserved (0)", "CONNECT", "CONNACK", "PUBLISH", "PUBACK", "PUBREC",
                                          "PUBREL", "PUBCOMP", "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK",
                                          "PINGREQ", "PINGRESP", "DISCONNECT", "AUTH"};
    return names[type & 0x0f];
}

// How an MQTT 5 property's value is laid out, by property id; none: no
// such property (what the library asserts on).
enum class Layout : std::uint8_t { none, byte, two, four, varint, string, pair };

Layout PropertyLayout(std::uint32_t id) {
    switch (id) {
    case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2a: return Layout::byte;
    case 0x13: case 0x21: case 0x22: case 0x23: return Layout::two;
    case 0x02: case 0x11: case 0x18: case 0x27: return Layout::four;
    case 0x0b: return Layout::varint;
    // UTF-8 strings and binary data: both a two-byte length and the bytes.
    case 0x03: case 0x08: case 0x09: case 0x12: case 0x15: case 0x16: case 0x1a: case 0x1c: case 0x1f:
        return Layout::string;
    case 0x26: return Layout::pair;
    default: return Layout::none;
    }
}

// A variable byte integer at p[at, end): at most four bytes. 0: complete;
// 1: more bytes needed; -1: malformed.
int Varint(const std::uint8_t* p, std::size_t end, std::size_t& at, std::uint32_t& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
        if (at >= end) return 1;
        const std::uint8_t b = p[at++];
        // The low seven bits come first: 0x80 0x01 gives 0 + (1 << 7) = 128. at moves on even when
        // the result is 1 or -1, so a caller that still needs the old position passes a copy.
        value |= static_cast<std::uint32_t>(b & 0x7f) << (7 * k);
        if (!(b & 0x80)) return 0;
    }
    return -1;
}

// A bounds-checked reader of p[at, end). at never passes end, so end - at cannot wrap; comparing n
// with what is left also avoids an overflow in at + n.
struct Cursor {
    const std::uint8_t* p;
    std::size_t at, end;
    bool Take(std::size_t n) {
        if (end - at < n) return false;
        at += n;
        return true;
    }
    bool Two(std::uint16_t& v) {
        if (end - at < 2) return false;
        v = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
        at += 2;
        return true;
    }
    bool Counted() {
        std::uint16_t n;
        return Two(n) && Take(n);
    }
};

// The properties at c (their length, then each one), all within c.end.
bool Properties(Cursor& c, std::string& why) {
    std::uint32_t length;
    std::size_t at = c.at;
    if (Varint(c.p, c.end, at, length) != 0) {
        why = "its property length is malformed or cut short";
        return false;
    }
    // This bound must hold before at + length becomes the end of the inner cursor below.
    if (length > c.end - at) {
        why = "its properties (" + std::to_string(length) + " bytes) run past the packet";
        return false;
    }
    // The inner cursor ends where the declared length ends, so a value that overruns the block
    // fails even if the packet has more bytes.
    Cursor props{c.p, at, at + length};
    while (props.at < props.end) {
        std::uint32_t id;
        if (Varint(props.p, props.end, props.at, id) != 0) {
            why = "a property id is malformed or cut short";
            return false;
        }
        bool ok = true;
        switch (PropertyLayout(id)) {
        // Without a layout the value's size is unknown, so the walk could not step over it to the
        // next property.
        case Layout::none: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(id));
            why = std::string("property ") + hex + " does not exist";
            return false;
        }
        case Layout::byte: ok = props.Take(1); break;
        case Layout::two: ok = props.Take(2); break;
        case Layout::four: ok = props.Take(4); break;
        case Layout::varint: {
            std::uint32_t v;
            ok = Varint(props.p, props.end, props.at, v) == 0;
            break;
        }
        case Layout::string: ok = props.Counted(); break;
        case Layout::pair: ok = props.Counted() && props.Counted(); break;
        }
        if (!ok) {
            why = "a property's value is cut short";
            return false;
        }
    }
    c.at = props.end;
    return true;
}

// The packet's head, p[0, end): the variable header and, but for a PUBLISH,
// everything. Its flags are checked by the caller.
bool Head(std::uint8_t first, const std::uint8_t* p, std::size_t end, std::string& why) {
    Cursor c{p, 0, end};
    const std::uint8_t type = first >> 4;
    switch (type) {
    case kConnack:
        if (!c.Take(2)) break;
        return c.at == end || Properties(c, why);
    case kPublish:
        if (!c.Counted() || (((first >> 1) & 3) && !c.Take(2))) break;
        return Properties(c, why);
    case kPuback: case kPubrec: case kPubrel: case kPubcomp:
        if (!c.Take(2)) break;
        // The short forms end after the packet id or after one more byte, with no property length.
        // If bytes remain, Take(1) has already moved c to where the properties start.
        if (c.at == end || (c.Take(1) && c.at == end)) return true;
        return Properties(c, why);
    case kSuback: case kUnsuback:
        if (!c.Take(2)) break;
        return c.at == end || Properties(c, why);
    case kDisconnect: case kAuth:
        if (c.at == end || (c.Take(1) && c.at == end)) return true;
        return Properties(c, why);
    case kPingresp: return true;
    }
    // Reached by the breaks above, when a fixed-size or counted field does not fit. Types no
    // broker sends were refused by Flags before this.
    why = "it is cut short";
    return false;
}

// The fixed header's flags a broker must send for each packet type; -1: a
// type no broker sends to a client.
int Flags(std::uint8_t type) {
    switch (type) {
    case kConnack: case kPuback: case kPubrec: case kPubcomp: case kSuback: case kUnsuback: case kPingresp:
    case kDisconnect: case kAuth: return 0;
    case kPubrel: return 2;
    // -1 equals no low nibble (0 to 15), so the comparison in Check fails for these types. PUBLISH
    // lands here too, because its flags vary; Check tests it on its own.
    default: return -1;
    }
}

// Where a PUBLISH's head ends: its topic, packet id and properties.
// 0: complete (head set); 1: more bytes needed.
int PublishHeadEnd(std::uint8_t first, const std::uint8_t* p, std::size_t avail, std::size_t length, std::size_t& head) {
    std::size_t need = 2;
    if (avail < need) return 1;
    need += static_cast<std::size_t>(p[0] << 8 | p[1]);
    if (((first >> 1) & 3) != 0) need += 2;
    std::uint32_t proplength;
    // at is where the property length starts. A topic of 3 bytes at QoS 1 gives 2 + 3 + 2 = 7; a
    // property length of 0 in one byte then makes the head 8 bytes.
    std::size_t at = need;
    if (at > length) {
        head = length;  // cut short: Head says so
        return 0;
    }
    const int v = Varint(p, std::min(avail, length), at, proplength);
    if (v == 1 && avail < length) return 1;
    // A bad property length makes the whole packet the head, and one that runs too far is cut to
    // the packet's end; either way Properties meets the fault again and words the reason.
    head = v != 0 ? length : static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{at} + proplength));
    return 0;
}

}  // namespace

bool InboundCheck::Check(const std::uint8_t* p, std::size_t n, std::size_t& passed, std::string& error) {
    passed = 0;
    if (payload_) {
        // The rest of an earlier PUBLISH's payload goes first: with 100000 bytes due and 4096
        // given, all 4096 pass and 95904 stay due. The loop below starts only at a packet's first
        // byte.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, n));
        payload_ -= take;
        passed = take;
    }
    while (passed < n) {
        const std::uint8_t* q = p + passed;
        const std::size_t avail = n - passed;
        const std::uint8_t first = q[0], type = first >> 4;
        const char* name = PacketName(type);
        // For a PUBLISH only QoS 3 is refused, since the other flag bits may take either value;
        // other types must match Flags exactly.
        if (type == kPublish ? ((first >> 1) & 3) == 3 : (first & 0x0f) != Flags(type)) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02x", first);
            error = Flags(type) < 0 && type != kPublish
                        ? std::string("a ") + name + " packet (first byte " + b + "), which a broker never sends"
                        : std::string("a ") + name + " packet with flags it may not have (first byte " + b + ")";
            return false;
        }
        std::size_t at = 1;
        std::uint32_t length;
        const int v = Varint(q, avail, at, length);
        if (v < 0) {
            error = std::string("a ") + name + " packet whose remaining length is malformed (more than four bytes)";
            return false;
        }
        // The fixed header is not complete. passed still points at the packet's first byte, so the
        // caller keeps these bytes and gives them again.
        if (v > 0) return true;
        if (length > kMaxPacket) {
            error = std::string("a ") + name + " packet of " + std::to_string(length) +
                    " bytes, more than the " + std::to_string(kMaxPacket) + " this client takes";
            return false;
        }
        const std::uint8_t* body = q + at;
        const std::size_t have = avail - at;
        std::size_t head = length;
        if (type == kPublish && PublishHeadEnd(first, body, have, length, head) > 0) {
            // The head's end is still unknown after kMaxHead bytes, so it is set beyond what is
            // there and the check below refuses it instead of waiting for more.
            if (have >= kMaxHead) head = have + 1;  // past the bound either way
            else return true;
        }
        // This comes before the wait for the full head, so the caller never has to hold more than
        // a bounded head. For types other than PUBLISH, head is the whole packet.
        if (head > kMaxHead) {
            error = std::string("a ") + name + " packet whose header is more than " + std::to_string(kMaxHead) +
                    " bytes";
            return false;
        }
        if (have < head) return true;
        std::string why;
        if (type == kPingresp && length != 0) why = "it is not empty";
        else if (!Head(first, body, head, why)) {}
        else {
            // For a PUBLISH of length 5000 with a head of 20 and 1400 bytes here, rest is 4980,
            // now is 1380 and payload_ becomes 3600. Other types have head equal to length, so
            // payload_ becomes 0.
            const std::size_t rest = length - head, now = std::min(rest, have - head);
            passed += at + head + now;
            payload_ = rest - now;
            continue;
        }
        error = std::string("a malformed ") + name + " packet: " + why;
        return false;
    }
    return true;
}

}  // namespace plcnorth
