// The update's shared file rules on real files.
#include "collector/update/update_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/permissions.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

// Binary mode keeps the bytes on disk equal to the string, so sizes and digests worked out from
// the string hold on Windows too. A failed ASSERT_TRUE returns from this helper alone: the calling
// test is marked failed but runs on.
void Write(const std::string& path, const std::string& content) {
  std::ofstream out(fsys::u8path(path), std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
// with expected text also fails when the file is missing.
std::string Read(const std::string& path) {
  std::ifstream in(fsys::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folder iteration has no set order, so the names are sorted to let a test compare the whole list.
// Subfolders are listed along with files.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(fsys::u8path(folder))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateNamesTest, ThisBuildsPlatformAndStagingFolder) {
  // The separator picks the branch at run time, so both sets of expectations compile on every
  // platform.
  if (PathSeparator() == '\\') {
    EXPECT_EQ(UpdatePlatform(), "windows-amd64");
    EXPECT_EQ(UpdateExecutableName(), "site-collector.exe");
    // The staging folder sits beside the executable: the last name of the path is replaced by
    // .updates and the rest is kept.
    EXPECT_EQ(UpdateStagingFolder(R"(C:\Program Files\Korval\site-collector.exe)"),
              R"(C:\Program Files\Korval\.updates)");
  } else {
    EXPECT_TRUE(UpdatePlatform() == "linux-amd64" || UpdatePlatform() == "linux-arm64") << UpdatePlatform();
    EXPECT_EQ(UpdateExecutableName(), "site-collector");
    EXPECT_EQ(UpdateStagingFolder("/usr/lib/korval/site-collector"), "/usr/lib/korval/.updates");
  }
}

// The table passes the path style with each case, so the Windows and the POSIX rules are both
// tested on any build. The end of the test covers the wrapper that takes no style.
TEST(RequireUpdateChildTest, OnlyPathsStrictlyInsideTheStagingFolder) {
  struct Case {
    UpdatePathStyle style;
    const char* root;
    const char* path;
    bool inside;
  };
  using enum UpdatePathStyle;
  // Paths are judged after their dots and doubled separators are resolved.
  // "/opt/sc//.updates/./x/../plan-1.json" comes down to "/opt/sc/.updates/plan-1.json" and is
  // inside, while "/opt/sc/.updates/a/../../x" climbs out to "/opt/sc/x" and is not.
  const Case cases[] = {
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/candidate-1a2b/site-collector", true},
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/plan-1.json", true},
      {kPosix, "/opt/sc/.updates/", "/opt/sc//.updates/./x/../plan-1.json", true},
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates", false},      // the root itself
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/.", false},    // the root itself
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/..", false},   // its parent
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/../site-collector", false},
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updates/a/../../x", false},
      {kPosix, "/opt/sc/.updates", "/opt/sc/.updatesx/plan-1.json", false},  // a sibling with the same start
      {kPosix, "/opt/sc/.updates", "/opt/sc/.UPDATES/plan-1.json", false},   // letter case counts here
      {kPosix, "/opt/sc/.updates", "opt/sc/.updates/plan-1.json", false},    // relative against absolute
      {kPosix, "/opt/sc/.updates", "/", false},
      {kPosix, ".updates", ".updates/plan-1.json", true},
      {kPosix, "../.updates", "../.updates/plan-1.json", true},
      {kPosix, ".", "../x", false},
      {kPosix, "/opt/sc/.updates", R"(/opt/sc/.updates/..\x)", true},   // a backslash is part of a name here
      {kPosix, "/opt/sc/.updates", R"(/opt/sc/.updates\..\x)", false},  // one name beside the folder
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(C:\Program Files\SC\.updates\candidate-1\site-collector.exe)", true},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(c:\program files\sc\.UPDATES\plan-1.json)", true},
      {kWindows, R"(C:\Program Files\SC\.updates)", "C:/Program Files/SC/.updates/plan-1.json", true},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(C:\Program Files\SC\.updates)", false},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(C:\Program Files\SC\.updates\)", false},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(C:\Program Files\SC\.updates\..\site-collector.exe)", false},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(D:\Program Files\SC\.updates\plan-1.json)", false},  // another volume
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(\Program Files\SC\.updates\plan-1.json)", false},
      {kWindows, R"(C:\Program Files\SC\.updates)", R"(\\host\share\.updates\plan-1.json)", false},
      {kWindows, R"(\\host\share\.updates)", R"(\\HOST\Share\.updates\plan-1.json)", true},
      {kWindows, R"(\\host\share\.updates)", R"(\\host\other\.updates\plan-1.json)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " / " + c.path);
    auto st = requireUpdateChildIn(c.style, c.root, c.path);
    EXPECT_EQ(static_cast<bool>(st), c.inside);
    // The error is looked at only after a refusal. Every refused path must give the same error,
    // whether it is the root, a sibling or on another volume.
    if (!st) {
      EXPECT_EQ(st.error(), errUpdatePathOutside);
      EXPECT_EQ(st.error().text(), "update path must remain inside its protected staging directory");
    }
  }
  // This build's own rule, on its own paths.
  TempDir tmp;
  const std::string root = tmp.Join(".updates");
  // Neither the staging folder nor the candidate has been created here, so the answer has to come
  // from the paths and cannot require that they exist.
  EXPECT_TRUE(requireUpdateChild(root, JoinPath(JoinPath(root, "candidate-1"), std::string(UpdateExecutableName()))));
  EXPECT_FALSE(requireUpdateChild(root, root));
  EXPECT_FALSE(requireUpdateChild(root, tmp.Join("site-collector")));
}

TEST(FileSHA256Test, DigestsRegularFilesOnlyWithinTheLimits) {
  TempDir tmp;
  const std::string file = tmp.Join("site-collector");
  std::string content;
  // The i / 256 term shifts the pattern by one for each 256 bytes: byte 0 is 0, but byte 256 is
  // 1792 + 1, which is 1 as a char. Neighbouring blocks therefore differ, and a block read twice
  // or out of order would change the digest.
  for (int i = 0; i < 700'000; ++i) content.push_back(static_cast<char>(i * 7 + i / 256));
  Write(file, content);
  auto digest = fileSHA256(file);
  ASSERT_TRUE(digest) << digest.error().text();
  // The expected digest is taken over the whole string in memory, so however the file is read, the
  // result must equal one pass over all its bytes.
  EXPECT_EQ(digest->SHA256, HexEncode(SHA256Sum(content)));
  EXPECT_EQ(digest->Size, 700'000);

  // One byte is the smallest size accepted, as the empty file below is refused.
  Write(tmp.Join("one"), "x");
  auto one = fileSHA256(tmp.Join("one"));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->SHA256, HexEncode(SHA256Sum("x")));
  EXPECT_EQ(one->Size, 1);

  Write(tmp.Join("empty"), "");
  fsys::create_directory(fsys::u8path(tmp.Join("folder")));
  {
    // Opening the stream creates the file, and the braces close it again before resize_file, which
    // needs a file that already exists.
    std::ofstream big(fsys::u8path(tmp.Join("big")), std::ios::binary);
  }
  // Sized without being written: refused on its size before any read.
  fsys::resize_file(fsys::u8path(tmp.Join("big")), static_cast<uintmax_t>(kMaxUpdateBinaryBytes) + 1);
  // Three different reasons, no bytes, not a regular file and one byte over the limit, must all
  // end in the same error.
  for (const char* name : {"empty", "folder", "big"}) {
    SCOPED_TRACE(name);
    auto refused = fileSHA256(tmp.Join(name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errInvalidUpdateBinary);
    EXPECT_EQ(refused.error().text(), "invalid update binary");
  }
  // A caller can tell a file that could not be opened from one that was opened and refused, so the
  // two errors must stay apart.
  auto missing = fileSHA256(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), errInvalidUpdateBinary)) << "the open's own failure";
}

TEST(VerifyUpdateFileTest, DigestEitherCaseAndSizeUnlessZero) {
  TempDir tmp;
  const std::string file = tmp.Join("candidate");
  Write(file, "release bytes");
  const std::string digest = HexEncode(SHA256Sum("release bytes"));
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "release bytes" is 13 bytes long, which is the size the cases below vary by one in each
  // direction.
  EXPECT_TRUE(verifyUpdateFile(file, digest, 13));
  EXPECT_TRUE(verifyUpdateFile(file, upper, 13)) << "an upper-case expected digest";
  EXPECT_TRUE(verifyUpdateFile(file, digest, 0)) << "size 0 is not checked";

  struct Case {
    const char* what;
    std::string path, digest;
    int64_t size;
  };
  std::string other = digest;
  // Changing one digit to a value that must differ ('0' becomes '1', anything else becomes '0')
  // keeps 64 valid hex digits, so this case is refused by the comparison and not by the digest's
  // form.
  other[10] = other[10] == '0' ? '1' : '0';
  const Case cases[] = {
      {"a 63-digit digest", file, digest.substr(0, 63), 13},
      {"a 65-digit digest", file, digest + "0", 13},
      {"not hexadecimal", file, std::string(64, 'g'), 13},
      {"another digest", file, other, 13},
      {"one byte more", file, digest, 14},
      {"one byte less", file, digest, 12},
      {"a missing file", tmp.Join("missing"), digest, 13},
      {"a folder", tmp.path(), digest, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = verifyUpdateFile(c.path, c.digest, c.size);
    ASSERT_FALSE(st);
    // Unlike fileSHA256, which reports a missing file with its own error, verification gives one
    // error and one text for every cause, including a file that is missing or is a folder.
    EXPECT_TRUE(Is(st.error(), errUpdateVerification));
    EXPECT_EQ(st.error().text(), "update binary verification failed");
  }
}

TEST(WriteUpdateJSONTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string target = tmp.Join("update-result.json");
  updateResult r{"v0.15.0", "failed", "service_stop_failed", Time::FromUnix(1'800'000'000)};
  ASSERT_TRUE(writeUpdateJSON(target, r));
  // The comparison is exact, so it fixes the order of the fields, the lack of blanks and of a
  // final newline, and the time as UTC in whole seconds: 1,800,000,000 is 2027-01-15T08:00:00Z.
  EXPECT_EQ(Read(target), R"({"version":"v0.15.0","state":"failed","error":"service_stop_failed",)"
                          R"("completed_at":"2027-01-15T08:00:00Z"})");
  r.State = "rolled_back";
  // This second write meets an existing target, so it tests replacement where the first tested
  // creation.
  ASSERT_TRUE(writeUpdateJSON(target, r));
  EXPECT_NE(Read(target).find("rolled_back"), std::string::npos);
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"update-result.json"}));
  // The mode is compared only where PermissionBits returns a value. 0600 leaves reading and
  // writing to the owner alone.
  if (auto bits = testing::PermissionBits(target)) EXPECT_EQ(*bits, 0600u);

  // A target that cannot be replaced (a folder with something in it): the
  // failure comes back and no temporary file stays behind.
  fsys::create_directories(fsys::u8path(tmp.Join("taken")) / "inside");
  EXPECT_FALSE(writeUpdateJSON(tmp.Join("taken"), r));
  // The earlier result must still be listed too: a failed write to one target leaves its
  // neighbours alone.
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"taken", "update-result.json"}));
  // A folder that does not exist.
  EXPECT_FALSE(writeUpdateJSON(tmp.Join("missing/update-result.json"), r));
}

