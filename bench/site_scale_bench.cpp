// A whole site against the collection loop: 1,000 commissioned 1.38
// assignments (the configuration's maximum) on 100 controller endpoints,
// 10 per endpoint, read by the real `Runtime` collection loop through a real
// `ModbusReader` into a real `Outbox` in a temporary directory, at a 10 s and
// at a 1 s polling interval, each for a fixed period.
//
// The controllers are served by the `modbus-sim` executable as a child
// process, so the CPU time and peak memory reported are the collector's
// alone. The simulator serves one unit per endpoint, so the 10 assignments
// of an endpoint all address its unit 1: the same traffic as 10 units behind
// one gateway, read one after another by one batch.
//
// Baselines measured just before each run, in the same directory: the
// durable commit ceiling of the disk, a bare SQLite insert-and-commit loop
// with the store's pragmas (rollback journal, full synchronisation) and a
// payload of one observation's size, alone and beside a spinning thread;
// and one caller of `Put` in a loop. Every stored observation costs one such
// commit, so achieved acquisitions/s ÷ commit ceiling is the share of the
// disk used. A shared disk's rate moves a lot from minute to minute, so the
// ratios are the figures to compare between runs. Likewise for the CPU: the
// read plan's bare Modbus exchanges at the site's pace give the floor that
// the machine puts under any collector, and the collector's CPU divided by
// it is the figure to compare between runs.
//
// Start lateness is the acquisition's start minus its due time; the figures
// "from the third interval on" leave out the start-up burst, in which every
// assignment is due at once. Every assignment is read once at the start and
// then again at the first slot of its own grid, which is up to one interval
// later, so over a short run the achieved rate is above the requested one by
// that extra round.
//
//   bench_site_scale [--period=SECONDS] [benchmark flags]
//
// --period (default 60) is the length of each of the two runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/uuid.h"
#include "collector/profile/collect.h"
#include "collector/runtime/runtime.h"
#include "collector/transport/modbus_frame.h"
#include "collector/store/outbox.h"
#include "collector/transport/modbus_reader.h"
#include "protocol/deif_profiles.h"
#include "testing/simulator_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

constexpr int kEndpoints = 100;
constexpr int kPerEndpoint = 10;
constexpr int kAssignments = kEndpoints * kPerEndpoint;
constexpr Duration kCeilingRun = std::chrono::seconds(3);

int periodSeconds = 60;

using testing::SimulatorProcess;

// User plus system CPU time of process `pid` so far.
double CPUSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: state is
  // field 3, utime 14 and stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

SimulatorProcess& Simulator() {
  static SimulatorProcess sim({"--wait-stdin", "--json", [] {
                                 std::string json = "[";
                                 for (int i = 0; i < kEndpoints; ++i)
                                   json += fmt::format("{}{{\"profile\":\"{}\",\"unit_id\":1}}", i ? "," : "",
                                                       kProfileY);
                                 return json + "]";
                               }()});
  return sim;
}

const std::vector<int>& Ports() {
  static const std::vector<int> ports = Simulator().Ports();
  return ports;
}

Assignment SiteAssignment(int index, int port, int intervalSeconds) {
  Assignment a;
  a.CollectorID = fmt::format("generator-{:04d}", index);
  a.Name = fmt::format("Generator {}", index);
  a.ConfigRevision = 1;
  a.PollIntervalSeconds = intervalSeconds;
  Settings& s = a.Settings;
  s.SiteCollectorID = "site-1";
  s.GatewayID = fmt::format("gateway-{}", port);
  s.Channel = "lan";
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Transport = "modbus_tcp";
  s.UnitID = 1;
  s.Profile = kProfileY;
  s.Firmware = "1.38.0";
  s.Variant = "GEN";
  s.EngineeringUnits = "metric";
  s.Commissioned = true;
  s.DeviceID = fmt::format("device-{:04d}", index);
  return a;
}

