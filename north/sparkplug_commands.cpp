// What the broker hands the node: the primary host's STATE (to the
// session's lifecycle, sparkplug.cpp), NCMD (a rebirth) and DCMD (writes,
// checked here on the network thread and made on the poll loop's).
#include "north/sparkplug.h"
#include "host/data/tag_write.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {

using plchost::Tag;
using sparkplug::Say;

namespace {

constexpr std::size_t MAXWRITEQUEUE = 1000;     // command writes waiting for the line
constexpr std::size_t MAXCOMMANDBYTES = 65536;  // a command writes a few tags, never megabytes
constexpr std::size_t MAXCOMMANDMETRICS = 1000;

std::string MetricName(const CommandMetric& c) { return c.hasname ? c.name : "alias " + std::to_string(c.alias); }

}  // namespace

void EdgeNode::OnMessageLocked(const MqttMessage& m) {
    if (!config_.primaryhost.empty() && m.topic == HostStateTopic()) {
        HostStateLocked(m.payload);
        return;
    }
    if (!CommandFitsLocked(m)) return;
    if (m.topic == Topic("NCMD")) {
        NodeCommandLocked(m.payload);
        return;
    }
    const std::string dcmd = Topic("DCMD") + "/";
    if (m.topic.compare(0, dcmd.size(), dcmd) != 0) {
        ++stats_.ignored;
        return;
    }
    Command(m.topic.substr(dcmd.size()), m.payload);
}

// A command is neither retained nor large; false (counted and said) otherwise.
bool EdgeNode::CommandFitsLocked(const MqttMessage& m) {
    if (m.retain) {
        // A retained command would replay on every connect.
        ++stats_.ignored;
        Say("retained command on " + m.topic + " ignored");
        return false;
    }
    if (m.payload.size() > MAXCOMMANDBYTES) {
        ++stats_.ignored;
        Say("command on " + m.topic + " of " + std::to_string(m.payload.size()) + " bytes ignored (at most " +
            std::to_string(MAXCOMMANDBYTES) + ")");
        return false;
    }
    return true;
}

// NCMD: a rebirth when asked for and allowed; any other metric is ignored.
void EdgeNode::NodeCommandLocked(const std::string& payload) {
    std::vector<CommandMetric> metrics;
    std::string error;
    if (!DecodeCommand(payload, metrics, error)) {
        ++stats_.ignored;
        Say("NCMD: " + error);
        return;
    }
    bool rebirth = false;
    for (const CommandMetric& c : metrics) {
        if (c.hasname && c.name == METRIC_REBIRTH && c.text == "1") rebirth = true;
        else {
            ++stats_.ignored;
            Say("NCMD metric '" + MetricName(c) + "' ignored");
        }
    }
    if (rebirth && MayBirthLocked()) {
        ++stats_.rebirths;
        RebirthLocked();
    }
}

// A DCMD's metric as a tag of that device (by name, or by an alias of its
// own); tags_.size() when none.
std::size_t EdgeNode::CommandTag(const std::string& device, std::size_t dev, const CommandMetric& c) const {
    if (c.hasname) {
        const auto it = byname_.find(device + '\0' + c.name);
        return it != byname_.end() ? it->second : tags_.size();
    }
    if (c.hasalias && c.alias >= 1 && c.alias <= tags_.size() && deviceof_[c.alias - 1] == dev) return c.alias - 1;
    return tags_.size();
}

// Why a DCMD's metric may not be written (empty: it may, and w holds it).
std::string EdgeNode::Refusal(std::size_t tag, const CommandMetric& c, WriteAsk& w) const {
    std::string why;
    if (tag == tags_.size()) why = "no such metric on this device";
    else if (!config_.writes) why = "writes are off (--mqtt-writes)";
    else if (!north_[tag].writable) why = "the tag is not writable";
    else why = CommandMismatch(c, SpTypeOf(tags_[tag].format));
    if (why.empty() && !c.problem.empty()) why = c.problem;
    if (why.empty() && writes_.size() >= MAXWRITEQUEUE) why = "too many writes waiting for the line";
    std::string bad;
    if (why.empty() && !plchost::Encode(tags_[tag].format, c.text, w.words, bad)) why = bad;
    if (!why.empty()) return why;
    w.tag = tag;
    w.text = c.text;
    return why;
}

void EdgeNode::Command(const std::string& device, const std::string& payload) {
    const auto dev = bydevice_.find(device);
    std::vector<CommandMetric> metrics;
    std::string error;
    if (dev == bydevice_.end() || !DecodeCommand(payload, metrics, error)) {
        ++stats_.ignored;
        Say("DCMD for " + device + ": " + (dev == bydevice_.end() ? "no such device" : error));
        return;
    }
    if (metrics.size() > MAXCOMMANDMETRICS) {
        ++stats_.ignored;
        Say("DCMD for " + device + ": " + std::to_string(metrics.size()) + " metrics ignored (at most " +
            std::to_string(MAXCOMMANDMETRICS) + " a command)");
        return;
    }
    for (const CommandMetric& c : metrics) {
        WriteAsk w;
        const std::string why = Refusal(CommandTag(device, dev->second, c), c, w);
        if (!why.empty()) {
            ++stats_.refused;
            Say("DCMD " + device + " " + MetricName(c) + ": refused: " + why);
            continue;
        }
        writes_.push_back(std::move(w));
    }
}

// On the poll loop, without mu_ (the line is that thread's): the writes the
// commands asked for, in order. True when one was made.
bool EdgeNode::WriteCommanded(const std::deque<WriteAsk>& writes, const Writer& write) {
    bool wrote = false;
    for (const WriteAsk& w : writes) {
        std::string error;
        const Tag& t = tags_[w.tag];
        const bool ok = write(t, w.words, error);
        std::lock_guard<std::mutex> lock(mu_);
        if (ok) {
            ++stats_.writes;
            wrote = true;
            Say("DCMD " + devices_[deviceof_[w.tag]].name + " " + t.name + ": wrote " + w.text);
        } else {
            ++stats_.refused;
            Say("DCMD " + devices_[deviceof_[w.tag]].name + " " + t.name + ": refused: " + error);
        }
    }
    return wrote;
}

}  // namespace plcnorth
