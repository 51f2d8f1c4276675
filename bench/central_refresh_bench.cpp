// Configuration refresh against the central-server stand-in over HTTPS on
// loopback, beside plain libcurl fetching the same responses from the same
// stand-in:
//  - the conditional refresh (`Runtime::Refresh` answered 304: the request,
//    the cached configuration, the unchanged-list check and the clock
//    check) vs a bare libcurl GET with the same "If-None-Match" (304);
//  - the full refresh of a 1,000-assignment configuration (download,
//    decode, checks, save, swap under the acquisition gate) vs a bare
//    libcurl GET of the same 200 response.
// Both sides keep their connection alive. The stand-in is a child process,
// so the CPU time is the collector's alone (process CPU time).
//
// Targets: the 304 refresh within 1.5x the bare GET (wall time); the
// 1,000-assignment refresh under 50 ms of collector CPU.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using Json = nlohmann::json;

Json Assignment(int i) {
  const std::string id = fmt::format("genset-{:04d}", i);
  return Json{{"collector_id", id},
              {"name", "Generator " + id},
              {"config_revision", 1},
              {"poll_interval_seconds", 10},
              {"archived", false},
              {"settings",
               {{"gateway_id", fmt::format("gw-{}", i / 10)},
                {"channel", "lan"},
                {"host", "127.0.0.1"},
                {"port", 20000 + i / 10},
                {"transport", "modbus_tcp"},
                {"unit_id", 1 + i % 10},
                {"profile", "deif_agc150_1_38_y"},
                {"firmware", "1.38.0"},
                {"variant", "GEN"},
                {"engineering_units", "metric"},
                {"commissioned", true},
                {"device_id", "device-" + id}}}};
}

// The stand-in with 1,000 assignments and a runtime paired with it.
struct Site {
  Site() {
    Json list = Json::array();
    for (int i = 0; i < 1000; ++i) list.push_back(Assignment(i));
    standIn.SetSite(Json{{"assignments", list}});
    outbox = std::move(*OpenOutbox(dir.path(), 0));
    runtime = std::move(*NewRuntime(*outbox, "v0.14.3"));
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    runtime->Client->HTTP = std::make_shared<HTTPClient>(o);
    if (auto st = runtime->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "Bench"); !st)
      std::fprintf(stderr, "enroll: %s\n", st.error().text().c_str());
    token = runtime->Identity().Token;
  }

  testing::StandInProcess standIn;
  testing::TempDir dir;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Runtime> runtime;
  std::string token;
};

Site& TheSite() {
  static Site* site = new Site();
  return *site;
}

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t HeaderLine(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.size() > 6 && (line.starts_with("ETag:") || line.starts_with("etag:"))) {
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(line);
  }
  return size * n;
}

