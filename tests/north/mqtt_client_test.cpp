// The MQTT client without a broker: what it refuses and why, in the error
// value and under its name, and its reconnect backoff on a clock moved by
// hand, to the millisecond.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/health/clock.h"
#include "north/mqtt_client.h"

namespace {

using plchost::Kind;
using plcnorth::MqttClient;
using plcnorth::MqttMessage;
using plcnorth::MqttOptions;

// A loopback port that refuses every connect: bound, never listening.
struct RefusingPort {
    int fd = -1;
    unsigned port = 0;
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
};

// Waits (for real, bounded) until done() holds.
template <class F>
bool Eventually(F done, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(MqttClient, WhatItCannotTakeIsRefusedOrIoUnderItsName) {
    MqttOptions o;
    o.name = "hall1";
    std::unique_ptr<MqttClient> c;
    ASSERT_TRUE(MqttClient::Create(o, MqttClient::Hooks{}, c).ok());
    ASSERT_TRUE(c);
    const struct {
        const char* what;
        MqttMessage m;
        Kind kind;
        std::string text;
    } publishes[] = {
        {"a wildcard in the topic", {"plcrtu/+/x", "1", 1, false}, Kind::refused, "hall1: 'plcrtu/+/x' is no topic to publish to"},
        {"QoS 3", {"plcrtu/x", "1", 3, false}, Kind::refused, "hall1: QoS 3 is not 0, 1 or 2"},
        {"a sound message, not connected", {"plcrtu/x", "1", 1, false}, Kind::io, "hall1: not connected"},
    };
    for (const auto& p : publishes) {
        std::uint64_t token = 99;
        const plchost::Error e = c->Publish(p.m, token);
        EXPECT_EQ(e.kind, p.kind) << p.what;
        EXPECT_EQ(e.text, p.text) << p.what;
        EXPECT_EQ(token, 0u) << p.what;
    }
    plchost::Error e = c->Subscribe("plcrtu/#/x", 1);
    EXPECT_EQ(e.kind, Kind::refused);
    EXPECT_EQ(e.text, "hall1: cannot subscribe to 'plcrtu/#/x' at QoS 1");
    e = c->Subscribe("plcrtu/#", 1);
    EXPECT_EQ(e.kind, Kind::io);
    EXPECT_EQ(e.text, "hall1: not connected");

    o.tls.enabled = true;
    o.tls.cafile = "/nonexistent/ca.pem";
    e = MqttClient::Create(o, MqttClient::Hooks{}, c);
    EXPECT_EQ(e.kind, Kind::io);
    EXPECT_EQ(e.text, "hall1: cannot read /nonexistent/ca.pem: No such file or directory");
    EXPECT_FALSE(c);
}

// Attempts to a broker that refuses: the first at once, then after 500,
// 1000, 2000 ms and at the cap of 2000 ms from then on, each exactly when
// the clock says. The disconnect hook hears each attempt's reason under the
// client's name.
TEST(MqttClient, TheReconnectBackoffDoublesToItsCapOnTheHandedClock) {
    RefusingPort broker;
    ASSERT_NE(broker.port, 0u);
    plchost::ManualClock clock;
    MqttOptions o;
    o.name = "hall1";
    o.host = "127.0.0.1";
    o.port = broker.port;
    o.reconnectminms = 500;
    o.reconnectmaxms = 2000;
    o.clock = &clock;
    std::mutex mu;
    std::vector<std::string> reasons;
    MqttClient::Hooks hooks;
    hooks.disconnected = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        reasons.push_back(why);
    };
    std::unique_ptr<MqttClient> c;
    ASSERT_TRUE(MqttClient::Create(o, hooks, c).ok());
    ASSERT_TRUE(c->Start().ok());
    const auto attempts = [&] { return c->Stats().failedconnects; };
    // The network thread is in its backoff once it waits on the clock after
    // the attempt: only then is the clock moved.
    const auto waiting = [&](unsigned long n) {
        if (!Eventually([&] { return attempts() >= n; })) return false;
        const std::uint64_t w = clock.Waits();
        return Eventually([&] { return clock.Waits() > w; });
    };
    ASSERT_TRUE(waiting(1));
    EXPECT_EQ(attempts(), 1u);
    unsigned long n = 1;
    for (std::uint64_t backoff : {500u, 1000u, 2000u, 2000u, 2000u}) {
        clock.AdvanceMs(backoff - 1);
        // A millisecond early: no attempt (a refused connect takes well under
        // the 30 ms of real time it is given here).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(attempts(), n) << "early, at " << backoff - 1 << " ms of " << backoff;
        clock.AdvanceMs(1);
        ASSERT_TRUE(waiting(++n)) << "no attempt after " << backoff << " ms";
        EXPECT_EQ(attempts(), n);
    }
    c->Stop(std::nullopt, 0);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(reasons.size(), n);
    for (const std::string& r : reasons)
        EXPECT_EQ(r.find("hall1: broker 127.0.0.1:" + std::to_string(broker.port) + ": cannot connect: "), 0u) << r;
}

// On the real clock, a stop during a long backoff ends it at once.
TEST(MqttClient, AStopInTheBackoffDoesNotWaitItOut) {
    RefusingPort broker;
    ASSERT_NE(broker.port, 0u);
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port;
    o.reconnectminms = 30000;
    std::unique_ptr<MqttClient> c;
    ASSERT_TRUE(MqttClient::Create(o, MqttClient::Hooks{}, c).ok());
    ASSERT_TRUE(c->Start().ok());
    ASSERT_TRUE(Eventually([&] { return c->Stats().failedconnects >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    c->Stop(std::nullopt, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
