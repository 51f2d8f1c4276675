// Protected folders on a real file system: what is refused before anything
// is made, and what is made.
#include "platform/protected_folder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/folder.h"
#include "platform/path_links.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

TEST(ProtectedFolderTest, IsMadeUnderAnExistingFolderAndMayBeMadeAgain) {
  testing::TempDir dir;
  const std::string folder = dir.Join(".updates");
  const Status made = MakeProtectedFolder(folder);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The folder now exists, and that alone must not be an error.
  const Status again = MakeProtectedFolder(folder);
  EXPECT_TRUE(again) << again.error().text();
}

TEST(ProtectedFolderTest, AMissingOrLinkedFolderAboveOrALinkInItsPlaceIsRefusedBeforeAnythingIsMade) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Join("install"));
  std::filesystem::create_directory(dir.Join("elsewhere"));
  testing::ScopedLink installLink(dir.Join("install"), dir.Join("install-link"));
  // This link stands exactly where the protected folder would be made and leads to an empty
  // folder, so anything made through it would show up there.
  testing::ScopedLink stagingLink(dir.Join("elsewhere"), dir.Join("install/.updates"));
  ASSERT_TRUE(installLink.made());
  ASSERT_TRUE(stagingLink.made());
  struct Case {
    const char* what;
    std::string folder;
    // A reference to the shared error value that Is compares with, so each case names its reason
    // and not a message text.
    const Error& error;
  };
  // The case through install-link uses the name ".staging", because "install/.updates" is already
  // taken by a link. If the folder were made through the link, it would appear as
  // "install/.staging".
  const Case cases[] = {
      {"the installation folder is missing", dir.Join("missing/.updates"), errNotExist},
      {"the installation folder is a link", dir.Join("install-link/.staging"), errPathThroughLink},
      {"the folder itself is a link", dir.Join("install/.updates"), errPathThroughLink},
  };
  for (const Case& c : cases) {
    const Status st = MakeProtectedFolder(c.folder);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(Is(st.error(), c.error)) << c.what << ": " << st.error().text();
  }
  // One check for each case: no parent folder was made, nothing came through the linked parent,
  // and nothing was put into the link's target.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("install/.staging")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("elsewhere")));
}

}  // namespace
}  // namespace sc
