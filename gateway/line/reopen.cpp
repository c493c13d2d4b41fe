// Opening the line, and opening it again after it failed, with a doubling
// wait between the tries.
#include "line.h"

#include <algorithm>

namespace plcgw {

using namespace plchost::modbus;

plchost::Error Line::Open() {
    std::unique_ptr<plchost::Transport> t;
    plchost::Error opened = open_(t);
    // An opener that says ok must hand a transport over: a line without one
    // would fail every exchange while it counts as open.
    if (opened.ok() && !t) opened = plchost::Fail(plchost::Kind::io, 0, "the line " + name_ + " gave no transport");
    std::lock_guard<std::mutex> lock(mu_);
    if (!opened.ok()) {
        open_state_ = false;
        lineerror_ = opened.text;
        reopenwait_ = reopenwait_ ? std::min(2 * reopenwait_, options_.reopenmaxms) : options_.reopenms;
        nextreopen_ = clock_.Now() + 1000ull * reopenwait_;
        return opened;
    }
    transport_ = std::move(t);
    realtime_ = transport_->GapMicros() > 0;
    session_ = std::make_unique<plchost::Session>(driver_, *transport_, options_.session, trace_);
    open_state_ = true;
    lineerror_.clear();
    reopenwait_ = 0;
    return opened;
}

void Line::LineFailed(const std::string& why) {
    Journal("line", "line " + name_ + " failed: " + why);
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.linefailures;
    session_.reset();
    transport_.reset();
    open_state_ = false;
    lineerror_ = why;
    reopenwait_ = options_.reopenms;
    nextreopen_ = clock_.Now() + 1000ull * reopenwait_;
}

bool Line::Reopen() {
    const bool ok = Open().ok();
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++counters_.reopens;
    }
    if (ok) Journal("line", "line " + name_ + " open again");
    return ok;
}

}  // namespace plcgw
