/*
 * Replaces a folder's access list with one given as SDDL text. The text is parsed into a security
 * descriptor, whose list is then applied to the named folder; the rest of the folder's security
 * stays untouched.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/protected_folder.h"
#include "platform/windows/access_list.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

Error WindowsError(std::string_view step, DWORD code) {
  return Error::New(fmt::format("{}: Windows error {}", step, code));
}

}  // namespace

namespace win {

Status SetProtectedAccessList(const std::string& path, std::wstring_view sddl) {
  // The view need not end in a zero character, which the conversion call requires.
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return Fail(WindowsError("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A null list would grant everyone full access, so a descriptor without a real list is refused.
  // `dacl` points into `sd`, which is therefore freed only after the list is applied.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    LocalFree(sd);
    return Fail(WindowsError("security descriptor without an access list", ERROR_OBJECT_NOT_FOUND));
  }
  std::wstring name = Wide(path);
  // This call returns its error code itself; GetLastError is not consulted.
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(WindowsError("SetNamedSecurityInfoW " + path, rc));
  return Ok();
}

}  // namespace win

namespace fs {

Status ProtectFolder(const std::string& path) { return win::SetProtectedAccessList(path, win::Wide(kProtectedFolderSDDL)); }

}  // namespace fs

}  // namespace sc
