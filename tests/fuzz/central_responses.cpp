// Fuzzes the decoding of the central server's answers: the site
// configuration, batch acknowledgements, diagnostic jobs, the enrollment
// answer, the polling receipt, and the error bodies from which the vetted
// reason is taken.
//
// Input: one selector byte (which answer; for an error body also the
// status), then the body as the server sends it.
//
// Checked: `decodeResponse` succeeds only on a body whose first value the
// JSON decoder accepts too (and then with the same record), and leaves its
// destination untouched when it fails; the record decoder agrees with
// itself and is stable through the canonical encoding (fuzz_util.h); an
// error's text is the status line with the vetted reason, the reason is
// one the collector may show, and it is found again in the error.
#include <string>

#include "collector/central/central_api.h"
#include "collector/runtime/identity.h"
#include "fuzz_util.h"
#include "protocol/batch.h"
#include "protocol/central_messages.h"
#include "protocol/telemetry.h"

namespace {

using sc::fuzz::Check;

template <class T>
void Answer(std::string_view body) {
  // A destination that holds something: a failed decoding must leave it.
  T dest{};
  const std::string before = sc::json::Encode(dest);
  const sc::Status st = sc::decodeResponse(body, dest);
  auto decoded = sc::fuzz::CheckDecode<T>(body, sc::json::Mode::kLenient);
  if (!st) {
    Check(sc::json::Encode(dest) == before, "a failed decoding changed its destination");
    Check(Is(st.error(), sc::errInvalidCentralResponse) || Is(st.error(), sc::errTrailingCentralData),
          "decodeResponse failed with another error", st.error().text());
    return;
  }
  Check(decoded.has_value(), "decodeResponse accepted what the JSON decoder refuses", std::string(body));
  Check(sc::json::Encode(dest) == sc::json::Encode(*decoded), "decodeResponse and the JSON decoder disagree");
}

void ErrorBody(int status, std::string_view body) {
  const std::string reason = sc::vettedReason(body);
  const sc::Error err = sc::centralHTTPError(status, body, "token");
  const std::string head = "central server returned HTTP " + std::to_string(status);
  Check(err.text() == (reason.empty() ? head : head + ": " + reason), "error text", err.text());
  Check(sc::centralErrorReason(err) == reason, "the reason is not found again in the error");
  Check(err.HTTPStatus() == status, "the error lost its status");
  if (!reason.empty()) {
    // A vetted reason is one of the fixed texts: printable ASCII, no prefix.
    for (unsigned char c : reason) Check(c >= 0x20 && c < 0x7F, "a reason with a byte outside printable ASCII");
    Check(!reason.starts_with("invalid site collector request: "), "the request prefix stayed on the reason");
    Check(body.find(reason) != std::string_view::npos || body.find('\\') != std::string_view::npos,
          "a reason that the body does not hold", reason);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t selector = in.Byte();
  const std::string_view body = in.Rest();
  switch (selector % 6) {
    case 0: Answer<sc::Configuration>(body); break;
    case 1: Answer<sc::BatchResponse>(body); break;
    case 2: Answer<sc::DiagnosticJobs>(body); break;
    case 3: Answer<sc::EnrollmentResponse>(body); break;
    case 4: Answer<sc::pollingReceipt>(body); break;
    default: ErrorBody(400 + selector / 6, body); break;
  }
  return 0;
}
