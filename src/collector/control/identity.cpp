/*
 * Keeps command credentials on disk as sealed files and gives them back only when they fit the
 * current pairing. Storing encodes, seals and renames a temporary file into place; loading walks
 * the folder, opens each sealed file and runs validate on its contents. The two sides are tied by
 * the file name, built from the source id when storing and compared with the decrypted id when
 * loading. On both paths the encoded plaintext is held in a Wiped.
 */
#include "collector/control/identity.h"

#include "base/crypto.h"
#include "base/wipe.h"
#include "bridge/decode.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/sealed.h"

namespace sc {

const Error errControlIdentityRequired = Error::New(
    "explicit independent command identity and trusted publisher for this paired installation are required");
const Error errControlIdentityUndecryptable = Error::New("local command identity cannot be decrypted");
const Error errControlIdentityMismatch = Error::New("local command identity does not match this installation");

namespace {

constexpr size_t kMinSecretBytes = 43;
constexpr size_t kMaxSecretBytes = 200;

// Wipes a copy of secret-bearing text when it goes out of scope.
struct Wiped {
  std::string text;
  ~Wiped() { Wipe(text); }
};

}  // namespace

Status LocalControlIdentity::validate(const Identity& pairing) const {
  const auto publisher = HexDecode(Publisher);
  // The publisher is tested before its size is read, since decoding may give no value.
  // ConstantTimeEqual keeps the comparison time from showing how much of the secret matches the
  // token.
  const bool ok = publisher && publisher->size() == 32 && Version == 1 && !SourceID.IsNil() &&
                  InstallationID.String() == pairing.InstallationID && !pairing.Token.empty() &&
                  !pairing.Unauthorized && Secret.size() >= kMinSecretBytes && Secret.size() <= kMaxSecretBytes &&
                  !ConstantTimeEqual(Secret, pairing.Token);
  if (!ok) return Fail(errControlIdentityRequired);
  return Ok();
}

std::string ControlIdentityFolder(const std::string& dataDir) {
  return JoinPath(dataDir, std::string(kControlIdentitiesFolder));
}

Result<std::vector<LocalControlIdentity>> LoadLocalControlIdentities(const std::string& folder,
                                                                     const Identity& pairing) {
  auto entries = ListFolder(folder);
  if (!entries) {
    if (Is(entries.error(), errNotExist)) return std::vector<LocalControlIdentity>{};
    return Fail(entries.error());
  }
  // The limit counts each entry of the folder, including names without the suffix that the loop
  // then skips.
  if (entries->size() > kMaxControlIdentityEntries) return Fail("too many local command identities");
  std::vector<LocalControlIdentity> out;
  for (const FolderEntry& entry : *entries) {
    if (!entry.name.ends_with(kSealedSuffix)) continue;
    if (entry.kind != EntryKind::kRegular) return Fail("command identity must be a regular protected file");
    const std::string path = JoinPath(folder, entry.name);
    const auto info = LinkInfo(path);
    // Kind and size are asked again by path just before the read, as the listing may be out of
    // date; ReadFileAtMost then applies the same size limit once more.
    if (!info || info->kind != EntryKind::kRegular || info->size > kMaxControlIdentityBytes)
      return Fail("invalid protected command identity");
    SC_ASSIGN_OR_RETURN(const std::string sealed, ReadFileAtMost(path, kMaxControlIdentityBytes));
    auto opened = OpenLocalControl(folder, sealed);
    if (!opened) return Fail(errControlIdentityUndecryptable);
    // Moved into the wiping holder at once, so each way out of this iteration wipes the text.
    const Wiped plain{std::move(*opened)};
    LocalControlIdentity identity;
    // The name test binds contents to file: a credential copied under another source id's name is
    // refused even when it opens and validates.
    if (!bridge::Decode(plain.text, identity) || !identity.validate(pairing) ||
        entry.name != identity.SourceID.String() + std::string(kSealedSuffix))
      return Fail(errControlIdentityMismatch);
    out.push_back(std::move(identity));
  }
  return out;
}

Status StoreLocalControlIdentity(const std::string& folder, const LocalControlIdentity& identity) {
  // The folder is secured before anything is sealed for it or written into it.
  SC_TRY(SecureControlDirectory(folder));
  const Wiped plain{json::Encode(identity)};
  SC_ASSIGN_OR_RETURN(const std::string sealed, SealLocalControl(folder, plain.text));
  // Created in the target folder so that the final rename stays within one file system.
  SC_ASSIGN_OR_RETURN(File temp, CreateTempFile(folder, ".provision-"));
  const std::string tempPath = temp.path();
  // Inside the lambda SC_TRY leaves only the lambda, so a failure at any step still reaches the
  // cleanup below.
  Status written = [&]() -> Status {
    SC_TRY(SetFileMode(tempPath, 0600));
    SC_TRY(temp.Write(sealed));
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose contents never reached the disk.
    SC_TRY(temp.Sync());
    SC_TRY(temp.Close());
    return ReplaceFile(tempPath, JoinPath(folder, identity.SourceID.String() + std::string(kSealedSuffix)));
  }();
  // Whatever happened, the temporary name is gone afterwards (after a
  // successful rename there is nothing left to remove).
  if (!written) {
    (void)temp.Close();
    (void)RemoveFile(tempPath);
  }
  return written;
}

}  // namespace sc
