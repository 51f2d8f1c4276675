// The POSIX sealing layer: AES-256-GCM under a machine key file, bound to
// the label; every changed byte of a blob is refused.
#include "platform/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

// Members are built in declaration order: dir must exist before key can point the variable at a
// path inside it. The key file is not made here, so the first seal of a test has to create it.
class SealedTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv key{"SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key")};
  const std::string plain = R"({"secret":"a-secret-that-must-stay-inside"})";
};

TEST_F(SealedTest, SealsAndOpensUnderOneKeyCreatedOnceAndPrivate) {
  auto sealed = SealLocalControl(dir.path(), plain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("a-secret"), std::string::npos) << "the blob holds no clear text";
  struct stat st {};
  // lstat does not follow links, so a link in place of the key file would fail the regular-file
  // check below.
  ASSERT_EQ(::lstat(MachineSealKeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // AES-256 takes a key of 256 bits, which is 32 bytes.
  EXPECT_EQ(st.st_size, 32);
  const auto mtime = st.st_mtim;

  auto again = SealLocalControl(dir.path(), plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed) << "every seal has a nonce of its own";
  ASSERT_EQ(::lstat(MachineSealKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec) << "the key is created once";

  // The two blobs differ though text and key are the same, so whatever varies between seals has to
  // be recoverable from the blob alone.
  for (const std::string& blob : {*sealed, *again}) {
    auto opened = OpenLocalControl(dir.path(), blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(SealedTest, EveryChangedByteAnotherLabelOrAnotherMachineIsRefused) {
  auto sealed = SealLocalControl(dir.path(), plain);
  ASSERT_TRUE(sealed);
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    // XOR with 1 flips the lowest bit, so the byte differs whatever it held, and each round starts
    // from an intact copy.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto opened = OpenLocalControl(dir.path(), changed);
    EXPECT_FALSE(opened) << "byte " << i << " changed";
    if (!opened) {
      // The clear text contains the word "secret", so an error that quoted it would be caught
      // here.
      EXPECT_EQ(opened.error().text().find("secret"), std::string::npos);
    }
  }
  EXPECT_FALSE(OpenLocalControl(dir.path(), sealed->substr(0, sealed->size() - 1)));
  // The calls above leave the label to its default. With key and blob both right, a different
  // label alone must cause the refusal.
  EXPECT_FALSE(OpenLocalControl(dir.path(), *sealed, "site-collector/command-id/v0002"));

  // Another machine: the same blob under another machine key.
  testing::ScopedEnv other{"SITE_COLLECTOR_SEAL_KEY", dir.Join("other-machine/seal.key")};
  // With a second key in place, the refusal below comes from a wrong key and not from an absent
  // one.
  ASSERT_TRUE(SealLocalControl(dir.path(), "x"));  // makes the other key
  EXPECT_FALSE(OpenLocalControl(dir.path(), *sealed));
}

TEST_F(SealedTest, AKeyFileThatIsNotPrivateOrIsALinkIsRefusedAndNeverReplaced) {
  ASSERT_TRUE(SealLocalControl(dir.path(), plain));
  const std::string path = MachineSealKeyPath();
  ASSERT_TRUE(SetFileMode(path, 0644));
  EXPECT_FALSE(SealLocalControl(dir.path(), plain));
  // The private mode is restored so that in the next step the link is the only thing to object to.
  ASSERT_TRUE(SetFileMode(path, 0600));

  std::filesystem::create_symlink(path, dir.Join("link.key"));
  testing::ScopedEnv linked{"SITE_COLLECTOR_SEAL_KEY", dir.Join("link.key")};
  EXPECT_FALSE(SealLocalControl(dir.path(), plain));
  // Sealing must fail without putting a fresh key file where the link stands.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link.key")));
}

TEST_F(SealedTest, ProtectedFolderIsPrivateAndNeverReachedThroughALink) {
  const std::string folder = dir.Join("data/control-identities");
  // The parent folder data does not exist yet and is made along the way; the last case below puts
  // its link there.
  ASSERT_TRUE(SecureControlDirectory(folder));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::create_directory(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("linked"));
  // Here the link is a parent in the path, two levels above the folder asked for. Its target must
  // stay empty, so the check has to come before any folder is created.
  auto through = SecureControlDirectory(dir.Join("linked/data/control-identities"));
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().Is(errCredentialPathLink));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("real"))) << "nothing was written";

  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("data/other"));
  // Now the last component is itself the link, which is reported as a different error from a link
  // on the way.
  auto itself = SecureControlDirectory(dir.Join("data/other"));
  ASSERT_FALSE(itself);
  EXPECT_TRUE(itself.error().Is(errCredentialDirectoryLink));
}

}  // namespace
}  // namespace sc
