// Files and folders, the part every system shares; file_system.h names the
// system calls it rests on.
#include "platform/files.h"

#include <utility>

#include "base/uuid.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace sc {

namespace fs {
// Marks a name already taken. The loops for temporary names below try again on this error and give
// up on any other.
const Error errExists = Error::New("file exists");
}  // namespace fs

// A closed file keeps this record with kNoHandle in it, while a moved-from File has no record at
// all; the methods of File test for both.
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

// Works from the deepest folder upwards: for "/a/b/c" with only "/a" present, the recursion makes
// "/a/b" and flushes "/a", then "c" is made and "/a/b" flushed. A trailing separator is harmless:
// "a/b/" has the parent "a/b", which the recursion makes, and making "a/b/" then meets an existing
// folder, which is no error.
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
    // "/x" is flushed through "/" and a bare "x" through the current folder.
    parent = IsSeparator(path[0]) ? path.substr(0, 1) : std::string(".");
  } else {
    parent = path.substr(0, cut);
    // "C:" alone is a drive and is not created, but it is still flushed below. Where the separator
    // is not a backslash, "C:" is an ordinary folder name.
    if (!(cut == 2 && path[1] == ':' && PathSeparator() == '\\')) SC_TRY(MakeDirectories(parent, mode));
  }
  // A folder that another process made since the check above is accepted here too.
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
// The file held so far is closed first, or its handle would leak. An error of that close is lost,
// so call Close beforehand where it matters.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}
// A destructor cannot report a failed close; a writer that needs to know calls Close itself.
File::~File() { (void)Close(); }

// One system call may take only part of the data, so the rest is offered again until nothing is
// left. After an error the part already written stays in the file.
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
  // The handle is forgotten before the close, so even a failed close is not repeated on a number
  // that the system may have given to another file since. A second Close returns Ok.
  const fs::Handle h = std::exchange(handle_->h, fs::kNoHandle);
  if (Status st = fs::Close(h); !st) return Fail(FileError("close", path_, st.error()));
  return Ok();
}

namespace {

// A random name suffix: 12 lower-case hexadecimal digits.
Result<std::string> RandomSuffix() {
  uint8_t random[6];
  SC_TRY(RandomBytes(random, sizeof random));
  std::string suffix;
  // Two digits per byte keep the length fixed: 10 becomes "0a".
  for (uint8_t b : random) suffix += fmt::format("{:02x}", b);
  return suffix;
}

}  // namespace

// The name is claimed by creating the file, not by looking first, so two processes cannot get the
// same one. After 100 taken names the call fails with errExists as the cause.
Result<File> CreateTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix) return Fail(FileError("create temporary file in", dir, suffix.error()));
    std::string path = JoinPath(dir, fmt::format("{}{}", prefix, *suffix));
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

Result<File> CreateNewFile(const std::string& path) {
  auto h = fs::CreateNew(path);
  if (!h) return Fail(FileError("create", path, h.error()));
  auto handle = std::make_unique<File::Handle>();
  handle->h = *h;
  return File(path, std::move(handle));
}

Result<std::string> CreateTempFolder(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix) return Fail(FileError("create temporary folder in", dir, suffix.error()));
    std::string path = JoinPath(dir, fmt::format("{}{}", prefix, *suffix));
    // Mode 0700 keeps other users out of the folder from its creation on.
    Status made = fs::MakeNewDirectory(path, 0700);
    if (made) return path;
    if (!made.error().Is(fs::errExists)) return Fail(FileError("create temporary folder in", dir, made.error()));
  }
  return Fail(FileError("create temporary folder in", dir, fs::errExists));
}

// Removes the contents before the folder, since only an empty one can be removed. A missing path
// counts as success, so the call can be repeated after a partial failure.
Status RemoveTree(const std::string& path) {
  auto info = LinkInfo(path);
  if (!info) {
    if (Is(info.error(), errNotExist)) return Ok();
    return Fail(info.error());
  }
  Error first;
  // LinkInfo and ListFolder describe a link as a link: only real folders
  // are entered.
  if (info->kind == EntryKind::kDirectory) {
    auto entries = ListFolder(path);
    if (!entries) return Fail(entries.error());
    for (const FolderEntry& e : *entries) {
      Status st = RemoveTree(JoinPath(path, e.name));
      // One failure does not stop the loop: if the second of three entries fails, the first and
      // third are still removed, the folder stays, and the second's error is returned.
      if (!st && !first) first = st.error();
    }
  }
  if (first) return Fail(first);
  if (Status st = fs::RemoveEntry(path); !st) {
    // Something else may have removed the entry since it was looked up, which is the wanted
    // result.
    if (Is(st.error(), errNotExist)) return Ok();
    return Fail(FileError("remove", path, st.error()));
  }
  return Ok();
}

InputFile::InputFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
// The source is left without a handle, so its destructor does not close the one taken over here.
InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, fs::kNoHandle)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, fs::kNoHandle);
  }
  return *this;
}
InputFile::~InputFile() { (void)Close(); }

// May return fewer than `n` bytes; a caller reads on until it gets 0, the end of the file.
Result<size_t> InputFile::Read(char* out, size_t n) {
  if (handle_ == fs::kNoHandle) return Fail(FileError("read", path_, errClosedFile));
  auto got = fs::ReadSome(handle_, out, n);
  if (!got) return Fail(FileError("read", path_, got.error()));
  return *got;
}

Result<PathInfo> InputFile::Info() {
  if (handle_ == fs::kNoHandle) return Fail(FileError("stat", path_, errClosedFile));
  auto info = fs::Describe(handle_);
  if (!info) return Fail(FileError("stat", path_, info.error()));
  return *info;
}

Status InputFile::Close() {
  if (handle_ == fs::kNoHandle) return Ok();
  // As in File::Close, the handle is given up before the result is known.
  if (Status st = fs::Close(std::exchange(handle_, fs::kNoHandle)); !st)
    return Fail(FileError("close", path_, st.error()));
  return Ok();
}

Result<InputFile> OpenInputFile(const std::string& path) {
  auto h = fs::OpenRead(path);
  if (!h) return Fail(FileError("open", path, h.error()));
  return InputFile(path, *h);
}

}  // namespace sc
