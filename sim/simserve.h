// Putting the simulated controller on a line: in the same process, or on any
// byte stream (a pseudo-terminal, a TCP connection carrying RTU frames).
#ifndef PLCRTU_SIM_SIMSERVE_H
#define PLCRTU_SIM_SIMSERVE_H

#include <cstdio>
#include <memory>
#include <string>

#include "sim.h"
#include "host/transport.h"

namespace plcsim {

// The controller answers in the same process. Its delay fault is kept in
// virtual time: nothing sleeps, but an answer later than the host waits for
// arrives only after the host has given up, and the next Flush drops it.
std::unique_ptr<plchost::Transport> OpenSim(Controller& controller);

// Answers requests from the stream until it fails or closes. A frame is
// delimited by the length its header implies; bytes that make no frame are
// dropped when the line goes silent. trace (may be null) gets every frame.
// With line, the station is at that speed and framing: on a pty whose master
// has set another, it understands nothing and stays silent.
void Serve(plchost::Transport& stream, Controller& controller, std::FILE* trace,
           const plchost::LineSettings* line = nullptr);

}  // namespace plcsim

#endif
