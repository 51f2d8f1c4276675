// The release download against the central-server stand-in over HTTPS on
// loopback, beside the same file fetched by the curl program and hashed by
// the sha256sum program, in the same run:
//  - `CentralClient::downloadUpdate` of a 64 MiB release (streamed to the
//    candidate file and through SHA-256 as the bytes arrive, then flushed
//    to disk) against curl's download plus sha256sum's hash of it: the
//    ratio of the two times (target: at most 1.0);
//  - how long the candidate takes to be ready once its last byte is on
//    disk (a watcher thread sees the file reach its full size): the digest
//    is already computed then, so what remains is the comparison and the
//    flush to disk (target: within 100 ms);
//  - the growth of this process's resident memory during the download, for
//    an 8 MiB and a 64 MiB release: it must not grow with the file's size.
// The stand-in is a child process, so neither its work nor its memory is
// counted. Each figure is the median of a few runs.
//
//   build/bench/bench_update_download [runs]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/uuid.h"
#include "collector/central/central_client.h"
#include "testing/release_file.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Resident memory of this process in KiB, from /proc.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `argv` and gives its wall time in seconds; exits on failure.
double TimeProgram(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Download {
  double seconds = 0;       // the whole downloadUpdate
  double readyAfter = 0;    // from the file's last byte on disk to the candidate
  long residentGrowth = 0;  // KiB above the resident size before the download
};

class Bench {
 public:
  Bench() {
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    client.HTTP = std::make_shared<HTTPClient>(o);
    identity.Server = standIn.HTTPSOrigin();
    identity.InstallationID = NewUUIDString();
    EnrollmentRequest req{standIn.IssueCode(""), identity.InstallationID, "Bench site", "windows", "v0.14.3"};
    auto paired = client.Enroll(Context::Background(), identity, req);
    if (!paired) {
      std::fprintf(stderr, "enrollment: %s\n", paired.error().text().c_str());
      std::exit(1);
    }
    identity = *paired;
  }

  UpdateManifest Offer(uint64_t size) {
    return testing::OfferRelease(standIn, "v0.15.0", std::string(UpdatePlatformWord()), size, 3).manifest;
  }

  Download Ours(const UpdateManifest& manifest, int run) {
    const std::string staging = tmp.Join(fmt::format("staging-{}-{}", manifest.Size, run));
    fs::create_directory(staging);
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    Clock::time_point lastByte{};
    const long before = ResidentKiB();
    // Watches the candidate file grow and the resident size, every 1 ms.
    std::thread watcher([&] {
      while (!done.load()) {
        peak = std::max(peak.load(), ResidentKiB());
        if (lastByte == Clock::time_point{}) {
          for (const auto& e : fs::directory_iterator(staging)) {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(e.path(), ec))
              if (static_cast<int64_t>(fs::file_size(f.path(), ec)) == manifest.Size && !ec) lastByte = Clock::now();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = Clock::now();
    auto candidate = client.downloadUpdate(Context::Background(), staging, identity, manifest);
    const auto end = Clock::now();
    done = true;
    watcher.join();
    if (!candidate) {
      std::fprintf(stderr, "download: %s\n", candidate.error().text().c_str());
      std::exit(1);
    }
    Download d;
    d.seconds = std::chrono::duration<double>(end - start).count();
    d.readyAfter = lastByte == Clock::time_point{} ? -1 : std::chrono::duration<double>(end - lastByte).count();
    d.residentGrowth = peak - before;
    fs::remove_all(staging);
    return d;
  }

  // curl downloading the same release, then sha256sum hashing the file.
  std::pair<double, double> Theirs(const UpdateManifest& manifest) {
    const std::string file = tmp.Join("curl-release");
    const double curl = TimeProgram({"curl", "-sSf", "--cacert", standIn.CAFile(), "-H",
                                     "Authorization: Bearer " + identity.Token, "-o", file,
                                     standIn.HTTPSOrigin() + manifest.DownloadPath});
    const double hash = TimeProgram({"sha256sum", file});
    fs::remove(file);
    return {curl, hash};
  }

 private:
  static std::string_view UpdatePlatformWord() { return "windows-amd64"; }

  testing::StandInProcess standIn;
  testing::TempDir tmp;
  CentralClient client;
  Identity identity;
};

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  sc::Bench bench;

  for (uint64_t mib : {8, 64}) {
    const auto manifest = bench.Offer(mib << 20);
    std::vector<double> ours, ready, curl, hash, ratio;
    long growth = 0;
    for (int i = 0; i < runs; ++i) {
      const auto d = bench.Ours(manifest, i);
      const auto [c, h] = bench.Theirs(manifest);
      ours.push_back(d.seconds);
      ready.push_back(d.readyAfter);
      curl.push_back(c);
      hash.push_back(h);
      ratio.push_back(d.seconds / (c + h));
      growth = std::max(growth, d.residentGrowth);
    }
    std::printf("%3llu MiB release over HTTPS, median of %d runs\n", static_cast<unsigned long long>(mib), runs);
    std::printf("  downloadUpdate (download, SHA-256, flush)   %8.1f ms\n", sc::Median(ours) * 1e3);
    std::printf("  curl download                               %8.1f ms\n", sc::Median(curl) * 1e3);
    std::printf("  sha256sum of the file                       %8.1f ms\n", sc::Median(hash) * 1e3);
    std::printf("  ratio to curl + sha256sum (median per run)  %8.2f  (target <= 1.00)\n", sc::Median(ratio));
    std::printf("  last byte on disk to verified candidate     %8.1f ms  (target <= 100 ms)\n",
                sc::Median(ready) * 1e3);
    std::printf("  peak resident growth during the download    %8ld KiB\n", growth);
  }
  return 0;
}
