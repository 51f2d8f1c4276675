#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sc {

namespace {

Error SystemError(std::string_view step, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", step, path, std::strerror(err)));
}

}  // namespace

struct File::Handle {
  int fd = -1;
};

Status MakeDirectories(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    SC_TRY(MakeDirectories(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", path, errno));
  }
  return Ok();
}

Status TouchFile(const std::string& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(SystemError("open", path, errno));
  if (::close(fd) != 0) return Fail(SystemError("close", path, errno));
  return Ok();
}

Status SetFileMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(SystemError("chmod", path, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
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
  if (!handle_ || handle_->fd < 0) return Fail(SystemError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(handle_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Sync() {
  if (!handle_ || handle_->fd < 0) return Fail(SystemError("sync", path_, EBADF));
  if (::fsync(handle_->fd) != 0) return Fail(SystemError("sync", path_, errno));
  return Ok();
}

Status File::Close() {
  if (!handle_ || handle_->fd < 0) return Ok();
  int fd = std::exchange(handle_->fd, -1);
  if (::close(fd) != 0) return Fail(SystemError("close", path_, errno));
  return Ok();
}

Result<File> CreateTempFile(const std::string& dir, std::string_view prefix) {
  std::string pattern = fmt::format("{}/{}XXXXXX", dir, prefix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 and a random, unused suffix.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create temporary file in", dir, errno));
  auto handle = std::make_unique<File::Handle>();
  handle->fd = fd;
  return File(std::string(name.data()), std::move(handle));
}

}  // namespace sc
