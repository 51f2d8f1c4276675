// Sealed storage of the local command identities: the sealing of their
// files and the protection of the folder that holds them.
//
// `SealLocalControl` and `OpenLocalControl` turn bytes into a blob that
// only this machine can open, and back. Both directions bind the blob to
// `kSealLabel`, a fixed label that names the purpose and the format
// version: it must never change while sealed files exist, and a blob
// sealed under another label does not open.
//  - Windows: DPAPI with machine scope (`CryptProtectData` flags 0x5,
//    `CryptUnprotectData` flag 0x1) and the label as optional entropy.
//  - Elsewhere: AES-256-GCM with the label as associated data, under a
//    machine key of 32 random bytes kept in a root-only file (0600, owned
//    by the effective user, never a link) that is created once, in a folder
//    that is not a link. The blob is "SCS1", a 12-byte nonce, the cipher
//    text and the 16-byte tag; a changed byte, another label or another
//    machine key fails the tag check. The key file is `MachineSealKeyPath`.
//
// `SecureControlDirectory` prepares the protected folder: it refuses a path
// that passes through a link before anything is written, creates the
// folder (0700) and gives it an access list for the system, the
// administrators and the current user only (on Windows from SDDL text,
// protected from inheritance; elsewhere the 0700 mode owned by the current
// user).
//
// Errors never carry the sealed or opened bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

// The label of every sealed command identity: 31 ASCII characters, fixed
// for the life of the stored files.
inline constexpr std::string_view kSealLabel = "site-collector/command-id/v0001";
static_assert(kSealLabel.size() == 31);

// "command credentials cannot be stored through junctions or symbolic links"
extern const Error errCredentialPathLink;
// "command credential directory must not be a link"
extern const Error errCredentialDirectoryLink;

// The machine key file of the POSIX sealing layer: SITE_COLLECTOR_SEAL_KEY
// when set, else "/var/lib/site-collector/machine-seal.key". Not used on
// Windows.
std::string MachineSealKeyPath();

// Seals `plain` for this machine with `label`. `folder` is the folder the
// blob will be stored in (not part of the seal).
Result<std::string> SealLocalControl(const std::string& folder, std::string_view plain,
                                     std::string_view label = kSealLabel);
// Opens a blob made by `SealLocalControl` on this machine with the same
// label; any other blob is an error.
Result<std::string> OpenLocalControl(const std::string& folder, std::string_view sealed,
                                     std::string_view label = kSealLabel);

Status SecureControlDirectory(const std::string& folder);

}  // namespace sc
