/*
 * Protects local data with the Windows data protection API and prepares the folder that holds
 * credentials. Sealing and opening pass the data and a label as blobs; the label serves as extra
 * entropy, so opening needs the label used for sealing. The folder step refuses links on the way
 * down, creates the folder, checks it again and then restricts its access list. Windows errors
 * carry the failed step's name and the error code.
 */
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#include <sddl.h>

#include <memory>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/sealed.h"
#include "platform/windows/access_list.h"
#include "platform/windows/wide_text.h"

namespace sc {

const Error errCredentialPathLink =
    Error::New("command credentials cannot be stored through junctions or symbolic links");
const Error errCredentialDirectoryLink = Error::New("command credential directory must not be a link");

namespace {

// CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE when sealing;
// CRYPTPROTECT_UI_FORBIDDEN alone when opening.
constexpr DWORD kSealFlags = 0x5;
constexpr DWORD kOpenFlags = 0x1;
constexpr DWORD kAttributeReparsePoint = 0x400;

Error WindowsError(std::string_view step, DWORD code) {
  return Error::New(fmt::format("{}: Windows error {}", step, code));
}

// The blob only points into the view's bytes, so they must outlive the call that takes it. The
// cast is needed because the field is not const, although the API only reads its inputs.
DATA_BLOB Blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Copies the blob Windows returned and frees its buffer.
std::string Take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Wiped before it is freed, since after opening this buffer holds the plain text.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

Result<DWORD> Attributes(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(WindowsError("GetFileAttributesW " + path, GetLastError()));
  return a;
}

Result<std::wstring> CurrentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail(WindowsError("OpenProcessToken", GetLastError()));
  DWORD size = 0;
  // The first call only asks for the size: it fails, but fills `size` for the second.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]);
  const BOOL ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  // Read before CloseHandle, which may change the thread's last error.
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return Fail(WindowsError("GetTokenInformation", err));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
    return Fail(WindowsError("ConvertSidToStringSidW", GetLastError()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

// Windows keeps the protection keys itself, so there is no key file to name.
std::string MachineSealKeyPath() { return {}; }

Result<std::string> SealLocalControl(const std::string&, std::string_view plain, std::string_view label) {
  DATA_BLOB in = Blob(plain), entropy = Blob(label), out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, kSealFlags, &out))
    return Fail(WindowsError("CryptProtectData", GetLastError()));
  return Take(out);
}

Result<std::string> OpenLocalControl(const std::string&, std::string_view sealed, std::string_view label) {
  DATA_BLOB in = Blob(sealed), entropy = Blob(label), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, kOpenFlags, &out))
    return Fail(WindowsError("CryptUnprotectData", GetLastError()));
  return Take(out);
}

Status SecureControlDirectory(const std::string& folder) {
  for (const std::string& up : PathAncestors(folder)) {
    const DWORD a = GetFileAttributesW(win::Wide(up).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;  // created below
      return Fail(WindowsError("GetFileAttributesW " + up, err));
    }
    if (a & kAttributeReparsePoint) return Fail(errCredentialPathLink);
  }
  SC_TRY(MakeDirectories(folder, 0700));
  // Looked up anew once the folder exists, since the loop passes over missing names.
  SC_ASSIGN_OR_RETURN(const DWORD attributes, Attributes(folder));
  if (attributes & kAttributeReparsePoint) return Fail(errCredentialDirectoryLink);
  SC_ASSIGN_OR_RETURN(const std::wstring sid, CurrentUserSID());
  // D:P blocks entries inherited from the parent, and OICI passes these entries on to files and
  // subfolders. FA is full access, SY the system account and BA the administrators.
  return win::SetProtectedAccessList(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")");
}

}  // namespace sc
