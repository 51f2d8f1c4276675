// The files of the software update and the rules that every update step
// shares: the update check of the runtime (runtime/update.cpp), the
// download of the central client (central/central_update.cpp), and the
// staging, helper and recovery roles of the executable (src/app).
//
// Everything an update writes lives in the staging folder, ".updates"
// beside the installed executable:
//   "candidate-" + random        a folder holding one verified download,
//                                named `UpdateExecutableName()`
//   "update-result.json"         the helper's outcome (`updateResult`)
//   ".update-state-" + random    the temporary file of `writeUpdateJSON`
// The roles of the executable add their plans, helper copies and backups.
//
// The rules here:
//  - `requireUpdateChild` keeps every path the update machinery touches
//    strictly inside the staging folder (by name; links are the business
//    of the platform's link check);
//  - `fileSHA256` and `verifyUpdateFile` compare a file with the digest and
//    size a manifest or plan promised, reading it once through SHA-256;
//  - `writeUpdateJSON` writes a record atomically: a reader finds the old
//    file or the new one, never a part;
//  - `copyUpdateExecutable` copies the running executable to a new, private
//    file;
//  - `readUpdateResult` reads the result file back under its size and
//    format rules.
// Every function is safe to call from any thread; none takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/update.h"

namespace sc {

// ---- names -------------------------------------------------------------------------

inline constexpr std::string_view kUpdateStagingFolder = ".updates";
inline constexpr std::string_view kUpdateResultFile = "update-result.json";
inline constexpr std::string_view kUpdateCandidatePrefix = "candidate-";
inline constexpr std::string_view kUpdateStatePrefix = ".update-state-";

// The largest result file read: 8,192 bytes.
inline constexpr size_t kMaxUpdateResultBytes = 8192;
// The largest executable digested or copied: 256 MiB.
inline constexpr int64_t kMaxUpdateBinaryBytes = int64_t{256} << 20;

// The platform word of this build's releases: "windows-amd64" on Windows,
// "linux-amd64" (or "linux-arm64") elsewhere.
std::string_view UpdatePlatform();
// The file name of a downloaded release: "site-collector.exe" on Windows,
// "site-collector" elsewhere.
std::string_view UpdateExecutableName();

// The staging folder of the executable at `executablePath`: its folder
// joined with ".updates".
std::string UpdateStagingFolder(const std::string& executablePath);

// ---- paths -------------------------------------------------------------------------

// "update path must remain inside its protected staging directory"
extern const Error errUpdatePathOutside;

// Succeeds when `path` names something strictly inside the folder `root`,
// judged by name after both are cleaned ("." and ".." resolved, separators
// made uniform; on Windows letter case and the volume count as they do for
// the system): not `root` itself, not a path that leaves it through "..",
// not one on another volume. Fails with `errUpdatePathOutside`.
Status requireUpdateChild(const std::string& root, const std::string& path);

// How paths are read: this build's way, or the other system's for tests.
enum class UpdatePathStyle { kPosix, kWindows };
UpdatePathStyle NativeUpdatePathStyle();
Status requireUpdateChildIn(UpdatePathStyle style, std::string_view root, std::string_view path);

// Whether `a` and `b` name the same path once both are cleaned as above
// (on Windows: separators made uniform, letter case ignored). Purely by
// name: neither is looked up on the disk.
bool sameUpdatePath(const std::string& a, const std::string& b);
bool sameUpdatePathIn(UpdatePathStyle style, std::string_view a, std::string_view b);

// ---- digests -----------------------------------------------------------------------

// "invalid update binary": not a regular file of 1 byte to 256 MiB.
extern const Error errInvalidUpdateBinary;
// "could not verify update binary": the file could not be read whole.
extern const Error errUnreadableUpdateBinary;
// "update binary verification failed"
extern const Error errUpdateVerification;

struct UpdateFileDigest {
  std::string SHA256;  // lower-case hexadecimal
  int64_t Size = 0;
};

// Opens `path` (an open failure is returned as it is), requires a regular
// file of 1 byte to 256 MiB (`errInvalidUpdateBinary`), and reads it once,
// at most one byte past that limit, through SHA-256; a read failure, or a
// byte count other than the size the open file reported, fails with
// `errUnreadableUpdateBinary`.
Result<UpdateFileDigest> fileSHA256(const std::string& path);

// Succeeds when `fileSHA256` does, `expectedSHA256` is hexadecimal of
// exactly 32 bytes equal to the file's digest (either letter case), and
// `expectedSize` is 0 (not checked) or the file's size. Every failure is
// `errUpdateVerification`, wrapping the digest's own error where there is
// one.
Status verifyUpdateFile(const std::string& path, std::string_view expectedSHA256, int64_t expectedSize);

// ---- files -------------------------------------------------------------------------

// Writes `text` to `path` atomically: a new private file ".update-state-" +
// random in the same folder (0600), written, flushed to disk and closed,
// then renamed over `path` (replacing it), the rename flushed too; a
// rename refused while the old file is there (a reader holds it open) is
// tried again for about a second. The temporary file is removed on every
// way out; the first failure is returned.
Status writeUpdateJSONText(const std::string& path, std::string_view text);

// `writeUpdateJSON` of a record: its canonical JSON, compact, one object.
template <class T>
Status writeUpdateJSON(const std::string& path, const T& value) {
  return writeUpdateJSONText(path, json::Encode(value));
}

// Copies `source` to `destination`, which must not exist yet: created
// write-only and private (0600), at most 256 MiB + 1 byte copied, flushed
// and closed. A failure of the copy or the flush and a failure of the
// close are both reported (joined); the source is closed on every way out.
// A destination left behind by a failure is the caller's to remove.
Status copyUpdateExecutable(const std::string& source, const std::string& destination);

// The result file at `path`, read under its rules: a regular file (not a
// link, not a folder) of at most 8,192 bytes, one `updateResult` with no
// unknown key and nothing after it, a release version, a completion time
// and one of "updated", "failed" and "rolled_back". Any failure is an
// error (the update check ignores them all).
Result<updateResult> readUpdateResult(const std::string& path);

}  // namespace sc
