// The service facility under systemd: a unit file per service, managed
// through `systemctl`, and the notify socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/service_manager.h"
#include "platform/signals.h"
#include "platform/system_error.h"

// The program has to declare this itself; passing it to posix_spawnp gives `systemctl` this
// process's environment.
extern char** environ;

namespace sc::service {

namespace {

using namespace std::chrono_literals;

// What a call of `systemctl` may take (a start or stop is asked for
// without waiting for it: --no-block).
constexpr Duration kSystemctlLimit = 30s;
// The longest output of `systemctl` kept.
constexpr size_t kOutputLimit = 64 * 1024;

// A variable set to nothing counts as unset and gives the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
std::string SystemctlPath() { return EnvOr("SITE_COLLECTOR_SYSTEMCTL", "systemctl"); }
std::string UnitDir() { return EnvOr("SITE_COLLECTOR_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }
std::string UnitPath(const std::string& name) { return UnitDir() + "/" + name + ".service"; }

// Runs `systemctl args...` within the limit; gives its output (standard
// output and standard error together). A non-zero exit is an error that
// quotes the output's first line.
Result<std::string> Systemctl(const std::vector<std::string>& args) {
  const std::string program = SystemctlPath();
  std::string shown = "systemctl";
  for (const auto& a : args) shown += " " + a;
  int out[2];
  // Both ends close on exec, so the child keeps only the copies that the dup2 actions place on
  // descriptors 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(SystemError(shown, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop would never see end of file and each
  // call would run into the time limit.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    return Fail(SystemError(shown, spawned));
  }
  std::string output;
  // The deadline is fixed once and each turn polls only for the time left, so a program that
  // trickles output cannot stretch the limit: after 12 s the next poll waits at most 18 s.
  const auto deadline = SteadyClock::now() + kSystemctlLimit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output beyond the limit is still read but dropped, so the child does not block on a full
    // pipe. With 65,000 bytes kept, a read of 4,096 adds only the 536 that fit.
    if (output.size() < kOutputLimit) output.append(buf, static_cast<size_t>(std::min<size_t>(got, kOutputLimit - output.size())));
  }
  close(out[0]);
  // A child that overran the limit is killed so that the wait below can end. The wait runs on both
  // paths, because a child that is not waited for stays behind as a zombie.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Failf("{}: no answer within {} s", shown, std::chrono::duration_cast<std::chrono::seconds>(kSystemctlLimit).count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string first = output.substr(0, output.find('\n'));
    // A child ended by a signal has no exit status, so it is shown as 128 plus the signal number:
    // SIGTERM (15) gives 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (first.empty()) return Failf("{}: exit status {}", shown, code);
    return Failf("{}: exit status {}: {}", shown, code, first);
  }
  return output;
}

// One word of an ExecStart line: bare when it holds only characters that
// systemd takes literally, else double-quoted with backslash escapes. "%"
// (a unit specifier) and "$" (a variable) are doubled in either form.
Result<std::string> ExecWord(std::string_view word) {
  // An empty word starts out as not bare, so it is written as a pair of quotes; written bare it
  // would vanish from the line and shift the arguments after it.
  bool bare = !word.empty();
  for (unsigned char c : word) {
    // A line break would end the ExecStart line inside the word, so control characters are
    // refused, not escaped.
    if (c < 0x20 || c == 0x7f) return Fail("a command word holds a control character");
    if (!(std::isalnum(c) || std::strchr("/._-:@=+,", c) || c >= 0x80)) bare = false;
  }
  // The word 50% "x" holds a blank and quotes, so it is not bare and becomes "50%% \"x\"". A quote
  // or backslash is outside the literal set, so escapes occur only inside quotes.
  std::string out;
  if (!bare) out.push_back('"');
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  if (!bare) out.push_back('"');
  return out;
}

// The unit's lines of restart after failure: after the ExecStart line.
std::string RestartLines(const FailureActionsRecord& r) {
  if (r.actions.empty()) return "Restart=no\n";
  const uint32_t ms = r.actions.front().delayMilliseconds;
  // The fraction is padded to three digits: 1050 ms gives 1.050, where an unpadded 1.50 would mean
  // 1500 ms. Whole seconds carry no fraction, so 2000 ms gives 2.
  return fmt::format("Restart=on-failure\nRestartSec={}{}\n", ms / 1000, ms % 1000 ? fmt::format(".{:03}", ms % 1000) : "");
}

Result<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(fmt::format("open {}", path), errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block is added: a file of exactly 65,536 bytes passes, one byte more is
    // refused.
    if (text.size() > 64 * 1024) {
      close(fd);
      return Failf("{}: larger than 64 KiB", path);
    }
  }
  close(fd);
  return text;
}

