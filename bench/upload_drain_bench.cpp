// Draining a backlog: the outbox is filled with N stored observations
// (default 100,000: a site of 1,000 assignments, 100 readings each), then
// the collector delivers them to the central-server stand-in over HTTPS on
// loopback. Beside it, in the same run, plain libcurl posts batches of the
// same size and form (other observations, so that the stand-in ingests
// fresh records in both) over one kept-alive connection.
//
//   bench_upload_drain [records]
//
// Phases, each on its own share of the backlog:
//  - parts: single upload cycles taken apart (`Pending`, the bookkeeping
//    before the request, the request, `Acknowledge`), to show where a
//    cycle's time goes;
//  - cycles: `Upload` back to back, the pipeline without the task's pause;
//  - task: `runUploads` as the collector runs it, until the outbox is empty.
// Printed per phase: records per second, request bytes per record, the
// collector's CPU per record (this process's CPU time: the stand-in is a
// child process) and the stand-in's CPU, so that a run on a busy machine
// can be read; then the ratios to plain posting and the time the task would
// take for 8.6 million records (a day offline at 1,000 assignments every
// 10 s).
//
// Target: the task drains at least 0.8 of the plain posting rate, and
// 100,000 records in under 2 minutes.
#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"
#include "typical_observation.h"

namespace sc {
namespace {

using Json = nlohmann::json;
using WallClock = std::chrono::steady_clock;

constexpr int kAssignments = 1000;
constexpr int kBatch = Runtime::kUploadBatch;

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// User and system time of another process, from /proc.
double ChildCPUSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // Fields 14 and 15 of the line (utime, stime); the list starts at field 3.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Wall, own CPU and stand-in CPU over one phase.
struct Meter {
  explicit Meter(pid_t standIn) : standIn(standIn) {}
  void Start() {
    wall = WallClock::now();
    cpu = ProcessCPUSeconds();
    server = ChildCPUSeconds(standIn);
  }
  void Stop() {
    wallSeconds = std::chrono::duration<double>(WallClock::now() - wall).count();
    cpuSeconds = ProcessCPUSeconds() - cpu;
    serverSeconds = ChildCPUSeconds(standIn) - server;
  }
  pid_t standIn;
  WallClock::time_point wall;
  double cpu = 0, server = 0;
  double wallSeconds = 0, cpuSeconds = 0, serverSeconds = 0;
};

struct Figures {
  std::string name;
  int64_t records = 0;
  double requestBytes = 0;
  Meter meter;
  double Rate() const { return records / meter.wallSeconds; }
};

void Print(const Figures& f) {
  fmt::print(
      "{:<7} {:>7} records  {:>8.0f} records/s  {:>6.0f} request bytes/record  CPU {:>6.1f} us/record "
      "(wall {:.1f} s, own CPU {:.1f} s, stand-in CPU {:.1f} s)\n",
      f.name, f.records, f.Rate(), f.requestBytes / f.records, 1e6 * f.meter.cpuSeconds / f.records,
      f.meter.wallSeconds, f.meter.cpuSeconds, f.meter.serverSeconds);
}

std::vector<Observation> MakeObservations(int n, Time start) {
  std::vector<Observation> out;
  out.reserve(n);
  Observation o = bench::TypicalObservation();
  for (int i = 0; i < n; ++i) {
    o.ID = NewUUIDString();
    o.CollectorID = fmt::format("assignment-{:04d}", i % kAssignments);
    o.Data.DeviceID = "device-" + o.CollectorID;
    o.AcquisitionStartedAt = start.Add(std::chrono::milliseconds(10 * (i / kAssignments) * 1000 + i % kAssignments));
    o.AcquiredAt = o.AcquisitionStartedAt->Add(std::chrono::milliseconds(200));
    out.push_back(o);
  }
  return out;
}

// Stores `observations` as concurrent acquisitions would, so that the
// store's group commit takes many in each synced transaction.
void Fill(Outbox& outbox, const std::vector<Observation>& observations) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 48; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < observations.size();)
        if (!outbox.Put(Context::Background(), observations[i])) failed = true;
    });
  for (auto& w : workers) w.join();
  if (failed) std::fprintf(stderr, "fill: a Put failed\n");
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Plain libcurl: one easy handle (one kept-alive connection) posting
// prepared batch bodies.
Figures PlainPosting(testing::StandInProcess& standIn, const std::string& token,
                     const std::vector<Observation>& observations) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < observations.size(); i += kBatch) {
    BatchRequest batch;
    for (size_t j = i; j < std::min(observations.size(), i + kBatch); ++j) {
      batch.Observations.push_back(observations[j]);
      batch.Observations.back().AcquisitionSequence = static_cast<int64_t>(j + 1);
    }
    bodies.push_back(json::Encode(batch));
  }
  CURL* curl = curl_easy_init();
  const std::string url = standIn.HTTPSOrigin() + "/api/v1/site-agent/observations/batch";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, standIn.CAFile().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);

  Figures f{"plain", static_cast<int64_t>(observations.size()), 0, Meter(standIn.pid())};
  long connections = 0;
  f.meter.Start();
  for (const std::string& body : bodies) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200))
      std::fprintf(stderr, "plain post failed (status %ld)\n", status);
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    f.requestBytes += static_cast<double>(body.size());
  }
  f.meter.Stop();
  if (connections != 1) std::fprintf(stderr, "plain posting opened %ld connections, not one\n", connections);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return f;
}

