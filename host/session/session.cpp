// The session's state between calls: its line, the timeouts, and the
// silence owed after a failed try.
#include "host/session/session.h"

namespace plchost {

namespace {

// Time the controller may take to act on a request, on top of the time the
// frames take on the line. Generous, as libmodbus's 500 ms response timeout
// is: an answer that comes after the host gave up is lost work, and a host
// that waits too little for a slow controller spends every try on answers it
// then has to wait out and drop.
constexpr unsigned TURNAROUND_MS = 500;

}  // namespace

Session::Session(Driver& driver, Transport& transport, SessionOptions options, Trace& trace)
    : driver_(driver), transport_(&transport), options_(options), trace_(trace) {}

void Session::Attach(Transport& transport) {
    transport_ = &transport;
    settleus_ = settleUntil_ = 0;
    settleStation_ = 0x100;
    lastTimedOut_ = false;
}

unsigned Session::TimeoutMs(const PlanFrame& f) const { return TimeoutMs(f.sendlen, f.recvlen); }

unsigned Session::TimeoutMs(std::size_t sendlen, std::size_t recvlen) const {
    if (options_.timeoutms) return options_.timeoutms;
    const double us = static_cast<double>(sendlen + recvlen) * options_.line.CharBits() * 1e6 / options_.line.baud;
    return static_cast<unsigned>(us / 1000 + 1) + TURNAROUND_MS;
}

std::uint64_t Session::SettleLeftMicros(std::uint8_t station) const {
    const std::uint64_t now = NowMicros();
    return station == settleStation_ && now < settleUntil_ ? settleUntil_ - now : 0;
}

}  // namespace plchost
