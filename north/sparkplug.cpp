// The edge node's session: the client and its hooks, the connect that
// starts a session, the primary host's STATE that lets births go out or
// ends the session, the reconnect thread that starts the next one, and the
// clean stop. Births and seq are in sparkplug_births.cpp, data by exception
// in sparkplug_scan.cpp, history in sparkplug_history.cpp and commands in
// sparkplug_commands.cpp.
#include "north/sparkplug.h"

#include <csignal>
#include <cstdio>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "host/data/tag_write.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {

using plchost::Tag;
using sparkplug::Say;

namespace {

constexpr unsigned STOPWAITMS = 2000;        // for the NDEATH to go out on a clean exit
constexpr std::size_t MAXSTATEBYTES = 4096;  // a STATE payload is a small JSON object

// A Sparkplug id (group, edge node, device, host): not empty, and none of
// the characters MQTT gives a meaning in topics.
bool CheckId(const std::string& what, const std::string& id, std::string& error) {
    if (id.empty()) {
        error = what + " is empty";
        return false;
    }
    if (id.find_first_of("/+#") != std::string::npos) {
        error = what + " '" + id + "' holds '/', '+' or '#', which a Sparkplug id cannot";
        return false;
    }
    for (char ch : id) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20; the cast lets them through.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            error = what + " '" + id + "' holds a control character";
            return false;
        }
    }
    return true;
}

// A STATE payload: {"online":bool,"timestamp":ms}. False with what to say
// after "STATE of HOST" otherwise.
bool ParseHostState(const std::string& payload, bool& online, std::uint64_t& ts, std::string& why) {
    if (payload.size() > MAXSTATEBYTES) {
        why = ": " + std::to_string(payload.size()) + " bytes, ignored";
        return false;
    }
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("online") || !j["online"].is_boolean() ||
        !j.contains("timestamp") || !j["timestamp"].is_number_unsigned()) {
        why = " is not {\"online\":bool,\"timestamp\":ms}: ignored";
        return false;
    }
    online = j["online"].get<bool>();
    ts = j["timestamp"].get<std::uint64_t>();
    return true;
}

}  // namespace

namespace sparkplug {

void Say(const std::string& text) {
    std::fprintf(stderr, "plcrtu: sparkplug: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace sparkplug

// Splits at the first slash: plant/line1 gives group plant and edge node line1, while a/b/c leaves
// b/c as the edge node, which CheckId refuses.
bool ParseSparkplugTarget(const std::string& text, EdgeConfig& config, std::string& error) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        error = "--sparkplug '" + text + "': expected GROUP/EDGE_NODE";
        return false;
    }
    config.group = text.substr(0, slash);
    config.edge = text.substr(slash + 1);
    if (!CheckId("--sparkplug group", config.group, error) || !CheckId("--sparkplug edge node", config.edge, error))
        return false;
    return true;
}

// Copies the template and puts the station number in place of each {station}: plc{station} for
// station 3 gives plc3. Another brace fails, so a misspelt key is reported instead of ending up in
// a topic. The finished name must also pass CheckId, since it becomes a topic level.
bool DeviceName(const std::string& templ, unsigned station, std::string& name, std::string& error) {
    static const std::string key = "{station}";
    name.clear();
    for (std::size_t i = 0; i < templ.size();) {
        if (templ.compare(i, key.size(), key) == 0) {
            name += std::to_string(station);
            i += key.size();
        } else if (templ[i] == '{' || templ[i] == '}') {
            error = "--device-name '" + templ + "': only {station} may stand in braces";
            return false;
        } else {
            name += templ[i++];
        }
    }
    return CheckId("--device-name '" + templ + "' for station " + std::to_string(station), name, error);
}

EdgeNode::EdgeNode(EdgeConfig config, std::vector<Tag> tags, std::vector<TagNorth> north)
    : config_(std::move(config)), clock_(plchost::ClockOr(config_.clock)), tags_(std::move(tags)), north_(std::move(north)) {
    nextbdseq_ = config_.firstbdseq % SEQ_MODULUS;
    north_.resize(tags_.size());
    last_.resize(tags_.size());
    deviceof_.resize(tags_.size());
    std::map<unsigned, std::size_t> bystation;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const unsigned st = tags_[i].station;
        auto it = bystation.find(st);
        if (it == bystation.end()) {
            Device d;
            d.station = st;
            std::string error;
            if (!DeviceName(config_.devicetemplate, st, d.name, error)) d.name = "station" + std::to_string(st);
            it = bystation.emplace(st, devices_.size()).first;
            bydevice_[d.name] = devices_.size();
            devices_.push_back(std::move(d));
        }
        devices_[it->second].tags.push_back(i);
        deviceof_[i] = it->second;
        byname_[devices_[it->second].name + '\0' + tags_[i].name] = i;
    }
}

