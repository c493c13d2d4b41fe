// Births, deaths and seq: the NBIRTH that starts a session's numbering, a
// station's DBIRTH and DDEATH, the NDEATH (as the will, and on a clean
// stop) with its bdSeq, and the seq every message after the NBIRTH takes.
#include "north/sparkplug.h"
#include "north/sparkplug_shared.h"

namespace plcnorth {

using plchost::Tag;

std::string EdgeNode::NodeDeathPayload(std::uint64_t bdseq) {
    encoder_.Begin(NowMs(), false, 0);
    encoder_.AddInt64(METRIC_BDSEQ, static_cast<std::int64_t>(bdseq), NowMs());
    return encoder_.Finish();
}

MqttMessage EdgeNode::NodeDeath(std::uint64_t bdseq) {
    MqttMessage m;
    m.topic = Topic("NDEATH");
    m.payload = NodeDeathPayload(bdseq);
    m.qos = 1;  // the death of an edge node goes at QoS 1, not retained
    m.retain = false;
    return m;
}

// The will is asked for before every attempt, and an attempt that never got
// a session (no server, a refused CONNECT) registered no will with anyone:
// its bdSeq goes again to the next attempt, so hosts see one more a session.
std::optional<MqttMessage> EdgeNode::WillLocked() {
    willbdseq_ = nextbdseq_;
    return NodeDeath(willbdseq_);
}

std::uint64_t EdgeNode::NextSeq() {
    seq_ = (seq_ + 1) % SEQ_MODULUS;
    return seq_;
}

void EdgeNode::MetricFor(std::size_t tag, const Last& l, bool birth, MetricOut& m) const {
    const Tag& t = tags_[tag];
    m = MetricOut{};
    m.name = birth ? &t.name : nullptr;
    m.alias = tag + 1;
    m.type = SpTypeOf(t.format);
    m.timestamp = l.ts ? l.ts : NowMs();  // never read yet: null, as of now
    m.quality = l.have ? l.quality : SpQuality::bad;
    m.value = m.quality == SpQuality::bad ? nullptr : &l.value;
    if (birth) {
        m.unit = &t.unit;
        m.description = &north_[tag].description;
    }
}

void EdgeNode::Published(Last& l) {
    l.published = true;
    l.pubvalue = l.value;
    l.pubquality = l.have ? l.quality : SpQuality::bad;
}

void EdgeNode::BirthsLocked() {
    if (!connected_) return;
    const std::uint64_t now = NowMs();
    seq_ = 0;
    encoder_.Begin(now, true, 0);
    encoder_.AddInt64(METRIC_BDSEQ, static_cast<std::int64_t>(bdseq_), now);
    encoder_.AddBool(METRIC_REBIRTH, false, now);
    born_ = Publish(Topic("NBIRTH"), encoder_.Finish());
    rebirth_ = !born_;
    if (!born_) return;
    ++stats_.nbirths;
    for (Device& d : devices_) {
        d.born = false;
        if (d.answered && !d.offline) DeviceBirthLocked(d, now);
    }
}

void EdgeNode::RebirthLocked() {
    BirthsLocked();
    FlushStoreLocked();
}

void EdgeNode::DeviceBirthLocked(Device& d, std::uint64_t now) {
    encoder_.Begin(now, true, (seq_ + 1) % SEQ_MODULUS);
    MetricOut m;
    for (std::size_t i : d.tags) {
        Last& l = last_[i];
        MetricFor(i, l, true, m);
        encoder_.Add(m);
    }
    if (!Publish(Topic("DBIRTH", d.name), encoder_.Finish())) return;
    NextSeq();
    d.born = true;
    ++stats_.dbirths;
    stats_.metrics += d.tags.size();
    for (std::size_t i : d.tags) Published(last_[i]);
}

void EdgeNode::DeviceDeathLocked(Device& d, std::uint64_t now) {
    encoder_.Begin(now, true, (seq_ + 1) % SEQ_MODULUS);
    if (Publish(Topic("DDEATH", d.name), encoder_.Finish())) {
        NextSeq();
        ++stats_.ddeaths;
    }
    d.born = false;
}

}  // namespace plcnorth
