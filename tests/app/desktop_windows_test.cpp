// The desktop start as a person meets it, on a real display (Wine under a
// virtual X server in CI): the program started the way a double-click
// starts it (the shell's "open" on the executable, no arguments).
//  - Without the service: the launch error box, whose text is read back
//    from the box's own window and whose picture is written to the BMP
//    file named by SC_DESKTOP_SCREENSHOT; OK closes it and the program
//    ends with status 1.
//  - With the service installed and running: the shell is asked to open
//    the setup page (its handler for web pages replaced by a recorder).
// Skipped without SC_DESKTOP_SCREENSHOT (no display to show a box on).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/windows/wide_text.h"
#include "testing/child_process.h"
#include "testing/http_client.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

// Starts `program` as a double-click does; gives its process handle.
HANDLE DoubleClick(const std::string& program) {
  const std::wstring path = win::Wide(program);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return nullptr;
  return info.hProcess;
}

int ExitCodeWithin(HANDLE process, DWORD ms) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

// The text of the box: its static control with text.
std::string BoxText(HWND box) {
  std::wstring found;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[64];
        GetClassNameW(child, cls, 64);
        if (lstrcmpiW(cls, L"Static") != 0) return TRUE;
        wchar_t text[2048];
        const int n = GetWindowTextW(child, text, 2048);
        if (n > 0) *reinterpret_cast<std::wstring*>(out) = std::wstring(text, n);
        return n > 0 ? FALSE : TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return win::Utf8(found);
}

// The whole screen as a 32-bit BMP file.
bool Screenshot(const std::string& path) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = w;
  info.biHeight = -h;  // top-down rows
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = BI_RGB;
  std::vector<char> pixels(static_cast<size_t>(w) * h * 4);
  const int rows = GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (rows != h) return false;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
  std::ofstream out(std::filesystem::path(win::Wide(path)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

TEST(DesktopStartTest, DoubleClickShowsTheBoxWithoutTheServiceAndOpensThePageWithIt) {
  const char* shot = std::getenv("SC_DESKTOP_SCREENSHOT");
  if (!shot || !*shot) GTEST_SKIP() << "SC_DESKTOP_SCREENSHOT names where the screenshot goes (needs a display)";
  testing::RemoveCollectorService();
  testing::TempDir dir;
  const std::string program = testing::InstallCopy(dir, testing::BuildProgram("site-collector.exe"));

  HANDLE started = DoubleClick(program);
  ASSERT_TRUE(started) << "ShellExecuteExW: " << GetLastError();
  HWND box = nullptr;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        box = FindWindowW(L"#32770", L"Korval Dev Site Collector");
        return box && IsWindowVisible(box);
      },
      "the launch error box"));
  EXPECT_EQ(BoxText(box), kNotInstalledText);
  // The box's thread has handled everything queued, its painting included.
  DWORD_PTR ignored;
  SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored);
  RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored);
  EXPECT_TRUE(Screenshot(shot)) << shot;
  EXPECT_EQ(ExitCodeWithin(started, 0), -1) << "the program waits for the person";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(ExitCodeWithin(started, 20000), 1);
  CloseHandle(started);

  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  const auto install =
      testing::RunProgram(program, {"service", "install", "-data-dir", dir.Join("data"), "-listen", listen});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const auto start = testing::RunProgram(program, {"service", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(testing::AwaitState(**svc, service::State::kRunning).reached);
  {
    testing::UrlRecorder recorder(dir.Join("url.txt"));
    HANDLE again = DoubleClick(program);
    ASSERT_TRUE(again);
    EXPECT_EQ(ExitCodeWithin(again, 20000), 0);
    CloseHandle(again);
    EXPECT_EQ(recorder.Await(), "http://" + listen + "/");
  }
  EXPECT_EQ(FindWindowW(L"#32770", L"Korval Dev Site Collector"), nullptr) << "no box this time";
  svc->reset();
  testing::RemoveCollectorService();
}

}  // namespace
}  // namespace sc::app
