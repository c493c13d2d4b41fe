// A line whose adapter hears its own transmission (two-wire RS-485 without
// receiver disable): every request comes back before the reply. The decorator
// reads it back and compares; a difference means another transmitter spoke at
// the same time.
#ifndef PLCRTU_HOST_ECHO_H
#define PLCRTU_HOST_ECHO_H

#include <memory>

#include "host/line/transport.h"

namespace plchost {

std::unique_ptr<Transport> WithEcho(std::unique_ptr<Transport> inner, const LineSettings& line);

}  // namespace plchost

#endif
