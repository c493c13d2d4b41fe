/*
 * Turns the Sparkplug option texts into a running plcnorth::EdgeNode behind the NorthSink
 * interface. StartNorthOf chooses between it and the JSON north. StartSparkplug checks the options
 * against each other and against the tags, fills an EdgeConfig and the broker options, and starts
 * the node. From then on SparkplugSink passes scans, the work between scans and the stop on to
 * that node. SparkplugValueError is a separate check of one option's value alone, with no tags at
 * hand. Without PLCRTU_SPARKPLUG the options still parse, but using them ends in an error.
 */
#include "sparkplug_sink.h"

#include <algorithm>
#include <map>

#include <unistd.h>

#include "context.h"
#include "north/mqtt_client.h"
#include "report.h"
#if defined(PLCRTU_SPARKPLUG)
#include "north/sparkplug.h"
#endif

namespace plctool {

// CLI11 keeps references to the fields of t and fills them when the line is parsed, so t must
// outlive the command's parsing.
void AddSparkplugOptions(CLI::App& c, SparkplugText& t) {
    const std::string g = "Sparkplug B";
    c.add_option("--sparkplug", t.target, "with --mqtt: publish as a Sparkplug B edge node, each station a device")
        ->option_text("GROUP/EDGE_NODE")->group(g);
    c.add_option("--device-name", t.devicename, "device name of each station (default station{station})")
        ->option_text("TEMPLATE")->group(g);
    c.add_option("--primary-host", t.primaryhost, "publish only while this Sparkplug host's STATE is online; store meanwhile")
        ->option_text("ID")->group(g);
}

// The pointer leads into t itself: a value written through it is the option's value, and it holds
// only as long as t does.
std::string* SparkplugField(SparkplugText& t, const std::string& option) {
    if (option == "--sparkplug") return &t.target;
    if (option == "--device-name") return &t.devicename;
    if (option == "--primary-host") return &t.primaryhost;
    return nullptr;
}

// Whole names are compared. The buffer options are not in the list because both norths use the
// store, and --line-name is refused only through this list, as StartSparkplug does not look at it.
bool JsonNorthOnly(const std::string& option) {
    for (const char* o : {"--mqtt-topic", "--mqtt-status-topic", "--mqtt-qos", "--mqtt-retain", "--mqtt-integrity", "--line-name"})
        if (option == o) return true;
    return false;
}

std::string SparkplugValueError(const std::string& option, const std::string& value) {
#if !defined(PLCRTU_SPARKPLUG)
    (void)value;
    return option + ": Sparkplug B is not built into this plcrtu (the Windows build has no MQTT or protobuf library)";
#else
    std::string error;
    plcnorth::EdgeConfig c;
    // The parser wants GROUP/EDGE_NODE, so a group 'plant' is tried as 'plant/node'. The added
    // node only completes the form, and c is thrown away afterwards.
    if (option == "--sparkplug") {
        // The group alone: each line is an edge node of it.
        if (value.find('/') != std::string::npos)
            return option + " '" + Shown(value) + "': the group alone; each line is an edge node, named after it "
                            "(or its sparkplug_node)";
        if (!plcnorth::ParseSparkplugTarget(value + "/node", c, error)) return error;
    }
    std::string name;
    // Station 1 is just a trial to see whether the template expands. Whether two stations end up
    // with one name can be told only from the tags, in StartSparkplug.
    if (option == "--device-name" && !plcnorth::DeviceName(value, 1, name, error)) return error;
    if (option == "--primary-host" && (value.empty() || value.find_first_of("/+#") != std::string::npos))
        return option + " '" + Shown(value) + "': a host id, not empty, holds no '/', '+' or '#'";
    return "";
#endif
}

// One Sparkplug option is enough to go to StartSparkplug, so --device-name alone gets its error
// there instead of being silently ignored by the JSON north.
std::unique_ptr<NorthSink> StartNorthOf(const NorthText& n, const SparkplugText& t, const std::vector<Tag>& tags,
                                        std::uint64_t firstbdseq) {
    if (t.Given() || !t.devicename.empty() || !t.primaryhost.empty()) return StartSparkplug(n, t, tags, firstbdseq);
    return StartNorth(n, tags);
}

#if defined(PLCRTU_SPARKPLUG)
namespace {

// Sole owner of the node, which lives as long as the sink.
class SparkplugSink final : public NorthSink {
public:
    explicit SparkplugSink(std::unique_ptr<plcnorth::EdgeNode> n) : node_(std::move(n)) {}
    // A device's changes go out as one DDATA a scan, Sparkplug's way, not a
    // message a request.
    void OnRequest(const Request&, const ScanResult&, bool) override {}
    void OnScan(const ScanResult& r) override { node_->Scan(r); }
    void BetweenScans(const Writer& write) override { node_->Service(write); }
    plcgw::NorthRow Row() const override {
        // At QoS 0 the broker acknowledges nothing: published counts the
        // messages the client took, refused those it would not take, and
        // waiting the metric values in the history.
        const plcnorth::EdgeStats n = node_->Stats();
        plcgw::NorthRow r;
        r.on = true;
        r.connected = node_->Connected();
        // Births, data and deaths all count as messages: 1 NBIRTH, 3 DBIRTHs and 20 DDATAs show as
        // 24 published.
        r.published = n.nbirths + n.dbirths + n.ddata + n.ddeaths;
        r.waiting = node_->Waiting();
        r.dropped = n.dropped;
        r.refused = n.publishfailed;
        return r;
    }
    std::string StatsText() const override { return node_->StatsText(); }
    std::uint64_t NextBdSeq() const override { return node_->NextBdSeq(); }
    // The text is taken after the node has stopped, so it includes whatever the stop itself added
    // to the counts.
    std::string Stop() override {
        node_->Stop();
        return node_->StatsText();
    }

private:
    std::unique_ptr<plcnorth::EdgeNode> node_;
};

}  // namespace
#endif

// The option checks come before the node is made, so a bad option throws with nothing started.
std::unique_ptr<NorthSink> StartSparkplug(const NorthText& n, const SparkplugText& t, const std::vector<Tag>& tags,
                                          std::uint64_t firstbdseq) {
    if (t.target.empty() && (!t.devicename.empty() || !t.primaryhost.empty()))
        throw UsageError{"--device-name and --primary-host need --sparkplug GROUP/EDGE_NODE"};
    if (n.url.empty()) throw UsageError{"--sparkplug needs --mqtt URL, the broker"};
    // The JSON north's topics, QoS, retain and integrity publish are not
    // Sparkplug's, which fixes its own; saying them is a mistake. The store
    // (--mqtt-buffer, --mqtt-buffer-mb) is both norths'.
    if (!n.topic.empty() || !n.statustopic.empty() || !n.qos.empty() || n.retain || !n.integrity.empty())
        throw UsageError{"--sparkplug fixes its own topics and QoS: --mqtt-topic, --mqtt-status-topic, "
                         "--mqtt-qos, --mqtt-retain and --mqtt-integrity are for the JSON north"};
    plcnorth::MqttOptions m = BrokerOptions(n);
    std::string error;
#if !defined(PLCRTU_SPARKPLUG)
    (void)tags;
    (void)firstbdseq;
    throw UsageError{"--sparkplug: Sparkplug B is not built into this plcrtu (the Windows build has no MQTT or "
                     "protobuf library); use the Linux build"};
#else
    plcnorth::EdgeConfig c;
    if (!plcnorth::ParseSparkplugTarget(t.target, c, error)) throw UsageError{error};
    if (!t.devicename.empty()) c.devicetemplate = t.devicename;
    // Each station must have a device name of its own. emplace keeps the first station stored
    // under a name: with the template 'press', station 1 stores press=1, then station 2 gets that
    // entry back, 1 differs from 2, and it throws. More tags of station 1 find their own number
    // and pass.
    std::map<std::string, unsigned> devices;
    for (const Tag& tag : tags) {
        std::string name;
        if (!plcnorth::DeviceName(c.devicetemplate, tag.station, name, error)) throw UsageError{error};
        const auto it = devices.emplace(name, tag.station).first;
        if (it->second != tag.station)
            throw UsageError{"--device-name '" + Shown(c.devicetemplate) + "': stations " + std::to_string(it->second) +
                             " and " + std::to_string(tag.station) + " would both be device '" + name +
                             "'; put {station} in the name"};
    }
    if (!t.primaryhost.empty()) {
        if (t.primaryhost.find_first_of("/+#") != std::string::npos)
            throw UsageError{"--primary-host '" + Shown(t.primaryhost) + "': a host id holds no '/', '+' or '#'"};
        c.primaryhost = t.primaryhost;
    }
    c.writes = n.writes;
    c.firstbdseq = firstbdseq;
    // The zeroed array and the size less one keep the name terminated even when gethostname cuts
    // it short.
    char host[64] = "host";
    gethostname(host, sizeof host - 1);
    m.clientid = n.clientid.empty() ? "plcrtu-" + std::string(host) + "-" + c.group + "-" + c.edge : n.clientid;
    // A given id is cleaned as well as a built one: 'gw 1/a' becomes 'gw-1-a'. This must come
    // before BufferFile, which takes the id as part of a file's name. The cast is needed because
    // isalnum is undefined for negative char values.
    for (char& ch : m.clientid)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') ch = '-';
    // The history's file beside the JSON north's, named by the client id.
    c.bufferpath = BufferFile(n, "sparkplug-" + m.clientid);
    c.bufferbytes = BufferBytes(n, c.bufferbytes);
    // Memory may hold at most a quarter of the store's size: with 8 MB of store the limit is 2 MB,
    // or less if memorybytes was already smaller. It needs the final bufferbytes, hence its place
    // after the line above.
    c.memorybytes = std::min<std::uint64_t>(c.memorybytes, c.bufferbytes / 4);
    // Runs parallel to tags: one entry per tag in the same order, so that index i means the same
    // tag in both.
    std::vector<plcnorth::TagNorth> north;
    for (const Tag& tag : tags) {
        plcnorth::TagNorth x;
        // 0 stands for a tag that gives no deadband.
        x.deadband = tag.hasdeadband ? tag.deadband : 0;
        x.deadbandpercent = tag.deadbandpercent;
        x.writable = tag.writable;
        x.description = tag.description;
        north.push_back(std::move(x));
    }
    auto node = std::make_unique<plcnorth::EdgeNode>(c, tags, std::move(north));
    if (!node->Start(m, error)) throw UsageError{"--mqtt: " + error};
    return std::make_unique<SparkplugSink>(std::move(node));
#endif
}

}  // namespace plctool
