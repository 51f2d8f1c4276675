// Local command identities: validation against the pairing, sealed storage
// and the all-or-nothing load.
#include "collector/control/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/sealed.h"
#include "testing/control_fixtures.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

const std::string kSecret = "independent-command-secret-0123456789abcdefgh";  // 45 bytes

// Uses the same installation ID as MakeIdentity and a token different from kSecret, so the two
// validate against each other until a test changes one of them.
Identity Pairing() {
  return Identity{"https://central.example", std::string(testing::kTestInstallationID), "site-1", "telemetry-token", false};
}

// The ParseUUID results are dereferenced unchecked, so a source passed in must be a well-formed
// UUID. The publisher is 64 hexadecimal digits, which is 32 bytes.
LocalControlIdentity MakeIdentity(std::string_view source = "7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f") {
  LocalControlIdentity id;
  id.Version = 1;
  id.SourceID = *ParseUUID(source);
  id.InstallationID = *ParseUUID(testing::kTestInstallationID);
  id.Secret = kSecret;
  id.Publisher = std::string(64, 'a');
  return id;
}

TEST(LocalControlIdentityTest, Validation) {
  struct Case {
    std::string name;
    std::function<void(LocalControlIdentity&, Identity&)> change;
    bool ok;
  };
  // Each refused case spoils one thing in an otherwise valid pair. The secret's limits are probed
  // from both sides: 43 and 200 bytes pass, 42 and 201 fail. A publisher of 62 digits decodes to
  // 31 bytes, and 'g' is the first letter past the hexadecimal ones.
  const std::vector<Case> cases = {
      {"as made", [](auto&, auto&) {}, true},
      {"secret of 43 bytes", [](auto& i, auto&) { i.Secret = std::string(43, 's'); }, true},
      {"secret of 200 bytes", [](auto& i, auto&) { i.Secret = std::string(200, 's'); }, true},
      {"secret of 42 bytes", [](auto& i, auto&) { i.Secret = std::string(42, 's'); }, false},
      {"secret of 201 bytes", [](auto& i, auto&) { i.Secret = std::string(201, 's'); }, false},
      {"secret equal to the token", [](auto& i, auto& p) { p.Token = i.Secret; }, false},
      {"publisher of 31 bytes", [](auto& i, auto&) { i.Publisher = std::string(62, 'a'); }, false},
      {"publisher not hexadecimal", [](auto& i, auto&) { i.Publisher = std::string(64, 'g'); }, false},
      {"version 2", [](auto& i, auto&) { i.Version = 2; }, false},
      {"nil source", [](auto& i, auto&) { i.SourceID = UUID::Nil(); }, false},
      {"another installation", [](auto&, auto& p) { p.InstallationID = "0b3f6a2e-8c1d-4e5f-9a7b-6c5d4e3f2a1b"; },
       false},
      {"not paired", [](auto&, auto& p) { p.Token.clear(); }, false},
      {"unauthorized pairing", [](auto&, auto& p) { p.Unauthorized = true; }, false},
  };
  for (const Case& c : cases) {
    // Both objects are rebuilt for each case, since the change edits them in place and would
    // otherwise carry over into the next one.
    LocalControlIdentity id = MakeIdentity();
    Identity pairing = Pairing();
    c.change(id, pairing);
    const Status got = id.validate(pairing);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().Is(errControlIdentityRequired)) << c.name;
      // The error may not quote the secret. An empty secret would be "found" at position 0, so a
      // case that clears it would fail here whatever the error says.
      EXPECT_EQ(got.error().text().find(id.Secret), std::string::npos) << c.name;
    }
  }
}

class ControlIdentityStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
  // with nothing stored.
  void Store(const LocalControlIdentity& id) {
    auto stored = StoreLocalControlIdentity(folder, id);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  // Folds the result into one string, "ok" with the count or the error text, so a test can compare
  // either outcome in one line. Each failed load is also searched for the secret on the way.
  std::string Load() {
    auto loaded = LoadLocalControlIdentities(folder, Pairing());
    if (loaded) return "ok " + std::to_string(loaded->size());
    EXPECT_EQ(loaded.error().text().find(kSecret), std::string::npos);
    return loaded.error().text();
  }
  std::string FileOf(const LocalControlIdentity& id) { return folder + "/" + id.SourceID.String() + ".sealed"; }
  // A file that cannot be opened reads as an empty string.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary, so it is flushed and closed when the statement ends and the next
  // Load sees all the bytes.
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The order matters: key and folder are built from dir, so dir has to be declared first.
  // Destruction runs in reverse, which leaves dir in place until the other two are gone.
  testing::TempDir dir;
  testing::ScopedEnv key{"SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key")};
  std::string folder = ControlIdentityFolder(dir.Join("data"));
};

TEST_F(ControlIdentityStoreTest, StoredSealedAndLoadedInNameOrder) {
  EXPECT_EQ(Load(), "ok 0") << "a missing folder is an empty list";
  const LocalControlIdentity b = MakeIdentity("bbbbbbbb-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  const LocalControlIdentity a = MakeIdentity("aaaaaaaa-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  // Stored in the opposite order to the one expected back, so that a list in order of storing
  // would fail the test.
  Store(b);
  Store(a);
  Store(a);  // replaced
  EXPECT_EQ(ReadAll(FileOf(a)).find(kSecret), std::string::npos) << "sealed, not clear";
  WriteAll(folder + "/.provision-leftover", "junk");  // not ".sealed": ignored
  auto loaded = LoadLocalControlIdentities(folder, Pairing());
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], a);
  EXPECT_EQ((*loaded)[1], b);
  // Three stores, one of them a replacement, must leave no ".provision-" file except the one
  // planted above.
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".provision-") &&
                 e.path().filename().string() != ".provision-leftover")
        << "no temporary file is left";
}

