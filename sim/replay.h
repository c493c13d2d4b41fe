// Replaying a trace file: the simulator answers each request with what the
// station answered to the same request when the trace was taken, bytes and
// delay alike, so that a problem seen in the field can be reproduced at the desk.
#ifndef PLCRTU_SIM_REPLAY_H
#define PLCRTU_SIM_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/field/tracefile.h"
#include "sim.h"

namespace plcsim {

class Replay {
public:
    // From the records of a trace file: each request sent, with everything
    // received after it until the next request.
    explicit Replay(const std::vector<plchost::TraceRecord>& records);
    std::size_t Requests() const { return exchanges_.size(); }

    // The answer to a request: the next exchange with the same request bytes
    // after the one used last, from the start again when there is none after
    // it. False when the trace never saw this request.
    bool Answer(const std::uint8_t* frame, std::size_t n, Reply& reply);

    // Makes the controller answer from this replay (which must outlive it).
    void Attach(Controller& controller);

private:
    struct Exchange {
        std::vector<std::uint8_t> request, answer;
        unsigned delayms = 0;
    };
    std::vector<Exchange> exchanges_;
    std::size_t next_ = 0;
};

}  // namespace plcsim

#endif
