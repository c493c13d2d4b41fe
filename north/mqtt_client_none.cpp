// Builds without an MQTT library (the Windows cross build): the tool says so.
#include "north/mqtt_client.h"

namespace plcnorth {

bool MqttBuiltIn() { return false; }

std::unique_ptr<MqttClient> MqttClient::Create(const MqttOptions&, Hooks, std::string& error) {
    error = "MQTT is not built into this plcrtu (the Windows build has no MQTT library); use the Linux build";
    return nullptr;
}

}  // namespace plcnorth
