// A Sparkplug B edge node: one poller's line as an edge node that SCADA
// hosts discover, each station a device. The node turns the poller's scans
// into births, deaths and data by exception, answers rebirth requests,
// takes writes from device commands, and, with a primary host, publishes
// only while that host says it is online, storing what it reads meanwhile
// and sending it as history once the host is back.
//
// Topics: spBv1.0/GROUP/{NBIRTH,NDEATH,NCMD}/EDGE and
// spBv1.0/GROUP/{DBIRTH,DDEATH,DDATA,DCMD}/EDGE/DEVICE; the primary host's
// state on spBv1.0/STATE/HOST, as a retained JSON {"online":..,"timestamp":..}.
//
// Threads: the poll loop owns the node and calls Scan, Service and Stop;
// the MQTT client's network thread calls the hooks (the will, the connect
// hook, the message hook). One mutex inside the node orders them, and is
// held while the node publishes, so that nothing overtakes a birth. Writes
// asked for by a command run on the poll loop's thread (Service), never on
// the network thread, because the line belongs to that thread.
//
// The code is a file a job: sparkplug.cpp (the session: the client, the
// primary host's STATE, the reconnect thread, the stop), sparkplug_births.cpp
// (births, deaths and seq), sparkplug_scan.cpp (data by exception),
// sparkplug_history.cpp (the store while nobody listens) and
// sparkplug_commands.cpp (NCMD, DCMD and the writes they ask for).
#ifndef PLCRTU_NORTH_SPARKPLUG_H
#define PLCRTU_NORTH_SPARKPLUG_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/session/session.h"
#include "host/health/clock.h"
#include "north/mqtt_client.h"
#include "north/store.h"
#include "north/sparkplug_payload.h"

namespace plcnorth {

constexpr const char* SPARKPLUG_NAMESPACE = "spBv1.0";
constexpr const char* METRIC_BDSEQ = "bdSeq";
constexpr const char* METRIC_REBIRTH = "Node Control/Rebirth";
constexpr unsigned SEQ_MODULUS = 256;       // seq and bdSeq run 0 to 255
constexpr int SPARKPLUG_QOS = 0;            // births, data and deaths go at QoS 0
constexpr int STATE_QOS = 1;                // the primary host's STATE is subscribed at QoS 1

// What a tag has for the north beyond the poller's view of it: its
// deadband, whether commands may write it, and its description.
struct TagNorth {
    double deadband = 0;        // 0: every change publishes
    bool deadbandpercent = false;  // of the last published value
    bool writable = false;
    std::string description;
};

struct EdgeConfig {
    std::string group;            // GROUP of GROUP/EDGE_NODE
    std::string edge;             // EDGE_NODE
    std::string devicetemplate = "station{station}";
    std::string primaryhost;      // empty: publish as soon as connected
    bool writes = false;          // --mqtt-writes
    std::size_t storelimit = 1000000;  // metric values kept while no host listens; oldest dropped past it
    plchost::Clock* clock = nullptr;  // its timestamps and its broker reconnects; null: SteadyClock()
    // The history's file, so that it outlives the poller (a kill -9 too);
    // empty: in memory only. Bounded by storelimit and by bufferbytes.
    std::string bufferpath;
    std::uint64_t bufferbytes = 64ull << 20;
    std::uint64_t memorybytes = 4ull << 20;
    // The bdSeq of its first CONNECT: 0 in a new run; a node that takes the
    // place of one of its name in the same process (serve's reload) goes on
    // from that one's next, so that hosts see one more a session.
    std::uint64_t firstbdseq = 0;
};

// "GROUP/EDGE_NODE", each a valid Sparkplug id (no '/', '+', '#', not
// empty); false with a message otherwise.
bool ParseSparkplugTarget(const std::string& text, EdgeConfig& config, std::string& error);
// A device name from the template ({station} replaced), checked as an id.
bool DeviceName(const std::string& templ, unsigned station, std::string& name, std::string& error);

struct EdgeStats {
    unsigned long nbirths = 0, dbirths = 0, ddata = 0, ddeaths = 0, metrics = 0;
    unsigned long rebirths = 0;       // NCMD Node Control/Rebirth honoured
    unsigned long writes = 0;         // DCMD metrics written
    unsigned long refused = 0;        // DCMD metrics refused (not writable, bad value, writes off, failed)
    unsigned long ignored = 0;        // other commands, and commands that are no payload
    unsigned long stored = 0;         // metric values put in the store
    unsigned long historical = 0;     // stored values sent as history
    unsigned long dropped = 0;        // stored values dropped at the store's bound
    unsigned long publishfailed = 0;  // messages the client did not accept
    unsigned long states = 0;         // STATE messages of the primary host
};

class EdgeNode {
public:
    // tags and north are the poller's tag list and one TagNorth a tag, in
    // the same order. A tag's alias is its index + 1; the node's own metrics
    // (bdSeq, Node Control/Rebirth) go by name only, as hosts expect them.
    EdgeNode(EdgeConfig config, std::vector<plchost::Tag> tags, std::vector<TagNorth> north);
    // Stops the client first: its hooks use the node's members.
    ~EdgeNode();
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // Connects (and, with a primary host, reconnects whenever the host goes
    // offline and back). False with a message when the client cannot start.
    bool Start(const MqttOptions& options, std::string& error);
    // After each scan, on the poll loop: data by exception, deaths and
    // births of stations, or into the store while nobody listens.
    void Scan(const plchost::ScanResult& r);
    // Between scans, on the poll loop: the writes commands asked for, and a
    // reconnect the primary host's going offline asked for. True when a
    // write was made (so the next scan may come at once).
    bool Service(plchost::Session& session);
    // The same, the writes through a writer of the caller's (serve's line
    // queue): the tag's words; false with the reason.
    using Writer = std::function<bool(const plchost::Tag& tag, const std::vector<std::uint16_t>& words,
                                      std::string& error)>;
    bool Service(const Writer& write);
    // The NDEATH, and a clean disconnect.
    void Stop();