// Writes `text` to `path` (mode 0644: systemd and administrators read
// units) through a temporary file that is flushed and then moved over it;
// with `exclusive`, an existing `path` is refused.
Status WriteUnitFile(const std::string& path, const std::string& text, bool exclusive) {
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SystemError(fmt::format("create {}", temp), errno));
  // The mode given to open is narrowed by the umask and ignored for a temporary file left from
  // before, so it is set again here.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may change errno before the message is built.
      const int e = errno;
      close(fd);
      unlink(temp.c_str());
      return Fail(SystemError(fmt::format("write {}", temp), e));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temp.c_str());
    return Fail(SystemError(fmt::format("write {}", temp), errno));
  }
  if (exclusive) {
    // link() refuses an existing target, so two installs cannot both win.
    if (link(temp.c_str(), path.c_str()) != 0) {
      const int e = errno;
      unlink(temp.c_str());
      if (e == EEXIST) return Failf("unit {} already exists", path);
      return Fail(SystemError(fmt::format("create {}", path), e));
    }
    // After link() the file has two names, so the temporary one is removed; rename() below uses it
    // up by itself.
    unlink(temp.c_str());
  } else if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return Fail(SystemError(fmt::format("replace {}", path), e));
  }
  return Ok();
}

// Holds only names, no handle: the operations run `systemctl` or read the unit file afresh, so two
// objects for one name see the same state. Changes to the unit file are followed by a
// daemon-reload, because systemd works from its loaded copy until then.
class SystemdService final : public Service {
 public:
  explicit SystemdService(std::string name) : name_(std::move(name)), unit_(name_ + ".service") {}

  const std::string& Name() const override { return name_; }

  Status Start() override { return Run({"start", "--no-block", unit_}); }

  Status Control(uint32_t control) override {
    // Stop and shutdown both become a stop job that is queued without waiting; QueryStatus shows
    // how far it has come.
    if (control == kControlStop || control == kControlShutdown) return Run({"stop", "--no-block", unit_});
    if (control == kControlInterrogate) return Ok();
    return Failf("control {} is not supported by systemd", control);
  }

