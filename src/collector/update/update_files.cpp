#include "collector/update/update_files.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/paths.h"

namespace sc {

const Error errUpdatePathOutside = Error::New("update path must remain inside its protected staging directory");
const Error errInvalidUpdateBinary = Error::New("invalid update binary");
const Error errUnreadableUpdateBinary = Error::New("could not verify update binary");
const Error errUpdateVerification = Error::New("update binary verification failed");

namespace {

// Files are read and copied in pieces of this size: the memory an update
// step needs does not grow with the file.
constexpr size_t kChunk = 256 * 1024;

// `sentinel`, recognisable by identity, with `cause` kept beside it.
Error Because(const Error& sentinel, const Error& cause) {
  return Error::Wrap(sentinel.text(), Error::Join({sentinel, cause}));
}

bool IsSeparator(UpdatePathStyle style, char c) { return c == '/' || (style == UpdatePathStyle::kWindows && c == '\\'); }

// A path taken apart as the system's path cleaning does: the volume
// ("C:", or "\\host\share" on Windows; empty elsewhere), whether it starts
// at the root, and its elements with "." and empty ones dropped and ".."
// resolved where it can be (a ".." at the root stays at the root; leading
// ones of a relative path stay).
struct CleanPath {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> elements;
};

CleanPath Clean(UpdatePathStyle style, std::string_view p) {
  CleanPath out;
  if (style == UpdatePathStyle::kWindows) {
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
      out.volume = std::string(p.substr(0, 2));
      p.remove_prefix(2);
    } else if (p.size() > 2 && IsSeparator(style, p[0]) && IsSeparator(style, p[1]) && !IsSeparator(style, p[2])) {
      // "\\host\share": the host and share names belong to the volume.
      size_t end = 2;
      for (int part = 0; part < 2 && end < p.size(); ++part) {
        while (end < p.size() && !IsSeparator(style, p[end])) ++end;
        if (part == 0 && end < p.size()) ++end;
      }
      out.volume = std::string(p.substr(0, end));
      for (char& c : out.volume)
        if (c == '/') c = '\\';
      p.remove_prefix(end);
    }
  }
  out.rooted = !p.empty() && IsSeparator(style, p[0]);
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = at;
    while (end < p.size() && !IsSeparator(style, p[end])) ++end;
    const std::string_view e = p.substr(at, end - at);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!out.elements.empty() && out.elements.back() != "..")
        out.elements.pop_back();
      else if (!out.rooted)
        out.elements.emplace_back("..");
    } else {
      out.elements.emplace_back(e);
    }
    at = end + 1;
  }
  return out;
}

bool SameName(UpdatePathStyle style, std::string_view a, std::string_view b) {
  return style == UpdatePathStyle::kWindows ? EqualFold(a, b) : a == b;
}

}  // namespace

std::string UpdateStagingFolder(const std::string& executablePath) {
  const UpdatePathStyle style = NativeUpdatePathStyle();
  size_t cut = executablePath.size();
  while (cut > 0 && !IsSeparator(style, executablePath[cut - 1])) --cut;
  std::string folder = executablePath.substr(0, cut);
  if (folder.empty()) folder = ".";
  return JoinPath(folder, std::string(kUpdateStagingFolder));
}

Status requireUpdateChildIn(UpdatePathStyle style, std::string_view root, std::string_view path) {
  const CleanPath r = Clean(style, root);
  const CleanPath p = Clean(style, path);
  // Another volume, or an absolute path against a relative one, has no
  // relative form at all.
  if (!SameName(style, r.volume, p.volume) || r.rooted != p.rooted) return Fail(errUpdatePathOutside);
  // Inside means: the root's elements, then at least one more. A ".." left
  // in a relative form would lead out of the root.
  if (p.elements.size() <= r.elements.size()) return Fail(errUpdatePathOutside);
  for (size_t i = 0; i < r.elements.size(); ++i)
    if (!SameName(style, r.elements[i], p.elements[i])) return Fail(errUpdatePathOutside);
  if (p.elements[r.elements.size()] == "..") return Fail(errUpdatePathOutside);
  return Ok();
}

bool sameUpdatePathIn(UpdatePathStyle style, std::string_view a, std::string_view b) {
  const CleanPath x = Clean(style, a);
  const CleanPath y = Clean(style, b);
  if (!SameName(style, x.volume, y.volume) || x.rooted != y.rooted || x.elements.size() != y.elements.size())
    return false;
  for (size_t i = 0; i < x.elements.size(); ++i)
    if (!SameName(style, x.elements[i], y.elements[i])) return false;
  return true;
}

bool sameUpdatePath(const std::string& a, const std::string& b) {
  return sameUpdatePathIn(NativeUpdatePathStyle(), a, b);
}

Status requireUpdateChild(const std::string& root, const std::string& path) {
  return requireUpdateChildIn(NativeUpdatePathStyle(), root, path);
}

