// Running the driver's frame plans over a transport: send each frame, collect
// its reply, hand the reply to the driver's check, gather the data. The driver
// judges a reply by its CRC alone; the session adds the checks a careful host
// makes (station, function code, exception replies, stale input) and the
// timeouts and retries.
#ifndef PLCRTU_HOST_SESSION_H
#define PLCRTU_HOST_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/model/areas.h"
#include "host/error.h"
#include "host/session/driver.h"
#include "host/session/trace.h"
#include "host/line/transport.h"

namespace plchost {

struct SessionOptions {
    LineSettings line;       // for the timeout, and the silent interval on serial lines
    unsigned timeoutms = 0;  // 0: the time the frame and its reply take at the baud rate, plus 500 ms
    unsigned tries = 3;      // tries per frame
    unsigned broadcastms = 100;  // after a broadcast (station 0, no answer awaited), the time the stations get to act
};

// How each try ended, for fault runs.
struct SessionCounters {
    unsigned long frames = 0, tries = 0, timeouts = 0, badcrc = 0, exceptions = 0, otherstation = 0,
                  badreply = 0, collisions = 0, late = 0;
};

// When the last try's request left and its reply began (NowMicros): the
// station's response time is first - sent. first is 0 when nothing came.
struct ReplyTiming {
    std::uint64_t sent = 0, first = 0, last = 0;
};

// Whether a plan does what was asked: its frames, read back as requests
// (function, address, quantity), cover exactly the elements of area from
// first, in order, at station, all with function fc; a write's frames (words
// not null) carry those words. False with the reason otherwise.
bool PlanCovers(const Plan& plan, const Area& area, std::uint8_t station, std::uint8_t fc, std::int32_t first,
                unsigned long elements, const std::vector<std::uint16_t>* words, std::string& error);

class Session {
public:
    Session(Driver& driver, Transport& transport, SessionOptions options, Trace& trace);

    // Runs every frame of the plan in order. On success data holds the data
    // bytes of all frames back to back. On failure the error says how the
    // last try of the failed frame ended (an empty plan is refused), and
    // nothing of the failed reply is returned.
    Error Run(const Plan& plan, std::vector<std::uint8_t>& data);
    // The same, with the data of each frame apart.
    Error Run(const Plan& plan, std::vector<std::vector<std::uint8_t>>& data);

    // The commands, on top of Run. Words come back as register values, bits
    // as one 0/1 byte per element. Each does all that was asked or fails
    // with an error that says why: the area must be of the call's kind (and
    // writable, for a write), the count within what one call takes, every
    // element inside the area's part of the 16-bit address space, and the
    // driver's frames must cover exactly the elements asked for. Nothing is
    // sent for a call refused (kind refused); data that does not fit the
    // call once it came is a bad reply.
    Error ReadWords(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                    std::vector<std::uint16_t>& words);
    Error ReadBits(char area, std::uint8_t station, std::int32_t addr, std::uint16_t groups,
                   std::vector<std::uint8_t>& bits);
    Error WriteWords(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words);
    Error SetBit(char area, std::uint8_t station, std::int32_t addr, bool on);
    Error BlockRead(char area, std::uint8_t station, std::int32_t addr, std::uint16_t count,
                    std::vector<std::uint16_t>& words);
    Error BlockWrite(char area, std::uint8_t station, std::int32_t addr, const std::vector<std::uint16_t>& words);

    // The time one frame's reply may take; the same for a frame of sendlen
    // bytes whose reply is recvlen bytes.
    unsigned TimeoutMs(const PlanFrame& f) const;
    unsigned TimeoutMs(std::size_t sendlen, std::size_t recvlen) const;
    // How long a frame to station would wait now for the silence owed after
    // its failed try (0: none), so that a caller with other stations to
    // serve can serve them first.
    std::uint64_t SettleLeftMicros(std::uint8_t station) const;
    const SessionCounters& Counters() const { return counters_; }
    const ReplyTiming& LastTiming() const { return timing_; }
    // Tries per frame from now on (at least 1).
    void SetTries(unsigned tries) { options_.tries = tries; }
    // The reply timeout from now on (0: from the baud rate).
    void SetTimeoutMs(unsigned ms) { options_.timeoutms = ms; }
    // Goes on over another transport: the line reopened after it failed.
    // What the session knew of the old line's timing is forgotten.
    void Attach(Transport& transport);

private:
    // Frame k (from 1) of plan, tried up to the session's tries; the error
    // of its last try, its text made the whole story by FailureText.
    Error RunFrame(const Plan& plan, unsigned k, std::vector<std::uint8_t>& part);
    std::string FailureText(const Plan& plan, unsigned k, const Error& last, unsigned tries,
                            unsigned long others) const;
    // One try of frame k, and its steps in order: drop what came in since
    // the last exchange, wait for the silence owed before the frame (or the
    // line's failure), send it, collect the reply. SkipOtherStation drops
    // another station's complete frame from the front of buf; Judge decides
    // the try from buf once buf holds enough to (true, with r).
    struct Dropper;
    Error Try(const Plan& plan, unsigned k, std::vector<std::uint8_t>& data);
    void DropStale(Dropper& drop);
    Error AwaitSilence(const PlanFrame& f, Dropper& drop);
    Error SendFrame(const PlanFrame& f, const std::string& part);
    Error AwaitReply(const Plan& plan, unsigned k, std::vector<std::uint8_t>& data);
    bool SkipOtherStation(const PlanFrame& f, std::vector<std::uint8_t>& buf);
    bool Judge(unsigned k, const PlanFrame& f, const std::vector<std::uint8_t>& buf, std::vector<std::uint8_t>& data,
               Error& e);
    // A try that got nothing fit to keep: counted by its kind and, unless
    // the transport tells late answers apart, a silence owed before the
    // station's next frame.
    Error Missed(const PlanFrame& f, Kind kind, std::string why);

    Driver& driver_;
    Transport* transport_;
    SessionOptions options_;
    Trace& trace_;
    SessionCounters counters_;
    ReplyTiming timing_;
    // After a failed try: the silence owed before the next frame to its
    // station (0x100: none), and when it is paid.
    std::uint64_t settleus_ = 0, settleUntil_ = 0;
    unsigned settleStation_ = 0x100;
    bool lastTimedOut_ = false;  // bytes before the next request are a late answer
    std::uint64_t lastByte_ = 0;  // when the line last carried a byte either way (NowMicros), 0: not known
};

}  // namespace plchost

#endif
