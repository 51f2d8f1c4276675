// The outbox against bare SQLite in the same run:
//  - `Put` of a typical 55-metric observation against a bare insert-and-
//    commit of the same payload under the same pragmas (target: at least
//    0.8 of the bare rate), beside the disk's fsync rate;
//  - `Pending(100)` and `Stats` with 1,000 and with 100,000 stored records,
//    which must cost the same (beside the cost of decoding 100 payloads).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

class Timer {
 public:
  explicit Timer(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
  ~Timer() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (state_.iterations() > 0) Results()[name_] = seconds / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::string name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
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

// A bare SQLite store of the same shape under the same pragmas: one insert
// and commit per record, nothing around it.
class BareStore {
 public:
  explicit BareStore(const std::string& path) {
    db_ = sqlite::Connection::Open(path).value();
    for (const char* sql : {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL",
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

// Put and the bare insert alternate within each iteration, so that both
// see the same disk conditions; the ratio is of their summed times.
void BM_PutVsBareInsert(benchmark::State& state) {
  const std::string dir = FreshDir("put");
  auto outbox = OpenOutbox(dir + "/outbox", 0);
  if (!outbox) {
    state.SkipWithError(outbox.error().text().c_str());
    return;
  }
  BareStore bare(dir + "/bare.sqlite");
  using Clock = std::chrono::steady_clock;
  Clock::duration putTime{}, bareTime{};
  int64_t n = 0;
  for (auto _ : state) {
    const Observation obs = TypicalObservation(++n, 4);
    const std::string payload = json::Encode(obs);  // the bare side gets it ready-made
    const auto t0 = Clock::now();
    if (!(*outbox)->Put(kBg, obs)) state.SkipWithError("put failed");
    const auto t1 = Clock::now();
    if (!bare.Insert(obs.ID, obs.CollectorID, payload)) state.SkipWithError("bare insert failed");
    putTime += t1 - t0;
    bareTime += Clock::now() - t1;
  }
  const double putRate = static_cast<double>(n) / std::chrono::duration<double>(putTime).count();
  const double bareRate = static_cast<double>(n) / std::chrono::duration<double>(bareTime).count();
  state.counters["put_per_s"] = putRate;
  state.counters["bare_per_s"] = bareRate;
  state.counters["ratio"] = putRate / bareRate;
  Results()["put"] = 1.0 / putRate;
  Results()["bare"] = 1.0 / bareRate;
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
    Timer timer(state, fmt::format("pending/{}", state.range(0)));
    for (auto _ : state) {
      auto batch = outbox.Pending(kBg, 100);
      if (!batch || batch->size() != 100) state.SkipWithError("pending failed");
      benchmark::DoNotOptimize(batch);
    }
  }
}
BENCHMARK(BM_Pending100)->Arg(1'000)->Arg(100'000)->UseRealTime();

// What Pending(100) cannot avoid: decoding 100 stored payloads.
void BM_Decode100(benchmark::State& state) {
  const std::string payload = json::Encode(TypicalObservation(1, 20));
  {
    Timer timer(state, "decode100");
    for (auto _ : state) {
      for (int i = 0; i < 100; ++i) {
        Observation o;
        if (!json::Decode(payload, o)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(o);
      }
    }
  }
}
BENCHMARK(BM_Decode100)->UseRealTime();

void BM_Stats(benchmark::State& state) {
  Outbox& outbox = StoreWith(state.range(0));
  {
    Timer timer(state, fmt::format("stats/{}", state.range(0)));
    for (auto _ : state) {
      auto stats = outbox.Stats(kBg);
      if (!stats || stats->Depth != state.range(0)) state.SkipWithError("stats failed");
      benchmark::DoNotOptimize(stats);
    }
  }
}
BENCHMARK(BM_Stats)->Arg(1'000)->Arg(100'000)->UseRealTime();

void PrintSummary() {
  auto& r = Results();
  auto rate = [&](const char* name) { return r.contains(name) ? 1.0 / r[name] : 0.0; };
  if (r.contains("put") && r.contains("bare")) {
    fmt::print("Put {:.0f}/s vs bare insert-and-commit {:.0f}/s: ratio {:.2f} (target >= 0.80)\n", rate("put"),
               rate("bare"), rate("put") / rate("bare"));
  }
  if (r.contains("fsync")) fmt::print("disk fsync rate: {:.0f}/s\n", rate("fsync"));
  if (r.contains("decode100") && r.contains("pending/100000")) {
    fmt::print("decoding 100 payloads alone: {:.1f} us ({:.0f}% of Pending(100) with 100,000 records)\n",
               r["decode100"] * 1e6, 100 * r["decode100"] / r["pending/100000"]);
  }
  for (const char* op : {"pending", "stats"}) {
    const std::string small = fmt::format("{}/1000", op), large = fmt::format("{}/100000", op);
    if (r.contains(small) && r.contains(large)) {
      fmt::print("{}: {:.1f} us with 1,000 records, {:.1f} us with 100,000: ratio {:.2f}\n",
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
