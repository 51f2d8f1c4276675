// The desktop facilities that a program for the Windows GUI subsystem needs:
// the shell that opens a web page, the parent's console for command output,
// and the message box that shows a failed start to the person who
// double-clicked the program.
//
// Windows (desktop_windows.cpp): ShellExecuteW, AttachConsole with the
// console device "CONOUT$", MessageBoxW. POSIX (desktop_posix.cpp): a
// program there has its streams from the terminal or the service manager
// and no message box; opening a page is refused.
//
// `Desktop` is a record of functions so that tests replace one facility (a
// shell that records what it was asked to open) and keep the others.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace sc {

enum class StdStream { kOutput, kError };

struct Desktop {
  // Opens `target` (a URL) with the shell's "open" verb, shown normally.
  std::function<Status(const std::string& target)> open;
  // Whether the standard stream has a usable handle (neither null nor the
  // invalid-handle value).
  std::function<bool(StdStream)> usable;
  // Attaches the process to its parent's console; false when that fails.
  std::function<bool()> attachParentConsole;
  // Opens the console device for writing and makes it the standard stream
  // (the system's handle and the C runtime's FILE alike); false when it
  // cannot be opened, the stream then stays as it was.
  std::function<bool(StdStream)> reopenOnConsole;
  // Shows `text` in a message box with `caption`, the error icon and an OK
  // button, owned by no window; returns once it is closed. Text that is not
  // valid UTF-8 shows no box.
  std::function<void(const std::string& caption, const std::string& text)> errorBox;
};

// The system's facilities.
const Desktop& SystemDesktop();

}  // namespace sc
