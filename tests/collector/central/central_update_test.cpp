// The central client's update requests against the central-server
// stand-in over real HTTPS on 127.0.0.1: the manifest, and the streamed
// download checked against it as the bytes arrive.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "collector/central/central_client.h"
#include "collector/update/update_files.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "testing/file_size_limit.h"
#include "testing/folder_names.h"
#include "testing/release_file.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::OfferRelease;
using testing::ReleaseBytes;
using testing::StandInProcess;
using testing::TempDir;
using Json = nlohmann::json;

class CentralUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    client.HTTP = std::make_shared<HTTPClient>(o);
    identity.Server = standIn.HTTPSOrigin();
    identity.InstallationID = NewUUIDString();
    EnrollmentRequest req{standIn.IssueCode(""), identity.InstallationID, "Test site", "windows", "v0.14.3"};
    auto paired = client.Enroll(Context::Background(), identity, req);
    ASSERT_TRUE(paired) << paired.error().text();
    identity = *paired;
    staging = tmp.Join(".updates");
    ASSERT_TRUE(MakeFolder(staging));
  }

  static bool MakeFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::create_directory(std::filesystem::u8path(path), ec);
  }

  std::vector<std::string> StagingEntries() { return testing::FolderNames(staging); }

  StandInProcess standIn;
  CentralClient client;
  Identity identity;
  TempDir tmp;
  std::string staging;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CentralUpdateTest, TheManifestIsAskedForThePlatformAndDecodedStrictly) {
  const auto offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", 1000);
  auto manifest = client.UpdateManifest(Context::Background(), identity, "windows-amd64");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(*manifest, offered.manifest);
  EXPECT_TRUE(ValidateUpdateManifest(*manifest));

  // No release for another platform: the server's refusal.
  auto other = client.UpdateManifest(Context::Background(), identity, "linux-arm64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().HTTPStatus(), 404);

  // An unknown key makes the answer no manifest.
  Json extra = offered.json;
  extra["unexpected"] = 1;
  testing::OfferManifest(standIn, extra);
  auto refused = client.UpdateManifest(Context::Background(), identity, "windows-amd64");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errInvalidUpdateManifestAnswer);

  // A plain-HTTP pairing sends nothing.
  Identity plain = identity;
  plain.Server = standIn.HTTPOrigin();
  auto insecure = client.UpdateManifest(Context::Background(), plain, "windows-amd64");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), errUpdateNeedsHTTPS);
}

