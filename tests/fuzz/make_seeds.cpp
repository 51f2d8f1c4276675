// Writes the seed inputs of the harnesses whose records are too long to
// keep by hand: the signed control profile, the bridge's configuration and
// delivery answers, the ledger's records and the Modbus exchanges, all
// made from the test fixtures (testing/control_fixtures.h,
// testing/bridge_fixtures.h) and the framing. Run it with the folder
// tests/fuzz as its argument after a fixture changes:
//   cmake --build build-test --target fuzz_make_seeds && build-test/tests/fuzz/fuzz_make_seeds tests/fuzz
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/agent.h"
#include "bridge/dispatch.h"
#include "collector/runtime/identity.h"
#include "collector/transport/modbus_frame.h"
#include "protocol/batch.h"
#include "protocol/central_messages.h"
#include "protocol/commands.h"
#include "protocol/statistics.h"
#include "protocol/telemetry.h"
#include "testing/bridge_fixtures.h"
#include "testing/control_fixtures.h"

namespace {

namespace fs = std::filesystem;
// Set once by main before the first Write, which builds every seed's path from it.
fs::path g_root;

// Puts one seed at <root>/<harness>/corpus/<name>, so the first argument has to be the harness's
// folder name. A file of the same name is replaced, while a seed that is no longer written here
// stays in the folder. Binary mode matters because the inputs hold raw selector bytes, zeros and
// line breaks that must arrive unchanged.
void Write(const std::string& harness, const std::string& name, const std::string& bytes) {
  const fs::path dir = g_root / harness / "corpus";
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// The iterator pair sets the length, so zero bytes inside a frame are kept.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A read answer's PDU for `count` registers counting up from `first`.
std::vector<uint8_t> ReadPDU(uint8_t function, uint16_t count, uint16_t first) {
  // The second byte is the length of the register data, two bytes per register. It has to fit one
  // byte: the largest count used below, 125, gives 250, and anything above 127 would be cut.
  std::vector<uint8_t> pdu = {function, static_cast<uint8_t>(2 * count)};
  for (uint16_t i = 0; i < count; ++i) {
    // Registers go out high byte first. The sum is an int and the casts keep its low 16 bits, so
    // counting past 0xFFFF goes on at 0.
    pdu.push_back(static_cast<uint8_t>((first + i) >> 8));
    pdu.push_back(static_cast<uint8_t>(first + i));
  }
  return pdu;
}

// The caller numbers the transactions; in the seeds below they start at 1 and go up with each
// answer, exceptions included.
std::string MBAP(uint16_t transaction, uint8_t unit, const std::vector<uint8_t>& pdu) {
  return Bytes(sc::modbus::MBAPFrame(transaction, unit, pdu));
}

// Takes no transaction number, so only the order of the frames ties an RTU answer to its read.
std::string RTU(uint8_t unit, const std::vector<uint8_t>& pdu) { return Bytes(sc::modbus::RTUFrame(unit, pdu)); }

// flags, piece size, then per read: function byte, count, address, unit.
std::string Head(uint8_t flags, uint8_t piece, std::initializer_list<std::array<int, 4>> reads) {
  // The braces make a string of exactly two characters, so a zero flags or piece byte still takes
  // its place in the input.
  std::string h = {static_cast<char>(flags), static_cast<char>(piece)};
  for (const auto& r : reads) {
    // The function is stored as a choice, not as its code: 4 becomes 1 and anything else becomes
    // 0, which stands for function 3 in these seeds.
    h.push_back(static_cast<char>(r[0] == 4 ? 1 : 0));
    h.push_back(static_cast<char>(r[1]));
    // The address is split high byte first: 65411 is 0xFF83 and becomes FF 83. With a count of 125
    // that read ends exactly at register 65535, the last one.
    h.push_back(static_cast<char>(r[2] >> 8));
    h.push_back(static_cast<char>(r[2]));
    h.push_back(static_cast<char>(r[3]));
  }
  return h;
}

// Each seed is a head listing the reads, followed by the answer frames in the same order.
// Function, count and unit of a frame have to match its read, or the seed no longer shows a
// successful exchange. An exception PDU is the function with its top bit set, then the exception
// code: 0x84 answers function 4 and 0x83 function 3.
void Modbus() {
  // Modbus TCP: two reads on one kept connection.
  Write("modbus_reader", "tcp_two_reads",
        Head(0x02, 0, {{3, 2, 0x0010, 1}, {4, 1, 0, 1}}) + MBAP(1, 1, ReadPDU(3, 2, 0x1234)) +
            MBAP(2, 1, ReadPDU(4, 1, 7)));
  // An exception answer, then a fresh connection for the next read.
  Write("modbus_reader", "tcp_exception_then_read",
        Head(0x02, 3, {{4, 1, 100, 7}, {3, 125, 65411, 7}}) + MBAP(1, 7, {0x84, 2}) +
            MBAP(2, 7, ReadPDU(3, 125, 0)));
  // RTU over TCP: an answer, an exception.
  Write("modbus_reader", "rtu_read_and_exception",
        Head(0x03, 0, {{3, 3, 100, 5}, {3, 1, 0, 5}}) + RTU(5, ReadPDU(3, 3, 40)) + RTU(5, {0x83, 1}));
  // A connection held by the caller, read in pieces of one byte.
  Write("modbus_reader", "lent_tcp_pieces",
        Head(0x0A, 1, {{3, 4, 200, 2}, {3, 1, 201, 2}}) + MBAP(1, 2, ReadPDU(3, 4, 9)) +
            MBAP(2, 2, ReadPDU(3, 1, 9)));
  // Starting at 0xFFFF, the two registers hold 65535 and then 0, both ends of the 16-bit range.
  Write("modbus_reader", "lent_rtu", Head(0x0B, 2, {{4, 2, 0, 9}}) + RTU(9, ReadPDU(4, 2, 0xFFFF)));
}

// The central server's answers (central_responses: selector, body) and the
// same records as the store keeps them (stored_records: selector, text).
void Central() {
  // A fixed time instead of the clock keeps the seeds from changing with each run.
  const sc::Time now = sc::Time::FromUnix(1'800'000'000);
  sc::Assignment assignment;
  assignment.CollectorID = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  assignment.Name = "Generator 1";
  assignment.PollIntervalSeconds = 10;
  // The configuration, enrollment answer, polling receipt and identity below all copy this id, so
  // the records describe one and the same collector.
  assignment.Settings.SiteCollectorID = "7c2f3d4e-5a6b-4c7d-9e8f-0a1b2c3d4e5f";
  assignment.Settings.GatewayID = "gw-1";
  assignment.Settings.Channel = "a";
  assignment.Settings.Host = "192.168.1.20";
  assignment.Settings.Port = 502;
  assignment.Settings.Transport = "modbus_tcp";
  assignment.Settings.UnitID = 1;
  assignment.Settings.Profile = "gen-basic";
  assignment.Settings.Firmware = "4.2";
  assignment.Settings.Variant = "GEN";
  assignment.Settings.EngineeringUnits = "metric";
  assignment.Settings.Commissioned = true;
  assignment.Settings.DeviceID = "dev-1";
  sc::Configuration cfg;
  cfg.SiteRevision = 3;
  cfg.PollIntervalSeconds = 10;
  cfg.Capabilities = {"fast_polling"};
  cfg.FastPollingAvailable = true;
  cfg.ProtocolVersion = 1;
  cfg.SiteCollectorID = assignment.Settings.SiteCollectorID;
  cfg.ServerTime = now;
  cfg.Assignments = {assignment};
  // The explicit length is needed for a zero selector: built from the literal alone, the string
  // would end at the zero and be empty, and the harness would take the first byte of the JSON as
  // its selector.
  Write("central_responses", "configuration", std::string("\x00", 1) + sc::json::Encode(cfg));
  // The two harnesses number their records separately, so the same text needs selector 1 here and
  // 0 above.
  Write("stored_records", "configuration", std::string("\x01", 1) + sc::json::Encode(cfg));

  sc::BatchResponse batch;
  batch.Items = {{"8d3a4e5f-6b7c-4d8e-af90-1b2c3d4e5f60", "accepted", 41},
                 {"9e4b5f60-7c8d-4e9f-b0a1-2c3d4e5f6071", "duplicate", 40},
                 {"af5c6071-8d9e-4fa0-81b2-3d4e5f607182", "rejected", 0}};
  Write("central_responses", "batch", std::string(1, '\x01') + sc::json::Encode(batch));

  sc::DiagnosticJobs jobs;
  jobs.Items.push_back({"b06d7182-9eaf-40b1-92c3-4e5f60718293", "read", assignment, now.Add(std::chrono::seconds(60))});
  Write("central_responses", "diagnostic_jobs", std::string(1, '\x02') + sc::json::Encode(jobs));
  // Written by hand, so the empty list does not depend on how the encoder writes one.
  Write("central_responses", "diagnostic_jobs_none", std::string("\x02") + R"({"items":[]})");

  const sc::EnrollmentResponse enrollment{assignment.Settings.SiteCollectorID, "tok-abcdef", 1};
  Write("central_responses", "enrollment", std::string(1, '\x03') + sc::json::Encode(enrollment));

  const sc::pollingReceipt receipt{assignment.Settings.SiteCollectorID, 4, 5};
  Write("central_responses", "polling_receipt", std::string(1, '\x04') + sc::json::Encode(receipt));
  Write("stored_records", "polling_receipt", std::string(1, '\x02') + sc::json::Encode(receipt));

  // Error bodies: selector 5 is status 400, 11 is 401, 29 is 404.
  Write("central_responses", "error_400", std::string("\x05") +
        R"({"error":"invalid site collector request: poll_interval_seconds out of range"})");
  // The harness takes the case from the remainder by 6 and the status from the quotient: 11 is 1 *
  // 6 + 5, which selects the error case with 400 + 1.
  Write("central_responses", "error_401", std::string("\x0B") + R"({"error":"unauthorized"})");
  // A body that is not JSON; 29 is 4 * 6 + 5, hence 404.
  Write("central_responses", "error_404_text", std::string("\x1D") + "not found\n");

  const sc::Identity identity{"https://central.example.com", "c17e8293-a0b1-4c2d-93e4-5f6071829304",
                              assignment.Settings.SiteCollectorID, "tok-abcdef", false};
  // The count form of the constructor gives a real zero byte, unlike a plain "\x00" literal.
  Write("stored_records", "identity", std::string(1, '\x00') + sc::json::Encode(identity));

  sc::Observation obs;
  // The id that the batch answer above lists as accepted, so the observation and its
  // acknowledgement belong together.
  obs.ID = batch.Items[0].ID;
  obs.CollectorID = assignment.CollectorID;
  obs.ConfigRevision = 3;
  obs.AcquisitionSequence = 17;
  obs.AcquisitionStartedAt = now;
  obs.AcquiredAt = now.Add(std::chrono::milliseconds(120));
  obs.ClockSynchronized = true;
  obs.Complete = true;
  obs.Data.DeviceID = "dev-1";
  obs.Data.DeviceName = "Generator 1";
  obs.Data.ProfileID = "gen-basic";
  obs.Data.ReportedApplicationVersion = 402;
  obs.Data.Online = true;
  obs.Data.Running = true;
  obs.Data.Status = "running";
  // Kept in step with the lists below, which hold one alarm text and one raw id.
  obs.Data.AlarmCount = 1;
  obs.Data.Alarms = {"low fuel"};
  obs.Data.AlarmStateComplete = true;
  obs.Data.RawAlarmIDs = {12};
  // One metric has a value and one has none, so the seed holds both forms of the encoding.
  obs.Data.Metrics = {{"voltage_l1", 230.5}, {"frequency", std::nullopt}};
  Write("stored_records", "observation", std::string(1, '\x07') + sc::json::Encode(obs));

  sc::DiagnosticResult result;
  result.JobID = jobs.Items[0].ID;
  result.Status = "completed";
  // Copies the whole observation, so this has to come after its last member is set.
  result.Observation = obs;
  result.RawRegisters = {{"0", {1, 2, 3}}};
  Write("stored_records", "diagnostic_result", std::string(1, '\x03') + sc::json::Encode(result));
  Write("stored_records", "statistics_since", std::string(1, '\x04') + sc::json::Encode(now));
  Write("stored_records", "statistics_flag", std::string("\x05") + "true");
}

// The records build on each other: the profile is signed before the configuration takes it, and
// the permit is signed before the delivery copies it. The delivery then serves both the bridge
// answer and the ledger record.
void Control() {
  using namespace sc::testing;
  const TestPublisher publisher;
  const BridgeFixture f = MakeBridgeFixture();
  const sc::SignedControlProfile signedProfile = publisher.SignProfile(f.profile);
  // This harness reads no selector, so the profile text is the whole input.
  Write("control_profile", "signed_profile", sc::json::Encode(signedProfile));
  // The same profile with members in another order and white space.
  auto reordered = nlohmann::json::parse(sc::json::Encode(signedProfile));
  // Parsing into nlohmann::json sorts the members by name, and dump(1) puts them on separate lines
  // indented by one space; the values stay the same.
  Write("control_profile", "signed_profile_spaced", reordered.dump(1));

  // The same instant as the clock in bridge_answers.cpp. The permit and the intention are dated
  // around it, so the two constants have to change together.
  const sc::Time now = sc::Time::FromUnix(1'800'000'000);
  sc::bridge::AgentConfiguration cfg;
  cfg.Version = 1;
  cfg.ServerTime = now;
  cfg.Binding = f.binding;
  cfg.Profile = signedProfile;
  cfg.Settings = f.settings;
  // Operation 0, an answer signed by the harness (flags 1), status 200.
  Write("bridge_answers", "configuration", std::string("\x00\x01", 2) + sc::json::Encode(cfg));

  sc::CommandPermit permit = MakePermit(now.Add(-std::chrono::seconds(1)), f.profile);
  (void)permit.Sign(TestCommandSecret());
  sc::bridge::AgentDelivery delivery;
  delivery.Lease.Intent.WriteIdentityRevision = 4;
  delivery.Lease.Intent.ID = *sc::ParseUUID("2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f");
  delivery.Lease.Intent.ActorID = *sc::ParseUUID("3f5b7d9f-1c2e-4a4b-8d6f-8b0c2d4e6f80");
  delivery.Lease.Intent.SourceID = f.sourceID;
  delivery.Lease.Intent.SiteID = f.binding.SiteID;
  delivery.Lease.Intent.TargetID = *sc::ParseUUID("4a6c8e0a-2d3f-4b5c-9e7a-9c1d3e5f7a91");
  delivery.Lease.Intent.PlantID = f.binding.PlantID;
  delivery.Lease.Intent.InstallationID = f.installationID;
  delivery.Lease.Intent.ProfileID = f.profile.ID;
  // Computed from the same profile that was signed above, so the intention names the profile the
  // configuration delivers.
  delivery.Lease.Intent.ProfileChecksum = f.profile.Checksum();
  delivery.Lease.Intent.CommissioningRevision = 2;
  delivery.Lease.Intent.ControllerID = "AGC-150-0001";
  delivery.Lease.Intent.Firmware = f.profile.Firmware;
  delivery.Lease.Intent.Action = "start";
  // Created two seconds before the harness's clock and expiring 28 after it, a window of 30
  // seconds with the clock inside.
  delivery.Lease.Intent.CreatedAt = now.Add(-std::chrono::seconds(2));
  delivery.Lease.Intent.ExpiresAt = now.Add(std::chrono::seconds(28));
  // The lease takes its nonce and both times from the permit, so the two agree on one dispatch.
  delivery.Lease.Nonce = *sc::ParseUUID(permit.DispatchNonce);
  delivery.Lease.IssuedAt = permit.IssuedAt;
  delivery.Lease.ExpiresAt = permit.ExpiresAt;
  delivery.Permit = permit;
  const sc::bridge::AgentNextResponse next{delivery};
  // Operation 1; flags 1 makes the harness sign the answer itself and leaves the status at 200.
  Write("bridge_answers", "next_delivery", std::string("\x01\x01", 2) + sc::json::Encode(next));
  Write("bridge_answers", "next_nothing", std::string("\x01\x01", 2) + R"({"delivery":null})");
  Write("bridge_answers", "accepted", std::string("\x02\x01", 2) + R"({"accepted":true})");
  // The spaces around the object are deliberate: the flag check parses the body, so white space
  // does not matter.
  Write("bridge_answers", "authorized", std::string("\x03\x01", 2) + R"( {"authorized":true} )");
  Write("bridge_answers", "recorded", std::string("\x04\x01", 2) + R"({"recorded":true})");
  Write("bridge_answers", "refused_401", std::string("\x00\x0D", 2) + R"({"error":"unauthorized"})");
  // Flags 0 asks for an own signature header: the harness reads the 64 letters up to the line
  // break as the header and the rest as the body. This acknowledgement must therefore be refused
  // although its body is right.
  Write("bridge_answers", "own_signature",
        std::string("\x02\x00", 2) + std::string(64, 'a') + "\n" + R"({"accepted":true})");

  // The ledger's records (selectors 8 and 9 of stored_records).
  sc::CommandReceipt receipt{permit.ID, "accepted", "controller_transport_acknowledged", now,
                             now.Add(std::chrono::milliseconds(250))};
  Write("stored_records", "ledger_receipt", std::string("\x08") + sc::json::Encode(receipt));
  // The bare delivery, without the member that wraps it in the bridge's answer.
  Write("stored_records", "ledger_delivery", std::string("\x09") + sc::json::Encode(delivery));
  sc::CollectorCounters counters;
  counters.SuccessfulPulls = 12;
  counters.FailedPulls = 2;
  // The reasons add up to the two failed pulls.
  counters.FailureReasons = {{"read_failed", 1}, {"incomplete", 1}};
  counters.DeliveredRecords = 10;
  Write("stored_records", "statistics_counters", std::string("\x06") + sc::json::Encode(counters));

  // A credential as `control-identity` reads it (mode 0 and 1 of
  // control_identity, with a valid pairing).
  const std::string credential = nlohmann::json{{"version", 1},
                                                {"source_id", f.sourceID.String()},
                                                {"installation_id", f.installationID.String()},
                                                {"secret", f.secret},
                                                {"publisher", TestPublisher::ToHex(publisher.PublicKey())}}
                                     .dump();
  // Mode 0 stops after validation. The second zero is the pairing byte, which leaves the token
  // present and the pairing authorized.
  Write("control_identity", "credential", std::string("\x00\x00", 2) + credential);
  Write("control_identity", "credential_stored", std::string("\x01\x00", 2) + credential);
  // Bit 2 of the pairing byte marks the pairing unauthorized, so the same credential still decodes
  // but validation and the load must refuse it.
  Write("control_identity", "credential_unauthorized", std::string("\x01\x02", 2) + credential);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s tests/fuzz\n", argv[0]);
    return 1;
  }
  // Has to come before the three calls, since Write reads it; a relative path counts from the
  // current folder.
  g_root = argv[1];
  Modbus();
  Central();
  Control();
  return 0;
}