struct Collector {
  Collector() {
    standIn.Admin("PUT", "/admin/recording", Json{{"observation_bodies", false}});
    outbox = std::move(*OpenOutbox(dir.path(), 0));
    runtime = std::move(*NewRuntime(*outbox, "v0.14.3"));
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    runtime->Client->HTTP = std::make_shared<HTTPClient>(o);
    if (auto st = runtime->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "Bench"); !st)
      std::fprintf(stderr, "enroll: %s\n", st.error().text().c_str());
  }

  int64_t Depth() {
    auto q = outbox->Stats(Context::Background());
    return q ? q->Depth : -1;
  }
  CollectorCounters Lifetime() {
    auto s = outbox->Statistics(Context::Background(), true);
    return s ? s->Lifetime : CollectorCounters{};
  }

  testing::StandInProcess standIn;
  testing::TempDir dir;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Runtime> runtime;
};

// Single cycles taken apart; prints the mean of each part.
Figures Parts(Collector& c, int cycles) {
  Runtime& rt = *c.runtime;
  const Identity id = rt.Identity();
  double pending = 0, before = 0, request = 0, acknowledge = 0;
  auto seconds = [](WallClock::time_point since) {
    return std::chrono::duration<double>(WallClock::now() - since).count();
  };
  const CollectorCounters start = c.Lifetime();
  Figures f{"parts", 0, 0, Meter(c.standIn.pid())};
  f.meter.Start();
  for (int i = 0; i < cycles; ++i) {
    auto t = WallClock::now();
    auto batch = c.outbox->Pending(Context::Background(), kBatch);
    pending += seconds(t);
    if (!batch || batch->empty()) break;
    t = WallClock::now();
    if (!c.outbox->uploadStatistics(Context::Background(), *batch, false, false))
      std::fprintf(stderr, "bookkeeping failed\n");
    before += seconds(t);
    t = WallClock::now();
    auto acks = rt.Client->Upload(Context::Background(), id, *batch);
    request += seconds(t);
    if (!acks) {
      std::fprintf(stderr, "upload: %s\n", acks.error().text().c_str());
      break;
    }
    t = WallClock::now();
    if (!c.outbox->Acknowledge(Context::Background(), *batch, BatchResponse{*acks}))
      std::fprintf(stderr, "acknowledge failed\n");
    acknowledge += seconds(t);
    f.records += static_cast<int64_t>(batch->size());
  }
  f.meter.Stop();
  f.requestBytes = static_cast<double>(c.Lifetime().UploadRequestBytes - start.UploadRequestBytes);
  const double n = f.records / static_cast<double>(kBatch);
  fmt::print(
      "one cycle of {} records: Pending {:.1f} ms, bookkeeping before the request {:.1f} ms, request {:.1f} ms, "
      "Acknowledge {:.1f} ms\n",
      kBatch, 1e3 * pending / n, 1e3 * before / n, 1e3 * request / n, 1e3 * acknowledge / n);
  return f;
}