EdgeNode::~EdgeNode() { Stop(); }

// Group plant, edge node line1 and device plc3 give the namespace followed by
// /plant/DBIRTH/line1/plc3; without a device the topic ends at the edge node.
std::string EdgeNode::Topic(const char* type, const std::string& device) const {
    std::string t = std::string(SPARKPLUG_NAMESPACE) + "/" + config_.group + "/" + type + "/" + config_.edge;
    if (!device.empty()) t += "/" + device;
    return t;
}

std::string EdgeNode::HostStateTopic() const {
    return std::string(SPARKPLUG_NAMESPACE) + "/STATE/" + config_.primaryhost;
}

bool EdgeNode::Start(const MqttOptions& options, std::string& error) {
    // Once, at the first start (a reconnect starts again): the history of
    // the last run, before anything is read.
    if (!OpenHistory(error)) return false;
    std::unique_ptr<MqttClient> client;
    {
        std::lock_guard<std::mutex> lock(mu_);
        options_ = options;
        MqttClient::Hooks hooks;
        hooks.will = [this] {
            std::lock_guard<std::mutex> l(mu_);
            return WillLocked();
        };
        hooks.connected = [this](MqttClient& c) {
            std::lock_guard<std::mutex> l(mu_);
            OnConnectedLocked(c);
        };
        hooks.disconnected = [this](const std::string& reason) {
            std::lock_guard<std::mutex> l(mu_);
            if (connected_) Say("connection lost: " + reason);
            connected_ = born_ = false;
            for (Device& d : devices_) d.born = false;
        };
        hooks.message = [this](const MqttMessage& m) {
            std::lock_guard<std::mutex> l(mu_);
            OnMessageLocked(m);
        };
        if (options_.name.empty()) options_.name = "edge node " + config_.group + "/" + config_.edge;
        if (!options_.clock) options_.clock = &clock_;
        if (!plchost::Text(MqttClient::Create(options_, std::move(hooks), client), error)) return false;
        connected_ = born_ = hostonline_ = false;
        client_ = std::move(client);
    }
    // The client's network thread leaves SIGINT and SIGTERM to the poll loop.
    return plchost::Text(client_->Start(), error);
}

void EdgeNode::OnConnectedLocked(MqttClient& c) {
    bdseq_ = willbdseq_;
    nextbdseq_ = (bdseq_ + 1) % SEQ_MODULUS;
    connected_ = true;
    born_ = false;
    hostonline_ = false;
    for (Device& d : devices_) d.born = false;
    plchost::Error e = c.Subscribe(Topic("NCMD"), 1);
    if (e.ok()) e = c.Subscribe(Topic("DCMD") + "/+", 1);
    if (!e.ok()) Say("subscribing to the commands: " + e.text);
    // As the JSON north says it: an operator sees the link come up (and
    // every reconnect) without a broker's log.
    const std::string node = " as edge node " + config_.group + "/" + config_.edge;
    const std::string broker = options_.host + ":" + std::to_string(options_.port);
    if (!config_.primaryhost.empty()) {
        // Nothing goes out until the host's retained STATE says online.
        e = c.Subscribe(HostStateTopic(), STATE_QOS);
        if (!e.ok()) Say("subscribing to the primary host's state: " + e.text);
        Say("connected to " + broker + node + "; the births wait for primary host " + config_.primaryhost +
            " to be online");
        return;
    }
    Say("connected to " + broker + node);
    RebirthLocked();
}

bool EdgeNode::MayBirthLocked() const { return connected_ && (config_.primaryhost.empty() || hostonline_); }

