// Files and folders, the part every system shares; file_system.h names the
// system calls it rests on.
#include "platform/files.h"

#include "base/uuid.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace sc {

namespace fs {
const Error errExists = Error::New("file exists");
}  // namespace fs

struct File::Handle {
  fs::Handle h = fs::kNoHandle;
};

namespace {

const Error errClosedFile = Error::New("file already closed");

bool IsSeparator(char c) { return c == '/' || c == PathSeparator(); }

Error FileError(std::string_view step, const std::string& path, const Error& cause) {
  return Error::Context(fmt::format("{} {}", step, path), cause);
}

}  // namespace

Status MakeDirectories(const std::string& path, uint32_t mode) {
  SC_ASSIGN_OR_RETURN(fs::Kind kind, fs::KindOf(path));
  if (kind == fs::Kind::kDirectory) return Ok();
  if (kind == fs::Kind::kOther) return Fail(FileError("mkdir", path, Error::New("not a directory")));
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  while (cut > 0 && IsSeparator(path[cut - 1])) --cut;
  // A root ("/", "C:") or a relative first component has no parent to make.
  std::string parent;
  if (cut == 0) {
    parent = IsSeparator(path[0]) ? path.substr(0, 1) : std::string(".");
  } else {
    parent = path.substr(0, cut);
    if (!(cut == 2 && path[1] == ':' && PathSeparator() == '\\')) SC_TRY(MakeDirectories(parent, mode));
  }
  SC_TRY(fs::MakeDirectory(path, mode));
  // The new folder's entry in its parent is durable only once the parent is
  // flushed; without that, a power cut soon after could take the folder
  // away with every file written into it since.
  if (Status synced = fs::SyncFolder(parent); !synced) return Fail(FileError("mkdir", path, synced.error()));
  return Ok();
}

File::File(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}
File::~File() { (void)Close(); }

Status File::Write(std::string_view data) {
  if (!handle_ || handle_->h == fs::kNoHandle) return Fail(FileError("write", path_, errClosedFile));
  while (!data.empty()) {
    auto n = fs::WriteSome(handle_->h, data);
    if (!n) return Fail(FileError("write", path_, n.error()));
    data.remove_prefix(*n);
  }
  return Ok();
}

Status File::Sync() {
  if (!handle_ || handle_->h == fs::kNoHandle) return Fail(FileError("sync", path_, errClosedFile));
  if (Status st = fs::Sync(handle_->h); !st) return Fail(FileError("sync", path_, st.error()));
  return Ok();
}

Status File::Close() {
  if (!handle_ || handle_->h == fs::kNoHandle) return Ok();
  const fs::Handle h = std::exchange(handle_->h, fs::kNoHandle);
  if (Status st = fs::Close(h); !st) return Fail(FileError("close", path_, st.error()));
  return Ok();
}

Result<File> CreateTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (Status st = RandomBytes(random, sizeof random); !st)
      return Fail(FileError("create temporary file in", dir, st.error()));
    std::string suffix;
    for (uint8_t b : random) suffix += fmt::format("{:02x}", b);
    std::string path = JoinPath(dir, fmt::format("{}{}", prefix, suffix));
    auto h = fs::CreateNew(path);
    if (h) {
      auto handle = std::make_unique<File::Handle>();
      handle->h = *h;
      return File(std::move(path), std::move(handle));
    }
    if (!h.error().Is(fs::errExists)) return Fail(FileError("create temporary file in", dir, h.error()));
  }
  return Fail(FileError("create temporary file in", dir, fs::errExists));
}

}  // namespace sc
