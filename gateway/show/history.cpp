/*
 * Samples the gateway's status on a background thread and draws the kept samples as SVG charts.
 * Loop asks status_ for a snapshot and hands it to Sample, which subtracts the counters held in
 * previous_ and appends a point to points_, so the first snapshot of a line gives no rates or
 * percentiles. Charts walks points_, picks the stations to draw and passes Series to Chart, which
 * does the scaling and the markup. Sample and Charts take mu_ themselves, so neither may be called
 * with it held.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "host/data/textfile.h"
#include "host/line/transport.h"

namespace plcgw {

std::string HtmlEscape(const std::string& s) {
    std::string out;
    // The page says it is UTF-8: a byte that is not becomes U+FFFD here,
    // as it does in the JSON, rather than garbling what follows it.
    for (char c : plchost::Utf8Replaced(s)) {
        // Going byte by byte is enough: in UTF-8 the bytes of a multi-byte character are all above
        // 0x7F and cannot match these four. The single quote passes unchanged, so attributes have
        // to be in double quotes, as Chart writes them.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

namespace {

// Eight colours for at most seven stations plus "others", so no two series of a chart share one.
// Raising MAX_SERIES needs more colours here, or the modulo in Chart starts repeating them.
constexpr const char* COLORS[] = {"#2563eb", "#ea580c", "#16a34a", "#dc2626", "#9333ea", "#0891b2", "#ca8a04", "#db2777"};
constexpr std::size_t MAX_SERIES = 7;  // stations drawn one by one; the rest together as "others"


// fmt must take exactly one double. A result over 31 characters is cut, not overrun. The decimal
// mark follows the C locale, and SVG coordinates need it to be a point.
std::string F(double v, const char* fmt = "%.1f") {
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// 1, 2 or 5 times a power of ten, at least v.
double NiceCeiling(double v) {
    // An empty or all-zero chart gets a scale of 1, which keeps the logarithm below and the
    // division by top in Chart defined.
    if (v <= 0) return 1;
    // The power of ten at or below v: for 34 it is 10, the steps 10 and 20 are too small, and 50
    // is returned. The factor 0.9999 lets a value a hair over a step, such as 2.0001, stay at 2
    // instead of jumping to 5.
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v * 0.9999) return m * p;
    return 10 * p;
}

// Only as many decimals as the label needs: 50 gives "50", 2.5 gives "2.5" and 0.25 gives "0.25".
std::string Tick(double v) {
    if (v >= 100 || v == std::floor(v)) return F(v, "%.0f");
    if (v >= 1) return F(v, "%.1f");
    return F(v, "%.2g");
}

struct Series {
    std::string name;
    // Oldest first, since Chart joins the points in the order they stand here.
    std::vector<std::pair<double, double>> points;  // (seconds before now, value); a negative value is a gap
    bool dashed = false;
};

// One chart: a title, a legend, the grid with its scale and the series as
// polylines, broken where a value is missing.
std::string Chart(const std::string& id, const std::string& title, const std::string& unit,
                  const std::vector<Series>& series, double span) {
    // The margins leave a plot area from x 46 to 370 and from y 40 to 148; the title and legend
    // sit above it and the time labels below.
    constexpr double W = 380, H = 170, L = 46, R = 10, T = 40, B = 22;
    // Starting from 0 keeps gaps, which are negative, out of the scale.
    double top = 0;
    for (const Series& s : series)
        for (const auto& p : s.points) top = std::max(top, p.second);
    top = NiceCeiling(top);
    // Now lies at the right edge and span seconds ago at the left: with a span of 60, a point 30
    // seconds old lands at x 208. span must not be 0; Charts passes at least 60.
    auto X = [&](double ago) { return L + (W - L - R) * (1 - ago / span); };
    // SVG's y grows downwards, so 0 maps to 148 and top to 40.
    auto Y = [&](double v) { return T + (H - T - B) * (1 - v / top); };

    std::string g = "<svg id=\"" + id + "\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + F(W, "%.0f") +
                    "\" height=\"" + F(H, "%.0f") + "\" viewBox=\"0 0 " + F(W, "%.0f") + " " + F(H, "%.0f") +
                    "\" role=\"img\" aria-label=\"" + HtmlEscape(title) + "\">";
    g += "<text x=\"" + F(L, "%.0f") + "\" y=\"14\" class=\"ct\">" + HtmlEscape(title) + " <tspan class=\"cu\">(" +
         HtmlEscape(unit) + ")</tspan></text>";
    // The legend, on one row under the title.
    double lx = L;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const std::string color = COLORS[i % (sizeof COLORS / sizeof *COLORS)];
        g += "<rect x=\"" + F(lx) + "\" y=\"21\" width=\"10\" height=\"4\" fill=\"" + color + "\"/>";
        g += "<text x=\"" + F(lx + 13) + "\" y=\"27\" class=\"cl\">" + HtmlEscape(series[i].name) + "</text>";
        // The text's width is only estimated, at 6.2 units a byte: "station 12" moves the next
        // entry on by 82.
        lx += 20 + 6.2 * static_cast<double>(series[i].name.size());
    }
    for (double f : {0.0, 0.5, 1.0}) {
        const double y = Y(top * f);
        g += "<line x1=\"" + F(L) + "\" x2=\"" + F(W - R) + "\" y1=\"" + F(y) + "\" y2=\"" + F(y) + "\" class=\"" +
             (f == 0 ? "ax" : "gr") + "\"/>";
        g += "<text x=\"" + F(L - 5) + "\" y=\"" + F(y + 4) + "\" class=\"cy\">" + Tick(top * f) + "</text>";
    }
    const std::string spantext = span >= 120 ? F(span / 60, "%.0f") + " min ago" : F(span, "%.0f") + " s ago";
    g += "<text x=\"" + F(L) + "\" y=\"" + F(H - 6) + "\" class=\"cx\">" + spantext + "</text>";
    g += "<text x=\"" + F(W - R) + "\" y=\"" + F(H - 6) + "\" class=\"cx\" text-anchor=\"end\">now</text>";
    // A series holding nothing but gaps still has points, so it gets an empty grid without this
    // text.
    if (series.empty() || std::all_of(series.begin(), series.end(), [](const Series& s) { return s.points.empty(); }))
        g += "<text x=\"" + F((L + W - R) / 2) + "\" y=\"" + F((T + H - B) / 2) +
             "\" class=\"cx\" text-anchor=\"middle\">no data yet</text>";
    for (std::size_t i = 0; i < series.size(); ++i) {
        const std::string color = COLORS[i % (sizeof COLORS / sizeof *COLORS)];
        // Each run is one unbroken stretch: the values 3, 4, gap, 5 give a run of two points and a
        // run of one. Gaps in a row open no further run, and a gap at the end leaves an empty one,
        // skipped below.
        std::vector<std::string> runs(1);
        for (const auto& [ago, v] : series[i].points) {
            if (v < 0) {
                if (!runs.back().empty()) runs.emplace_back();
                continue;
            }
            runs.back() += (runs.back().empty() ? "" : " ") + F(X(ago)) + "," + F(Y(v));
        }
        for (const std::string& r : runs) {
            if (r.empty()) continue;
            // Points are separated by spaces, so no space means a single point. A polyline of one
            // point would draw nothing, hence the dot.
            if (r.find(' ') == std::string::npos) {
                const std::size_t comma = r.find(',');
                g += "<circle cx=\"" + r.substr(0, comma) + "\" cy=\"" + r.substr(comma + 1) + "\" r=\"2\" fill=\"" + color +
                     "\" data-series=\"" + HtmlEscape(series[i].name) + "\"/>";
            } else {
                g += "<polyline points=\"" + r + "\" fill=\"none\" stroke=\"" + color + "\" stroke-width=\"1.8\"" +
                     (series[i].dashed ? " stroke-dasharray=\"4 3\"" : "") + " data-series=\"" + HtmlEscape(series[i].name) +
                     "\"/>";
            }
        }
    }
    return g + "</svg>";
}

}  // namespace

double HistogramQuantile(const Histogram& before, const Histogram& after, double q) {
    // The counts are cumulative, each bucket including those below it. If buckets ending at 1000
    // and 2000 us grew by 4 and 10 out of 10 answers, q 0.5 gives rank 5, in the second bucket,
    // and 1000 + 1000 * (5 - 4) / 6 us, about 1.17 ms.
    const double total = static_cast<double>(after.count - before.count);
    if (total <= 0) return -1;
    const double rank = q * total;
    double below = 0, lower = 0;
    for (std::size_t i = 0; i < after.BOUNDS_US.size(); ++i) {
        const double in = static_cast<double>(after.counts[i] - before.counts[i]);
        const double upper = static_cast<double>(after.BOUNDS_US[i]);
        if (in >= rank) {
            // This can be zero only for rank 0 with an empty first bucket; the upper bound is then
            // taken instead of dividing by zero.
            const double inbucket = in - below;
            return (lower + (upper - lower) * (inbucket > 0 ? (rank - below) / inbucket : 1)) / 1000.0;
        }
        below = in;
        lower = upper;
    }
    // Beyond the last bound: the last bound is all that can be said.
    return lower / 1000.0;
}

History::History(std::function<Snapshot()> status) : status_(std::move(status)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
History::~History() { Stop(); }

void History::Start() {
    // Not to be called while the thread runs, as assigning over a joinable std::thread ends the
    // program. stop_ is not cleared again, so a thread started after Stop leaves its loop at once.
    thread_ = std::thread([this] { Loop(); });
}

void History::Stop() {
    {
        // Set under the mutex so that the change cannot fall between Loop's check of stop_ and its
        // going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joined with mu_ released, because Loop needs it to wake and finish. A second Stop finds
    // nothing to join.
    if (thread_.joinable()) thread_.join();
}

void History::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        // Sample locks mu_ itself, and the mutex is not recursive. It also leaves Charts free to
        // run while the snapshot is being taken.
        lock.unlock();
        Sample(status_());
        lock.lock();
        // The wait comes on top of the time the round took, so rounds lie a little over PERIOD_MS
        // apart; Sample divides by the measured time. A stop during the round is seen here before
        // any sleep.
        cv_.wait_for(lock, std::chrono::milliseconds(PERIOD_MS), [this] { return stop_; });
    }
}

void History::Sample(const Snapshot& s) {
    std::lock_guard<std::mutex> lock(mu_);
    Point p;
    p.at = s.now;
    // Rebuilt every round, so a line missing from the latest snapshot is no longer drawn, even
    // while older points still hold it.
    order_.clear();
    bool measured = false;  // the first round only sets the counts the next one subtracts
    for (const LineSnapshot& l : s.lines) {
        order_.push_back(l.name);
        names_[l.name] = l.configured;
        Previous& prev = previous_[l.name];
        LinePoint lp;
        lp.queue = l.queuedepth;
        // An at of 0 marks a line not seen before. Requiring a later time keeps dt above zero when
        // two snapshots carry the same one.
        if (prev.at && s.now > prev.at) {
            measured = true;
            const double dt = static_cast<double>(s.now - prev.at) / 1e6;
            lp.p50 = HistogramQuantile(prev.latency, l.latency, 0.50);
            lp.p90 = HistogramQuantile(prev.latency, l.latency, 0.90);
            lp.p99 = HistogramQuantile(prev.latency, l.latency, 0.99);
            for (const StationHealth& h : l.stations) {
                const auto it = prev.requests.find(h.station);
                // A station that appears later counts from 0. With 25 more requests over 1.25
                // seconds its rate is 20.
                const unsigned long long before = it == prev.requests.end() ? 0 : it->second;
                lp.rate[h.station] = static_cast<double>(h.requests - before) / dt;
            }
        }
        // The baseline moves on only after the differences are taken; earlier, every rate would be
        // 0.
        prev.at = s.now;
        prev.latency = l.latency;
        for (const StationHealth& h : l.stations) prev.requests[h.station] = h.requests;
        p.lines[l.name] = lp;
    }
    // Appended in time order: Charts takes the back as the newest and the front as the oldest.
    if (measured) points_.push_back(std::move(p));
    while (points_.size() > POINTS) points_.pop_front();
}

std::string History::Charts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string h;
    // Ages are measured from the newest point, not from the clock, so the charts stand still
    // between samples.
    const std::uint64_t now = points_.empty() ? 0 : points_.back().at;
    double span = 60;
    if (!points_.empty()) span = std::max(span, static_cast<double>(now - points_.front().at) / 1e6);
    // The span ends up between 60 and 300 seconds: ten seconds of data fill the right sixth of the
    // chart.
    span = std::min(span, static_cast<double>(POINTS * PERIOD_MS) / 1000.0);
    for (std::size_t li = 0; li < order_.size(); ++li) {
        const std::string& name = order_[li];
        // Each station's requests per second; the busiest drawn, the rest as one.
        std::map<unsigned, double> total;
        for (const Point& p : points_)
            if (auto it = p.lines.find(name); it != p.lines.end())
                for (const auto& [st, r] : it->second.rate) total[st] += r;
        std::vector<std::pair<double, unsigned>> busiest;
        // The negated total makes the ascending sort put the busiest first, with ties going to the
        // lower station number.
        for (const auto& [st, t] : total) busiest.emplace_back(-t, st);
        std::sort(busiest.begin(), busiest.end());
        std::vector<unsigned> drawn;
        for (std::size_t i = 0; i < busiest.size() && i < MAX_SERIES; ++i) drawn.push_back(busiest[i].second);
        // Back to station order, so colours and legend stay put while the same stations merely
        // swap ranks.
        std::sort(drawn.begin(), drawn.end());
        const bool others = busiest.size() > drawn.size();

        std::vector<Series> rate(drawn.size() + (others ? 1 : 0));
        const auto names = names_.find(name);
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            // A named station by its number and name: the legend has one row.
            rate[i].name = "station " + std::to_string(drawn[i]);
            if (names == names_.end()) continue;
            if (auto n = names->second.find(drawn[i]); n != names->second.end() && !n->second.empty())
                rate[i].name = std::to_string(drawn[i]) + " " + n->second;
        }
        if (others) rate.back().name = "others";
        Series p50{"p50", {}, false}, p90{"p90", {}, false}, p99{"p99", {}, true};
        Series queue{"queue depth", {}, false};
        for (const Point& p : points_) {
            const auto it = p.lines.find(name);
            if (it == p.lines.end()) continue;
            const LinePoint& lp = it->second;
            const double ago = static_cast<double>(now - p.at) / 1e6;
            // A line's first point has no rates yet; leaving it out avoids drawing a false zero.
            if (!lp.rate.empty() || lp.p50 >= 0) {
                double rest = 0;
                for (const auto& [st, r] : lp.rate)
                    if (std::find(drawn.begin(), drawn.end(), st) == drawn.end()) rest += r;
                for (std::size_t i = 0; i < drawn.size(); ++i) {
                    const auto r = lp.rate.find(drawn[i]);
                    // A drawn station absent from this point counts as 0 and not as a gap.
                    rate[i].points.emplace_back(ago, r == lp.rate.end() ? 0.0 : r->second);
                }
                if (others) rate.back().points.emplace_back(ago, rest);
            }
            // A percentile of -1 is passed on as it is, and Chart breaks the curve there.
            p50.points.emplace_back(ago, lp.p50);
            p90.points.emplace_back(ago, lp.p90);
            p99.points.emplace_back(ago, lp.p99);
            queue.points.emplace_back(ago, lp.queue);
        }
        const std::string id = "chart-" + std::to_string(li);
        h += "<div class=\"charts\" id=\"charts-" + std::to_string(li) + "\"><h3>" + HtmlEscape(name) + "</h3>";
        h += Chart(id + "-rate", "Requests per second", "by station", rate, span);
        h += Chart(id + "-latency", "Latency", "ms, p50 p90 p99", {p50, p90, p99}, span);
        h += Chart(id + "-queue", "Queue depth", "waiting for the line", {queue}, span);
        h += "</div>\n";
    }
    return h;
}

}  // namespace plcgw
