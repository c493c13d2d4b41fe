// Eclipse Paho C (MQTTAsync) alone on the north's traffic, beside
// plcrtu_mosquitto_floor: the benchmark's scans (library_floor.h) at QoS 1
// over MQTT 5 to a broker on loopback, with nothing of ours. Its CPU per
// 1,000 acknowledged messages (every thread: Paho runs a send and a receive
// thread of its own) is what the other library the north could have been
// built on costs for the same job.
//
//   plcrtu_paho_floor PORT [SECONDS] [GAP_US]
// Output: one JSON object, as plcrtu_mosquitto_floor's.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <MQTTAsync.h>

#include "library_floor.h"

namespace {

std::atomic<long> acked{0};
std::atomic<int> connected{0};  // 1 up, -1 refused

void OnConnect(void*, MQTTAsync_successData5*) { connected = 1; }
void OnConnectFailure(void*, MQTTAsync_failureData5*) { connected = -1; }
void OnSent(void*, MQTTAsync_successData5*) { acked.fetch_add(1, std::memory_order_relaxed); }
int OnMessage(void*, char* topic, int, MQTTAsync_message* m) {
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [SECONDS] [GAP_US]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long seconds = argc > 2 ? std::atol(argv[2]) : 15;
    const long gap = argc > 3 ? std::atol(argv[3]) : 2000;
    if (port <= 0 || seconds <= 0 || gap < 0) {
        std::fprintf(stderr, "plcrtu_paho_floor: bad arguments\n");
        return 2;
    }
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    MQTTAsync c = nullptr;
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    co.sendWhileDisconnected = 0;
    co.maxBufferedMessages = 1000;
    if (MQTTAsync_createWithOptions(&c, uri.c_str(), "plcrtu-paho-floor", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co) !=
        MQTTASYNC_SUCCESS) {
        std::fprintf(stderr, "plcrtu_paho_floor: no client\n");
        return 1;
    }
    MQTTAsync_setCallbacks(c, nullptr, nullptr, OnMessage, nullptr);
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5;
    opts.keepAliveInterval = 30;
    opts.cleanstart = 1;
    opts.maxInflight = 1000;
    opts.onSuccess5 = OnConnect;
    opts.onFailure5 = OnConnectFailure;
    if (MQTTAsync_connect(c, &opts) != MQTTASYNC_SUCCESS) {
        std::fprintf(stderr, "plcrtu_paho_floor: no broker on %s\n", uri.c_str());
        return 1;
    }
    using clock = std::chrono::steady_clock;
    const auto connectby = clock::now() + std::chrono::seconds(5);
    while (connected == 0 && clock::now() < connectby) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (connected != 1) {
        std::fprintf(stderr, "plcrtu_paho_floor: the broker did not accept the connection\n");
        return 1;
    }
    long refused = 0;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess5 = OnSent;
    const floorbench::Run r = floorbench::Scans(
        seconds, std::chrono::microseconds(gap),
        [&](const char* topic, int n, const char* payload) {
            if (MQTTAsync_send(c, topic, n, payload, 1, 0, &ro) != MQTTASYNC_SUCCESS) ++refused;
        },
        [](clock::time_point t) { std::this_thread::sleep_until(t); });
    const auto drainby = clock::now() + std::chrono::seconds(10);
    while (acked < r.sent && clock::now() < drainby) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu = floorbench::CpuSeconds() - r.cpu;
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
    MQTTAsync_disconnect(c, &d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MQTTAsync_destroy(&c);
    if (acked < r.sent) {
        std::fprintf(stderr, "plcrtu_paho_floor: %ld of %ld messages acknowledged (%ld refused by the client)\n",
                     acked.load(), r.sent, refused);
        return 1;
    }
    std::printf("{\"mode\":\"paho\",\"messages\":%ld,\"cpu_ms_per_1000\":%.2f}\n", r.measured,
                cpu * 1e6 / static_cast<double>(r.measured));
    return 0;
}
