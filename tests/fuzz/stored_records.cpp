// Fuzzes the decoding of the records the collector reads back from its
// store: the pairing identity, the site configuration, the pending polling
// receipt, a kept diagnostic result, the statistics start time and flag,
// statistics counters, a stored observation, a command receipt of the
// ledger and a delivery of the ledger. A store file is outside input too: a
// torn write, a damaged disk or an older program may have left anything.
//
// Input: one selector byte, then the stored text.
//
// Checked for every record: the decoder agrees with itself and is stable
// through the canonical encoding (fuzz_util.h). The ledger's records are
// decoded strictly, as the ledger does (a receipt with `json::DecodeStrict`,
// a delivery with the control bridge's rule); whatever the strict JSON
// decoder accepts, the bridge's rule accepts with the same record, and
// whatever the bridge's rule accepts encodes back into text it accepts.
#include <string>

#include "bridge/decode.h"
#include "bridge/dispatch.h"
#include "collector/runtime/identity.h"
#include "fuzz_util.h"
#include "protocol/central_messages.h"
#include "protocol/commands.h"
#include "protocol/statistics.h"
#include "protocol/telemetry.h"

namespace {

using sc::fuzz::Check;

template <class T>
void Lenient(std::string_view text) {
  (void)sc::fuzz::CheckDecode<T>(text, sc::json::Mode::kLenient);
}

template <class T>
void BridgeRule(std::string_view text) {
  auto strict = sc::fuzz::CheckDecode<T>(text, sc::json::Mode::kStrict);
  T viaBridge{};
  const sc::Status st = sc::bridge::Decode(text, viaBridge);
  if (strict) {
    Check(st.has_value(), "the bridge's rule refuses what strict decoding accepts",
          st ? "" : st.error().text());
    Check(sc::json::Encode(viaBridge) == sc::json::Encode(*strict), "the bridge's rule decodes another record");
  }
  if (st) {
    const std::string encoded = sc::json::Encode(viaBridge);
    T back{};
    Check(sc::bridge::Decode(encoded, back).has_value(), "a canonical encoding fails the bridge's rule", encoded);
    Check(back == viaBridge, "the bridge's rule is not stable through the encoding", encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view text = in.Rest();
  switch (selector % 10) {
    case 0: Lenient<sc::Identity>(text); break;
    case 1: Lenient<sc::Configuration>(text); break;
    case 2: Lenient<sc::pollingReceipt>(text); break;
    case 3: Lenient<sc::DiagnosticResult>(text); break;
    case 4: Lenient<sc::Time>(text); break;
    case 5: Lenient<bool>(text); break;
    case 6: Lenient<sc::CollectorCounters>(text); break;
    case 7: Lenient<sc::Observation>(text); break;
    case 8: (void)sc::fuzz::CheckDecode<sc::CommandReceipt>(text, sc::json::Mode::kStrict); break;
    default: BridgeRule<sc::bridge::AgentDelivery>(text); break;
  }
  return 0;
}