  Result<StatusInfo> QueryStatus() override {
    SC_ASSIGN_OR_RETURN(std::string out, Systemctl({"show", "--property=ActiveState,MainPID,ExecMainStatus", unit_}));
    StatusInfo info;
    // Stays empty when the output has no ActiveState line, so the call then fails below and does
    // not report a stopped service.
    std::string active;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      // May land one past the end when the last line has no newline; the loop condition then stops
      // before the next substr.
      at = end + 1;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "ActiveState") active = value;
      if (key == "MainPID") info.processId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      if (key == "ExecMainStatus") info.win32ExitCode = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    if (active == "active" || active == "reloading")
      info.state = State::kRunning;
    else if (active == "activating")
      info.state = State::kStartPending;
    else if (active == "deactivating")
      info.state = State::kStopPending;
    else if (active == "inactive" || active == "failed")
      info.state = State::kStopped;
    else
      return Failf("systemctl show {}: unknown state \"{}\"", unit_, active);
    return info;
  }

  // Gives the text after the first "ExecStart=" (10 characters) as it stands in the unit, still
  // quoted and with "%" and "$" doubled. SplitCommandLine turns it back into words.
  Result<std::string> QueryCommandLine() override {
    SC_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(UnitPath(name_)));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + at, end - at);
      at = end + 1;
      if (line.starts_with("ExecStart=")) return std::string(line.substr(10));
    }
    return Failf("{}: no ExecStart line", UnitPath(name_));
  }

  // Rewrites the unit's restart lines (systemd knows one delay: the first).
  Status SetFailureActions(const FailureActionsRecord& record) override {
    const std::string path = UnitPath(name_);
    SC_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(path));
    std::string rewritten;
    bool placed = false;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + at, end - at);
      at = end + 1;
      // The old restart lines are dropped wherever they stand and the new ones go in after
      // ExecStart, so repeated calls replace them and do not pile up.
      if (line.starts_with("Restart=") || line.starts_with("RestartSec=")) continue;
      rewritten.append(line);
      rewritten.push_back('\n');
      if (line.starts_with("ExecStart=")) {
        rewritten += RestartLines(record);
        placed = true;
      }
    }
    // Checked before anything is written, so a unit without an ExecStart line stays as it was.
    if (!placed) return Failf("{}: no ExecStart line", path);
    SC_TRY(WriteUnitFile(path, rewritten, false));
    return Run({"daemon-reload"});
  }

  // Restart=on-failure already counts every non-zero exit as a failure.
  Status SetFailureActionsFlag(bool) override { return Ok(); }

  // Rebuilds the record from the unit file, so it holds at most one action and the reset period
  // stays 0. A record set with delays of 5 s, 10 s and 60 s reads back as a single 5 s action;
  // "Restart=no" gives no actions.
  Result<FailureActionsRecord> QueryFailureActions() override {
    SC_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(UnitPath(name_)));
    FailureActionsRecord r;
    bool onFailure = false;
    double seconds = 0;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line == "Restart=on-failure") onFailure = true;
      if (line.starts_with("RestartSec=")) seconds = std::strtod(line.c_str() + 11, nullptr);
    }
    if (onFailure) {
      // Adding a half rounds to the nearest millisecond, since a decimal fraction times 1000 may
      // fall just below the whole number and would be cut to one less.
      r.actions.push_back({1, static_cast<uint32_t>(seconds * 1000 + 0.5)});
      r.failureActionsOnNonCrashFailures = true;
    }
    return r;
  }

  // Disabling comes first, while the unit file with its [Install] section is still there to be
  // read. A file that is already gone is accepted, and the reload makes systemd drop its copy. A
  // running service is not stopped here.
  Status Delete() override {
    SC_TRY(Run({"disable", unit_}));
    const std::string path = UnitPath(name_);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError(fmt::format("remove {}", path), errno));
    return Run({"daemon-reload"});
  }

 private:
  static Status Run(const std::vector<std::string>& args) {
    SC_TRY(Systemctl(args));
    return Ok();
  }

  // Must stay declared before `unit_`, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  std::string name_;
  std::string unit_;
};

class SystemdManager final : public Manager {
 public:
  Result<std::unique_ptr<Service>> Create(const CreateRecord& r) override {
    const std::string path = UnitPath(r.name);
    // With Type=notify, systemd counts the service as activating until it receives "READY=1",
    // which RunService sends when the handler reports kRunning. The command line goes in unchanged
    // because ExecWord has already escaped it; escaping it again would double its signs twice.
    std::string unit = fmt::format(
        "# {}: {}\n"
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={}\n"
        "UMask=0077\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        r.displayName, r.description, r.displayName, r.commandLine);
    SC_TRY(WriteUnitFile(path, unit, true));
    auto service = std::make_unique<SystemdService>(r.name);
    // systemd has to load the new file before the unit can be managed, and enabling then links it
    // into multi-user.target for the next boot. If either call fails, its error is returned and
    // the file stays in place.
    SC_TRY(Systemctl({"daemon-reload"}));
    SC_TRY(Systemctl({"enable", r.name + ".service"}));
    return std::unique_ptr<Service>(std::move(service));
  }

  Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t) override {
    struct stat st {};
    if (stat(UnitPath(name).c_str(), &st) != 0) {
      if (errno == ENOENT) return Failf("the service {} is not installed", name);
      return Fail(SystemError(fmt::format("stat {}", UnitPath(name)), errno));
    }
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(name));
  }
};

}  // namespace

