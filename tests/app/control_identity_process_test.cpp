// `site-collector control-identity` as a real child process: the credential
// file's limits, the checks against the pairing and the configuration, and
// the sealed file it leaves behind.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using testing::RunProgram;
using Json = nlohmann::json;

using testing::WriteFile;
const std::string kBinary = testing::CollectorBinary();
const std::string kUsage = "usage: site-collector control-identity -credential-file PATH [-data-dir DIR]";
const std::string kSource = "7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f";
const std::string kSecret = "independent-command-secret-0123456789abcdefgh";

// Strips the timestamp from a log line, so "2024/01/02 03:04:05 some text" plus a newline yields
// "some text". The message must end in a newline to match. Without a match the raw stderr comes
// back behind a marker, so a comparison with an expected message fails and shows what was printed.
std::string LoggedError(const std::string& err) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  return std::regex_search(err, m, line) ? m[1].str() : "(no log line) " + err;
}

// The pairing's installation id, read from the state table.
std::string InstallationID(const std::string& dataDir) {
  // Starts as null because sqlite3_close accepts a null handle, which lets the single close below
  // serve every path.
  sqlite3* db = nullptr;
  std::string out;
  // Opening read-only means a missing database is an error rather than a new empty file. A failure
  // here, or a missing row, leaves the result empty, and callers have to check for that.
  if (sqlite3_open_v2((dataDir + "/collector.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    // The step runs only if the prepare succeeded. On a failed prepare the statement stays null,
    // and finalizing null does nothing.
    if (sqlite3_prepare_v2(db, "SELECT value FROM state WHERE key='identity'", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))["installation_id"];
    sqlite3_finalize(stmt);
  }
  // Runs even when the open failed, because SQLite usually hands back a handle that still needs
  // closing in that case.
  sqlite3_close(db);
  return out;
}

class ControlIdentityProcessTest : public ::testing::Test {
 protected:
  // The variables must be set before a test starts the collector, which gets the CA file and the
  // seal key path through them. The key path lies beside the data directory, not inside it.
  void SetUp() override {
    ::setenv("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile().c_str(), 1);
    ::setenv("SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key").c_str(), 1);
  }
  // The environment belongs to the whole test process, so paths of this fixture are removed before
  // another test runs.
  void TearDown() override {
    ::unsetenv("SITE_COLLECTOR_EXTRA_ROOTS");
    ::unsetenv("SITE_COLLECTOR_SEAL_KEY");
  }

  // Pairs the data directory with the stand-in, whose site assigns `kSource`.
  void Pair(bool archived = false) {
    // The site has to be in place before enrolment, so that the collector finds the assignment
    // when it pairs.
    standIn.SetSite(Json{{"assignments", Json::array({Json{{"collector_id", kSource},
                                                           {"name", "Genset 1"},
                                                           {"config_revision", 1},
                                                           {"poll_interval_seconds", 5},
                                                           {"archived", archived},
                                                           {"settings",
                                                            {{"gateway_id", "gw-1"},
                                                             {"channel", "ch-1"},
                                                             {"host", "127.0.0.1"},
                                                             {"port", 15020},
                                                             {"transport", "modbus_tcp"},
                                                             {"unit_id", 1},
                                                             {"profile", "deif_agc150_1_38_y"},
                                                             {"firmware", "1.38.0"},
                                                             {"variant", "GEN"},
                                                             {"engineering_units", "metric"},
                                                             {"commissioned", true},
                                                             {"device_id", "device-1"}}}}})}});
    WriteFile(dir.Join("code"), standIn.IssueCode());
    auto r = RunProgram(kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("code"),
                                  "-data-dir", data});
    // A fatal assertion in a helper ends only the helper. The calling test carries on, so it needs
    // its own check of whatever it depends on next.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Padding adds trailing spaces, which JSON permits, so the size changes while the content stays
  // valid: a text of 300 bytes with padTo 8192 gains 7,892 spaces. The size check also keeps the
  // unsigned subtraction from wrapping when the text is already longer.
  std::string Credential(const std::string& installation, size_t padTo = 0) {
    std::string text = Json{{"version", 1},
                            {"source_id", kSource},
                            {"installation_id", installation},
                            {"secret", kSecret},
                            {"publisher", std::string(64, 'a')}}
                           .dump();
    if (text.size() < padTo) text += std::string(padTo - text.size(), ' ');
    return text;
  }

  // Each run made through here also checks that neither output stream repeats the secret, whether
  // the command succeeds or fails.
  testing::RunResult Provision(const std::string& file) {
    auto r = RunProgram(kBinary, {"control-identity", "-credential-file", file, "-data-dir", data});
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    return r;
  }

  // Declaration order matters: the two paths below are initialised from the directory, so it must
  // be constructed before them.
  testing::StandInProcess standIn;
  testing::TempDir dir;
  std::string data = dir.Join("data");
  std::string sealed = dir.Join("data/control-identities/" + kSource + ".sealed");
};

TEST_F(ControlIdentityProcessTest, CommandLineAndCredentialFileLimits) {
  const std::string installation = "5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17";
  // These two files differ by one byte of padding and sit on either side of the size limit.
  WriteFile(dir.Join("exact"), Credential(installation, 8192));
  WriteFile(dir.Join("over"), Credential(installation, 8193));
  WriteFile(dir.Join("unknown"), Json{{"version", 1}, {"extra", true}}.dump());
  // A second JSON value after a complete object must be refused, unlike the trailing spaces in the
  // padded file.
  WriteFile(dir.Join("trailing"), Credential(installation) + "{}");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases fail on their arguments alone, one lacking the required flag and one
  // carrying a stray word. The missing file is reported even though no data directory is given.
  const Case cases[] = {
      {{"control-identity"}, kUsage},
      {{"control-identity", "-credential-file", dir.Join("exact"), "extra"}, kUsage},
      {{"control-identity", "-credential-file", dir.Join("missing")}, "could not open independent command identity file"},
      {{"control-identity", "-credential-file", dir.Join("over"), "-data-dir", data},
       "invalid independent command identity file"},
      {{"control-identity", "-credential-file", dir.Join("unknown"), "-data-dir", data},
       "invalid independent command identity file"},
      {{"control-identity", "-credential-file", dir.Join("trailing"), "-data-dir", data},
       "invalid independent command identity file"},
  };
  for (const Case& c : cases) {
    auto r = RunProgram(kBinary, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(LoggedError(r.err), c.error);
  }
  // 8,192 bytes are read and decoded; the unpaired data directory refuses
  // later.
  auto exact = Provision(dir.Join("exact"));
  EXPECT_EQ(exact.status, 1);
  EXPECT_NE(LoggedError(exact.err), "invalid independent command identity file") << exact.err;
  // A refused credential must leave no sealed file behind.
  EXPECT_FALSE(std::filesystem::exists(sealed));
}

TEST_F(ControlIdentityProcessTest, StoredSealedForACurrentAssignmentOfThisPairing) {
  Pair();
  const std::string installation = InstallationID(data);
  ASSERT_FALSE(installation.empty());

  // Only the installation id differs from the credential accepted below, which ties the refusal to
  // the pairing check.
  WriteFile(dir.Join("foreign"), Credential("0b3f6a2e-8c1d-4e5f-9a7b-6c5d4e3f2a1b"));
  auto foreign = Provision(dir.Join("foreign"));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(LoggedError(foreign.err),
            "explicit independent command identity and trusted publisher for this paired installation are required");
  // Has to be checked before the successful run, which creates a file at this same path.
  EXPECT_FALSE(std::filesystem::exists(sealed));

  WriteFile(dir.Join("credential"), Credential(installation));
  auto stored = Provision(dir.Join("credential"));
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out,
            "Independent command identity stored encrypted. Restart the collector to load it. Equipment remains "
            "subject to commissioning, current permissions and operator confirmation.\n");
  ASSERT_TRUE(std::filesystem::is_regular_file(sealed));
  // The mask keeps the permission bits together with set-id and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(std::filesystem::status(sealed).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::FILE* f = std::fopen(sealed.c_str(), "rb");
  ASSERT_TRUE(f);
  // The buffer exceeds the 8,192-byte credential limit, and the resize trims it to the bytes
  // actually read.
  std::string bytes(9000, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "stored in the clear";
}

TEST_F(ControlIdentityProcessTest, AnArchivedAssignmentIsRefused) {
  Pair(/*archived=*/true);
  // The credential carries the real installation id, so the archived flag is what separates this
  // case from the accepted one.
  WriteFile(dir.Join("credential"), Credential(InstallationID(data)));
  auto r = Provision(dir.Join("credential"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LoggedError(r.err), "command identity must name a current telemetry assignment; refresh configuration first");
  // Looks for the directory rather than the file: the refusal must come before anything is created
  // for sealed identities.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("data/control-identities")));
}

}  // namespace
}  // namespace sc
