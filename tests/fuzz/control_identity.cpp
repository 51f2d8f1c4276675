// Fuzzes the local command identity: the credential text the
// `control-identity` command reads (strict decoding by the control
// bridge's rule), its validation against the pairing, the sealed file as
// the control task loads it, and the opening of a sealed blob.
//
// Input: a mode byte, a pairing byte (token present, unauthorized), then
// the credential text (modes 0 and 1) or the sealed blob (mode 2).
//  - mode 0: decode and validate the text;
//  - mode 1: the same, then seal it into the protected folder under the
//    name its source id gives and load the folder as the control task does;
//  - mode 2: open the input as a sealed blob.
//
// Checked: decoding and validation as above agree with a model of the
// rules (publisher of 64 hexadecimal digits, version 1, a source id, the
// pairing's installation, a pairing with a token that is not unauthorized,
// a secret of 43 to 200 bytes other than the token); the load gives back
// exactly the identity that was stored, or refuses exactly the identities
// the model refuses; a blob the harness did not seal never opens, and one
// it sealed opens to what was sealed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "bridge/decode.h"
#include "collector/control/identity.h"
#include "fuzz_util.h"
#include "platform/sealed.h"

namespace {

using sc::fuzz::Check;

std::string g_folder;  // the protected folder of the identities

bool ModelValid(const sc::LocalControlIdentity& id, const sc::Identity& pairing) {
  const std::string& p = id.Publisher;
  bool hex = p.size() == 64;
  for (char c : p) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  return hex && id.Version == 1 && !id.SourceID.IsNil() && id.InstallationID.String() == pairing.InstallationID &&
         !pairing.Token.empty() && !pairing.Unauthorized && id.Secret.size() >= 43 && id.Secret.size() <= 200 &&
         id.Secret != pairing.Token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  std::string base = (fs::temp_directory_path() / "sc-fuzz-identity-XXXXXX").string();
  if (!mkdtemp(base.data())) std::abort();
  setenv("SITE_COLLECTOR_SEAL_KEY", (fs::path(base) / "machine-seal.key").c_str(), 1);
  g_folder = (fs::path(base) / "control-identities").string();
  if (!sc::SecureControlDirectory(g_folder)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  const uint8_t pairingFlags = in.Byte();
  const std::string_view text = in.Rest();

  sc::Identity pairing;
  pairing.Server = "https://central.example";
  pairing.InstallationID = "5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17";  // the fixtures' installation
  pairing.SiteCollectorID = "sc-1";
  pairing.Token = (pairingFlags & 1) ? "" : "pairing-token-0123456789abcdef0123456789abcdef";
  pairing.Unauthorized = pairingFlags & 2;

  if (mode == 2) {
    auto opened = sc::OpenLocalControl(g_folder, text);
    Check(!opened, "a blob the harness did not seal was opened");
    auto sealed = sc::SealLocalControl(g_folder, text);
    Check(sealed.has_value(), "sealing failed", sealed ? "" : sealed.error().text());
    auto back = sc::OpenLocalControl(g_folder, *sealed);
    Check(back && *back == text, "a sealed blob does not open to what was sealed");
    auto otherLabel = sc::OpenLocalControl(g_folder, *sealed, "site-collector/command-id/v0002");
    Check(!otherLabel, "a blob opened under another label");
    return 0;
  }

  sc::LocalControlIdentity id;
  const bool strict = sc::fuzz::CheckDecode<sc::LocalControlIdentity>(text, sc::json::Mode::kStrict).has_value();
  const bool decoded = sc::bridge::Decode(text, id).has_value();
  if (strict) Check(decoded, "the bridge's rule refuses an identity that strict decoding accepts");
  bool valid = false;
  if (decoded) {
    valid = id.validate(pairing).has_value();
    Check(valid == ModelValid(id, pairing), "validation differs from the rules");
  }
  if (mode == 0) return 0;

  // The file as `control-identity` stores it: the canonical encoding of
  // what it decoded, sealed, under the source id's name; a text that does
  // not decode is stored as it is under a fixed name.
  const std::string name = (decoded ? id.SourceID.String() : "00000000-0000-0000-0000-000000000000") + ".sealed";
  const std::string plain = decoded ? sc::json::Encode(id) : std::string(text);
  auto sealed = sc::SealLocalControl(g_folder, plain);
  Check(sealed.has_value(), "sealing failed");
  const std::string path = g_folder + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *sealed;
  }
  auto loaded = sc::LoadLocalControlIdentities(g_folder, pairing);
  std::filesystem::remove(path);
  if (!decoded || !valid || sealed->size() > sc::kMaxControlIdentityBytes) {
    Check(!loaded, "the load accepted an identity that is not valid");
    return 0;
  }
  Check(loaded.has_value(), "the load refused a valid identity", loaded ? "" : loaded.error().text());
  Check(loaded->size() == 1 && loaded->front() == id, "the load gave another identity than was stored");
  return 0;
}
