// Modbus TCP as a transport: the session hands it RTU frames, as it hands
// every transport; this one sends each as an MBAP frame (transaction id,
// protocol 0, length, the station as unit id, the PDU) and gives back the
// reply as the RTU frame the station would have sent, CRC included, so that
// the session's checks (station, function, exception, length, the driver's
// CRC check) stay the one set of checks for every line.
//
// A reply is taken only when its transaction id is the last request's and
// only once. An answer to an earlier request (one the session gave up on) is
// dropped as late; a reply to no request sent, from another unit, with a
// protocol id other than 0 or a length field outside 2 to 254 fails the
// exchange with an error that says which, since a stream that carries it is
// not to be trusted.
#ifndef PLCRTU_HOST_MODBUS_TCP_H
#define PLCRTU_HOST_MODBUS_TCP_H

#include <memory>
#include <string>

#include "host/line/transport.h"

namespace plchost {

// Connects to host:port (a Modbus TCP server or gateway, port 502 as a
// rule) and speaks MBAP over the connection. This is the factory the C ABI
// opens "modbus-tcp" lines with.
// Fails as OpenTcp does.
Error OpenModbusTcp(const std::string& hostport, std::unique_ptr<Transport>& out,
                    unsigned connectms = CONNECT_LIMIT_MS, const StopSignal* stop = nullptr);

// MBAP over any byte stream (a test's socket pair, a TLS stream): stream
// must deliver bytes as sent and is never flushed, since dropping bytes
// from the middle of an MBAP frame would lose the framing.
std::unique_ptr<Transport> WithMbap(std::unique_ptr<Transport> stream);

}  // namespace plchost

#endif