// The primary host's word: online lets the births go out, offline ends the
// session (Service starts the next). An older STATE than one already seen
// is a late replay: the host's newest word stands.
void EdgeNode::HostStateLocked(const std::string& payload) {
    ++stats_.states;
    bool online = false;
    std::uint64_t ts = 0;
    std::string why;
    if (!ParseHostState(payload, online, ts, why)) {
        Say("STATE of " + config_.primaryhost + why);
        ++stats_.ignored;
        return;
    }
    if (ts < hoststamp_) {
        ++stats_.ignored;
        return;
    }
    hoststamp_ = ts;
    if (online && !hostonline_) {
        hostonline_ = true;
        Say("primary host " + config_.primaryhost + " is online");
        if (connected_ && !born_) RebirthLocked();
    } else if (!online && hostonline_) {
        hostonline_ = false;
        Say("primary host " + config_.primaryhost + " is offline: disconnecting, values go to the store");
        born_ = false;
        for (Device& d : devices_) d.born = false;
        reconnect_ = true;
    }
}

bool EdgeNode::Publish(const std::string& topic, std::string payload) {
    if (!client_) return false;
    MqttMessage m;
    m.topic = topic;
    m.payload = std::move(payload);
    m.qos = SPARKPLUG_QOS;
    std::uint64_t token = 0;
    if (!client_->Publish(m, token).ok()) {
        ++stats_.publishfailed;
        return false;
    }
    return true;
}

bool EdgeNode::Service(plchost::Session& session) {
    return Service([&session](const plchost::Tag& t, const std::vector<std::uint16_t>& words, std::string& error) {
        return plchost::Text(plchost::WriteTag(session, t, words), error);
    });
}

bool EdgeNode::Service(const Writer& write) {
    std::deque<WriteAsk> writes;
    bool reconnect = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        writes.swap(writes_);
        reconnect = reconnect_;
        reconnect_ = false;
        if (rebirth_ && MayBirthLocked()) BirthsLocked();
        FlushStoreLocked();
    }
    const bool wrote = WriteCommanded(writes, write);
    if (reconnect) Reconnect();
    return wrote;
}

// The primary host went away: a clean disconnect with the NDEATH, then a
// new session that waits for the host's STATE again, on a thread of its own
// so that the poll loop goes on reading meanwhile.
void EdgeNode::Reconnect() {
    std::unique_ptr<MqttClient> old;
    std::optional<MqttMessage> death;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old = std::move(client_);
        connected_ = false;  // a disconnect of our own, not a lost connection
        death = NodeDeath(bdseq_);
    }
    if (reconnector_.joinable()) reconnector_.join();
    reconnector_ = std::thread([this, old = std::move(old), death]() mutable {
        // Like the network thread, this one leaves SIGINT and SIGTERM to the poll loop.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        if (old) old->Stop(death, STOPWAITMS);
        old.reset();
        std::string error;
        MqttOptions options;
        {
            std::lock_guard<std::mutex> lock(mu_);
            options = options_;
        }
        if (!Start(options, error)) Say("reconnecting: " + error);
    });
}

void EdgeNode::Stop() {
    if (reconnector_.joinable()) reconnector_.join();
    std::unique_ptr<MqttClient> client;
    std::optional<MqttMessage> death;
    {
        std::lock_guard<std::mutex> lock(mu_);
        client = std::move(client_);
        if (!client) return;
        death = NodeDeath(bdseq_);
        connected_ = born_ = false;
    }
    client->Stop(death, STOPWAITMS);
}

EdgeStats EdgeNode::Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

bool EdgeNode::Connected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_ && connected_;
}

std::uint64_t EdgeNode::NextBdSeq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nextbdseq_;
}

std::size_t EdgeNode::Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
}

std::string EdgeNode::StatsText() const {
    // Stats takes and releases mu_ itself, so the lock below must not be held around this call.
    // The waiting count is read a moment later and may be newer than the counters.
    const EdgeStats s = Stats();
    std::size_t stored = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stored = stored_;
    }
    char b[512];
    std::snprintf(b, sizeof b,
                  "sparkplug: %lu NBIRTH, %lu DBIRTH, %lu DDATA, %lu DDEATH, %lu metrics; commands: %lu rebirths, "
                  "%lu writes, %lu refused, %lu ignored; store: %lu stored, %lu sent as history, %lu dropped, %zu "
                  "waiting; %lu not accepted by the client\n",
                  s.nbirths, s.dbirths, s.ddata, s.ddeaths, s.metrics, s.rebirths, s.writes, s.refused, s.ignored,
                  s.stored, s.historical, s.dropped, stored, s.publishfailed);
    return b;
}

}  // namespace plcnorth
