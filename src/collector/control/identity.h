// The local command identity: the collector's own credential towards the
// control bridge (a command source id, the installation it belongs to, a
// shared secret and the trusted publisher's public key), separate from the
// telemetry pairing and never equal to its token.
//
// Identities are stored one per file, sealed for this machine
// (platform/sealed.h), in the protected folder "control-identities" of the
// data directory, each named by its source id followed by ".sealed". They
// are written only by the `control-identity` command and read once when
// the control task starts; a file appears whole through a rename.
//
// The secret is never written to a log, a status or an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "collector/runtime/identity.h"

namespace sc {

inline constexpr std::string_view kControlIdentitiesFolder = "control-identities";
inline constexpr std::string_view kSealedSuffix = ".sealed";
// Largest credential file and largest sealed file read.
inline constexpr size_t kMaxControlIdentityBytes = 8192;
// More entries than this in the protected folder refuse the whole load.
inline constexpr size_t kMaxControlIdentityEntries = 130;

// "explicit independent command identity and trusted publisher for this
// paired installation are required"
extern const Error errControlIdentityRequired;
// "local command identity cannot be decrypted"
extern const Error errControlIdentityUndecryptable;
// "local command identity does not match this installation"
extern const Error errControlIdentityMismatch;

struct LocalControlIdentity {
  int64_t Version = 0;  // must be 1
  UUID SourceID;
  UUID InstallationID;
  std::string Secret;     // 43 to 200 bytes
  std::string Publisher;  // 64 hexadecimal digits: the publisher's Ed25519 key

  // Nothing when the identity belongs to `pairing`, else
  // errControlIdentityRequired: the publisher decodes into 32 bytes, the
  // version is 1, the source id is not nil, the installation id's text
  // equals the pairing's, the pairing has a token and is not unauthorized,
  // and the secret is 43 to 200 bytes and differs from the token.
  Status validate(const Identity& pairing) const;

  friend bool operator==(const LocalControlIdentity&, const LocalControlIdentity&) = default;
};

// The protected folder of the data directory `dataDir`.
std::string ControlIdentityFolder(const std::string& dataDir);

// Reads the identities in `folder`, in file-name order, each opened and
// validated against `pairing`. A missing folder gives an empty list. The
// first bad entry fails the whole load: "too many local command
// identities", "command identity must be a regular protected file",
// "invalid protected command identity", errControlIdentityUndecryptable,
// errControlIdentityMismatch.
Result<std::vector<LocalControlIdentity>> LoadLocalControlIdentities(const std::string& folder,
                                                                     const Identity& pairing);

// Secures `folder` and stores `identity` sealed in it under its source id,
// replacing an earlier file of that name. The caller has validated it. A
// half-written file never takes the final name.
Status StoreLocalControlIdentity(const std::string& folder, const LocalControlIdentity& identity);

}  // namespace sc

namespace sc::json {

template <>
struct Fields<LocalControlIdentity> {
  static constexpr auto list = std::make_tuple(
      Field("version", &LocalControlIdentity::Version), Field("source_id", &LocalControlIdentity::SourceID),
      Field("installation_id", &LocalControlIdentity::InstallationID),
      Field("secret", &LocalControlIdentity::Secret), Field("publisher", &LocalControlIdentity::Publisher));
};

}  // namespace sc::json
