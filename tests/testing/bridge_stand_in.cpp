#include "testing/bridge_stand_in.h"

namespace sc::testing {

using Json = nlohmann::json;

std::string ProvisionBridgeIdentity(StandInProcess& standIn, const Json& identity) {
  const Json r = standIn.Admin("PUT", "/admin/bridge/identities", identity);
  // An answer that is no object, or an object without the key, gives an empty string instead of a
  // JSON exception.
  return r.is_object() ? r.value("publisher_key", "") : "";
}

Json ScriptBridgeDelivery(StandInProcess& standIn, const Json& delivery) {
  return standIn.Admin("POST", "/admin/bridge/deliveries", delivery);
}

void AddBridgeFaults(StandInProcess& standIn, const Json& faults) {
  standIn.Admin("POST", "/admin/bridge/faults", Json{{"faults", faults}});
}

void ClearBridgeFaults(StandInProcess& standIn) { standIn.Admin("DELETE", "/admin/bridge/faults"); }

Json BridgeRequests(StandInProcess& standIn, const std::string& route) {
  // Made an array at once, so that no match gives `[]` and not null.
  Json out = Json::array();
  for (const Json& entry : standIn.Received("command_requests"))
    if (entry.value("route", "") == route) out.push_back(entry);
  return out;
}

}  // namespace sc::testing
