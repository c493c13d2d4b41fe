// The check of what a broker sends, before the MQTT library reads it.
//
// libmosquitto 2.0.11 asserts (and so ends the process) on an MQTT 5
// property id it does not know, in any packet a client receives: six bytes
// from a broker, or from anything on the path of a plain connection, would
// stop a plant's poller. The client therefore puts this check between the
// socket and the library: every packet's fixed header, remaining length and
// properties are checked as they arrive, and only checked bytes reach the
// library. A packet that fails drops the connection, with the reason.
//
// The check is streaming and bounded: a packet's head (the whole packet,
// but for a PUBLISH, whose payload is not looked at) must arrive within
// kMaxHead bytes, and no packet may be longer than kMaxPacket (the Maximum
// Packet Size the client asks of the broker).
#ifndef PLCRTU_NORTH_MQTT_INBOUND_H
#define PLCRTU_NORTH_MQTT_INBOUND_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace plcnorth {

class InboundCheck {
public:
    static constexpr std::size_t kMaxHead = 64 * 1024;
    static constexpr std::uint32_t kMaxPacket = 1024 * 1024;

    // The bytes p[0, n) follow those given before, from where the last call
    // left off (bytes it did not pass are given again, at the front).
    // passed: how many of them are checked and may go on to the library.
    // False with the reason when the stream holds a packet no broker may
    // send; what was passed before the bad packet stays passed.
    bool Check(const std::uint8_t* p, std::size_t n, std::size_t& passed, std::string& error);

private:
    std::uint64_t payload_ = 0;  // a PUBLISH's payload bytes still to pass unlooked-at
};

}  // namespace plcnorth

#endif
