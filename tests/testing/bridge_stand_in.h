// Scripting the control bridge of the central-server stand-in
// (tools/central-stand-in/bridge_api.cpp) through its admin API: command
// identities with their binding, signed profile and settings, deliveries,
// and faults of the bridge's signed answers. What the bridge received is
// read with `StandInProcess::Received` ("command_requests",
// "command_feedback", "command_authorizations", "command_receipts",
// "command_redirect_target").
//
// Failed admin calls are test failures (see `StandInProcess::Admin`).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testing/stand_in_process.h"

namespace sc::testing {

// PUT /admin/bridge/identities. Gives the test publisher's public key as
// 64 hexadecimal digits (the profile is signed with it unless the identity
// brings a "profile_signature").
std::string ProvisionBridgeIdentity(StandInProcess& standIn, const nlohmann::json& identity);

// POST /admin/bridge/deliveries. Gives {"nonce", "intent_id"}.
nlohmann::json ScriptBridgeDelivery(StandInProcess& standIn, const nlohmann::json& delivery);

// POST /admin/bridge/faults; DELETE clears them.
void AddBridgeFaults(StandInProcess& standIn, const nlohmann::json& faults);
void ClearBridgeFaults(StandInProcess& standIn);

// The entries of "command_requests" for one route ("command_next", ...).
nlohmann::json BridgeRequests(StandInProcess& standIn, const std::string& route);

}  // namespace sc::testing
