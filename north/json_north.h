// The JSON north: what `plcrtu poll --mqtt` publishes. The poller hands it
// each scan; it turns the readings into one message a tag (value, time,
// quality, seq), by exception where the tag file gives a deadband, with an
// integrity publish of every tag; queues them in the store and forward
// buffer; and keeps a connection to the broker that drains the buffer oldest
// first. A retained status topic says `online`, and `offline` as the will
// and on a clean exit. Set messages on `<topic>/set` are checked here and
// written by the poll loop between scans (RunWrites), which owns the line.
//
// Threads: OnScan, RunWrites and Stop run on the poll loop's thread; the
// MQTT client's callbacks on its network thread, where they only leave
// their news (a connect, a burst of deliveries) for the pump thread, which
// does the buffer's work with it: the buffer's SQLite file is never written
// or read on the network thread, whose hooks must not block. The poll
// thread and the pump thread both hand messages to the client, one at a
// time (pump_). The buffer has its own locks.
#ifndef PLCRTU_NORTH_JSON_NORTH_H
#define PLCRTU_NORTH_JSON_NORTH_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/session/session.h"
#include "north/mqtt_client.h"
#include "north/report_by_exception.h"
#include "north/store.h"

namespace plcnorth {

struct NorthOptions {
    std::string topic = "plcrtu/{line}/{station}/{tag}";
    std::string statustopic = "plcrtu/{line}/status";
    std::string line = "line1";
    int qos = 1;
    bool retain = false;
    unsigned integrityms = 60000;  // every tag, by exception or not, at least this often; 0: never
    plchost::Clock* clock = nullptr;  // what its timers read and its messages are stamped with; null: SteadyClock()
    std::string bufferpath;        // the SQLite file; empty: memory only
    std::uint64_t bufferbytes = 64ull << 20;
    std::uint64_t memorybytes = 4ull << 20;
    bool writes = false;
};

// A topic template's fields: {line}, {station}, {tag}. False with a message
// when the template holds anything MQTT cannot publish to (+, #, an empty
// level) or no {tag} (every tag would share one topic).
bool CheckTopicTemplate(const std::string& tmpl, bool needstag, std::string& error);
std::string ExpandTopic(const std::string& tmpl, const std::string& line, unsigned station, const std::string& tag);

// The message a tag publishes, in JSON (the schema in docs/polling.md):
//   {"value":21.5,"ts":"2026-12-22T18:30:00.123Z","quality":"good","seq":17}
//   bad:   "value":null, "error":"...", ts the time of the failure
//   stale: the last good value and its time, "error": why it is stale
enum class Quality { good, bad, stale };
const char* QualityName(Quality q);
std::string TagPayload(const plchost::Tag& tag, const plchost::Value* value, std::int64_t unixms, Quality q,
                       const std::string& error, std::uint64_t seq);

struct NorthStats {
    unsigned long made = 0;       // messages made from readings
    unsigned long delivered = 0;  // acknowledged by the broker
    unsigned long refused = 0;    // refused by the broker (an ACL): never retried
    unsigned long resent = 0;     // handed over again after a lost connection
    unsigned long held = 0;       // not sent: past the broker's limits (its CONNACK's); kept for a later connection
    unsigned long writes = 0, writesrefused = 0;
    StoreStats store;
    MqttStats mqtt;
};

class JsonNorth {
public:
    JsonNorth(std::vector<plchost::Tag> tags, NorthOptions north, MqttOptions mqtt);
    ~JsonNorth();
    // Opens the buffer and starts the connection; false with a message.
    bool Start(std::string& error);
    // Each request as it completes (Poller::OnRequest), so that a value goes
    // out as its reply arrives; then the scan's end.
    void OnRequest(const plchost::Request& q, const plchost::ScanResult& r, bool backoff);
    void OnScan(const plchost::ScanResult& r);
    // Runs the set messages that came in since the last call, on the line.
    void RunWrites(plchost::Session& session);
    // The same through a writer of the caller's (serve's line queue): the
    // tag's words (a bit: one word, 0 or 1); false with the reason.
    using Writer = std::function<bool(const plchost::Tag& tag, const std::vector<std::uint16_t>& words,
                                      std::string& error)>;
    void RunWrites(const Writer& write);
    // `offline`, what is in flight given up to waitms, the rest kept on disk.
    void Stop(unsigned waitms);
    NorthStats Stats() const;
    std::string StatsText() const;
    // Whether the client is connected to the broker now (any thread).
    bool Connected() const { return client_ && client_->Connected(); }
    // How long the pump thread has been on its present piece of work, in
    // microseconds; 0 while it waits for news (any thread). A service's
    // watchdog judges by it whether the north is stuck.
    std::uint64_t BusyMicros() const;

private:
    struct TagState {
        bool published = false;
        Quality quality = Quality::good;
        plchost::Value last;   // last value published
        std::string error;     // last error published
        bool hasgood = false;  // a good value seen, for stale
        plchost::Value good;
        std::int64_t goodms = 0;
    };
    struct Write {
        std::size_t tag;
        std::string text;
        std::vector<std::uint16_t> words;
    };
    void Begin(const plchost::ScanResult& r);
    bool Consider(std::size_t tag, const plchost::TagReading& g, bool backoff);
    void PumpLocked();
    void WriteAhead();
    void SayStoreNews();  // the buffer file's changes, each said once
    void OnConnected(MqttClient& c);
    void Pump();        // the pump thread
    void Reconnected();  // on the pump thread, after a connect
    void OnDeliveries(const std::vector<DeliveryReport>& reports);
    bool OnDelivery(std::uint64_t token, Delivery d, const std::string& reason);  // true: room for more
    void OnMessage(const MqttMessage& m);
    void Result(std::size_t tag, bool ok, const std::string& text);
    void ReportDrops();

    std::vector<plchost::Tag> tags_;
    NorthOptions north_;
    MqttOptions mqtt_;
    std::vector<std::string> topics_;
    std::map<std::string, std::size_t> settopics_;  // "<topic>/set" -> tag
    std::string status_;
    std::vector<TagState> state_;
    plchost::Clock& clock_;  // the options' clock, or SteadyClock()
    IntegrityTimer integritytimer_;
    unsigned long scan_ = 0;  // the scan in progress
    bool integrity_ = false;  // whether it publishes every tag
    Store store_;
    std::unique_ptr<MqttClient> client_;

    mutable std::mutex pump_;
    std::map<std::uint64_t, StoredMessage> inflight_;  // token -> message
    NorthStats stats_;
    std::map<std::string, bool> refusedtopics_;  // said once each
    // Messages the broker's limits kept from this connection: back to the
    // buffer at the next connect. Bounded: at the client's in-flight window
    // the pump stops until then (the rest waits in the buffer).
    std::vector<StoredMessage> held_;
    std::set<std::string> heldsaid_;  // the limits said, once each
    // The network thread's news for the pump thread (under mail_).
    std::mutex mail_;
    std::condition_variable mailed_;
    std::vector<DeliveryReport> mailreports_;
    bool mailconnect_ = false, mailstop_ = false;
    std::atomic<std::int64_t> pumpbusy_{0};  // steady clock, microseconds, when its work began; 0: waiting
    std::thread pumper_;
    mutable std::mutex writes_;
    std::deque<Write> pending_;
    std::mutex news_;  // one SayStoreNews at a time, so its lines keep their order
};

}  // namespace plcnorth

#endif