// The running collector reads the result file whenever its page asks for
// the status, while the helper writes it: a reader never makes a write
// fail (Windows refuses a rename over a file that is open), and never
// finds the file missing or cut.
TEST(WriteUpdateJSONTest, AReaderAtTheSameTimeNeverMakesAWriteFail) {
  TempDir tmp;
  const std::string target = tmp.Join("update-result.json");
  updateResult r{"v0.15.0", "failed", "service_stop_failed", Time::FromUnix(1'800'000'000)};
  // The file has to exist before the reader starts, because the reader counts a missing file as a
  // failure.
  ASSERT_TRUE(writeUpdateJSON(target, r));
  // These are shared by both threads, so they are atomic: the writer sets done, and the reader
  // counts in reads and bad.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      auto text = ReadFileAtMost(target, kMaxUpdateResultBytes + 1);
      // Windows may refuse the open while the rename is under way (a
      // sharing violation); the file is never missing, and what is read
      // is one whole record.
      if (text ? !text->ends_with("Z\"}") : Is(text.error(), errNotExist)) {
        // Only the first bad read is reported in full, which keeps a repeated fault from flooding
        // the output. The total is checked after the join.
        if (bad++ == 0) ADD_FAILURE() << (text ? "read: " + *text : text.error().text());
      }
      ++reads;
      // A thousand reads a second: far more than a page asking for the
      // status, and each holds the file as long.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 100; ++i) {
    // The two states differ in length by five characters, so successive records differ in size as
    // well as in text.
    r.State = i % 2 ? "rolled_back" : "failed";
    const Status st = writeUpdateJSON(target, r);
    // ADD_FAILURE lets the loop go on. An ASSERT would return from the test with the reader still
    // joinable, and destroying such a thread ends the whole process.
    if (!st) ADD_FAILURE() << "write " << i << ": " << st.error().text();
  }
  // done must be set before the join, or the reader would loop for ever and the join would never
  // return.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // The last write is i = 99, which sets the state to "rolled_back". The word "failed" is found in
  // the error "service_stop_failed", which each of the records carries.
  EXPECT_NE(Read(target).find("failed"), std::string::npos);
}

TEST(CopyUpdateExecutableTest, CopiesIntoANewPrivateFileOnly) {
  TempDir tmp;
  std::string content;
  // 251 does not divide the usual power-of-two buffer sizes, so the pattern never lines up with
  // them: byte 256 is 5 and byte 4096 is 80. A chunk copied twice or to the wrong place would show
  // in the comparison.
  for (int i = 0; i < 600'000; ++i) content.push_back(static_cast<char>(i % 251));
  Write(tmp.Join("site-collector"), content);
  ASSERT_TRUE(copyUpdateExecutable(tmp.Join("site-collector"), tmp.Join("plan-1.exe")));
  EXPECT_EQ(Read(tmp.Join("plan-1.exe")), content);
  // The copy is private to its owner and has no execute bit.
  if (auto bits = testing::PermissionBits(tmp.Join("plan-1.exe"))) EXPECT_EQ(*bits, 0600u);

  // An existing destination is refused, not overwritten, and the content is read back to show that
  // the refusal came before any change to it.
  Write(tmp.Join("plan-2.exe"), "keep");
  EXPECT_FALSE(copyUpdateExecutable(tmp.Join("site-collector"), tmp.Join("plan-2.exe"))) << "it exists";
  EXPECT_EQ(Read(tmp.Join("plan-2.exe")), "keep");

  EXPECT_FALSE(copyUpdateExecutable(tmp.Join("missing"), tmp.Join("plan-3.exe")));
  EXPECT_FALSE(fsys::exists(fsys::u8path(tmp.Join("plan-3.exe")))) << "nothing made without a source";
}

TEST(ReadUpdateResultTest, OnlyARegularFileOfAtMost8192BytesWithAFinishedRelease) {
  TempDir tmp;
  const std::string path = tmp.Join("update-result.json");
  // The refused records below are variations on this one, so each differs from an accepted record
  // in what it is meant to test.
  const std::string valid = R"({"version":"v0.15.0","state":"updated","completed_at":"2026-11-06T09:43:53Z"})";
  Write(path, valid);
  auto r = readUpdateResult(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "v0.15.0");
  EXPECT_EQ(r->State, "updated");

  // Padded with blanks to exactly the limit and one byte past it.
  Write(path, valid + std::string(kMaxUpdateResultBytes - valid.size(), ' '));
  // JSON allows blanks after the value, so the padding leaves the record valid and the length
  // alone decides between this case and the next.
  EXPECT_TRUE(readUpdateResult(path)) << "8192 bytes";
  Write(path, valid + std::string(kMaxUpdateResultBytes + 1 - valid.size(), ' '));
  EXPECT_FALSE(readUpdateResult(path)) << "8193 bytes";

  // In order: an unknown field, a second value after the record, no completion time, a version of
  // two parts, a state that is not final, and an empty file.
  const char* refused[] = {
      R"({"version":"v0.15.0","state":"updated","completed_at":"2026-11-06T09:43:53Z","by":"x"})",
      R"({"version":"v0.15.0","state":"updated","completed_at":"2026-11-06T09:43:53Z"} {})",
      R"({"version":"v0.15.0","state":"updated"})",
      R"({"version":"v0.15","state":"updated","completed_at":"2026-11-06T09:43:53Z"})",
      R"({"version":"v0.15.0","state":"applying","completed_at":"2026-11-06T09:43:53Z"})",
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Write(path, text);
    EXPECT_FALSE(readUpdateResult(path));
  }
  // The file has to go first, since create_directory below needs the name to be free.
  fsys::remove(fsys::u8path(path));
  EXPECT_FALSE(readUpdateResult(path)) << "missing";
  fsys::create_directory(fsys::u8path(path));
  EXPECT_FALSE(readUpdateResult(path)) << "a folder";
}

}  // namespace
}  // namespace sc
