// The outbox against bare SQLite in the same run:
//  - `Put` of a typical 55-metric observation against a bare insert-and-
//    commit of the same payload under the same pragmas (target: at least
//    0.8 of the bare rate), beside the disk's fsync rate and beside the
//    bare insert-and-commit at synchronous=FULL, which does not sync the
//    folder after deleting the journal (what that sync costs per commit);
//  - `Pending(100)` and `Stats` with 1,000 and with 100,000 stored records,
//    which must cost the same; `Pending(100)` with 100,000 records under
//    1 ms of CPU, beside the bare select of the same rows and beside the
//    cost of decoding 100 payloads directly and through a parsed tree.
// Reads are compared in CPU time of the benchmark thread, which a loaded
// machine disturbs far less than elapsed time; with --benchmark_repetitions
// the summary takes each figure's least value.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

#include "collector/store/outbox.h"
#include "typical_observation.h"
#include "collector/store/sqlite.h"

namespace sc {
namespace {

const Context kBg = Context::Background();

// Mean seconds per operation of each benchmark's final run.
std::map<std::string, double>& Results() {
  static std::map<std::string, double> results;
  return results;
}

double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Records the mean per iteration of elapsed time, or of the thread's CPU
// time, under `name`.
class Timer {
 public:
  enum Clock { kElapsed, kCPU };
  Timer(benchmark::State& state, std::string name, Clock clock = kElapsed)
      : state_(state), name_(std::move(name)), clock_(clock) {}
  ~Timer() {
    const double seconds = clock_ == kCPU
                               ? ThreadCPUSeconds() - startCPU_
                               : std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (state_.iterations() == 0) return;
    // Over repetitions the least figure is kept: on a shared machine
    // contention only ever adds time.
    const double mean = seconds / static_cast<double>(state_.iterations());
    auto [it, fresh] = Results().try_emplace(name_, mean);
    if (!fresh) it->second = std::min(it->second, mean);
  }

