// The one error value of the host library. Every fallible call of the
// session returns it: how the call failed, the station it was for, the
// controller's Modbus exception code where it answered with one, and a text
// that names the input. There is no side channel to consult afterwards, as
// in nanoMODBUS's nmbs_error and unlike errno.
#ifndef PLCRTU_HOST_ERROR_H
#define PLCRTU_HOST_ERROR_H

#include <cstdint>
#include <string>
#include <utility>

namespace plchost {

// The kinds of the C interface (plcrtu_host_kind), with its values, so that
// it copies them out unchanged.
enum class Kind : std::int32_t {
    none = 0,       // no failure
    refused = 1,    // the input was refused: nothing was sent
    timeout = 2,    // no complete answer on any try (other stations may have talked)
    crc = 3,        // every try got an answer with a bad CRC
    exception = 4,  // the controller answered with a Modbus exception: excode holds it
    io = 5,         // the line failed: closed, unplugged; it needs reopening, the station is not to blame
    badreply = 6,   // every try got an answer that was not the answer to the request
    stopped = 7,    // a stop request (host/line/stop.h) ended the call, or came before it
};
// "ok", "refused", "timeout", ...: the names the C interface gives the kinds.
const char* KindName(Kind kind);

struct Error {
    Kind kind = Kind::none;
    std::uint8_t station = 0;
    std::uint8_t excode = 0;  // with kind exception only
    std::string text;         // empty when ok

    // No conversion to bool: whether true would mean "ok" or "failed" is
    // the first thing a reader gets wrong, and a caller written for a bool
    // result must not compile against this one.
    bool ok() const { return kind == Kind::none; }
};

inline Error Fail(Kind kind, std::uint8_t station, std::string text, std::uint8_t excode = 0) {
    return Error{kind, station, excode, std::move(text)};
}

// For a boundary that reports only the text (the tool's messages, a north
// that says why it did not start): the text into error, true when ok.
inline bool Text(const Error& e, std::string& error) {
    if (!e.ok()) error = e.text;
    return e.ok();
}

}  // namespace plchost

#endif
