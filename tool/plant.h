// serve as the plant's one service: every line of the file with a tags file
// is scanned by serve itself, through the line's queue, and its readings go
// north through the file's [mqtt] as poll --mqtt publishes them, or, with
// [mqtt] sparkplug, as a Sparkplug B edge node named after the line (one
// north a line: its own client, buffer file and seq), and onto the status
// page.
#ifndef PLCRTU_TOOL_PLANT_H
#define PLCRTU_TOOL_PLANT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "gateway/gateway.h"

namespace plctool {

class PlantLine;

class Plant {
public:
    // The lines of c run this time (by name) that have tags. Loads and
    // compiles their tag files and checks the north's options; a UsageError
    // names the file's key at fault. Nothing starts yet.
    Plant(const plcconfig::Config& c, const std::vector<std::string>& lines);
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    bool Empty() const { return lines_.empty(); }
    // Starts each line's north (JSON or Sparkplug, a NorthSink either way)
    // and its scan thread on the gateway's lines (after Gateway::Start). A
    // north that cannot start is a UsageError.
    void Start(plcgw::Gateway& gateway);
    // The tags and the north of each line, into a snapshot (any thread).
    void Fill(plcgw::Snapshot& s) const;
    // Ends the scans, then each north (offline, the rest kept in its buffer).
    void Stop();
    // What serve says at its start of each scanned line: "line a: 3 tags in
    // 2 requests every 200 ms, north to mqtt://..." (or "no north").
    std::vector<std::string> Said() const;
    // What each line's scans and north did, for the end of serve.
    std::string StatsText() const;

    // A reload: takes the lines of next (built from the file read again, not
    // started) in place of these. A line whose tags, interval and north are
    // as they were, and that is not in restart (its line was reopened),
    // keeps running as it is; any other stops, with its north, before
    // between runs (the gateway's own reload) and its replacement starts
    // after, with a new connect north. said gets a sentence a line changed.
    void Replace(Plant& next, const std::set<std::string>& restart, plcgw::Gateway& gateway,
                 const std::function<void()>& between, std::vector<std::string>& said);
    // The lines whose scan has gone past its deadline by more than us, or
    // whose north's thread has been on one piece of work longer (a thread
    // stuck there), by name; empty: all alive (any thread).
    std::string Stuck(std::uint64_t us) const;

private:
    mutable std::mutex mu_;  // lines_: the status reads it while a reload replaces it
    std::vector<std::unique_ptr<PlantLine>> lines_;
};

}  // namespace plctool

#endif
