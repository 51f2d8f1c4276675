#include "collector/runtime/runtime.h"

#include <cstdlib>
#include <utility>

#include "base/uuid.h"
#include "collector/store/errors.h"
#include "collector/transport/modbus_reader.h"
#include "collector/update/update_files.h"

namespace sc {

const Error errPairingUnauthorized = Error::New("pairing is unauthorized; renew the enrollment code");

namespace {

// A missing state key leaves the record as it is.
Status ignoreNoRows(Status loaded) {
  if (!loaded && Is(loaded.error(), errNoRows)) return Ok();
  return loaded;
}

}  // namespace

Runtime::Runtime(sc::Outbox& outbox, std::string version)
    : Outbox(outbox),
      Client(std::make_unique<CentralClient>()),
      Reader(std::make_shared<ModbusReader>()),
      Clock(std::make_unique<sc::Clock>()),
      Version(std::move(version)) {
  HTTPClientOptions http;
  http.timeout = CentralClient::kRequestLimit;
  // Empty in the field; tests and the simulated site name the stand-in's
  // test CA here. Verification itself is never switched off.
  if (const char* roots = std::getenv(std::string(kExtraRootsEnv).c_str())) http.extraRootsFile = roots;
  Client->HTTP = std::make_shared<HTTPClient>(http);
  updatePlatform = std::string(UpdatePlatform());
}

Result<std::unique_ptr<Runtime>> NewRuntime(sc::Outbox& outbox, std::string version) {
  auto rt = std::make_unique<Runtime>(outbox, std::move(version));
  // Start-up loads and saves run without a time limit.
  const Context ctx = Context::Background();
  SC_TRY(ignoreNoRows(outbox.Load(ctx, kIdentityKey, rt->identity)));
  // A token that cannot be sent (stored by an earlier version, which did not
  // check it) fails every request before it leaves, so no refusal would
  // ever mark it: it counts as refused, which lets the operator renew the
  // pairing on the same server. The stored record is left as it is.
  if (!rt->identity.Token.empty() && !SendableHeaderValue(rt->identity.Token)) rt->identity.Unauthorized = true;
  if (rt->identity.InstallationID.empty()) {
    rt->identity.InstallationID = NewUUIDString();
    SC_TRY(outbox.Save(ctx, kIdentityKey, rt->identity));
  }
  SC_TRY(ignoreNoRows(outbox.Load(ctx, kConfigurationKey, rt->configuration)));
  SC_TRY(ignoreNoRows(outbox.Load(ctx, kPendingPollingKey, rt->pendingPolling)));
  rt->loadUpdatePolicy(ctx);
  return rt;
}

sc::Identity Runtime::Identity() {
  std::lock_guard lock(mu);
  return identity;
}

sc::Configuration Runtime::Configuration() {
  std::lock_guard lock(mu);
  return configuration;
}

std::vector<Assignment> Runtime::Assignments() {
  std::lock_guard lock(mu);
  return configuration.Assignments;
}

void Runtime::setConfiguration(sc::Configuration next) {
  std::lock_guard lock(mu);
  configuration = std::move(next);
  scheduleChangedLocked();
  confirmedConfiguration.reset();
}

void Runtime::componentError(std::string_view name, const Error& err) {
  std::lock_guard lock(mu);
  if (err)
    faults[std::string(name)] = err.text();
  else
    faults.erase(std::string(name));
  rebuildLastErrorLocked();
}

void Runtime::rebuildLastErrorLocked() {
  // std::map keeps the names in ascending byte order.
  lastError.clear();
  for (const auto& [component, text] : faults) {
    if (text.empty()) continue;
    if (!lastError.empty()) lastError += "; ";
    lastError += component;
    lastError += ": ";
    lastError += text;
  }
}

Error Runtime::authError(Error err) {
  if (err.HTTPStatus() != 401) return err;
  std::lock_guard lock(mu);
  // A request made before a re-enrollment carries the old token; its refusal
  // says nothing about the current pairing.
  const std::string token = err.HTTPToken();
  if (token.empty() || token != identity.Token) return err;
  identity.Unauthorized = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kIdentitySaveLimit);
  Error saved = ErrorOf(Outbox.Save(ctx, kIdentityKey, identity));
  return Error::Join({std::move(err), std::move(saved)});
}

}  // namespace sc