Result<CreateRecord> BuildCreateRecord(const Settings& s) {
  if (!s.program.starts_with("/")) return Fail("program path is not absolute");
  CreateRecord r;
  r.name = s.name;
  r.displayName = s.displayName;
  r.description = s.description;
  // Words are escaped one by one and joined by single blanks, so a blank inside an argument stays
  // within its quotes: /opt/a with the argument x y gives /opt/a "x y".
  SC_ASSIGN_OR_RETURN(r.commandLine, ExecWord(s.program));
  for (const auto& a : s.arguments) {
    SC_ASSIGN_OR_RETURN(std::string w, ExecWord(a));
    r.commandLine += " " + w;
  }
  return r;
}

// The inverse of ExecWord: words separated by blanks, double or single
// quotes, backslash escapes, "%%" and "$$".
Result<std::vector<std::string>> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    // Quotes switch on and off within a word, so a"b c"d is the one word ab cd. A pair of quotes
    // with nothing between them still adds an empty word, matching what ExecWord writes for one.
    char quote = 0;
    for (; i < n; ++i) {
      const char c = line[i];
      if (!quote && (c == ' ' || c == '\t')) break;
      if (!quote && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      if (quote && c == quote) {
        quote = 0;
        continue;
      }
      // The escaped character is taken in the same step, so an escaped quote never reaches the
      // quote tests above. This holds inside single quotes too.
      if (c == '\\') {
        if (++i >= n) return Fail("command line ends in a backslash");
        word.push_back(line[i]);
        continue;
      }
      // Skips the first sign of a pair, so "%%%%" gives "%%"; a single sign is kept as it is.
      if ((c == '%' || c == '$') && i + 1 < n && line[i + 1] == c) ++i;
      word.push_back(c);
    }
    if (quote) return Fail("command line has an unclosed quote");
    words.push_back(std::move(word));
  }
  return words;
}

// There is no connection to open: whether systemd answers shows only when a later operation runs
// `systemctl`.
Result<std::unique_ptr<Manager>> Manager::Connect(uint32_t) {
  return std::unique_ptr<Manager>(std::make_unique<SystemdManager>());
}

Result<bool> IsServiceProcess() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An empty value counts as unset, the same test NotifySystemd makes before it sends.
  return socket && *socket;
}

Status NotifySystemd(const std::string& message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  // A name as long as the field is refused too, which leaves room for the terminating NUL of a
  // path.
  if (length >= sizeof addr.sun_path) return Fail("NOTIFY_SOCKET names a socket path that is too long");
  std::memcpy(addr.sun_path, name, length);
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  // In an abstract name each counted byte belongs to the name, so counting the NUL would address a
  // different socket.
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no terminating NUL counted
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("notify socket", errno));
  // A full receive queue would block the send, so each attempt gives up after 5 s.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssize_t sent;
  do {
    sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
  } while (sent < 0 && errno == EINTR);
  // Saved because close may change errno.
  const int e = errno;
  close(fd);
  if (sent < 0) return Fail(SystemError(fmt::format("notify {}", name), e));
  return Ok();
}

Result<uint32_t> RunService(const std::string&, const Handler& handler) {
  // The interrupt and termination signals (systemd's stop sends the
  // latter) arrive as one stop request.
  auto signals = SignalContext::Notify(Context::Background());
  // The watcher waits on a child context that ends either with a signal or through stopWatching.
  // It then asks the signal context which it was, so a service that ends by itself gets no stop
  // request.
  auto [watch, stopWatching] = WithCancel(signals->context());
  std::thread watcher([&, watch = watch] {
    watch.Wait();
    if (signals->context().Done()) handler.control(kControlStop);
  });
  const auto report = [](const Report& r) {
    // Nothing to tell systemd for the other states; a socket that cannot
    // be reached changes nothing for the service itself.
    if (r.state == State::kRunning) (void)NotifySystemd("READY=1");
    if (r.state == State::kStopPending) (void)NotifySystemd("STOPPING=1");
  };
  // `run` holds this thread until the service ends. A signal that arrives just as it returns can
  // still lead to a call of `control`, so the handler must accept one until the join is done.
  const uint32_t code = handler.run(report);
  stopWatching();
  // The watcher uses `signals` and `handler` by reference, so it must end before they go out of
  // scope; destroying a thread that is still joinable would also terminate the process.
  watcher.join();
  return code;
}

}  // namespace sc::service
