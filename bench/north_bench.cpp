// The north's cost: the Sparkplug B edge node beside the JSON north.
//
//   plcrtu_north_bench encode
//       CPU time to encode one metric: a DDATA of 200 metrics by alias, and
//       the JSON north's one message a tag, on the same readings.
//   plcrtu_north_bench load PORT [NODES DEVICES METRICS SECONDS CHANGED%]
//       NODES edge nodes (default 20) of DEVICES stations (10) of METRICS
//       tags (200) each, fed a scan a second for SECONDS (10) in which
//       CHANGED% of the tags change (20), publishing by exception to the
//       mosquitto on 127.0.0.1:PORT; then the same readings through as many
//       JSON norths. Prints the metrics published and the process's CPU time
//       (every thread, the MQTT clients' included) per 1,000 of them.
// Output: one JSON object a line, for bench/sparkplug_bench.sh.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/data/poller.h"
#include "host/data/tags.h"
#include "north/json_north.h"
#include "north/sparkplug.h"
#include "north/sparkplug_payload.h"

namespace {

using namespace plchost;
using namespace plcnorth;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Tags of every numeric type in turn, on stations first..first+devices-1.
std::vector<Tag> MakeTags(unsigned devices, unsigned metrics) {
    static const ValueType types[] = {ValueType::u16, ValueType::s16, ValueType::u32, ValueType::s32, ValueType::f32,
                                      ValueType::f64};
    std::vector<Tag> tags;
    for (unsigned d = 0; d < devices; ++d) {
        std::int32_t element = 0;
        for (unsigned m = 0; m < metrics; ++m) {
            Tag t;
            t.station = d + 1;
            t.area = FindArea('N');
            t.format.type = types[m % 6];
            t.element = element;
            element += static_cast<std::int32_t>(RegisterCount(t.format));
            t.name = "tag" + std::to_string(m);
            t.hasdeadband = true;  // by exception, as the Sparkplug node always is
            tags.push_back(t);
        }
    }
    return tags;
}

ScanResult MakeScan(const std::vector<Tag>& tags, unsigned devices, unsigned long scan, unsigned changedpercent) {
    ScanResult r;
    r.scan = scan;
    r.unixms = UnixMs();
    r.readings.resize(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        TagReading& g = r.readings[i];
        g.error = plchost::Error{};
        g.unixms = r.unixms;
        // A tag changes this scan when its slot of 100 comes round.
        const unsigned long bump = (i % 100) < changedpercent ? scan : 0;
        g.value.number = static_cast<double>((i + bump) % 30000);
    }
    for (unsigned d = 0; d < devices; ++d) {
        StationReport s;
        s.station = d + 1;
        r.stations.push_back(s);
    }
    return r;
}

int Encode() {
    const std::vector<Tag> tags = MakeTags(1, 200);
    const ScanResult r = MakeScan(tags, 1, 1, 100);
    PayloadEncoder enc;
    const unsigned rounds = 20000;
    std::size_t bytes = 0;
    double start = ThreadCpuSeconds();
    for (unsigned k = 0; k < rounds; ++k) {
        enc.Begin(static_cast<std::uint64_t>(r.unixms), true, k % 256);
        MetricOut m;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            m.alias = i + 1;
            m.type = SpTypeOf(tags[i].format);
            m.timestamp = static_cast<std::uint64_t>(r.unixms);
            m.value = &r.readings[i].value;
            enc.Add(m);
        }
        bytes += enc.Finish().size();
    }
    const double sp = (ThreadCpuSeconds() - start) / (rounds * 200.0);
    std::printf("{\"row\":\"encode\",\"north\":\"sparkplug\",\"ns_per_metric\":%.1f,\"bytes_per_metric\":%.1f}\n", sp * 1e9,
                static_cast<double>(bytes) / (rounds * 200.0));
    bytes = 0;
    start = ThreadCpuSeconds();
    for (unsigned k = 0; k < rounds / 4; ++k)
        for (std::size_t i = 0; i < tags.size(); ++i)
            bytes += TagPayload(tags[i], &r.readings[i].value, r.unixms, Quality::good, std::string(), k).size();
    const double js = (ThreadCpuSeconds() - start) / (rounds / 4 * 200.0);
    std::printf("{\"row\":\"encode\",\"north\":\"json\",\"ns_per_metric\":%.1f,\"bytes_per_metric\":%.1f}\n", js * 1e9,
                static_cast<double>(bytes) / (rounds / 4 * 200.0));
    return 0;
}

struct Load {
    unsigned port, nodes = 20, devices = 10, metrics = 200, seconds = 10, changed = 20;
};

template <class Feed>
void Run(const Load& l, const std::vector<Tag>& tags, Feed feed) {
    for (unsigned s = 1; s <= l.seconds; ++s) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const ScanResult r = MakeScan(tags, l.devices, s, l.changed);
        feed(r);
        std::this_thread::sleep_until(next);
    }
}