TEST_F(CentralUpdateTest, AWholeReleaseBecomesACandidateInItsOwnFolder) {
  for (const Json& download : {Json::object(), Json{{"announce", "none"}}, Json{{"pace_bytes", 7000}, {"pace_ms", 1}}}) {
    SCOPED_TRACE(download.dump());
    const auto offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", 100'000, 3, download);
    auto candidate = client.downloadUpdate(Context::Background(), staging, identity, offered.manifest);
    ASSERT_TRUE(candidate) << candidate.error().text();
    EXPECT_EQ(candidate->Version, "v0.15.0");
    EXPECT_EQ(candidate->SHA256, offered.manifest.SHA256);
    EXPECT_EQ(candidate->Size, 100'000);
    EXPECT_TRUE(requireUpdateChild(staging, candidate->ExecutablePath));
    EXPECT_EQ(std::filesystem::u8path(candidate->ExecutablePath).filename().string(), UpdateExecutableName());
    EXPECT_EQ(ReadAll(candidate->ExecutablePath), ReleaseBytes(100'000, 3));
    EXPECT_TRUE(verifyUpdateFile(candidate->ExecutablePath, offered.manifest.SHA256, 100'000));
  }
  EXPECT_EQ(StagingEntries().size(), 3u) << "one new candidate folder per download";
}

TEST_F(CentralUpdateTest, EveryFailedDownloadSaysWhyAndLeavesNothingBehind) {
  constexpr int64_t kSize = 50'000;
  struct Case {
    const char* name;
    Json download;
    int64_t sizeDelta = 0;    // applied to the manifest the client is given
    bool wrongDigest = false;  // likewise
    std::string want;
  };
  const Case cases[] = {
      {"announced length differs", Json{{"announce", kSize + 1}}, 0, false, std::string(kUpdateSizeDiffers)},
      {"manifest size differs", Json::object(), -1, false, std::string(kUpdateSizeDiffers)},
      {"digest differs", Json::object(), 0, true, std::string(kUpdateChecksumDiffers)},
      {"longer, chunked", Json{{"announce", "none"}, {"extra_bytes", 10}}, 0, false,
       UpdateDownloadIncomplete(kSize + 1, kSize)},
      {"endless, chunked", Json{{"announce", "none"}, {"endless", true}}, 0, false,
       UpdateDownloadIncomplete(kSize + 1, kSize)},
      {"cut short", Json{{"cut_after", 20'000}}, 0, false, UpdateDownloadIncomplete(20'000, kSize)},
  };
  client.UpdateDownloadLimit = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", kSize, 5, c.download);
    UpdateManifest manifest = offered.manifest;
    manifest.Size += c.sizeDelta;
    if (c.wrongDigest) manifest.SHA256[0] = manifest.SHA256[0] == '0' ? '1' : '0';
    auto failed = client.downloadUpdate(Context::Background(), staging, identity, manifest);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsUpdateDownloadError(failed.error())) << failed.error().text();
    EXPECT_EQ(failed.error().text().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(StagingEntries().empty()) << "the candidate folder is removed";
  }

  // Stalled after 30,000 bytes: the time limit ends it, and the message
  // counts what reached the file. WinHTTP hands a body over in pieces of
  // its own choosing, so on Windows part of what was sent may still be in
  // its hands when the time runs out.
  auto offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", kSize, 5, Json{{"stall_after", 30'000}});
  auto stalled = client.downloadUpdate(Context::Background(), staging, identity, offered.manifest);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(IsUpdateDownloadError(stalled.error())) << stalled.error().text();
  bool matched = false;
  for (int64_t received = 30'000; received >= 0 && !matched; --received) {
    matched = stalled.error().text().starts_with(UpdateDownloadTimedOut(received, kSize));
    if (UpdatePlatform() != "windows-amd64") break;
  }
  EXPECT_TRUE(matched) << stalled.error().text();
  EXPECT_TRUE(StagingEntries().empty()) << "the candidate folder is removed";

  // A missing release is the server's refusal, not a download error.
  offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", kSize);
  UpdateManifest other = offered.manifest;
  other.Version = "v0.15.1";
  other.DownloadPath = UpdateDownloadPath(other.Platform, other.Version);
  auto missing = client.downloadUpdate(Context::Background(), staging, identity, other);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsUpdateDownloadError(missing.error()));
  EXPECT_EQ(missing.error().HTTPStatus(), 404);
  // A staging folder that is not there.
  auto nowhere = client.downloadUpdate(Context::Background(), tmp.Join("absent"), identity, offered.manifest);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text().substr(0, kUpdateFolderUnavailable.size()), kUpdateFolderUnavailable);
  EXPECT_TRUE(StagingEntries().empty());
}

// A disk that fills up during the download (the process's file size limit
// stands in for it where the system has one): the refused write ends the
// download, and the candidate folder is removed.
TEST_F(CentralUpdateTest, ADiskThatFillsUpEndsTheDownloadAndLeavesNothingBehind) {
  constexpr int64_t kSize = 300'000;
  const auto offered = OfferRelease(standIn, "v0.15.0", "windows-amd64", kSize, 9);
  testing::FileSizeLimit full(64 * 1024);
  if (!full.active()) GTEST_SKIP() << "this system limits no file sizes";
  auto failed = client.downloadUpdate(Context::Background(), staging, identity, offered.manifest);
  full.Lift();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsUpdateDownloadError(failed.error())) << failed.error().text();
  EXPECT_TRUE(failed.error().text().starts_with("The update download did not complete")) << failed.error().text();
  EXPECT_TRUE(StagingEntries().empty()) << "the candidate folder is removed";
}

}  // namespace
}  // namespace sc
