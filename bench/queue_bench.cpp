// The gateway's queue at depth: N requests from C connections queued while
// the line is held, then served; and N left to expire. Prints the cost per
// request of queuing (coalescing lookup included), of serving (pick) and of
// dropping expired ones (prune), so that the growth with N shows whether
// they stay logarithmic. The line is the in-process simulated controller,
// so what is timed is the queue and the exchange's host side, not a wire.
//
//   build/bench/bin/plcrtu_queue_bench [N ...]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line/line.h"
#include "gateway/line/mapping.h"
#include "gateway/show/stats.h"
#include "host/modbus.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulated line, whose first frame waits at a gate: the queue fills
// behind it.
class Gated : public plchost::Transport {
public:
    Gated(plcsim::Controller& sim, std::mutex& mu, std::condition_variable& cv, bool& open)
        : inner_(plcsim::OpenSim(sim)), mu_(mu), cv_(cv), open_(open) {}
    std::string Name() const override { return "gated sim"; }
    void Flush() override { inner_->Flush(); }
    plchost::Error Send(const std::uint8_t* data, std::size_t n) override {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
        lock.unlock();
        return inner_->Send(data, n);
    }
    plchost::Error Recv(std::uint8_t* buf, std::size_t max, unsigned ms, std::size_t& got) override {
        return inner_->Recv(buf, max, ms, got);
    }

private:
    std::unique_ptr<plchost::Transport> inner_;
    std::mutex& mu_;
    std::condition_variable& cv_;
    bool& open_;
};

struct Row {
    double fillus = 0, drainus = 0;
};

// expire: the requests' deadlines pass while the line is held.
Row Run(plchost::Driver& driver, unsigned n, unsigned conns, bool expire) {
    plcsim::Controller sim;
    sim.SetStations({1});
    std::mutex gmu;
    std::condition_variable gcv;
    bool gate = false;
    plchost::Trace trace(nullptr);
    plcgw::Monitor monitor;
    plcgw::LineOptions o;
    o.queuelimit = n + 16;
    o.deadlinems = expire ? 200 : 600000;
    plcgw::Line line(
        driver, [&](std::unique_ptr<plchost::Transport>& out) {
            out = std::make_unique<Gated>(sim, gmu, gcv, gate);
            return plchost::Error{};
        },
        "bench", o, trace, monitor);
    if (const plchost::Error opened = line.Start(); !opened.ok()) {
        std::fprintf(stderr, "queue_bench: %s\n", opened.text.c_str());
        std::exit(1);
    }
    std::vector<std::shared_ptr<std::atomic<bool>>> alive;
    for (unsigned c = 0; c < conns; ++c) alive.push_back(std::make_shared<std::atomic<bool>>(true));
    std::atomic<unsigned> done{0};
    auto job = [&](unsigned k) {
        plcgw::Job j;
        // Distinct reads, but one in four the same as another connection's,
        // so that the coalescing lookup finds as well as misses.
        const unsigned addr = (k % 4 == 3 ? k - 1 : k) % 60000;
        j.pdu = {0x03, std::uint8_t(addr >> 8), std::uint8_t(addr), 0, 1};
        plcgw::Decode(1, j.pdu.data(), j.pdu.size(), plcgw::MappingOptions{}, j.action);
        j.client = "bench";
        j.alive = alive[k % conns];
        j.done = [&done](std::vector<std::uint8_t>) { done.fetch_add(1); };
        return j;
    };
    // The first one goes to the line and waits at the gate.
    line.Submit(job(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = Clock::now();
    for (unsigned k = 1; k < n; ++k)
        if (!line.Submit(job(k))) {
            std::fprintf(stderr, "queue_bench: the queue refused request %u\n", k);
            std::exit(1);
        }
    const auto t1 = Clock::now();
    if (expire) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t2 = Clock::now();
    {
        std::lock_guard<std::mutex> lock(gmu);
        gate = true;
    }
    gcv.notify_all();
    const auto limit = Clock::now() + std::chrono::seconds(600);
    while (done.load() < n && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t3 = Clock::now();
    if (done.load() < n) {
        std::fprintf(stderr, "queue_bench: %u of %u answered in 600 s\n", done.load(), n);
        std::exit(1);
    }
    line.Stop();
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    return {us(t1 - t0) / (n - 1), us(t3 - t2) / n};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    plchost::Driver driver;
    const plchost::Error loaded = driver.Load(plchost::Driver::DefaultPath());
    if (!loaded.ok()) {
        std::fprintf(stderr, "queue_bench: %s\n", loaded.text.c_str());
        return 1;
    }
    std::printf("| queued | connections | queue, per request (us) | served, per request (us) | expired, per request (us) |\n");
    std::printf("|---|---|---|---|---|\n");
    for (unsigned n : sizes) {
        const unsigned conns = 64;
        const Row served = Run(driver, n, conns, false);
        const Row expired = Run(driver, n, conns, true);
        std::printf("| %u | %u | %.2f | %.2f | %.2f |\n", n, conns, served.fillus, served.drainus, expired.drainus);
        std::fflush(stdout);
    }
    return 0;
}
