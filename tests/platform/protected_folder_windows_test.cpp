// A protected folder on Windows: its access list read back from the system
// is exactly the protected one, whatever list it had.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/protected_folder.h"
#include "platform/windows/access_list.h"
#include "platform/windows/wide_text.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace sc {
namespace {

// The access list of `path` as SDDL text, as the system reports it.
std::string AccessListOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(win::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfoW: Windows error " + std::to_string(rc);
  LPWSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = win::Utf8(text);
    LocalFree(text);
  } else {
    out = "ConvertSecurityDescriptorToStringSecurityDescriptorW: Windows error " + std::to_string(GetLastError());
  }
  LocalFree(sd);
  return out;
}

// Wine keeps no access lists of files: it turns one into POSIX mode bits
// and reports a list made from those. There the calls are made and must
// succeed, but the list read back is not the one set.
TEST(ProtectedFolderAccessTest, TheFolderGetsTheProtectedListInPlaceOfTheOneItHad) {
  testing::TempDir dir;
  const std::string folder = dir.Join(".updates");
  ASSERT_TRUE(MakeProtectedFolder(folder));
  if (testing::UnderWine()) {
    ASSERT_TRUE(win::SetProtectedAccessList(folder, L"D:P(A;OICI;FA;;;WD)"));
    ASSERT_TRUE(MakeProtectedFolder(folder));
    GTEST_SKIP() << "Wine reports the folder's access list as " << AccessListOf(folder);
  }
  EXPECT_EQ(AccessListOf(folder), kProtectedFolderSDDL);

  // Everyone given full access, then protected again.
  ASSERT_TRUE(win::SetProtectedAccessList(folder, L"D:P(A;OICI;FA;;;WD)"));
  ASSERT_EQ(AccessListOf(folder), "D:P(A;OICI;FA;;;WD)");
  ASSERT_TRUE(MakeProtectedFolder(folder));
  EXPECT_EQ(AccessListOf(folder), kProtectedFolderSDDL);
}

TEST(ProtectedFolderAccessTest, ADescriptorWithoutAnAccessListOrNoDescriptorAtAllChangesNothing) {
  testing::TempDir dir;
  const std::string folder = dir.Join(".updates");
  ASSERT_TRUE(MakeProtectedFolder(folder));
  const Status noList = win::SetProtectedAccessList(folder, L"O:BA");
  ASSERT_FALSE(noList);
  EXPECT_EQ(noList.error().text(), "security descriptor without an access list: Windows error 4312");
  const Status garbage = win::SetProtectedAccessList(folder, L"not a descriptor");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("ConvertStringSecurityDescriptorToSecurityDescriptorW"), std::string::npos)
      << garbage.error().text();
  const Status missing = win::SetProtectedAccessList(dir.Join("missing"), win::Wide(kProtectedFolderSDDL));
  EXPECT_FALSE(missing);
  if (!testing::UnderWine()) EXPECT_EQ(AccessListOf(folder), kProtectedFolderSDDL);
}

}  // namespace
}  // namespace sc
