/*
 * Prepares a Windows machine for service tests and observes what happens there. Programs are
 * located from the running test's own path and copied, the service is polled through the service
 * manager, and processes are awaited by handle. The recorder replaces the machine-wide command for
 * http pages with one that writes the address to a file, then polls that file; its constructor
 * saves the registry state that its destructor puts back. Changing that part of the registry needs
 * administrator rights.
 */
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"
#include "testing/service_fixture.h"
#include "testing/wait.h"

namespace sc::testing {

using namespace std::chrono_literals;

std::string BuildProgram(const std::string& name, bool testsFolder) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // From C:\b\tests\t.exe the folder is C:\b\tests; without `testsFolder` it becomes the sibling
  // C:\b\src.
  std::filesystem::path dir = std::filesystem::path(std::wstring(self, n)).parent_path();
  if (!testsFolder) dir = dir.parent_path() / "src";
  return win::Utf8((dir / win::Wide(name)).wstring());
}

std::string InstallCopy(const TempDir& dir, const std::string& program) {
  const std::filesystem::path from(win::Wide(program));
  const std::filesystem::path to = std::filesystem::path(win::Wide(dir.path())) / from.filename();
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  // A failed copy is recorded but does not stop the test, and the path is returned all the same.
  EXPECT_FALSE(ec) << program << ": " << ec.message();
  return win::Utf8(to.wstring());
}

void RemoveCollectorService() {
  auto manager = service::Manager::Connect(service::kManagerAll);
  ASSERT_TRUE(manager) << manager.error().text();
  auto svc = (*manager)->Open("KorvalSiteCollector", service::kAccessAll);
  // A service that cannot be opened is taken as not being there.
  if (!svc) return;
  auto st = (*svc)->QueryStatus();
  // Windows removes a deleted service only after it has stopped, so the stop comes first. The
  // result of the request is dropped, since the wait below decides whether it worked.
  if (st && st->state != service::State::kStopped) {
    (void)(*svc)->Control(service::kControlStop);
    EXPECT_TRUE(AwaitState(**svc, service::State::kStopped).reached) << "a leftover service stops";
  }
  EXPECT_TRUE((*svc)->Delete());
}

std::string StateWatch::Describe() const {
  std::string seenText;
  for (auto s : seen) seenText += fmt::format(" {}", static_cast<uint32_t>(s));
  return fmt::format("last state {} (exit code {}, process {}); seen:{}", static_cast<uint32_t>(last.state),
                     last.win32ExitCode, last.processId, seenText);
}

// Each poll stores the state before judging it, so `last` and `seen` also tell about the state
// that ended the wait. A state held for less than the 10 ms between polls can be missed.
StateWatch AwaitState(service::Service& svc, service::State want, std::set<service::State> allowed,
                      std::chrono::milliseconds bound) {
  StateWatch w;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = svc.QueryStatus();
    if (!st) {
      ADD_FAILURE() << "query status: " << st.error().text();
      return w;
    }
    w.last = *st;
    w.seen.insert(st->state);
    // Tested before `allowed`, so callers need not list `want` there.
    if (st->state == want) {
      w.reached = true;
      return w;
    }
    if (!allowed.empty() && !allowed.contains(st->state)) return w;
    std::this_thread::sleep_for(10ms);
  }
  return w;
}

bool ProcessEnds(uint32_t pid, std::chrono::milliseconds bound) {
  // The open handle keeps the pid from passing to another process during the wait. SYNCHRONIZE is
  // all the access that waiting needs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // Other errors, such as denied access, do not prove an end and give false.
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool ended = WaitForSingleObject(h, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

namespace {
const wchar_t* kOpen = L"Software\\Classes\\http\\shell\\open";
const wchar_t* kCommand = L"Software\\Classes\\http\\shell\\open\\command";
const wchar_t* kDde = L"Software\\Classes\\http\\shell\\open\\ddeexec";
const wchar_t* kDdeSaved = L"Software\\Classes\\http\\shell\\open\\ddeexec-kept-by-test";
}  // namespace

UrlRecorder::UrlRecorder(std::string file) : file_(std::move(file)) {
  // A file from an earlier run would otherwise be taken by Await for the new address.
  std::filesystem::remove(win::Wide(file_));
  wchar_t old[1024];
  DWORD size = sizeof old;
  // The null value name means the key's default value, where the shell keeps the command. `size`
  // counts bytes, not characters.
  hadCommand_ = RegGetValueW(HKEY_LOCAL_MACHINE, kCommand, nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
  if (hadCommand_) savedCommand_ = old;
  // The shell tries a DDE conversation first where one is registered.
  HKEY dde;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDde, 0, KEY_READ, &dde) == ERROR_SUCCESS) {
    HKEY saved;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDdeSaved, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &saved, nullptr) ==
        ERROR_SUCCESS) {
      // The DDE key is deleted only after its copy succeeded, so a failed copy leaves the original
      // in place.
      savedDde_ = RegCopyTreeW(dde, nullptr, saved) == ERROR_SUCCESS;
      RegCloseKey(saved);
    }
    RegCloseKey(dde);
    if (savedDde_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDde);
  }
  // The shell puts the address in place of %1, and cmd's echo writes it to the file with a line
  // break.
  const std::wstring command = L"C:\\windows\\system32\\cmd.exe /c echo %1> \"" + win::Wide(file_) + L"\"";
  // The size is in bytes and includes the closing null: 10 characters give (10 + 1) * 2 = 22.
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCommand, nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  (void)kOpen;
}

UrlRecorder::~UrlRecorder() {
  if (hadCommand_)
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCommand, nullptr, REG_SZ, savedCommand_.c_str(),
                    static_cast<DWORD>((savedCommand_.size() + 1) * sizeof(wchar_t)));
  // Reverses the constructor's move: the kept tree is copied back under its old name, then the
  // kept key is deleted.
  if (savedDde_) {
    HKEY saved, dde;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDdeSaved, 0, KEY_READ, &saved) == ERROR_SUCCESS) {
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDde, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &dde, nullptr) ==
          ERROR_SUCCESS) {
        RegCopyTreeW(saved, nullptr, dde);
        RegCloseKey(dde);
      }
      RegCloseKey(saved);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDdeSaved);
  }
}

std::string UrlRecorder::Await() {
  std::string text;
  const bool recorded = WaitUntil(
      [&] {
        std::ifstream f(std::filesystem::path(win::Wide(file_)));
        std::stringstream s;
        s << f.rdbuf();
        text = s.str();
        // The line break is the last thing echo writes, so a file caught half written, or not
        // there yet, is read again.
        return text.find('\n') != std::string::npos;
      },
      "the shell's handler records the address");
  if (!recorded) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace sc::testing