// A kept-alive libcurl handle asking for the configuration.
struct PlainGet {
  explicit PlainGet(const std::string& etagToSend) {
    Site& site = TheSite();
    curl = curl_easy_init();
    url = site.standIn.HTTPSOrigin() + "/api/v1/site-agent/configuration";
    headers = curl_slist_append(headers, ("Authorization: Bearer " + site.token).c_str());
    headers = curl_slist_append(headers, "X-Site-Collector-Features: fast-poll-v1");
    if (!etagToSend.empty()) headers = curl_slist_append(headers, ("If-None-Match: " + etagToSend).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, site.standIn.CAFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &etag);
  }
  ~PlainGet() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  long Get() {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  CURL* curl;
  curl_slist* headers = nullptr;
  std::string url, body, etag;
};

std::string CurrentETag() {
  PlainGet full("");
  full.Get();
  return full.etag;
}

void BM_PlainGet304(benchmark::State& state) {
  PlainGet get(CurrentETag());
  for (auto _ : state)
    if (get.Get() != 304) state.SkipWithError("expected 304");
}
BENCHMARK(BM_PlainGet304)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Refresh304(benchmark::State& state) {
  Runtime& rt = *TheSite().runtime;
  if (!rt.Refresh(Context::Background())) state.SkipWithError("first refresh failed");
  for (auto _ : state)
    if (auto st = rt.Refresh(Context::Background()); !st) state.SkipWithError(st.error().text().c_str());
  if (rt.Assignments().size() != 1000) state.SkipWithError("not 1,000 assignments");
}
BENCHMARK(BM_Refresh304)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The parts of the 304 refresh: the platform client's exchange alone, and
// the central client's conditional request with the cached copy.
void BM_ClientDo304(benchmark::State& state) {
  Site& site = TheSite();
  HTTPClientRequest req;
  req.url = site.standIn.HTTPSOrigin() + "/api/v1/site-agent/configuration";
  req.headers = {{"Authorization", "Bearer " + site.token}, {"X-Site-Collector-Features", "fast-poll-v1"},
                 {"If-None-Match", CurrentETag()}};
  for (auto _ : state) {
    auto r = site.runtime->Client->HTTP->Do(Context::Background(), req);
    if (!r || r->status != 304) state.SkipWithError("expected 304");
  }
}
BENCHMARK(BM_ClientDo304)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Configuration304(benchmark::State& state) {
  Runtime& rt = *TheSite().runtime;
  const Identity id = rt.Identity();
  if (!rt.Client->Configuration(Context::Background(), id)) state.SkipWithError("first fetch failed");
  for (auto _ : state)
    if (auto c = rt.Client->Configuration(Context::Background(), id); !c) state.SkipWithError(c.error().text().c_str());
}
BENCHMARK(BM_Configuration304)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_PlainGetFull(benchmark::State& state) {
  PlainGet get("");
  for (auto _ : state)
    if (get.Get() != 200) state.SkipWithError("expected 200");
  state.counters["body_bytes"] = static_cast<double>(get.body.size());
}
BENCHMARK(BM_PlainGetFull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RefreshFull1000(benchmark::State& state) {
  Runtime& rt = *TheSite().runtime;
  for (auto _ : state) {
    state.PauseTiming();
    // Forget the cached configuration and the list in use: the next refresh
    // downloads all of it, and swaps it in.
    rt.Client->ResetConfigurationCache();
    Configuration empty = rt.Configuration();
    empty.Assignments.clear();
    rt.setConfiguration(std::move(empty));
    state.ResumeTiming();
    if (auto st = rt.Refresh(Context::Background()); !st) state.SkipWithError(st.error().text().c_str());
  }
  if (rt.Assignments().size() != 1000) state.SkipWithError("not 1,000 assignments");
}
BENCHMARK(BM_RefreshFull1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find('/'));
        real[name] = r.GetAdjustedRealTime() * Scale(r.time_unit);
        cpu[name] = r.GetAdjustedCPUTime() * Scale(r.time_unit);
      }
    ConsoleReporter::ReportRuns(runs);
  }
  static double Scale(benchmark::TimeUnit unit) {  // to microseconds
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1e3;
      case benchmark::kSecond:
        return 1e6;
      default:
        return 1;
    }
  }
  std::map<std::string, double> real, cpu;  // microseconds per iteration
};

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sc::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter;
  if (r.real.contains("BM_Refresh304") && r.real.contains("BM_PlainGet304"))
    fmt::print("304 refresh: {:.0f} us vs bare GET {:.0f} us, ratio {:.2f} (target <= 1.50); CPU {:.0f} us vs {:.0f} us\n",
               r.real["BM_Refresh304"], r.real["BM_PlainGet304"], r.real["BM_Refresh304"] / r.real["BM_PlainGet304"],
               r.cpu["BM_Refresh304"], r.cpu["BM_PlainGet304"]);
  if (r.real.contains("BM_RefreshFull1000") && r.real.contains("BM_PlainGetFull"))
    fmt::print("1,000-assignment refresh: {:.1f} ms CPU (target < 50 ms), {:.1f} ms wall; bare GET of the same "
               "response {:.1f} ms CPU, {:.1f} ms wall; CPU ratio {:.2f}\n",
               r.cpu["BM_RefreshFull1000"] / 1e3, r.real["BM_RefreshFull1000"] / 1e3, r.cpu["BM_PlainGetFull"] / 1e3,
               r.real["BM_PlainGetFull"] / 1e3, r.cpu["BM_RefreshFull1000"] / r.cpu["BM_PlainGetFull"]);
  benchmark::Shutdown();
  return 0;
}