double CPUSeconds(const rusage& u) {
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

rusage Usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One register read of an acquisition's read plan.
struct PlannedRead {
  uint8_t function = 0;
  uint16_t address = 0, count = 0;
};

// Passes reads on to a reader and notes each one.
class RecordingReader final : public RegisterReader {
 public:
  explicit RecordingReader(RegisterReader& inner) : inner_(inner) {}
  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t function,
                                     uint16_t address, uint16_t count) override {
    plan.push_back({function, address, count});
    return inner_.Read(ctx, settings, function, address, count);
  }
  std::vector<PlannedRead> plan;

 private:
  RegisterReader& inner_;
};

// The reads of one acquisition of the site's profile, in order.
std::vector<PlannedRead> readPlan;

// One acquisition from the first controller, which must be complete for
// the figures to mean anything. Notes the read plan on the way.
Observation SampleObservation() {
  ModbusReader modbus;
  RecordingReader reader(modbus);
  Clock clock;
  const Time t = Now();
  clock.Sync(t, t, t);
  Observation obs = Collect(Context::Background(), reader, clock, SiteAssignment(0, Ports().front(), 10));
  readPlan = reader.plan;
  if (!obs.Complete) {
    fmt::print(stderr, "the simulated controller gives an incomplete observation: {}\n", obs.ErrorCode);
    std::exit(1);
  }
  return obs;
}

