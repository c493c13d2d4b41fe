// Builds without an MQTT library (the Windows cross build): the tool says so.
#include "north/mqtt_client.h"

namespace plcnorth {

bool MqttBuiltIn() { return false; }

plchost::Error MqttClient::Create(const MqttOptions&, Hooks, std::unique_ptr<MqttClient>& client) {
    client.reset();
    return plchost::Fail(plchost::Kind::refused, 0,
                         "MQTT is not built into this plcrtu (the Windows build has no MQTT library); use the Linux build");
}

}  // namespace plcnorth