Result<UpdateFileDigest> fileSHA256(const std::string& path) {
  SC_ASSIGN_OR_RETURN(InputFile file, OpenInputFile(path));
  auto info = file.Info();
  if (!info) return Fail(Because(errUnreadableUpdateBinary, info.error()));
  if (info->kind != EntryKind::kRegular || info->size < 1 || info->size > static_cast<uint64_t>(kMaxUpdateBinaryBytes))
    return Fail(errInvalidUpdateBinary);
  SHA256Hasher hasher;
  std::vector<char> buffer(kChunk);
  uint64_t total = 0;
  // One byte past the limit is asked for, to tell a file that grew.
  const uint64_t limit = static_cast<uint64_t>(kMaxUpdateBinaryBytes) + 1;
  while (total < limit) {
    auto n = file.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - total)));
    if (!n) return Fail(Because(errUnreadableUpdateBinary, n.error()));
    if (*n == 0) break;
    hasher.Write(std::string_view(buffer.data(), *n));
    total += *n;
  }
  if (total != info->size) return Fail(errUnreadableUpdateBinary);
  return UpdateFileDigest{HexEncode(hasher.Sum()), static_cast<int64_t>(total)};
}

Status verifyUpdateFile(const std::string& path, std::string_view expectedSHA256, int64_t expectedSize) {
  auto digest = fileSHA256(path);
  if (!digest)
    return Fail(Because(errUpdateVerification, digest.error()));
  if (!IsHexOfSize(expectedSHA256, 32) || !EqualFold(digest->SHA256, expectedSHA256) ||
      (expectedSize != 0 && expectedSize != digest->Size))
    return Fail(errUpdateVerification);
  return Ok();
}

namespace {

// A reader may hold the old file open for a moment (the running collector
// reads the result file whenever its page asks for the status), and
// Windows refuses to rename over a file that is open: while the old file
// is there, the rename is tried again, 50 times 20 ms apart (about a
// second in all).
constexpr int kRenameAttempts = 50;
constexpr Duration kRenameRetryStep = std::chrono::milliseconds(20);

Status ReplaceWhileRead(const std::string& from, const std::string& to) {
  for (int attempt = 1;; ++attempt) {
    Status st = ReplaceFile(from, to);
    if (st || attempt == kRenameAttempts) return st;
    auto info = LinkInfo(to);
    if (!info || info->kind != EntryKind::kRegular) return st;
    if (!SleepFor(Context::Background(), kRenameRetryStep)) return st;
  }
}

}  // namespace

Status writeUpdateJSONText(const std::string& path, std::string_view text) {
  size_t cut = path.size();
  const UpdatePathStyle style = NativeUpdatePathStyle();
  while (cut > 0 && !IsSeparator(style, path[cut - 1])) --cut;
  const std::string folder = cut == 0 ? "." : path.substr(0, cut);
  SC_ASSIGN_OR_RETURN(File temp, CreateTempFile(folder, kUpdateStatePrefix));
  const std::string tempPath = temp.path();
  // The temporary file is private from its creation (0600); the mode is
  // set again explicitly, so that a umask or an inherited list cannot widen
  // it on any system that honours the bits.
  Status st = SetFileMode(tempPath, 0600);
  if (st) st = temp.Write(text);
  if (st) st = temp.Sync();
  Status closed = temp.Close();
  if (st && !closed) st = closed;
  if (st) st = ReplaceWhileRead(tempPath, path);
  if (!st) (void)RemoveFile(tempPath);
  return st;
}

Status copyUpdateExecutable(const std::string& source, const std::string& destination) {
  SC_ASSIGN_OR_RETURN(InputFile in, OpenInputFile(source));
  SC_ASSIGN_OR_RETURN(File out, CreateNewFile(destination));
  Error copyError;
  std::vector<char> buffer(kChunk);
  uint64_t left = static_cast<uint64_t>(kMaxUpdateBinaryBytes) + 1;
  while (left > 0) {
    auto n = in.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)));
    if (!n) {
      copyError = n.error();
      break;
    }
    if (*n == 0) break;
    if (Status st = out.Write(std::string_view(buffer.data(), *n)); !st) {
      copyError = st.error();
      break;
    }
    left -= *n;
  }
  if (!copyError) copyError = ErrorOf(out.Sync());
  const Error closeError = ErrorOf(out.Close());
  (void)in.Close();
  return ToStatus(Error::Join({copyError, closeError}));
}

Result<updateResult> readUpdateResult(const std::string& path) {
  SC_ASSIGN_OR_RETURN(PathInfo info, LinkInfo(path));
  if (info.kind != EntryKind::kRegular) return Failf("update result {}: not a regular file", path);
  if (info.size > kMaxUpdateResultBytes) return Failf("update result {}: larger than {} bytes", path, kMaxUpdateResultBytes);
  // Read one byte past the limit: a file that grew since is refused too.
  SC_ASSIGN_OR_RETURN(std::string text, ReadFileAtMost(path, kMaxUpdateResultBytes + 1));
  if (text.size() > kMaxUpdateResultBytes) return Failf("update result {}: larger than {} bytes", path, kMaxUpdateResultBytes);
  updateResult result;
  SC_TRY(json::DecodeStrict(text, result));
  if (!ValidUpdateResult(result)) return Failf("update result {}: not a finished update of a release", path);
  return result;
}

}  // namespace sc
