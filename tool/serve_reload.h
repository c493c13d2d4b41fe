// serve's reload: on SIGHUP the configuration file is read and checked
// again, whole, as at the start; a file that does not check is refused with
// its FILE:LINE:COLUMN and the service runs on exactly as it was. One that
// checks is compared with what runs, line by line, and only what changed
// is restarted: a line whose settings changed is reopened, a listener that
// moved is reopened, a line whose tags, interval or north changed gets a
// new scan and north; lines added start, lines removed stop.
#ifndef PLCRTU_TOOL_SERVE_RELOAD_H
#define PLCRTU_TOOL_SERVE_RELOAD_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "context.h"
#include "gateway/gateway.h"
#include "gateway/show/service.h"
#include "plant.h"
#include "serve_options.h"

namespace plctool {

// Gives each line its opener: the simulator's memory and the port's notes
// live with it, for as long as the line runs.
void GiveOpener(ServedLine& s);

// What a reload compares of one part of what runs; equal: unchanged. A
// line's transport is its description (compared as one value); LineKey is
// the rest of its settings, the gateway's queue, health and stations.
std::string LineKey(const plcconfig::Line& l);
std::string ListenersKey(const plcgw::LineConfig& c);
std::string SharedKey(const plcgw::GatewayOptions& g);

// Reloads on request, on a thread of its own: the gateway's io thread only
// asks (SIGHUP), and a reload waits for lines to stop and open.
class Reloader {
public:
    // ctx and t as serve started; plan what it runs now (keys taken from it).
    Reloader(const ToolContext& ctx, ServeText t, const ServePlan& plan, plcgw::Gateway& gateway, Plant* plant,
             plcgw::ServiceWatch& watch);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;
    // From any thread, the io thread's signal handler too: does not block.
    // Requests while one runs make one more reload after it.
    void Request();
    void Stop();

private:
    void Loop();
    // One reload: what it did; false with why it was refused (said empty:
    // nothing changed) or why a step failed (said: what was done).
    bool Once(std::string& said, std::string& why);
    const ToolContext& ctx_;
    ServeText text_;
    plcgw::Gateway& gateway_;
    Plant* plant_;
    plcgw::ServiceWatch& watch_;
    std::map<std::string, std::string> linekeys_, listenkeys_;  // by line name
    std::map<std::string, plchost::LineDescription> descriptions_;
    std::string sharedkey_, fixedkey_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace plctool

#endif