// Durable commits per second: one row of `payloadBytes` per transaction,
// with the store's journal and synchronisation pragmas, for `kCeilingRun`.
// With `busyCPU` a second thread spins meanwhile: on a virtual machine the
// completion of a flush reaches an idle processor much later than a busy
// one, so the loop alone understates what the disk gives a busy collector.
double CommitCeiling(const std::string& dir, size_t payloadBytes, bool busyCPU) {
  std::atomic<bool> spinning{busyCPU};
  std::jthread spinner([&] {
    while (spinning.load(std::memory_order_relaxed)) {
    }
  });
  const std::string path = dir + "/ceiling.sqlite";
  sqlite3* db = nullptr;
  auto check = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      fmt::print(stderr, "sqlite: {}\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  check(sqlite3_open(path.c_str(), &db));
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA; CREATE TABLE t(id INTEGER PRIMARY "
                     "KEY AUTOINCREMENT, payload BLOB NOT NULL)",
                     nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(payload) VALUES(?)", -1, &insert, nullptr));
  const std::string payload(payloadBytes, 'x');
  int commits = 0;
  const auto start = SteadyClock::now();
  auto elapsed = [&] { return SteadyClock::now() - start; };
  while (elapsed() < kCeilingRun) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
    sqlite3_bind_blob(insert, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    check(sqlite3_step(insert));
    sqlite3_reset(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    ++commits;
  }
  const double seconds = std::chrono::duration<double>(elapsed()).count();
  spinning = false;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::remove(path.c_str());
  return commits / seconds;
}

// Observations stored per second by one caller of `Put` on a fresh outbox
// in `dir`, for `kCeilingRun`: the store's own ceiling on this disk.
double PutCeiling(const std::string& dir, Observation obs) {
  auto outbox = OpenOutbox(dir, 0);
  if (!outbox) {
    fmt::print(stderr, "{}\n", outbox.error().text());
    std::exit(1);
  }
  int puts = 0;
  const auto start = SteadyClock::now();
  auto elapsed = [&] { return SteadyClock::now() - start; };
  while (elapsed() < kCeilingRun) {
    obs.ID = NewUUIDString();
    if (Status stored = (*outbox)->Put(Context::Background(), obs); !stored) {
      fmt::print(stderr, "{}\n", stored.error().text());
      std::exit(1);
    }
    ++puts;
  }
  return puts / std::chrono::duration<double>(elapsed()).count();
}

// CPU milliseconds per acquisition of the site's Modbus exchanges alone,
// at the site's pace, for `kCeilingRun`: one thread per endpoint with a
// blocking socket sends the read plan's requests one after another and
// reads each answer whole, its endpoint's acquisitions spread evenly over
// the interval like the collector's. Nothing else is done: no checks,
// scheduling, decoding or storing. On a virtual machine most of an
// exchange's cost is the kernel's and the hypervisor's (a sleep for every
// answer, a wake-up of the controller's side for every request), and it
// moves with the host's load from minute to minute; the collector's CPU
// divided by this floor, measured just before, is the figure that moves
// least. -1 when an exchange fails.
double BareExchangesCPUPerAcquisitionMS(int interval) {
  using Steady = std::chrono::steady_clock;
  const auto slot = std::chrono::duration_cast<Steady::duration>(std::chrono::seconds(interval)) / kAssignments;
  const auto start = Steady::now() + std::chrono::milliseconds(100);
  const auto end = start + kCeilingRun;
  std::atomic<uint64_t> acquisitions{0};
  std::atomic<bool> failed{false};
  const rusage before = Usage();
  {
    std::vector<std::jthread> endpoints;
    for (int e = 0; e < kEndpoints; ++e)
      endpoints.emplace_back([&, e] {
        std::vector<std::vector<uint8_t>> requests;
        for (const PlannedRead& r : readPlan)
          requests.push_back(modbus::MBAPFrame(1, 1, modbus::ReadRequestPDU(r.function, r.address, r.count)));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(Ports()[e]));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
        // The endpoint's k-th acquisition has the site-wide slot
        // k × endpoints + e: ten per endpoint per interval.
        for (int64_t k = 0; ok; ++k) {
          const auto due = start + slot * (k * kEndpoints + e);
          if (due >= end) break;
          std::this_thread::sleep_until(due);
          std::array<uint8_t, modbus::kMBAPHeaderSize + 256> answer{};
          for (const auto& request : requests) {
            ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                 ::recv(fd, answer.data(), modbus::kMBAPHeaderSize, MSG_WAITALL) ==
                     static_cast<ssize_t>(modbus::kMBAPHeaderSize);
            const size_t rest = ok ? static_cast<size_t>(answer[4] << 8 | answer[5]) - 1 : 0;
            ok = ok && rest <= 256 &&
                 ::recv(fd, answer.data() + modbus::kMBAPHeaderSize, rest, MSG_WAITALL) == static_cast<ssize_t>(rest);
            if (!ok) break;
          }
          if (ok) acquisitions.fetch_add(1, std::memory_order_relaxed);
        }
        if (!ok) failed = true;
        ::close(fd);
      });
  }
  const double cpu = CPUSeconds(Usage()) - CPUSeconds(before);
  if (failed || acquisitions == 0) return -1;
  return cpu * 1e3 / static_cast<double>(acquisitions.load());
}

// Start-time lateness samples, filled from the batch tasks without a lock.
class Lateness {
 public:
  explicit Lateness(size_t capacity) : samples_(capacity) {}

  void Add(const Time& due, const Time& start) {
    // An assignment's first acquisition has no due time and reports start
    // as its due time; it says nothing about the schedule.
    if (start.Equal(due)) return;
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < samples_.size()) samples_[i] = {due.UnixNano(), start.Sub(due).count()};
  }

  // The q-quantile in milliseconds of the acquisitions due at `since` or
  // later; 0 when there are none.
  double QuantileMS(double q, const Time& since) const {
    std::vector<int64_t> late = from(since);
    if (late.empty()) return 0;
    const size_t k = std::min(late.size() - 1, static_cast<size_t>(q * static_cast<double>(late.size())));
    std::nth_element(late.begin(), late.begin() + static_cast<ptrdiff_t>(k), late.end());
    return static_cast<double>(late[k]) / 1e6;
  }

  double MaxMS(const Time& since) const {
    std::vector<int64_t> late = from(since);
    return late.empty() ? 0 : static_cast<double>(*std::max_element(late.begin(), late.end())) / 1e6;
  }

 private:
  struct Sample {
    int64_t due;   // Unix nanoseconds
    int64_t late;  // nanoseconds
  };

  std::vector<int64_t> from(const Time& since) const {
    const size_t n = std::min(next_.load(), samples_.size());
    std::vector<int64_t> late;
    for (size_t i = 0; i < n; ++i)
      if (samples_[i].due >= since.UnixNano()) late.push_back(samples_[i].late);
    return late;
  }

  std::vector<Sample> samples_;
  std::atomic<size_t> next_{0};
};

struct PhaseFigures {
  int interval = 0;
  double requested = 0, achieved = 0, ceiling = 0, busyCeiling = 0, putCeiling = 0;
  uint64_t stored = 0, missed = 0, faulted = 0;
  std::string fault;  // one of the collection faults at the end, if any
  double p50 = 0, p99 = 0, worst = 0;
  double steadyP50 = 0, steadyP99 = 0, steadyWorst = 0;  // due from the third interval on
  double cpuPerAcquisitionMS = 0, collectorCPUShare = 0, simulatorCPUShare = 0, simulatorCPUPerAcquisitionMS = 0;
  double bareCPUPerAcquisitionMS = 0;  // the exchanges alone, just before the run
  double peakMiB = 0, loadBefore = 0, loadAfter = 0;
};

std::vector<PhaseFigures> figures;

void BM_SiteScale(benchmark::State& state) {
  const int interval = static_cast<int>(state.range(0));
  if (Ports().size() != kEndpoints) {
    state.SkipWithError("the simulator did not start its controllers");
    return;
  }
  const Observation sample = SampleObservation();

  for (auto _ : state) {
    testing::TempDir dir;
    PhaseFigures f;
    f.interval = interval;
    f.ceiling = CommitCeiling(dir.path(), json::Encode(sample).size(), false);
    f.busyCeiling = CommitCeiling(dir.path(), json::Encode(sample).size(), true);
    {
      testing::TempDir putDir;
      f.putCeiling = PutCeiling(putDir.path(), sample);
    }

    f.bareCPUPerAcquisitionMS = BareExchangesCPUPerAcquisitionMS(interval);

    auto outbox = OpenOutbox(dir.path(), 0);
    if (!outbox) return state.SkipWithError(outbox.error().text().c_str());
    auto rt = NewRuntime(**outbox, "bench");
    if (!rt) return state.SkipWithError(rt.error().text().c_str());
    Runtime& runtime = **rt;
    const Time t = Now();
    runtime.Clock->Sync(t, t, t);

    Configuration configuration;
    configuration.SiteRevision = 1;
    configuration.SiteCollectorID = "site-1";
    for (int i = 0; i < kAssignments; ++i)
      configuration.Assignments.push_back(SiteAssignment(i, Ports()[i / kPerEndpoint], interval));
    runtime.setConfiguration(std::move(configuration));

    f.requested = static_cast<double>(kAssignments) / interval;
    Lateness lateness(static_cast<size_t>(f.requested * periodSeconds * 2) + kAssignments);
    runtime.acquisitionStarted = [&](const Time& due, const Time& start) { lateness.Add(due, start); };

    f.loadBefore = LoadAverage();
    const rusage before = Usage();
    const double simBefore = CPUSeconds(Simulator().pid());
    const auto started = SteadyClock::now();
    const Time runStart = Now();
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(periodSeconds));
      runtime.runCollection(ctx);
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const rusage after = Usage();
    f.loadAfter = LoadAverage();

    auto stats = (*outbox)->Stats(Context::Background());
    f.stored = stats ? static_cast<uint64_t>(stats->Depth) : 0;
    f.achieved = static_cast<double>(f.stored) / wall;
    for (const auto& [id, p] : runtime.collectionPerformance()) f.missed += p.MissedDeadlines.value_or(0);
    {
      std::lock_guard lock(runtime.mu);
      for (const auto& [component, text] : runtime.faults) {
        if (!component.starts_with("collection/")) continue;
        ++f.faulted;
        f.fault = text;
      }
    }
    f.p50 = lateness.QuantileMS(0.50, Time());
    f.p99 = lateness.QuantileMS(0.99, Time());
    f.worst = lateness.MaxMS(Time());
    // The first rounds carry the start-up burst: every assignment is due at
    // once when the configuration arrives.
    const Time steady = runStart.Add(2 * std::chrono::seconds(interval));
    f.steadyP50 = lateness.QuantileMS(0.50, steady);
    f.steadyP99 = lateness.QuantileMS(0.99, steady);
    f.steadyWorst = lateness.MaxMS(steady);
    const double cpu = CPUSeconds(after) - CPUSeconds(before);
    f.cpuPerAcquisitionMS = f.stored ? cpu * 1e3 / static_cast<double>(f.stored) : 0;
    f.collectorCPUShare = cpu / wall;
    const double simulatorCPU = CPUSeconds(Simulator().pid()) - simBefore;
    f.simulatorCPUShare = simulatorCPU / wall;
    f.simulatorCPUPerAcquisitionMS = f.stored ? simulatorCPU * 1e3 / static_cast<double>(f.stored) : 0;
    f.peakMiB = static_cast<double>(after.ru_maxrss) / 1024.0;  // kilobytes on Linux

    state.counters["acq/s"] = f.achieved;
    state.counters["requested/s"] = f.requested;
    state.counters["missed"] = static_cast<double>(f.missed);
    state.counters["p50_late_ms"] = f.p50;
    state.counters["p99_late_ms"] = f.p99;
    state.counters["steady_p99_late_ms"] = f.steadyP99;
    state.counters["cpu_ms/acq"] = f.cpuPerAcquisitionMS;
    state.counters["bare_cpu_ms/acq"] = f.bareCPUPerAcquisitionMS;
    state.counters["sim_cpu_ms/acq"] = f.simulatorCPUPerAcquisitionMS;
    state.counters["peak_MiB"] = f.peakMiB;
    state.counters["commits/s"] = f.ceiling;
    state.counters["acq/commit_ceiling"] = f.achieved / f.ceiling;
    state.counters["busy_commits/s"] = f.busyCeiling;
    state.counters["put/s"] = f.putCeiling;
    figures.push_back(f);
  }
}
BENCHMARK(BM_SiteScale)->Arg(10)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintFigures() {
  for (const PhaseFigures& f : figures) {
    fmt::print(
        "\ninterval {} s, {} assignments on {} endpoints, {} s run (load average {:.2f} before, {:.2f} after):\n"
        "  acquisitions/s: {:.1f} achieved of {:.1f} requested ({:.3f}); missed deadlines: {}\n"
        "  assignments with a collection fault at the end: {}{}\n"
        "  start lateness: median {:.2f} ms, 99th percentile {:.2f} ms, worst {:.2f} ms\n"
        "  start lateness from the third interval on: median {:.2f} ms, 99th percentile {:.2f} ms, worst {:.2f} ms\n"
        "  collector CPU: {:.3f} ms per acquisition, {:.0f}% of one core; simulator {:.3f} ms per acquisition, "
        "{:.0f}% of one core\n"
        "  the read plan's exchanges alone at the same pace: {:.3f} ms of CPU per acquisition; collector ÷ that = {:.2f}\n"
        "  collector peak resident memory: {:.1f} MiB (process lifetime)\n"
        "  durable commit ceiling: {:.0f} commits/s; achieved ÷ ceiling = {:.3f}\n"
        "  durable commit ceiling with a busy processor: {:.0f} commits/s; achieved ÷ that = {:.3f}\n"
        "  one caller of Put on this disk: {:.0f} observations/s; achieved ÷ that = {:.3f}\n",
        f.interval, kAssignments, kEndpoints, periodSeconds, f.loadBefore, f.loadAfter, f.achieved, f.requested,
        f.achieved / f.requested, f.missed, f.faulted, f.fault.empty() ? "" : " (" + f.fault + ")", f.p50, f.p99, f.worst, f.steadyP50, f.steadyP99, f.steadyWorst, f.cpuPerAcquisitionMS,
        f.collectorCPUShare * 100, f.simulatorCPUPerAcquisitionMS, f.simulatorCPUShare * 100, f.bareCPUPerAcquisitionMS,
        f.cpuPerAcquisitionMS / f.bareCPUPerAcquisitionMS, f.peakMiB, f.ceiling, f.achieved / f.ceiling, f.busyCeiling, f.achieved / f.busyCeiling, f.putCeiling, f.achieved / f.putCeiling);
  }
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--period=")) {
      sc::periodSeconds = std::max(1, std::atoi(argv[i] + 9));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  sc::PrintFigures();
  benchmark::Shutdown();
  return 0;
}
