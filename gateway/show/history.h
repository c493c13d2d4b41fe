// The last minutes of the gateway, for the status page's charts: once a
// second a snapshot is taken and reduced to what the charts draw (each
// station's requests per second, each line's latency percentiles over that
// second, each line's queue depth), kept in a bounded ring. Charts() draws
// them as inline SVG: no script, no font, nothing fetched from elsewhere.
//
// Threads: the sampler runs on a thread of its own; Charts() may be called
// from any thread (the status page's io thread); both under mu_.
#ifndef PLCRTU_GATEWAY_HISTORY_H
#define PLCRTU_GATEWAY_HISTORY_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"

namespace plcgw {

// Text made safe inside HTML and SVG, in elements and quoted attributes.
std::string HtmlEscape(const std::string& s);

// The q-quantile (0 to 1) of the answers between two histograms of one
// line, as Prometheus's histogram_quantile estimates it: linear within the
// bucket it falls in. Negative when no answer came between them.
double HistogramQuantile(const Histogram& before, const Histogram& after, double q);

class History {
public:
    static constexpr unsigned PERIOD_MS = 1000;
    static constexpr std::size_t POINTS = 300;  // five minutes

    explicit History(std::function<Snapshot()> status);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    void Start();
    void Stop();
    // One round by hand: what the thread does every PERIOD_MS.
    void Sample(const Snapshot& s);

    // The charts of every line, as an HTML fragment of inline SVG.
    std::string Charts() const;

private:
    struct LinePoint {
        double p50 = -1, p90 = -1, p99 = -1;  // milliseconds; negative: no answer in that second
        unsigned queue = 0;
        std::map<unsigned, double> rate;  // station: requests per second
    };
    struct Point {
        std::uint64_t at = 0;  // NowMicros
        std::map<std::string, LinePoint> lines;
    };
    struct Previous {
        std::uint64_t at = 0;
        Histogram latency;
        std::map<unsigned, unsigned long long> requests;
    };
    void Loop();

    std::function<Snapshot()> status_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::deque<Point> points_;
    std::vector<std::string> order_;  // the lines in the order the gateway gives them
    std::map<std::string, std::map<unsigned, std::string>> names_;  // each line's stations' configured names
    std::map<std::string, Previous> previous_;
    std::thread thread_;
};

}  // namespace plcgw

#endif
