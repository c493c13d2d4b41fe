// One MQTT connection to a broker, for everything that publishes north: the
// JSON publisher of `plcrtu poll --mqtt` and the Sparkplug B edge node both
// sit on this class, and neither sees the MQTT library under it.
//
// What the class does: connects (plain TCP or TLS, hostname checked),
// with a last will given by a callback asked before every connect attempt
// (so a will that changes per session, as Sparkplug's NDEATH with its
// bdSeq does, is always the current one); calls a hook after every
// successful connect (publish a birth, an `online`, subscribe); publishes
// at QoS 0, 1 or 2 with or without retain, reporting each message's fate
// through a delivery callback; subscribes; reconnects with exponential
// backoff after a loss, for as long as it runs.
//
// Threads: the client runs its own network thread, started by Start() and
// joined by Stop(). Every callback runs on that thread, one at a time, and
// must not block for long (it holds up the connection). Publish, Subscribe,
// Connected and Stats may be called from any thread, callbacks included.
// Stop must not be called from a callback.
//
// The client speaks MQTT 5, so that a broker's refusal of a message (an ACL
// that denies the topic, a quota) comes back as a reason code instead of
// being dropped in silence as MQTT 3.1.1 has it.
//
// Errors: every call that can fail returns the error value (host/error.h):
// refused for an input the client will not take (a bad topic, QoS, URL or
// password file), io for what the connection cannot do now (not connected,
// the in-flight window full) or a file it cannot read. Its texts, and the
// reasons the disconnect hook hears, begin with the client's name
// (MqttOptions::name) when it has one, so that with several lines each
// connection is told apart in the journal.
//
// Delivery: a message is handed to the broker only while connected;
// Publish fails (io) when the client is not connected or when maxinflight
// messages already await their acknowledgement, and the caller keeps the
// message (that is what a store-and-forward buffer is for). Once
// accepted, the delivery callback says exactly once for each token:
//   delivered  QoS 0: written to the socket; QoS 1: PUBACK; QoS 2: PUBCOMP
//   refused    QoS 1 and 2: the broker answered with a failure reason code
//              (not authorized, quota exceeded, ...), given in the text;
//              resending will not help
//   lost       the connection went away before that; the caller resends
//              (for QoS 1 and 2 a resend may be a duplicate the subscriber
//              sees twice, never a loss)
//   held       not sent: the broker's CONNACK set limits the message is
//              past (a Maximum QoS below its QoS, a Maximum Packet Size
//              below its size), given in the text; the broker never saw it
//              and refused nothing. The caller keeps it for a connection
//              whose limits take it.
// At QoS 0 a refusal cannot be seen: the broker does not answer.
#ifndef PLCRTU_NORTH_MQTT_CLIENT_H
#define PLCRTU_NORTH_MQTT_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/error.h"
#include "host/health/clock.h"