 private:
  benchmark::State& state_;
  std::string name_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  double startCPU_ = ThreadCPUSeconds();
};

std::string FreshDir(std::string_view purpose) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sc-bench-{}-{:08x}", purpose, rd());
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string ObservationID(int64_t n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

Observation TypicalObservation(int64_t n, int collectors) {
  Observation o = bench::TypicalObservation();
  o.ID = ObservationID(n);
  o.CollectorID = fmt::format("assignment-{:04d}", n % collectors);
  return o;
}

// A bare SQLite store of the same shape under the store's pragmas (or
// another synchronous level): one insert and commit per record, nothing
// around it.
class BareStore {
 public:
  explicit BareStore(const std::string& path, std::string_view synchronous = "EXTRA") {
    db_ = sqlite::Connection::Open(path).value();
    const std::string sync = fmt::format("PRAGMA synchronous={}", synchronous);
    for (const char* sql : {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=DELETE", sync.c_str(),
                            "CREATE TABLE outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL "
                            "UNIQUE,collector_id TEXT NOT NULL,acquired_at TEXT NOT NULL,payload BLOB NOT NULL)"}) {
      if (!db_->Exec(sql)) throw std::runtime_error(sql);
    }
  }
  bool Insert(const std::string& id, const std::string& collector, const std::string& payload) {
    if (!db_->Exec("BEGIN")) return false;
    {
      auto st = db_->Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) VALUES(?,?,?,?)");
      st->Bind(1, id).Bind(2, collector).Bind(3, "2026-12-15T11:00:00.356Z").BindBlob(4, payload);
      if (!st->Run()) return false;
    }
    return bool(db_->Exec("COMMIT"));
  }

 private:
  std::unique_ptr<sqlite::Connection> db_;
};

// Put and the bare inserts alternate within each iteration, so that all
// see the same disk conditions; the ratios are of their summed times.
void BM_PutVsBareInsert(benchmark::State& state) {
  const std::string dir = FreshDir("put");
  auto outbox = OpenOutbox(dir + "/outbox", 0);
  if (!outbox) {
    state.SkipWithError(outbox.error().text().c_str());
    return;
  }
  BareStore bare(dir + "/bare.sqlite");
  BareStore bareFull(dir + "/bare-full.sqlite", "FULL");
  using Clock = std::chrono::steady_clock;
  Clock::duration putTime{}, bareTime{}, bareFullTime{};
  int64_t n = 0;
  for (auto _ : state) {
    const Observation obs = TypicalObservation(++n, 4);
    const std::string payload = json::Encode(obs);  // the bare side gets it ready-made
    const auto t0 = Clock::now();
    if (!(*outbox)->Put(kBg, obs)) state.SkipWithError("put failed");
    const auto t1 = Clock::now();
    if (!bare.Insert(obs.ID, obs.CollectorID, payload)) state.SkipWithError("bare insert failed");
    const auto t2 = Clock::now();
    if (!bareFull.Insert(obs.ID, obs.CollectorID, payload)) state.SkipWithError("bare insert failed");
    putTime += t1 - t0;
    bareTime += t2 - t1;
    bareFullTime += Clock::now() - t2;
  }
  auto rate = [n](Clock::duration d) { return static_cast<double>(n) / std::chrono::duration<double>(d).count(); };
  const double putRate = rate(putTime), bareRate = rate(bareTime), bareFullRate = rate(bareFullTime);
  state.counters["put_per_s"] = putRate;
  state.counters["bare_per_s"] = bareRate;
  state.counters["bare_full_per_s"] = bareFullRate;
  state.counters["ratio"] = putRate / bareRate;
  Results()["put"] = 1.0 / putRate;
  Results()["bare"] = 1.0 / bareRate;
  Results()["barefull"] = 1.0 / bareFullRate;
  outbox->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutVsBareInsert)->UseRealTime()->MinTime(2.0);

// One 4 KiB write and fsync per iteration, in the same folder kind.
void BM_Fsync(benchmark::State& state) {
  const std::string dir = FreshDir("fsync");
  const std::string path = dir + "/probe";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string block(4096, 'x');
  {
    Timer timer(state, "fsync");
    for (auto _ : state) {
      if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
        state.SkipWithError("write or fsync failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Fsync)->UseRealTime();

// Stores of `records` typical observations over 20 collectors, filled in
// one transaction and kept for the whole run.
struct FilledStore {
  std::string dir;
  std::unique_ptr<Outbox> outbox;
  ~FilledStore() {
    outbox.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Outbox& StoreWith(int64_t records) {
  static std::map<int64_t, FilledStore> stores;
  auto& entry = stores[records];
  if (entry.outbox) return *entry.outbox;
  entry.dir = FreshDir(fmt::format("fill{}", records));
  auto outbox = OpenOutbox(entry.dir, 0);
  if (!outbox) throw std::runtime_error(outbox.error().text());
  {
    auto db = sqlite::Connection::Open((*outbox)->path()).value();
    (void)db->Exec("BEGIN");
    for (int64_t i = 1; i <= records; ++i) {
      const Observation o = TypicalObservation(i, 20);
      auto st = db->Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) VALUES(?,?,?,?)");
      st->Bind(1, o.ID).Bind(2, o.CollectorID).Bind(3, FormatRFC3339(o.AcquiredAt)).BindBlob(4, json::Encode(o));
      if (!st->Run()) throw std::runtime_error("fill failed");
    }
    (void)db->Exec("COMMIT");
  }
  entry.outbox = std::move(*outbox);
  return *entry.outbox;
}

void BM_Pending100(benchmark::State& state) {
  Outbox& outbox = StoreWith(state.range(0));
  {
    Timer timer(state, fmt::format("pending/{}", state.range(0)), Timer::kCPU);
    for (auto _ : state) {
      auto batch = outbox.Pending(kBg, 100);
      if (!batch || batch->size() != 100) state.SkipWithError("pending failed");
      benchmark::DoNotOptimize(batch);
    }
  }
}
BENCHMARK(BM_Pending100)->Arg(1'000)->Arg(100'000);

// The floor under Pending(100): the same statement on a connection of its
// own over the same file, stepping the 100 rows and touching each payload.
void BM_PendingSelect100(benchmark::State& state) {
  Outbox& outbox = StoreWith(state.range(0));
  auto db = sqlite::Connection::Open(outbox.path()).value();
  const char* sql =
      "WITH live AS (SELECT sequence FROM outbox_latest ORDER BY sequence DESC LIMIT ?), replay AS (SELECT sequence "
      "FROM outbox WHERE quarantined=0 AND sequence NOT IN (SELECT sequence FROM live) ORDER BY sequence LIMIT "
      "(?-(SELECT COUNT(*) FROM live))), selected AS (SELECT sequence FROM live UNION ALL SELECT sequence FROM "
      "replay) SELECT sequence,payload FROM outbox WHERE quarantined=0 AND sequence IN (SELECT sequence FROM "
      "selected) ORDER BY sequence";
  {
    Timer timer(state, fmt::format("select/{}", state.range(0)), Timer::kCPU);
    for (auto _ : state) {
      auto st = db->Prepare(sql);
      st->Bind(1, int64_t{50}).Bind(2, int64_t{100});
      size_t rows = 0, bytes = 0;
      for (;;) {
        auto row = st->Step();
        if (!row || !*row) break;
        ++rows;
        bytes += st->Blob(1).size() + static_cast<size_t>(st->Int(0) & 1);
      }
      if (rows != 100) state.SkipWithError("select failed");
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_PendingSelect100)->Arg(100'000);

// What Pending(100) cannot avoid: decoding 100 stored payloads; beside it
// the same decoding through a parsed tree, as the store did before.
void BM_Decode100(benchmark::State& state) {
  const std::string payload = json::Encode(TypicalObservation(1, 20));
  {
    Timer timer(state, "decode100", Timer::kCPU);
    for (auto _ : state) {
      for (int i = 0; i < 100; ++i) {
        Observation o;
        if (!json::Decode(payload, o)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(o);
      }
    }
  }
  Observation o;
  if (!json::internal::DecodeDirect(payload, o, json::Mode::kLenient) || json::Encode(o) != payload)
    state.SkipWithError("the payload is not decoded directly, or not back to the same bytes");
}
BENCHMARK(BM_Decode100);

void BM_DecodeTree100(benchmark::State& state) {
  const std::string payload = json::Encode(TypicalObservation(1, 20));
  {
    Timer timer(state, "decodetree100", Timer::kCPU);
    for (auto _ : state) {
      for (int i = 0; i < 100; ++i) {
        Observation o;
        auto tree = json::Parse(payload);
        if (!tree || !json::Read(*tree, o, json::Mode::kLenient)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(o);
      }
    }
  }
}
BENCHMARK(BM_DecodeTree100);

void BM_Stats(benchmark::State& state) {
  Outbox& outbox = StoreWith(state.range(0));
  {
    Timer timer(state, fmt::format("stats/{}", state.range(0)), Timer::kCPU);
    for (auto _ : state) {
      auto stats = outbox.Stats(kBg);
      if (!stats || stats->Depth != state.range(0)) state.SkipWithError("stats failed");
      benchmark::DoNotOptimize(stats);
    }
  }
}
BENCHMARK(BM_Stats)->Arg(1'000)->Arg(100'000);

void PrintSummary() {
  auto& r = Results();
  auto rate = [&](const char* name) { return r.contains(name) ? 1.0 / r[name] : 0.0; };
  if (r.contains("put") && r.contains("bare")) {
    fmt::print("Put {:.0f}/s vs bare insert-and-commit {:.0f}/s: ratio {:.2f} (target >= 0.80)\n", rate("put"),
               rate("bare"), rate("put") / rate("bare"));
  }
  if (r.contains("bare") && r.contains("barefull")) {
    fmt::print("bare insert-and-commit at synchronous=EXTRA {:.0f}/s vs FULL {:.0f}/s: ratio {:.2f}, the folder "
               "sync after the journal's deletion adds {:.2f} ms per commit\n",
               rate("bare"), rate("barefull"), rate("bare") / rate("barefull"), (r["bare"] - r["barefull"]) * 1e3);
  }
  if (r.contains("fsync")) fmt::print("disk fsync rate: {:.0f}/s\n", rate("fsync"));
  if (r.contains("decode100") && r.contains("decodetree100")) {
    fmt::print("decoding 100 payloads (CPU): {:.1f} us directly, {:.1f} us through a parsed tree: ratio {:.3f}\n",
               r["decode100"] * 1e6, r["decodetree100"] * 1e6, r["decode100"] / r["decodetree100"]);
  }
  if (r.contains("pending/100000") && r.contains("select/100000")) {
    const double pending = r["pending/100000"];
    fmt::print("Pending(100) with 100,000 records (CPU): {:.1f} us (target < 1000 us), bare select of the same rows "
               "{:.1f} us: ratio {:.2f}\n",
               pending * 1e6, r["select/100000"] * 1e6, pending / r["select/100000"]);
    if (r.contains("decode100"))
      fmt::print("  of which decoding 100 payloads: {:.0f}%\n", 100 * r["decode100"] / pending);
    if (r.contains("decodetree100"))
      fmt::print("  Pending(100) decoding through a parsed tree would take about {:.1f} us: ratio {:.3f}\n",
                 (pending - r["decode100"] + r["decodetree100"]) * 1e6,
                 pending / (pending - r["decode100"] + r["decodetree100"]));
  }
  for (const char* op : {"pending", "stats"}) {
    const std::string small = fmt::format("{}/1000", op), large = fmt::format("{}/100000", op);
    if (r.contains(small) && r.contains(large)) {
      fmt::print("{} (CPU): {:.1f} us with 1,000 records, {:.1f} us with 100,000: ratio {:.2f}\n",
                 op == std::string("pending") ? "Pending(100)" : "Stats", r[small] * 1e6, r[large] * 1e6,
                 r[large] / r[small]);
    }
  }
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sc::PrintSummary();
  return 0;
}
