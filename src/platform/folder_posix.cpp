/*
 * Lists, describes and reads folders and files through POSIX calls that do not follow a link in
 * the last part of a path. Failures pass through the local `SystemError`, which ties ENOENT to
 * `errNotExist`. The path functions at the end work on text and ask the system only for the
 * current folder.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file_replace.h"

namespace sc {

const Error errNotExist = Error::New("file does not exist");

namespace {

// Wrapping keeps `errNotExist` recognisable behind the full text, so callers need not compare
// messages.
Error SystemError(std::string_view step, const std::string& path, int err) {
  const Error e = Error::New(fmt::format("{} {}: {}", step, path, std::strerror(err)));
  if (err == ENOENT) return Error::Wrap(e.text(), errNotExist);
  return e;
}

EntryKind KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(SystemError("open folder", path, errno));
  std::vector<FolderEntry> entries;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    FolderEntry entry{name, EntryKind::kOther};
    // An entry that cannot be examined, for instance because it was just deleted, stays in the
    // list as `kOther`.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = KindOf(st.st_mode);
    entries.push_back(std::move(entry));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(SystemError("read folder", path, err));
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<PathInfo> LinkInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return PathInfo{KindOf(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  // O_NOFOLLOW guards only the last part of the path; links in the folders above it are still
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string out;
  out.resize(limit);
  size_t got = 0;
  int err = 0;
  // A read may return less than asked, so it repeats until `limit` or the end. A longer file is
  // cut without an error.
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err != 0) return Fail(SystemError("read", path, err));
  out.resize(got);
  return out;
}

Status ReplaceFile(const std::string& from, const std::string& to) { return MoveWriteThrough(from, to); }

// Keeps the non-empty parts other than ".": "/a//b/./../c/" becomes "/a/b/../c". If the current
// folder cannot be read, a relative path stays relative.
std::string AbsolutePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) full = cwd.string() + "/" + path;
  }
  const bool absolute = !full.empty() && full.front() == '/';
  std::string out;
  for (size_t i = 0; i < full.size();) {
    size_t end = full.find('/', i);
    if (end == std::string::npos) end = full.size();
    const std::string_view part(full.data() + i, end - i);
    if (!part.empty() && part != ".") {
      if (absolute || !out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  if (absolute && out.empty()) return "/";
  return out;
}

// Cuts at the last separator each time: "/a/b" gives "/a", then "/". The root itself gives an
// empty list.
std::vector<std::string> PathAncestors(const std::string& path) {
  std::string p = AbsolutePath(path);
  std::vector<std::string> out;
  for (;;) {
    const size_t cut = p.rfind('/');
    if (cut == std::string::npos || p == "/") break;
    p.resize(cut == 0 ? 1 : cut);
    out.push_back(p);
  }
  return out;
}

}  // namespace sc
