#include "platform/files.h"

#include <windows.h>

#include <filesystem>
#include <random>

namespace sc {

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

Error SystemError(std::string_view step, const std::string& path, DWORD code) {
  return Error::New(fmt::format("{} {}: Windows error {}", step, path, code));
}

}  // namespace

struct File::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
};

Status MakeDirectories(const std::string& path, uint32_t) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Wide(path)), ec);
  if (ec) return Fail(Error::New(fmt::format("mkdir {}: {}", path, ec.message())));
  return Ok();
}

Status TouchFile(const std::string& path, uint32_t) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open", path, GetLastError()));
  CloseHandle(h);
  return Ok();
}

Status SetFileMode(const std::string& path, uint32_t mode) {
  std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(SystemError("chmod", path, GetLastError()));
  attrs = (mode & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(w.c_str(), attrs)) return Fail(SystemError("chmod", path, GetLastError()));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return Fail(SystemError("remove", path, GetLastError()));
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
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE) return Fail(SystemError("write", path_, ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_->h, data.data(), chunk, &written, nullptr))
      return Fail(SystemError("write", path_, GetLastError()));
    data.remove_prefix(written);
  }
  return Ok();
}

Status File::Sync() {
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE) return Fail(SystemError("sync", path_, ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(handle_->h)) return Fail(SystemError("sync", path_, GetLastError()));
  return Ok();
}

Status File::Close() {
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE) return Ok();
  HANDLE h = std::exchange(handle_->h, INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) return Fail(SystemError("close", path_, GetLastError()));
  return Ok();
}

Result<File> CreateTempFile(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}\\{}{:08x}", dir, prefix, rd());
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto handle = std::make_unique<File::Handle>();
      handle->h = h;
      return File(std::move(path), std::move(handle));
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return Fail(SystemError("create temporary file in", dir, GetLastError()));
  }
  return Fail(SystemError("create temporary file in", dir, ERROR_FILE_EXISTS));
}

}  // namespace sc
