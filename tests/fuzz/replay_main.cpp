// Runs a fuzz harness without the fuzzing engine, in the project's own
// build (g++ with AddressSanitizer and UBSan).
//
//   fuzz_NAME INPUT...                      replays every input
//   fuzz_NAME -mutate=S [-seed=N] [-dict=F] [-timeout=T] [-artifacts=D] INPUT...
//
// Each INPUT is a file or a folder, and every regular file in a folder is
// one input (in name order). Replaying is what the test suite does with
// each harness's seed corpus and regression inputs, so that every input
// that once broke a property keeps being checked.
//
// With -mutate=S the inputs are then mutated at random for S seconds:
// stacked byte flips, interesting values, insertions, deletions, copies,
// splices of two inputs and dictionary tokens (-dict, the libFuzzer
// dictionary format). This is the bounded fuzzing step of the test
// command: it needs no second compiler and reuses the sanitizer build,
// but it is blind (no coverage feedback), so it complements the
// coverage-guided runs of scripts/fuzz.sh rather than replacing them.
// The random seed is printed; -seed repeats a run. An input that breaks a
// property, trips a sanitizer or runs longer than -timeout seconds
// (default 10) is written to the -artifacts folder (default: the current
// one) as crash-HASH or timeout-HASH, shown in hexadecimal when short, and
// the process fails.
//
// Exit status 0 when every input ran, 1 when an argument cannot be read or
// names no input at all, and the sanitizer's or abort's status on a
// failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;

// The input under test, for the failure handlers. Set before each run; the
// handlers only read it and write it out with async-signal-safe calls.
const std::string* g_current = nullptr;
char g_artifacts[4096] = ".";
bool g_mutating = false;

constexpr size_t kMaxLen = 65536;

// FNV-1a of the input, for a stable artifact name.
uint64_t Hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteText(const char* text) { WriteAll(2, text, std::strlen(text)); }

// Writes the current input as PREFIX-HASH into the artifacts folder and
// describes it on standard error. Async-signal-safe.
void SaveCurrent(const char* prefix) {
  if (!g_mutating || g_current == nullptr) return;
  static const char hex[] = "0123456789abcdef";
  char path[4200];
  uint64_t h = Hash(*g_current);
  char name[17];
  for (int i = 15; i >= 0; --i, h >>= 4) name[i] = hex[h & 15];
  name[16] = '\0';
  size_t n = 0;
  for (const char* parts[] = {g_artifacts, "/", prefix, "-", name}; const char* part : parts)
    for (const char* c = part; *c && n + 1 < sizeof path; ++c) path[n++] = *c;
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    WriteAll(fd, g_current->data(), g_current->size());
    ::close(fd);
  }
  WriteText("\nfailing input written to ");
  WriteText(path);
  WriteText("\n");
  if (g_current->size() <= 512) {
    WriteText("input (hex): ");
    for (unsigned char c : *g_current) {
      const char pair[2] = {hex[c >> 4], hex[c & 15]};
      WriteAll(2, pair, 2);
    }
    WriteText("\n");
  }
}

void OnDeath() { SaveCurrent("crash"); }

