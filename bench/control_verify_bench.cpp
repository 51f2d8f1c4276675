// Verification of a typical signed control profile (64 operations, 128
// feedback fields) and of a command permit, beside the bare cryptography of
// the same bytes in the same run: raw OpenSSL Ed25519 verification of the
// profile's canonical bytes, and OpenSSL HMAC-SHA-256 of the permit's
// signing bytes. The ratio is the cost of canonical encoding and of the
// profile's rules on top of the signature check.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>

#include "protocol/commands.h"
#include "protocol/control_profiles.h"
#include "testing/control_fixtures.h"

namespace sc {
namespace {

struct Fixture {
  testing::TestPublisher publisher;
  SignedControlProfile profile = publisher.SignProfile(testing::MakeControlProfile(64, 128));
  std::string bytes = profile.Profile.Bytes();
  std::string signature = publisher.Sign(bytes);
  std::string secret = testing::TestCommandSecret();
  Time issued = Time::FromUnix(1'780'000'000);
  CommandPermit permit = [&] {
    CommandPermit p = testing::MakePermit(issued, profile.Profile);
    (void)p.Sign(secret);
    return p;
  }();
  std::string signingBytes = permit.SigningBytes();
};

const Fixture& Get() {
  static const Fixture f;
  return f;
}

// What a caller of OpenSSL alone would do for one check: make the key
// object from its 32 bytes and verify.
bool RawEd25519(const std::string& key, const std::string& message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool RawHMAC(const std::string& secret, const std::string& message) {
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n);
  return n == 32;
}

bool ProfileVerify() { return Get().profile.Verify(Get().publisher.PublicKey()).has_value(); }
bool RawProfileSignature() { return RawEd25519(Get().publisher.PublicKey(), Get().bytes, Get().signature); }
bool ProfileBytes() { return !Get().profile.Profile.Bytes().empty(); }
bool PermitVerify() {
  return Get().permit.Verify(Get().secret, testing::kTestInstallationID, Get().issued).has_value();
}
bool RawPermitMAC() { return RawHMAC(Get().secret, Get().signingBytes); }

template <bool (*Fn)()>
void Run(benchmark::State& state) {
  if (!Fn()) state.SkipWithError("verification failed");
  for (auto _ : state) benchmark::DoNotOptimize(Fn());
}
BENCHMARK(Run<ProfileVerify>)->Name("BM_ProfileVerify")->Unit(benchmark::kMicrosecond);
BENCHMARK(Run<RawProfileSignature>)->Name("BM_RawEd25519SameBytes")->Unit(benchmark::kMicrosecond);
BENCHMARK(Run<ProfileBytes>)->Name("BM_ProfileCanonicalBytes")->Unit(benchmark::kMicrosecond);
BENCHMARK(Run<PermitVerify>)->Name("BM_PermitVerify")->Unit(benchmark::kMicrosecond);
BENCHMARK(Run<RawPermitMAC>)->Name("BM_RawHMACSameBytes")->Unit(benchmark::kMicrosecond);

double MicrosPerCall(bool (*fn)(), int n) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(fn());
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n);
  }
  return best;
}

void PrintRatios() {
  const double profile = MicrosPerCall(ProfileVerify, 500), raw = MicrosPerCall(RawProfileSignature, 500);
  fmt::print("profile Verify ({} bytes, 64 operations, 128 fields): {:.1f} us, raw Ed25519 of the same bytes "
             "{:.1f} us, ratio {:.2f}\n",
             Get().bytes.size(), profile, raw, profile / raw);
  const double permit = MicrosPerCall(PermitVerify, 20000), mac = MicrosPerCall(RawPermitMAC, 20000);
  fmt::print("permit Verify: {:.2f} us, raw HMAC-SHA-256 of the same bytes {:.2f} us, ratio {:.2f}\n", permit, mac,
             permit / mac);
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  sc::PrintRatios();
  benchmark::Shutdown();
  return 0;
}