TEST_F(ControlIdentityStoreTest, BadEntriesFailTheWholeLoad) {
  const LocalControlIdentity a = MakeIdentity();
  Store(a);
  // Keeps the sealed bytes so that the file can be put back after it has been damaged and
  // overwritten below.
  const std::string good = ReadAll(FileOf(a));

  // One changed byte.
  std::string changed = good;
  // Flipping one bit always gives a different byte, whatever the sealed data holds there.
  changed[changed.size() / 2] ^= 0x20;
  WriteAll(FileOf(a), changed);
  EXPECT_EQ(Load(), "local command identity cannot be decrypted");

#ifndef _WIN32
  // Sealed under another machine key (DPAPI's machine key is the machine's
  // own: no other can be chosen there).
  {
    // The other key applies only inside this block. The Load after it runs under the fixture's key
    // again and meets a file that key did not seal.
    testing::ScopedEnv other{"SITE_COLLECTOR_SEAL_KEY", dir.Join("other/seal.key")};
    Store(a);
  }
  EXPECT_EQ(Load(), "local command identity cannot be decrypted");
#endif
  // With the first bytes back the load succeeds, which shows that the failures came from the file
  // and that the fixture's key is unchanged.
  WriteAll(FileOf(a), good);
  EXPECT_EQ(Load(), "ok 1");

  // A valid identity under another source's name.
  const LocalControlIdentity b = MakeIdentity("bbbbbbbb-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  // The copy decrypts, since its bytes are good, but the source ID inside is a's while the name is
  // b's. The valid file of a beside it does not save the load.
  std::filesystem::copy_file(FileOf(a), FileOf(b));
  EXPECT_EQ(Load(), "local command identity does not match this installation");
  std::filesystem::remove(FileOf(b));

  // A pairing that changed: the same file no longer validates.
  Identity other = Pairing();
  // Makes the token equal to the stored secret, as in the validation table. The helper Load always
  // uses Pairing(), hence the direct call.
  other.Token = kSecret;
  auto changedPairing = LoadLocalControlIdentities(folder, other);
  ASSERT_FALSE(changedPairing);
  EXPECT_EQ(changedPairing.error().text(), "local command identity does not match this installation");

  // Size: 8,192 bytes are read (and fail to open), 8,193 are refused first.
  WriteAll(FileOf(b), std::string(8192, 'x'));
  EXPECT_EQ(Load(), "local command identity cannot be decrypted");
  WriteAll(FileOf(b), std::string(8193, 'x'));
  EXPECT_EQ(Load(), "invalid protected command identity");
  std::filesystem::remove(FileOf(b));

  // A link or a folder under a ".sealed" name. Windows lets only privileged
  // accounts make links (and Wine none at all): there the link case runs
  // where it can.
  std::error_code linkError;
  // The link leads to a readable, valid file. Were it followed, the load would report a mismatch,
  // as for the copy above, so the expected text shows that the link itself is refused.
  std::filesystem::create_symlink(FileOf(a), FileOf(b), linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  if (!linkError) {
    EXPECT_EQ(Load(), "command identity must be a regular protected file");
    // Removes the link and not its target, so a's file is still there for the last Load.
    std::filesystem::remove(FileOf(b));
  }
  std::filesystem::create_directory(FileOf(b));
  EXPECT_EQ(Load(), "command identity must be a regular protected file");
  std::filesystem::remove(FileOf(b));
  EXPECT_EQ(Load(), "ok 1");
}

TEST_F(ControlIdentityStoreTest, MoreThan130EntriesOfAnyKind) {
  Store(MakeIdentity());
  // One identity and 129 other files make 130 entries, the most that is accepted. Files without
  // the ".sealed" name are not loaded but still count, so one more empty file tips the load over.
  for (int i = 0; i < 129; ++i) WriteAll(folder + "/other-" + std::to_string(i), "");
  EXPECT_EQ(Load(), "ok 1") << "130 entries";
  WriteAll(folder + "/one-more", "");
  EXPECT_EQ(Load(), "too many local command identities");
}

TEST_F(ControlIdentityStoreTest, ADataFolderReachedThroughALinkIsRefusedBeforeAnythingIsWritten) {
  std::filesystem::create_directory(dir.Join("real"));
  std::error_code linkError;
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("linked"), linkError);
#ifdef _WIN32
  if (linkError) GTEST_SKIP() << "this account cannot make links: " << linkError.message();
#endif
  ASSERT_FALSE(linkError) << linkError.message();
  // The link is a parent of the folder, not the folder itself, and "data" does not exist yet.
  // Following it would create "data" inside "real", which the emptiness check below would notice.
  auto stored = StoreLocalControlIdentity(ControlIdentityFolder(dir.Join("linked/data")), MakeIdentity());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "command credentials cannot be stored through junctions or symbolic links");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("real")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("machine/seal.key"))) << "not even the machine key";
}

}  // namespace
}  // namespace sc