    EdgeStats Stats() const;
    std::string StatsText() const;
    // The bdSeq its next CONNECT would take (any thread).
    std::uint64_t NextBdSeq() const;
    // Whether the client is connected to the broker now, and the metric
    // values waiting in the history (any thread).
    bool Connected() const;
    std::size_t Waiting() const;
    std::string Topic(const char* type, const std::string& device = std::string()) const;

private:
    struct Stored {  // one value read while nobody listened
        std::size_t tag;
        bool isnull;
        plchost::Value value;
        std::uint64_t ts;
        SpQuality quality;
        std::uint64_t seq = 0;  // its row in the history's file (0: none)
        std::size_t bytes = 0;  // the row's topic and payload, against bufferbytes
    };
    struct Device {
        unsigned station = 0;
        std::string name;
        std::vector<std::size_t> tags;  // indexes, in the tag list's order
        bool born = false;              // DBIRTH sent in this session, no DDEATH since
        bool answered = false;          // has answered a scan at least once
        bool offline = false;           // in backoff at the last scan
        std::deque<Stored> store;       // its history, oldest first
    };
    struct Last {  // a tag's newest reading, and what was last published
        bool have = false;              // a value was ever read
        plchost::Value value;
        std::uint64_t ts = 0;
        SpQuality quality = SpQuality::good;
        bool published = false;
        plchost::Value pubvalue;
        SpQuality pubquality = SpQuality::good;
        bool pubnull = false;
    };
    struct WriteAsk {
        std::size_t tag;
        std::string text;
        std::vector<std::uint16_t> words;  // encoded and checked as the tool checks a write
    };