void OnSignal(int sig) {
  SaveCurrent(sig == SIGALRM ? "timeout" : "crash");
  if (sig == SIGALRM) {
    WriteText("an input ran longer than its time limit\n");
    _exit(70);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Options {
  double mutateSeconds = 0;
  uint64_t seed = 0;
  bool seeded = false;
  unsigned timeout = 10;
  std::string dict;
  std::vector<fs::path> inputs;
};

bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The libFuzzer dictionary format: one token per line, optionally
// name="...", with \\, \" and \xNN escapes; '#' starts a comment line.
std::vector<std::string> ReadDictionary(const std::string& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token.push_back(line[i]);
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        token.push_back(line[++i]);
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> dict) : rng_(seed), dict_(std::move(dict)) {}

  // One to eight stacked mutations of `base`, sometimes spliced with `other`.
  std::string Mutate(const std::string& base, const std::string& other) {
    std::string s = base;
    const int steps = 1 + static_cast<int>(Below(8));
    for (int i = 0; i < steps; ++i) Step(s, other);
    if (s.size() > kMaxLen) s.resize(kMaxLen);
    return s;
  }

 private:
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void Step(std::string& s, const std::string& other) {
    static constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, '0', '9', '"', '\\', '{', '}', '[',
                                               ']', ':',  ',',  '-',  ' ',  '\n', 'e', '.'};
    const size_t pos = Below(s.size() + 1);
    switch (Below(dict_.empty() ? 9 : 11)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // set a byte at random
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(Below(256));
        break;
      case 2:  // set an interesting byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(kInteresting[Below(sizeof kInteresting)]);
        break;
      case 3:  // insert random bytes
        s.insert(pos, Below(4) + 1, static_cast<char>(Below(256)));
        break;
      case 4:  // delete a run
        if (!s.empty()) s.erase(pos % s.size(), Below(std::min<size_t>(s.size(), 16)) + 1);
        break;
      case 5: {  // copy a run of the input elsewhere in it
        if (s.empty()) break;
        const size_t from = Below(s.size());
        const std::string run = s.substr(from, Below(std::min<size_t>(s.size() - from, 64)) + 1);
        s.insert(Below(s.size() + 1), run);
        break;
      }
      case 6: {  // splice: the head of one input and the tail of the other
        if (other.empty()) break;
        s = s.substr(0, pos) + other.substr(Below(other.size()));
        break;
      }
      case 7:  // truncate
        s.resize(pos);
        break;
      case 8: {  // add or subtract a small number to a byte
        if (s.empty()) break;
        char& c = s[pos % s.size()];
        c = static_cast<char>(c + static_cast<int>(Below(35)) - 17);
        break;
      }
      default: {  // insert or overwrite with a dictionary token
        const std::string& token = dict_[Below(dict_.size())];
        if (Below(2) == 0 || pos + token.size() > s.size()) {
          s.insert(pos, token);
        } else {
          s.replace(pos, token.size(), token);
        }
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> dict_;
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string_view flag) { return arg.substr(flag.size()); };
    if (arg.starts_with("-mutate=")) {
      opts.mutateSeconds = std::stod(value("-mutate="));
    } else if (arg.starts_with("-seed=")) {
      opts.seed = std::stoull(value("-seed="));
      opts.seeded = true;
    } else if (arg.starts_with("-timeout=")) {
      opts.timeout = static_cast<unsigned>(std::stoul(value("-timeout=")));
    } else if (arg.starts_with("-dict=")) {
      opts.dict = value("-dict=");
    } else if (arg.starts_with("-artifacts=")) {
      std::snprintf(g_artifacts, sizeof g_artifacts, "%s", value("-artifacts=").c_str());
    } else {
      const fs::path path = arg;
      std::error_code ec;
      if (fs::is_directory(path, ec)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path, ec))
          if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        opts.inputs.insert(opts.inputs.end(), files.begin(), files.end());
      } else if (fs::is_regular_file(path, ec)) {
        opts.inputs.push_back(path);
      } else {
        std::fprintf(stderr, "%s: not a file or folder\n", argv[i]);
        return 1;
      }
    }
  }
  if (opts.inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }

  std::vector<std::string> corpus;
  for (const fs::path& path : opts.inputs) {
    std::string data;
    if (!ReadFile(path, data)) {
      std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), data.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    corpus.push_back(std::move(data));
  }
  std::printf("%zu inputs replayed\n", corpus.size());
  if (opts.mutateSeconds <= 0) return 0;

  if (!opts.seeded) opts.seed = std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32;
  std::vector<std::string> dict;
  if (!opts.dict.empty()) dict = ReadDictionary(opts.dict);
  std::printf("mutating for %.0f s, seed %llu, %zu dictionary tokens\n", opts.mutateSeconds,
              static_cast<unsigned long long>(opts.seed), dict.size());
  std::fflush(stdout);

  g_mutating = true;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, OnSignal);

  Mutator mutator(opts.seed, std::move(dict));
  std::mt19937_64 pick(opts.seed ^ 0x9e3779b97f4a7c15ull);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts.mutateSeconds);
  uint64_t runs = 0;
  std::string input;
  do {
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      const std::string& base = corpus[pick() % corpus.size()];
      const std::string& other = corpus[pick() % corpus.size()];
      input = mutator.Mutate(base, other);
      g_current = &input;
      ::alarm(opts.timeout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      ::alarm(0);
    }
  } while (std::chrono::steady_clock::now() < end);
  g_current = nullptr;
  std::printf("%llu mutated inputs ran, none failed\n", static_cast<unsigned long long>(runs));
  return 0;
}
