// What plcrtu_mosquitto_floor and plcrtu_paho_floor share: the north's
// traffic in the benchmark's shape, with nothing of the poller's. Each
// second a scan of 10 stations x 200 registers: 20 requests, one every
// `gap` (the simulator's round trip, about 2 ms), each reply making 125 or
// 75 messages at once, every one a topic and a JSON payload of the north's
// shape, stamped with the reply's time so that the subscriber measures the
// same latency as the benchmark's.
#ifndef PLCRTU_BENCH_LIBRARY_FLOOR_H
#define PLCRTU_BENCH_LIBRARY_FLOOR_H

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace floorbench {

inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Now, as the north stamps a reply: RFC 3339, UTC, milliseconds.
inline void Stamp(char (&out)[32]) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(out + n, sizeof out - n, ".%03dZ", static_cast<int>(ms % 1000));
}

struct Run {
    double cpu = 0;     // CPU seconds from the end of the warm-up scan
    long sent = 0;      // every message
    long measured = 0;  // the messages after the warm-up scan
};

// One warm-up scan, then `seconds` scans, one a second. publish(topic, n,
// payload) hands one message to the library; wait(t) waits until t (the
// caller's library running its loop meanwhile, if it has to).
template <class Publish, class Wait>
Run Scans(long seconds, std::chrono::microseconds gap, Publish&& publish, Wait&& wait) {
    using clock = std::chrono::steady_clock;
    Run r;
    char topic[64], payload[160], ts[32];
    auto scan = clock::now();
    for (long s = 0; s <= seconds; ++s) {
        if (s == 1) {
            r.cpu = CpuSeconds();
            r.measured = -r.sent;
        }
        auto at = scan;
        for (int q = 0; q < 20; ++q) {
            const int station = 1 + q / 2, count = q % 2 ? 75 : 125, first = q % 2 ? 125 : 0;
            Stamp(ts);
            for (int i = 0; i < count; ++i, ++r.sent) {
                std::snprintf(topic, sizeof topic, "plcrtu/line1/%d/N%d", station, first + i);
                const int n = std::snprintf(payload, sizeof payload,
                                            "{\"value\":%ld,\"ts\":\"%s\",\"quality\":\"good\",\"seq\":%ld}",
                                            (r.sent * 7919) % 65536, ts, r.sent + 1);
                publish(topic, n, payload);
            }
            at += gap;
            wait(at);
        }
        scan += std::chrono::seconds(1);
        wait(scan);
    }
    r.measured += r.sent;
    return r;
}

}  // namespace floorbench

#endif
