// A command identity with its equipment binding, signed control profile
// and controller settings, consistent with one another, and the admin body
// that provisions it on the stand-in's control bridge
// (testing/bridge_stand_in.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/uuid.h"
#include "bridge/agent.h"
#include "testing/control_fixtures.h"

namespace sc::testing {

struct BridgeFixture {
  UUID sourceID = *ParseUUID("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  UUID installationID = *ParseUUID(kTestInstallationID);
  // 43 bytes, the least a local command identity may hold.
  std::string secret = "control-secret-0123456789abcdefghijklmnopqr";
  ControlProfile profile = MakeControlProfile();
  bridge::Binding binding;
  Settings settings;
};

inline BridgeFixture MakeBridgeFixture() {
  BridgeFixture f;
  bridge::Binding& b = f.binding;
  b.SourceDeviceID = "agc150-serial-2231";
  b.SourceConfigurationFingerprint = std::string(64, 'c');
  b.ModuleIdentity = "gw-01:unit-1";
  b.SourceID = f.sourceID;
  b.SiteID = *ParseUUID("0b3f6a2e-8c1d-4e5f-9a7b-6c5d4e3f2a1b");
  b.PlantID = *ParseUUID("1c4e7b3f-9d2e-4f60-8b8c-7d6e5f4a3b2c");
  b.InstallationID = f.installationID;
  b.Provider = "deif_modbus";
  b.ControllerID = "AGC-150-0001";
  b.Firmware = f.profile.Firmware;
  b.ProfileID = f.profile.ID;
  b.ProfileChecksum = f.profile.Checksum();
  b.ConfigurationFingerprint = std::string(64, 'd');
  b.CommissioningRevision = 2;
  b.CredentialRevision = 4;
  b.AllowedOperations = {"start", "stop"};
  b.Enabled = true;

  Settings& s = f.settings;
  s.SiteCollectorID = "sc-0123456789ab";
  s.GatewayID = "gw-01";
  s.Channel = "ch-1";
  s.Host = "127.0.0.1";
  s.Port = 502;
  s.Transport = "modbus_tcp";
  s.UnitID = 1;
  s.Profile = "deif_agc150_1_38_y";
  s.Firmware = "1.38.0";
  s.Variant = "GEN";
  s.EngineeringUnits = "metric";
  s.Commissioned = true;
  s.DeviceID = b.SourceDeviceID;
  return f;
}

// The body of PUT /admin/bridge/identities; the stand-in signs the
// profile's canonical bytes with its test publisher key.
inline nlohmann::json BridgeIdentityBody(const BridgeFixture& f) {
  return nlohmann::json{{"source_id", f.sourceID.String()},
                        {"installation_id", f.installationID.String()},
                        {"secret", f.secret},
                        {"binding", nlohmann::json::parse(json::Encode(f.binding))},
                        {"profile_text", f.profile.Bytes()},
                        {"settings", nlohmann::json::parse(json::Encode(f.settings))}};
}

}  // namespace sc::testing
