// The `service` subcommand, installedOptions, the console and the launch
// error box, against recording stand-ins of the platform facilities (the
// real service managers are exercised by the process tests).
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/paths.h"
#include "testing/temp_dir.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

// Shared by the fake manager and the services it hands out. `calls` keeps the order of calls
// across both; the errors and `state` are set by a test beforehand to script the answers, and a
// default Error means success.
struct Recorder {
  std::vector<std::string> calls;
  service::CreateRecord created;
  service::FailureActionsRecord actions;
  std::string commandLine;
  service::State state = service::State::kStopped;
  Error createError, actionsError, flagError, openError;
};

class FakeService final : public service::Service {
 public:
  // Keeps a reference, so the Recorder has to outlive the service.
  FakeService(Recorder& r, std::string name) : r_(r), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Status Start() override { return Call("start"); }
  Status Control(uint32_t c) override { return Call("control " + std::to_string(c)); }
  Result<service::StatusInfo> QueryStatus() override {
    r_.calls.push_back("status");
    return service::StatusInfo{r_.state, 0, 0};
  }
  // Not added to `calls`, like QueryFailureActions, so expected call lists don't mention these
  // reads.
  Result<std::string> QueryCommandLine() override { return r_.commandLine; }
  // The settings are kept and the call recorded before the scripted error is returned, so a
  // refused call still shows up.
  Status SetFailureActions(const service::FailureActionsRecord& a) override {
    r_.actions = a;
    r_.calls.push_back("actions");
    return ToStatus(r_.actionsError);
  }
  Status SetFailureActionsFlag(bool on) override {
    r_.calls.push_back(on ? "flag on" : "flag off");
    return ToStatus(r_.flagError);
  }
  Result<service::FailureActionsRecord> QueryFailureActions() override { return r_.actions; }
  Status Delete() override { return Call("delete"); }

 private:
  Status Call(std::string what) {
    r_.calls.push_back(std::move(what));
    return Ok();
  }
  Recorder& r_;
  std::string name_;
};

class FakeManager final : public service::Manager {
 public:
  explicit FakeManager(Recorder& r) : r_(r) {}
  // A refused creation is recorded as a call but leaves `created` untouched. On success the caller
  // owns a service that writes to the same Recorder.
  Result<std::unique_ptr<service::Service>> Create(const service::CreateRecord& record) override {
    r_.calls.push_back("create");
    if (r_.createError) return Fail(r_.createError);
    r_.created = record;
    return std::unique_ptr<service::Service>(std::make_unique<FakeService>(r_, record.name));
  }
  Result<std::unique_ptr<service::Service>> Open(const std::string& name, uint32_t access) override {
    // The access mask is part of the recorded text, so a change in the rights asked for breaks the
    // comparison.
    r_.calls.push_back("open " + name + " " + std::to_string(access));
    if (r_.openError) return Fail(r_.openError);
    return std::unique_ptr<service::Service>(std::make_unique<FakeService>(r_, name));
  }

 private:
  Recorder& r_;
};

// Captures what the command writes.
struct Output {
  // Declared before `f`: the folder must exist when the file is opened, and it is destroyed only
  // after the destructor has closed the file.
  testing::TempDir dir;
  std::FILE* f = std::fopen(dir.Join("out").c_str(), "w+");
  ~Output() { std::fclose(f); }
  std::string Text() {
    // Flush and rewind are needed between writing and reading on one stream. At most 4096 bytes
    // are returned, which is ample for the single line a command prints here.
    std::fflush(f);
    std::rewind(f);
    std::string s(4096, '\0');
    s.resize(std::fread(s.data(), 1, s.size(), f));
    return s;
  }
};

// The listen address differs from the default, so a test can tell that it was passed on; the
// storage limit stays at its default.
options Opts(std::string dataDir) {
  options o;
  o.dataDir = std::move(dataDir);
  o.listen = "127.0.0.1:18766";
  return o;
}

TEST(ServiceActionTest, InstallCreatesTheServiceWithItsSettingsAndRecovery) {
  Recorder r;
  FakeManager m(r);
  Output out;
  // Already absolute, so the path is expected back unchanged in the command line.
  const std::string data = std::filesystem::absolute(out.dir.Join("data")).string();
  ASSERT_TRUE(serviceActionWith(m, "install", Opts(data), out.f));
  // The recovery settings belong to the service that creation returns, so "create" has to be
  // first.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create", "actions", "flag on"}));
  EXPECT_EQ(r.created.name, collectorServiceName());
  EXPECT_EQ(r.created.displayName, "Korval Site Collector");
  EXPECT_EQ(r.created.description, "Read-only generator collection with a durable local queue");
  EXPECT_EQ(r.created.serviceType, 0x10u);
  EXPECT_EQ(r.created.startType, 2u);
  EXPECT_EQ(r.created.errorControl, 0u);
  // Split into words again so that the comparison doesn't depend on how the line is quoted. Seven
  // words are the program and three pairs of flag and value.
  auto words = service::SplitCommandLine(r.created.commandLine);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 7u) << r.created.commandLine;
  EXPECT_EQ(words->front(), *ExecutablePath());
  EXPECT_EQ(std::vector<std::string>(words->begin() + 1, words->end()),
            (std::vector<std::string>{"-data-dir", data, "-listen", "127.0.0.1:18766", "-storage-limit-bytes",
                                      "10737418240"}));
  // 86400 seconds is one day.
  EXPECT_EQ(r.actions.resetPeriodSeconds, 86400u);
  EXPECT_EQ(r.actions.actions,
            (std::vector<service::FailureActionsRecord::Action>{{1, 10000}, {1, 30000}}));
  EXPECT_EQ(out.Text(), "") << "success prints nothing";
}