Figures Cycles(Collector& c, int64_t records) {
  const CollectorCounters start = c.Lifetime();
  Figures f{"cycles", 0, 0, Meter(c.standIn.pid())};
  const int64_t depth = c.Depth();
  f.meter.Start();
  for (int64_t sent = 0; sent < records; sent += kBatch)
    if (auto st = c.runtime->Upload(Context::Background()); !st)
      std::fprintf(stderr, "upload: %s\n", st.error().text().c_str());
  f.meter.Stop();
  f.records = depth - c.Depth();
  f.requestBytes = static_cast<double>(c.Lifetime().UploadRequestBytes - start.UploadRequestBytes);
  return f;
}

Figures Task(Collector& c) {
  const CollectorCounters start = c.Lifetime();
  Figures f{"task", c.Depth(), 0, Meter(c.standIn.pid())};
  auto [ctx, cancel] = WithCancel(Context::Background());
  f.meter.Start();
  std::thread task([&, ctx = ctx] { c.runtime->runUploads(ctx); });
  c.runtime->uploadReady.TrySend();  // as the next stored record would
  while (c.Depth() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.meter.Stop();
  cancel();
  task.join();
  f.requestBytes = static_cast<double>(c.Lifetime().UploadRequestBytes - start.UploadRequestBytes);
  return f;
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  using namespace sc;
  const int records = argc > 1 ? std::atoi(argv[1]) : 100'000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Collector c;
    const Time start = Time::FromUnix(1'900'000'000);
    const auto stored = MakeObservations(records, start);
    const auto plainSet = MakeObservations(records, start);

    auto t = WallClock::now();
    Fill(*c.outbox, stored);
    fmt::print("filled the outbox with {} observations in {:.1f} s ({} bytes of payload)\n", c.Depth(),
               std::chrono::duration<double>(WallClock::now() - t).count(),
               c.outbox->Stats(Context::Background())->Bytes);

    const Figures plain = PlainPosting(c.standIn, c.runtime->Identity().Token, plainSet);
    Print(plain);
    const Figures parts = Parts(c, std::max(1, records / kBatch / 20));
    Print(parts);
    const Figures cycles = Cycles(c, (c.Depth() / 2 / kBatch) * kBatch);
    Print(cycles);
    const Figures task = Task(c);
    Print(task);

    fmt::print("ratio to plain posting (records/s): task {:.2f} (target >= 0.80), cycles {:.2f}\n",
               task.Rate() / plain.Rate(), cycles.Rate() / plain.Rate());
    fmt::print("CPU per record: task {:.1f} us vs plain {:.1f} us (ratio {:.2f})\n",
               1e6 * task.meter.cpuSeconds / task.records, 1e6 * plain.meter.cpuSeconds / plain.records,
               (task.meter.cpuSeconds / task.records) / (plain.meter.cpuSeconds / plain.records));
    fmt::print(
        "100,000 records at the task's rate: {:.0f} s (target < 120 s); 8.6 million: {:.1f} h "
        "(at the back-to-back cycle rate {:.1f} h)\n",
        100'000 / task.Rate(), 8.6e6 / task.Rate() / 3600, 8.6e6 / cycles.Rate() / 3600);
    const CollectorCounters total = c.Lifetime();
    const Json ingested = c.standIn.Admin("GET", "/admin/ingested");
    fmt::print("delivered {} records; the stand-in ingested {} ({} from plain posting)\n", total.DeliveredRecords,
               ingested["count"].get<int64_t>(), plain.records);
  }
  curl_global_cleanup();
  return 0;
}
