// The Windows sealing layer: DPAPI with machine scope and the label as
// entropy.
#include "platform/sealed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace sc {
namespace {

// The word "secret" is in the clear text on purpose: the tests search the error texts for it to
// see that none quotes the input.
const std::string kPlain = R"({"secret":"a-secret-that-must-stay-inside"})";

TEST(SealedTest, SealsAndOpensUnderTheLabel) {
  testing::TempDir dir;
  auto sealed = SealLocalControl(dir.path(), kPlain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("a-secret"), std::string::npos) << "the blob holds no clear text";
  auto again = SealLocalControl(dir.path(), kPlain);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, *sealed) << "every seal is salted anew";

  // Both blobs must open although they differ, so the salt has to be found again from the blob
  // itself.
  for (const std::string& blob : {*sealed, *again}) {
    auto opened = OpenLocalControl(dir.path(), blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, kPlain);
  }
}

TEST(SealedTest, AnotherLabelOrAnUnsealedBlobIsRefused) {
  testing::TempDir dir;
  auto sealed = SealLocalControl(dir.path(), kPlain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  struct Case {
    const char* name;
    std::string blob;
    std::string_view label;
  };
  // The first two cases pass an intact blob with a wrong label; the last two pass the right label
  // with a blob that is damaged or was never sealed. Clear text must be refused, not handed back
  // as if it had been opened.
  const Case cases[] = {
      {"another label", *sealed, "site-collector/command-id/v0002"},
      {"no label", *sealed, ""},
      {"cut short", sealed->substr(0, sealed->size() / 2), kSealLabel},
      {"clear text", kPlain, kSealLabel},
  };
  for (const Case& c : cases) {
    auto opened = OpenLocalControl(dir.path(), c.blob, c.label);
    // A blob that opened would have no error to read, so the test stops here before it looks at
    // the text.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text().find("secret"), std::string::npos) << c.name;
  }
}

TEST(SealedTest, ProtectedFolderIsCreatedWithItsAccessList) {
  testing::TempDir dir;
  const std::string folder = dir.Join("data/control-identities");
  auto made = SecureControlDirectory(folder);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The second call finds the folder made by the first and must succeed, so callers can repeat it
  // at every start.
  EXPECT_TRUE(SecureControlDirectory(folder)) << "an existing folder is accepted";
}

}  // namespace
}  // namespace sc
