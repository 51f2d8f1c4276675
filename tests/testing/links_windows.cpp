#include <windows.h>

#include <filesystem>

#include "platform/folder.h"
#include "platform/windows/wide_text.h"
#include "testing/links.h"
#include "testing/wait.h"
#include "testing/wine.h"

namespace sc::testing {

namespace {

// Wine's host path of a Windows path (its own `wine_get_unix_file_name`).
std::string HostPath(const std::string& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  const auto convert =
      reinterpret_cast<Convert>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!convert) return {};
  char* host = convert(win::Wide(path).c_str());
  if (!host) return {};
  std::string out(host);
  HeapFree(GetProcessHeap(), 0, host);
  return out;
}

// Starts a host program through Wine's `start /unix`, whose process it is
// then: a host program started by this process itself would be forked
// from it, and afterwards this process's sockets fail ("not a socket").
// Its end cannot be waited for: the caller waits for the program's effect.
::testing::AssertionResult StartHost(const std::string& command) {
  std::wstring line = L"start.exe /unix " + win::Wide(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return ::testing::AssertionFailure() << "cannot start the host's " << command << ": Windows error "
                                         << GetLastError();
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return ::testing::AssertionSuccess();
}

bool Exists(const std::string& path) { return GetFileAttributesW(win::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether the folder of `path` lists its name (a link whose target is gone
// is listed, though its attributes cannot be read).
bool Listed(const std::string& path) {
  const std::filesystem::path p(win::Wide(path));
  auto entries = ListFolder(win::Utf8(p.parent_path().wstring()));
  if (!entries) return false;
  for (const FolderEntry& e : *entries)
    if (e.name == win::Utf8(p.filename().wstring())) return true;
  return false;
}

::testing::AssertionResult MakeLink(const std::string& target, const std::string& link) {
  const DWORD folder =
      std::filesystem::is_directory(std::filesystem::path(win::Wide(target))) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  const bool made = CreateSymbolicLinkW(win::Wide(link).c_str(), win::Wide(target).c_str(),
                                        folder | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD err = GetLastError();
  if (made && Exists(link)) return ::testing::AssertionSuccess();
  if (!UnderWine()) return ::testing::AssertionFailure() << "CreateSymbolicLinkW " << link << ": Windows error " << err;
  const std::string hostTarget = HostPath(target), hostLink = HostPath(link);
  if (hostTarget.empty() || hostLink.empty())
    return ::testing::AssertionFailure() << "no host path for " << target << " or " << link;
  auto started = StartHost("/bin/ln -s \"" + hostTarget + "\" \"" + hostLink + "\"");
  if (!started) return started;
  return WaitUntil([&] { return Exists(link); }, "the host's ln to make a link at " + link);
}

}  // namespace

ScopedLink::ScopedLink(std::string target, std::string link)
    : link_(std::move(link)), made_(MakeLink(target, link_)) {}

ScopedLink::~ScopedLink() {
  if (!made_) return;
  if (!UnderWine()) {
    const std::wstring w = win::Wide(link_);
    if (!RemoveDirectoryW(w.c_str())) DeleteFileW(w.c_str());
    return;
  }
  if (StartHost("/bin/rm -f \"" + HostPath(link_) + "\""))
    EXPECT_TRUE(WaitUntil([&] { return !Listed(link_); }, "the host's rm to remove the link " + link_));
}

}  // namespace sc::testing
