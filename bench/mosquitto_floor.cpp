// What libmosquitto alone costs on the north's traffic (library_floor.h:
// the benchmark's scans, with no polling, buffer or JSON of ours), at QoS 1
// over MQTT 5 to a broker on loopback. Used as its documentation shows it
// (a mosquitto_publish a message; its network thread, or mosquitto_loop),
// the library's CPU per 1,000 acknowledged messages is what a poller pays
// that does nothing to gather the library's wake-ups, writes and reads; the
// poller's own figure beside it shows what gathering them saves. The
// subscriber's latency from the payloads' ts shows what the library, the
// broker and the subscriber make of a scan's bursts on their own.
//
//   plcrtu_mosquitto_floor PORT [threaded|direct] [SECONDS] [GAP_US]
//       threaded: the library's own network thread (mosquitto_loop_start),
//                 publishing from another, as the north does;
//       direct:   one thread: each mosquitto_publish writes its packet at
//                 once, and the PUBACKs are read between requests.
//       SECONDS scans (15) after one left out; GAP_US between requests (2000).
// Output: one JSON object: the mode, messages acknowledged, CPU ms per
// 1,000 of them (every thread of the process).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <mosquitto.h>

#include "library_floor.h"

namespace {

std::atomic<long> acked{0};
std::atomic<bool> connected{false};

void OnConnect(mosquitto*, void*, int rc, int, const mosquitto_property*) { connected = rc == 0; }
void OnPublish(mosquitto*, void*, int, int, const mosquitto_property*) { acked.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [threaded|direct] [SECONDS] [GAP_US]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const bool threaded = argc < 3 || std::strcmp(argv[2], "direct") != 0;
    const long seconds = argc > 3 ? std::atol(argv[3]) : 15;
    const long gap = argc > 4 ? std::atol(argv[4]) : 2000;
    if (port <= 0 || seconds <= 0 || gap < 0) {
        std::fprintf(stderr, "plcrtu_mosquitto_floor: bad arguments\n");
        return 2;
    }
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new("plcrtu-floor", true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 1000);
    mosquitto_connect_v5_callback_set(m, OnConnect);
    mosquitto_publish_v5_callback_set(m, OnPublish);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "plcrtu_mosquitto_floor: no broker on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (threaded) mosquitto_loop_start(m);
    using clock = std::chrono::steady_clock;
    const auto until = [&](clock::time_point t) {
        if (threaded) {
            std::this_thread::sleep_until(t);
            return;
        }
        while (clock::now() < t) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock::now()).count();
            mosquitto_loop(m, static_cast<int>(left > 0 ? left : 0), 1);
        }
    };
    const auto connectby = clock::now() + std::chrono::seconds(5);
    while (!connected && clock::now() < connectby) until(clock::now() + std::chrono::milliseconds(10));
    if (!connected) {
        std::fprintf(stderr, "plcrtu_mosquitto_floor: the broker did not accept the connection\n");
        return 1;
    }
    const floorbench::Run r = floorbench::Scans(
        seconds, std::chrono::microseconds(gap),
        [&](const char* topic, int n, const char* payload) { mosquitto_publish(m, nullptr, topic, n, payload, 1, false); },
        until);
    // Every message acknowledged before the figure is taken.
    const auto drainby = clock::now() + std::chrono::seconds(10);
    while (acked < r.sent && clock::now() < drainby) until(clock::now() + std::chrono::milliseconds(5));
    const double cpu = floorbench::CpuSeconds() - r.cpu;
    if (threaded) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
    }
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    if (acked < r.sent) {
        std::fprintf(stderr, "plcrtu_mosquitto_floor: %ld of %ld messages acknowledged\n", acked.load(), r.sent);
        return 1;
    }
    std::printf("{\"mode\":\"%s\",\"messages\":%ld,\"cpu_ms_per_1000\":%.2f}\n", threaded ? "threaded" : "direct",
                r.measured, cpu * 1e6 / static_cast<double>(r.measured));
    return 0;
}
