#include "testing/stand_in_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/http_client.h"

extern char** environ;

namespace sc::testing {

namespace {

// The value of "name=VALUE" in the ready line.
std::string Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

StandInProcess::StandInProcess(std::string stateDir, std::vector<std::string> args) {
  if (stateDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    stateDir = ownDir_->path();
  }
  stateDir_ = stateDir;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), {SC_BINARY_DIR "/tools/central-stand-in", "--state-dir", stateDir, "--wait-stdin"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = fdopen(out[0], "r");
  char buf[1024];
  if (pid_ <= 0 || !stdout_ || !fgets(buf, sizeof buf, stdout_)) {
    ADD_FAILURE() << "central-stand-in did not start";
    return;
  }
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.starts_with("ready")) {
    ADD_FAILURE() << "central-stand-in: " << line;
    return;
  }
  http_ = Field(line, "http");
  https_ = Field(line, "https");
  admin_ = Field(line, "admin");
  ca_ = Field(line, "ca");
  adminPort_ = std::stoi(admin_.substr(admin_.rfind(':') + 1));
}

StandInProcess::~StandInProcess() {
  // A stand-in that crashed or reported a sanitizer error must not pass
  // unnoticed.
  if (pid_ > 0) EXPECT_EQ(Stop(), 0) << "central-stand-in did not end cleanly";
}

int StandInProcess::Stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (stdout_) fclose(stdout_);
  stdout_ = nullptr;
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StandInProcess::Json StandInProcess::Admin(const std::string& method, const std::string& path, const Json& body) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + admin_ + "\r\nConnection: close\r\n";
  if (!body.is_null()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  const RawResponse r = SendRaw(adminPort_, request, 10000);
  if (!r.ok || r.status != 200) {
    ADD_FAILURE() << "stand-in admin " << method << " " << path << ": " << r.status << " " << r.body;
    return nullptr;
  }
  Json v = Json::parse(r.body, nullptr, false);
  if (v.is_discarded()) {
    ADD_FAILURE() << "stand-in admin " << path << ": not JSON";
    return nullptr;
  }
  return v;
}

std::string StandInProcess::IssueCode(const std::string& siteCollectorID) {
  Json body = Json::object();
  if (!siteCollectorID.empty()) body["site_collector_id"] = siteCollectorID;
  Json r = Admin("POST", "/admin/codes", body);
  return r.is_object() ? r.value("code", "") : "";
}

StandInProcess::Json StandInProcess::SetSite(const Json& site) { return Admin("PUT", "/admin/site", site); }

void StandInProcess::AddRules(const Json& rules) { Admin("POST", "/admin/rules", Json{{"rules", rules}}); }

void StandInProcess::ClearRules() { Admin("DELETE", "/admin/rules"); }

StandInProcess::Json StandInProcess::Received(const std::string& kind) {
  Json r = Admin("GET", "/admin/received?kind=" + kind);
  return r.is_object() ? r["items"] : Json::array();
}

StandInProcess::Json StandInProcess::Stats() { return Admin("GET", "/admin/stats"); }

}  // namespace sc::testing