    // All with mu_ held, but Reconnect and WriteCommanded, which take it
    // themselves (the poll loop calls them from Service).
    // The session (sparkplug.cpp).
    std::optional<MqttMessage> WillLocked();
    void OnConnectedLocked(MqttClient& client);
    std::string HostStateTopic() const;
    void HostStateLocked(const std::string& payload);
    bool MayBirthLocked() const;  // connected, and the primary host (if any) online
    bool Live() const { return client_ && connected_ && born_; }
    bool Publish(const std::string& topic, std::string payload);
    void Reconnect();
    // Births, deaths and seq (sparkplug_births.cpp).
    std::uint64_t NextSeq();
    void BirthsLocked();
    void RebirthLocked();  // the births, then the history
    void DeviceBirthLocked(Device& d, std::uint64_t now);
    void DeviceDeathLocked(Device& d, std::uint64_t now);
    void MetricFor(std::size_t tag, const Last& l, bool birth, MetricOut& m) const;
    static void Published(Last& l);
    std::string NodeDeathPayload(std::uint64_t bdseq);
    MqttMessage NodeDeath(std::uint64_t bdseq);
    // Report by exception (sparkplug_scan.cpp).
    bool DataLocked(const Device& d, std::size_t n);
    bool Changed(std::size_t tag, const Last& l) const;
    // History (sparkplug_history.cpp).
    bool OpenHistory(std::string& error);  // the file, and what it held
    bool DropOldestLocked();  // false: nothing stored
    void FinishedLocked(const Stored& s);  // a stored value left the store
    void WriteHistoryLocked();               // the scan's rows, in one transaction
    void FlushStoreLocked();
    bool FlushDevice(Device& d);
    void Store(std::size_t tag, const Last& l);
    // Commands (sparkplug_commands.cpp).
    void OnMessageLocked(const MqttMessage& m);
    bool CommandFitsLocked(const MqttMessage& m);
    void NodeCommandLocked(const std::string& payload);
    void Command(const std::string& device, const std::string& payload);
    std::size_t CommandTag(const std::string& device, std::size_t dev, const CommandMetric& c) const;
    std::string Refusal(std::size_t tag, const CommandMetric& c, WriteAsk& w) const;
    bool WriteCommanded(const std::deque<WriteAsk>& writes, const Writer& write);

    EdgeConfig config_;
    plchost::Clock& clock_;  // config_'s clock, or SteadyClock()
    std::uint64_t NowMs() const { return static_cast<std::uint64_t>(clock_.UnixMs()); }
    std::vector<plchost::Tag> tags_;
    std::vector<TagNorth> north_;
    std::vector<Device> devices_;
    std::vector<std::size_t> deviceof_;  // tag index -> device index
    std::map<std::string, std::size_t> bydevice_;
    std::map<std::string, std::size_t> byname_;  // "device\0metric" -> tag
    std::vector<Last> last_;

    MqttOptions options_;

    mutable std::mutex mu_;
    std::unique_ptr<MqttClient> client_;
    // Takes a session down and up again when the primary host leaves: the
    // NDEATH's wait and the new connect happen here, so that the poll loop
    // goes on reading (into the store) meanwhile. Owned by the poll loop.
    std::thread reconnector_;
    PayloadEncoder encoder_;
    bool connected_ = false;
    bool born_ = false;            // NBIRTH sent on this connection
    bool hostonline_ = false;
    std::uint64_t hoststamp_ = 0;  // newest STATE timestamp seen
    bool reconnect_ = false;       // the primary host went offline: start a new session
    bool rebirth_ = false;
    std::uint64_t seq_ = 0;
    std::uint64_t bdseq_ = 0;      // of the current connection's will
    std::uint64_t willbdseq_ = 0;  // of the will of the attempt under way
    std::uint64_t nextbdseq_ = 0;  // one more than the last connection's
    std::size_t stored_ = 0;       // values in every device's store
    // The history's file (sparkplug_history.cpp): each stored value is a row,
    // handed out of the file's queue as soon as it is written and done when
    // it went out as history or was dropped at the bound. What a row held is
    // read back into the devices' stores when the node starts.
    plcnorth::Store journal_;
    bool journalopen_ = false;
    bool journaldirty_ = false;               // rows added or done since the last write
    std::uint64_t journalbytes_ = 0;          // the rows of the values stored, against bufferbytes
    std::map<std::uint64_t, bool> journalout_;  // handed out: seq -> in the file
    std::set<std::uint64_t> journalgone_;       // done before they were handed out
    std::deque<WriteAsk> writes_;
    EdgeStats stats_;
};

}  // namespace plcnorth

#endif