int LoadRun(const Load& l) {
    const std::vector<Tag> tags = MakeTags(l.devices, l.metrics);
    MqttOptions m;
    m.host = "127.0.0.1";
    m.port = l.port;
    std::string error;

    // The Sparkplug edge nodes.
    std::vector<std::unique_ptr<EdgeNode>> nodes;
    for (unsigned n = 0; n < l.nodes; ++n) {
        EdgeConfig c;
        c.group = "bench";
        c.edge = "node" + std::to_string(n);
        MqttOptions o = m;
        o.clientid = "bench-sp-" + std::to_string(n);
        nodes.push_back(std::make_unique<EdgeNode>(c, tags, std::vector<TagNorth>(tags.size())));
        if (!nodes.back()->Start(o, error)) {
            std::fprintf(stderr, "edge node %u: %s\n", n, error.c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // connected, NBIRTH out
    // The first scan gives the births; the load is what follows.
    const ScanResult first = MakeScan(tags, l.devices, 0, l.changed);
    for (auto& n : nodes) n->Scan(first);
    unsigned long before = 0;
    for (auto& n : nodes) before += n->Stats().metrics;
    double cpu = CpuSeconds();
    Run(l, tags, [&](const ScanResult& r) {
        for (auto& n : nodes) n->Scan(r);
    });
    cpu = CpuSeconds() - cpu;
    unsigned long metrics = 0, failed = 0;
    for (auto& n : nodes) metrics += n->Stats().metrics, failed += n->Stats().publishfailed;
    metrics -= before;
    for (auto& n : nodes) n->Stop();
    std::printf("{\"row\":\"load\",\"north\":\"sparkplug\",\"nodes\":%u,\"devices\":%u,\"metrics_per_device\":%u,"
                "\"seconds\":%u,\"changed_percent\":%u,\"metrics\":%lu,\"not_accepted\":%lu,\"cpu_s\":%.3f,"
                "\"cpu_ms_per_1000\":%.3f}\n",
                l.nodes, l.devices, l.metrics, l.seconds, l.changed, metrics, failed, cpu,
                metrics ? cpu * 1e6 / static_cast<double>(metrics) : 0.0);
    nodes.clear();

    // The JSON norths, on the same readings: one message a changed tag, at
    // their default QoS 1, memory buffer only.
    std::vector<std::unique_ptr<JsonNorth>> norths;
    for (unsigned n = 0; n < l.nodes; ++n) {
        NorthOptions o;
        o.line = "line" + std::to_string(n);
        o.topic = "bench/{line}/{station}/{tag}";
        o.statustopic = "bench/{line}/status";
        o.integrityms = 0;
        MqttOptions mo = m;
        mo.clientid = "bench-json-" + std::to_string(n);
        norths.push_back(std::make_unique<JsonNorth>(tags, o, mo));
        if (!norths.back()->Start(error)) {
            std::fprintf(stderr, "JSON north %u: %s\n", n, error.c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& n : norths) n->OnScan(first);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unsigned long made0 = 0;
    for (auto& n : norths) made0 += n->Stats().made;
    cpu = CpuSeconds();
    Run(l, tags, [&](const ScanResult& r) {
        for (auto& n : norths) n->OnScan(r);
    });
    unsigned long made = 0, delivered = 0;
    for (auto& n : norths) made += n->Stats().made;
    made -= made0;
    // What is made within the run goes out within it; give the last scan's
    // acknowledgements a moment, inside the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu = CpuSeconds() - cpu;
    for (auto& n : norths) delivered += n->Stats().delivered;
    for (auto& n : norths) n->Stop(2000);
    std::printf("{\"row\":\"load\",\"north\":\"json\",\"nodes\":%u,\"devices\":%u,\"metrics_per_device\":%u,"
                "\"seconds\":%u,\"changed_percent\":%u,\"metrics\":%lu,\"delivered\":%lu,\"cpu_s\":%.3f,"
                "\"cpu_ms_per_1000\":%.3f}\n",
                l.nodes, l.devices, l.metrics, l.seconds, l.changed, made, delivered, cpu,
                made ? cpu * 1e6 / static_cast<double>(made) : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "encode") return Encode();
    if (what == "load" && argc > 2) {
        Load l;
        l.port = static_cast<unsigned>(std::atoi(argv[2]));
        unsigned* fields[] = {&l.nodes, &l.devices, &l.metrics, &l.seconds, &l.changed};
        for (int i = 3; i < argc && i - 3 < 5; ++i) *fields[i - 3] = static_cast<unsigned>(std::atoi(argv[i]));
        return LoadRun(l);
    }
    std::fprintf(stderr, "usage: plcrtu_north_bench encode | load PORT [NODES DEVICES METRICS SECONDS CHANGED%%]\n");
    return 2;
}