namespace plcnorth {

// Whether this build has an MQTT client at all (not on Windows, whose
// cross build has no MQTT library). Without it, Create() gives no client
// and the error says so.
bool MqttBuiltIn();

// A thread of the north (the network thread, a pump) with SIGINT and
// SIGTERM blocked in it, so that a stop signal always reaches the poll loop
// and never runs its handler behind the loop's back. Linux builds only.
std::thread StopSignalsBlocked(std::function<void()> body);

struct MqttMessage {
    std::string topic;
    std::string payload;  // bytes: JSON text, or a Sparkplug protobuf
    int qos = 1;          // 0, 1 or 2
    bool retain = false;
};

struct TlsOptions {
    bool enabled = false;   // mqtts://
    std::string cafile;     // the CA that signed the broker's certificate; empty: the system's store
    std::string certfile;   // a client certificate, optional, with keyfile
    std::string keyfile;
    // Off by default and kept off: the broker's certificate must name the
    // host we connected to. Tests use a CA of their own, never this switch.
    bool skiphostnamecheck = false;
};

struct MqttOptions {
    std::string name;  // who the client speaks for in its texts (a line, an edge node); empty: no one
    std::string host = "localhost";
    unsigned port = 1883;
    TlsOptions tls;
    std::string clientid;  // empty: "plcrtu-<host>-<pid>"
    std::string username;  // empty: none
    std::string password;  // from a file or the environment only, never logged
    unsigned keepalives = 30;
    bool cleansession = true;
    unsigned connecttimeoutms = 10000;  // one attempt, TCP and TLS and CONNACK
    unsigned reconnectminms = 500;      // the first retry after a loss, doubled each failure
    unsigned reconnectmaxms = 30000;    // up to this
    unsigned maxinflight = 1000;        // accepted messages not yet delivered
    // What the reconnect backoff and the connect deadline read; null:
    // SteadyClock(). The socket's own waits stay real.
    plchost::Clock* clock = nullptr;
};

// "mqtt://host[:port]" (1883), "mqtts://host[:port]" (8883); an IPv6 host
// in brackets. Sets host, port and tls.enabled. Refused with a message
// naming the URL otherwise (a user name or password in the URL is refused:
// they would show in the process list).
plchost::Error ParseBrokerUrl(const std::string& url, MqttOptions& options);

// The password from a file (its first line, the line end taken off; the
// file must be a regular file of at most 4 KiB) or an environment variable.
plchost::Error ReadPasswordFile(const std::string& path, std::string& password);
plchost::Error ReadPasswordEnv(const std::string& variable, std::string& password);

struct MqttStats {
    unsigned long connects = 0;       // successful connects, the first included
    unsigned long disconnects = 0;    // connections lost or refused after being up
    unsigned long failedconnects = 0; // attempts that did not reach CONNACK success
    unsigned long published = 0;      // accepted by Publish
    unsigned long delivered = 0;      // delivery callbacks with delivered
    unsigned long refused = 0;        // delivery callbacks with refused
    unsigned long lost = 0;           // delivery callbacks with lost
    unsigned long held = 0;           // delivery callbacks with held
    unsigned long received = 0;       // messages on subscriptions
    unsigned inflight = 0;            // accepted, not yet delivered or lost
};

enum class Delivery { delivered, refused, lost, held };

struct DeliveryReport {
    std::uint64_t token = 0;
    Delivery result = Delivery::delivered;
    std::string reason;  // as for the delivery hook
};

class MqttClient {
public:
    // The will for the next connect attempt; nullopt: none.
    using WillProvider = std::function<std::optional<MqttMessage>()>;
    // After every successful connect, before any message queued by Publish
    // from another thread goes out: publish a birth, subscribe.
    using ConnectHook = std::function<void(MqttClient&)>;
    // The connection went away (or an attempt failed): why, for the log.
    using DisconnectHook = std::function<void(const std::string& reason)>;
    // reason: empty when delivered; the broker's reason when refused; why
    // the connection went when lost.
    using DeliveryHook = std::function<void(std::uint64_t token, Delivery result, const std::string& reason)>;
    // The same, for every message one read of the socket (or one loss)
    // settled, in the order they were handed over; when set, it is called
    // instead of the delivery hook, so that a caller with a lock of its own
    // takes it once per burst of PUBACKs, not once per message.
    using DeliveriesHook = std::function<void(const std::vector<DeliveryReport>& reports)>;
    // A message on a subscription, its retain flag as its publisher set it
    // (subscriptions ask for retain-as-published), so a retained message is
    // seen as one both when replayed at subscribe time and when live.
    using MessageHook = std::function<void(const MqttMessage& message)>;

    struct Hooks {
        WillProvider will;
        ConnectHook connected;
        DisconnectHook disconnected;
        DeliveryHook delivery;
        DeliveriesHook deliveries;
        MessageHook message;
    };

    // The client into client; none, and the error, when the options are
    // unusable (a CA file that is not there) or when MQTT is not built in.
    static plchost::Error Create(const MqttOptions& options, Hooks hooks, std::unique_ptr<MqttClient>& client);
    virtual ~MqttClient() = default;

    // Starts the network thread, which connects and keeps reconnecting with
    // backoff. Returns at once; Connected() says when the broker is there.
    virtual plchost::Error Start() = 0;
    // Waits up to ms for a connection; true once connected.
    virtual bool WaitConnected(unsigned ms) = 0;
    // Publishes last (an `offline`, an NDEATH) if connected, waits up to
    // waitms for what is in flight, disconnects cleanly (so the broker does
    // not send the will) and joins the network thread. Idempotent.
    virtual void Stop(const std::optional<MqttMessage>& last, unsigned waitms) = 0;

    virtual bool Connected() const = 0;
    // Accepted: token (never 0) is the one whose fate the delivery hook
    // reports. Otherwise the error says why (not connected, the in-flight
    // window full, a bad topic) and token is 0.
    // The message by value: a caller done with it moves it in, and its bytes
    // are not copied again on their way to the network thread.
    virtual plchost::Error Publish(MqttMessage message, std::uint64_t& token) = 0;
    // Between BeginBurst and EndBurst, this thread's Publish calls queue
    // their messages without waking the network thread; EndBurst wakes it
    // once for all of them.
    virtual void BeginBurst() {}
    virtual void EndBurst() {}
    // Subscriptions are the caller's to renew in the connect hook (with a
    // clean session the broker forgets them).
    virtual plchost::Error Subscribe(const std::string& filter, int qos) = 0;
    virtual MqttStats Stats() const = 0;
};

}  // namespace plcnorth

#endif