TEST(ServiceActionTest, InstallMakesARelativeDataFolderAbsolute) {
  Recorder r;
  FakeManager m(r);
  Output out;
  ASSERT_TRUE(serviceActionWith(m, "install", Opts("relative-data"), out.f));
  auto words = service::SplitCommandLine(r.created.commandLine);
  ASSERT_TRUE(words && words->size() == 7u);
  // Word 0 is the program, word 1 is "-data-dir" and word 2 its value, resolved against the
  // directory the install ran in.
  EXPECT_EQ((*words)[2], (std::filesystem::current_path() / "relative-data").string());
}

TEST(ServiceActionTest, InstallErrors) {
  const Error exists = Error::New("the specified service already exists");
  const Error denied = Error::New("permission denied");
  // Wraps errSettingUnsupported under a longer text, so it has to be recognised by the wrapped
  // error and not by its message.
  const Error unsupported = Error::Wrap("the service manager does not support this setting: the level is invalid",
                                        service::errSettingUnsupported);
  struct Case {
    const char* name;
    Error create, actions, flag;
    Error expected;  // none: success
    std::vector<std::string> calls;
  };
  // Each refusal ends the sequence at that call, and no "delete" follows a service already
  // created. The flag is the one step with an error that still counts as success, and only when
  // the manager doesn't know the setting; "permission denied" from the same call fails the
  // install.
  const Case cases[] = {
      {"creation refused", exists, {}, {}, exists, {"create"}},
      {"recovery refused", {}, denied, {}, denied, {"create", "actions"}},
      {"flag refused", {}, {}, denied, denied, {"create", "actions", "flag on"}},
      {"flag unknown to the manager", {}, {}, unsupported, {}, {"create", "actions", "flag on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.createError = c.create;
    r.actionsError = c.actions;
    r.flagError = c.flag;
    FakeManager m(r);
    Output out;
    Status st = serviceActionWith(m, "install", Opts(out.dir.Join("d")), out.f);
    EXPECT_EQ(r.calls, c.calls);
    if (c.expected) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.expected) << "the manager's error, unchanged";
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
  }
}

// Covers each action but install. All of them, even "status", open the service with kAccessAll.
TEST(ServiceActionTest, OtherActionsOpenTheServiceFirst) {
  struct Case {
    std::string action;
    service::State state;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    std::string printed;
  };
  const std::string open = "open " + collectorServiceName() + " " + std::to_string(service::kAccessAll);
  // "stop" sends control code 1, and "status" prints the state as a number: 4 for running, 1 for
  // stopped. "uninstall" asks for the state first and deletes only a stopped service, so one that
  // is still stopping is refused too. An unknown word is refused only after the open.
  const Case cases[] = {
      {"start", service::State::kStopped, "", {open, "start"}, ""},
      {"stop", service::State::kRunning, "", {open, "control 1"}, ""},
      {"status", service::State::kRunning, "", {open, "status"}, collectorServiceName() + ": 4\n"},
      {"status", service::State::kStopped, "", {open, "status"}, collectorServiceName() + ": 1\n"},
      {"uninstall", service::State::kStopped, "", {open, "status", "delete"}, ""},
      {"uninstall", service::State::kRunning, "stop the service before uninstalling it", {open, "status"}, ""},
      {"uninstall", service::State::kStopPending, "stop the service before uninstalling it", {open, "status"}, ""},
      {"restart", service::State::kRunning, "unknown service action", {open}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Recorder r;
    r.state = c.state;
    FakeManager m(r);
    Output out;
    Status st = serviceActionWith(m, c.action, Opts("D"), out.f);
    if (c.error.empty())
      EXPECT_TRUE(st) << st.error().text();
    else
      EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(out.Text(), c.printed);
  }
  // Not installed: the open error comes before the action word is looked at.
  Recorder r;
  // "restart" would give "unknown service action" if the open worked, so getting this error back
  // proves the order.
  r.openError = Error::New("the specified service does not exist as an installed service");
  FakeManager m(r);
  Output out;
  Status st = serviceActionWith(m, "restart", Opts("D"), out.f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), r.openError);
}

TEST(InstalledOptionsTest, ReadsBackWhatInstallWrote) {
  Recorder r;
  FakeService svc(r, collectorServiceName());
  const std::string program = *ExecutablePath();
  // A space, quotes and a trailing backslash are the hard cases for quoting: a backslash right
  // before a closing quote would escape it if it weren't doubled.
  const std::string data = std::filesystem::absolute("Data Dir \"x\"").string() + "\\";
  struct Case {
    std::vector<std::string> args;
    std::string dataDir, listen;
    int64_t limit;
    std::string error;
  };
  // Options keep what was parsed before an error: the limit of 5 is reported although it is
  // refused, and a -listen without value leaves both defaults in place.
  const Case cases[] = {
      {{"-data-dir", data, "-listen", "127.0.0.1:9", "-storage-limit-bytes", "2097152"}, data, "127.0.0.1:9", 2097152,
       ""},
      {{"-storage-limit-bytes", "5"}, "", "127.0.0.1:8766", 5, "storage limit must be at least 1 MiB"},
      {{"-listen"}, "", "127.0.0.1:8766", 10737418240, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    // Builds the line through the service layer's own quoting, so the loop checks a full round
    // trip from words to line and back.
    auto record = service::BuildCreateRecord({"n", "d", "", program, c.args});
    ASSERT_TRUE(record) << record.error().text();
    SCOPED_TRACE(record->commandLine);
    r.commandLine = record->commandLine;
    InstalledCollector got = installedOptions(svc);
    if (c.error.empty())
      EXPECT_TRUE(got.status) << got.status.error().text();
    else
      EXPECT_EQ(got.status.error().text(), c.error);
    EXPECT_EQ(got.executable, program) << "also with an option error";
    // An empty entry means the folder isn't compared, as the default depends on the machine's
    // environment.
    if (!c.dataDir.empty()) EXPECT_EQ(got.opts.dataDir, c.dataDir);
    EXPECT_EQ(got.opts.listen, c.listen);
    EXPECT_EQ(got.opts.storageLimit, c.limit);
  }
  // An empty line holds no program word, which is an error of its own and not one from the option
  // parser.
  r.commandLine = "";
  EXPECT_EQ(installedOptions(svc).status.error().text(), "invalid installed collector command");
}

// A desktop whose every facility records its calls.
struct DesktopRecorder {
  bool outUsable = true, errUsable = true, attaches = true;
  std::vector<std::string> calls;
  // The functions capture `this`, so the recorder must stay alive and in place while the Desktop
  // is used.
  Desktop Make() {
    Desktop d;
    d.open = [this](const std::string& url) {
      calls.push_back("open " + url);
      return Ok();
    };
    // Answers from the flags without recording, so a case that expects no calls may still have
    // asked about the streams.
    d.usable = [this](StdStream s) { return s == StdStream::kOutput ? outUsable : errUsable; };
    d.attachParentConsole = [this] {
      calls.push_back("attach");
      return attaches;
    };
    // Recorded by stream, which lets a case show that only the unusable one was reopened.
    d.reopenOnConsole = [this](StdStream s) {
      calls.push_back(s == StdStream::kOutput ? "reopen output" : "reopen error");
      return true;
    };
    d.errorBox = [this](const std::string& caption, const std::string& text) {
      calls.push_back("box " + caption + ": " + text);
    };
    return d;
  }
};

TEST(PrepareConsoleTest, AttachesOnlyForConsoleCommandsWithoutUsableStreams) {
  struct Case {
    Args args;
    bool out, err, attaches;
    std::vector<std::string> calls;
  };
  // No arguments and the two update words never attach, even with both streams unusable. Otherwise
  // one unusable stream is enough to attach, only the unusable ones are reopened, output before
  // error, and after a failed attach none is.
  const Case cases[] = {
      {{}, false, false, true, {}},
      {{"update-helper", "-plan", "p"}, false, false, true, {}},
      {{"update-recover"}, false, false, true, {}},
      {{"service", "status"}, true, true, true, {}},
      {{"service", "status"}, false, false, true, {"attach", "reopen output", "reopen error"}},
      {{"-version"}, false, true, true, {"attach", "reopen output"}},
      {{"run"}, true, false, true, {"attach", "reopen error"}},
      {{"run"}, false, false, false, {"attach"}},
  };
  for (const auto& c : cases) {
    DesktopRecorder d;
    d.outUsable = c.out;
    d.errUsable = c.err;
    d.attaches = c.attaches;
    prepareConsoleWith(c.args, d.Make());
    EXPECT_EQ(d.calls, c.calls) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST(ShowLaunchErrorTest, ShowsTheTrimmedErrorOnlyForAStartWithoutArguments) {
  // Spaces and newlines on both sides, which must be gone in the box text.
  const Error err = Error::New(" \n" + std::string(kNotInstalledText) + "\n ");
  {
    DesktopRecorder d;
    showLaunchErrorWith({}, err, d.Make());
    EXPECT_EQ(d.calls, std::vector<std::string>{"box Korval Dev Site Collector: " + std::string(kNotInstalledText)});
  }
  {
    DesktopRecorder d;
    showLaunchErrorWith({"run"}, err, d.Make());
    EXPECT_TRUE(d.calls.empty()) << "with arguments the error only goes to the log";
  }
  {
    DesktopRecorder d;
    // An empty Error stands for a launch that went well, so no box appears even without arguments.
    showLaunchErrorWith({}, Error(), d.Make());
    EXPECT_TRUE(d.calls.empty());
  }
}

}  // namespace
}  // namespace sc::app
