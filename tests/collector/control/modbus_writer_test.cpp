/*
 * Drives VerifiedModbusWriter against a simulated controller and checks both the result and what
 * reached the controller. The fixture starts the controller, teaches it the signed profile and
 * points the settings at its port; a test then changes the permit, the settings, the preflight or
 * the controller's next answer and calls Send. The preflight runs first, over the connection that
 * later carries the write. Send yields true for an exact echo, false for an exception that proves
 * a refusal, and an error when the command was not sent or its outcome is unknown.
 */
#include "collector/control/modbus_writer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "collector/control/feedback.h"
#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "testing/control_controller.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::TestPublisher;

constexpr uint16_t kStartCoil = 16;  // the first operation of the simulated profile

class ModbusWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { StartController("modbus_tcp"); }

  // Can be called again within a test: it starts another controller and moves controller and
  // settings over to it. The writer must get the key of the publisher that signed the profile, or
  // it refuses the mapping before connecting.
  void StartController(const std::string& transport) {
    sim::ControllerSpec spec;
    spec.Transport = transport;
    auto started = sim.Start(spec);
    ASSERT_TRUE(started) << started.error().text();
    controller = *started;
    controller->LearnControlProfile(profile.Profile, testing::HealthyControllerState());
    settings = testing::SimulatedControllerSettings(controller->Port());
    settings.Transport = transport;
    writer.Publisher = publisher.PublicKey();
  }

  // Two reads of the feedback registers over the write's connection.
  static Status TwoReads(const Context& ctx, RegisterReader& r, const Settings& s) {
    // Function 3 for 40 registers from 100, then function 4 for 3 registers from 150. These are
    // two transactions, so over Modbus TCP the write that follows is the third.
    SC_TRY(r.Read(ctx, s, 3, 100, 40));
    SC_TRY(r.Read(ctx, s, 4, 150, 3));
    return Ok();
  }

  // Counts the run before reading, so a preflight that fails still shows in preflights. It reads
  // with the fixture's settings, not with a copy that a test has altered.
  ControlPreflight Preflight() {
    return [this](const Context& ctx, RegisterReader& r) {
      ++preflights;
      return TwoReads(ctx, r, settings);
    };
  }

  Result<bool> Send(const CommandPermit& p) { return writer.Send(Context::Background(), settings, profile, p, Preflight()); }
  // Takes the permit as it is at the call, so a test can edit the fixture's permit first.
  Result<bool> Send() { return Send(permit); }

  std::string SendError(const CommandPermit& p) {
    auto r = Send(p);
    return r ? std::string("no error") : r.error().text();
  }

  // The next two members are built from this one in declaration order: the publisher signs the
  // profile, and the permit is made for that profile. The permit's time lies one second back, so
  // it is already in force when a test sends.
  TestPublisher publisher;
  SignedControlProfile profile = publisher.SignProfile(testing::MakeSimulatedControlProfile());
  CommandPermit permit = testing::MakePermit(sc::Now().Add(-1s), profile.Profile);
  sim::Simulator sim;
  sim::Controller* controller = nullptr;
  Settings settings;
  VerifiedModbusWriter writer;
  std::atomic<int> preflights{0};
};

TEST_F(ModbusWriterTest, ExactEchoAfterThePreflightOnTheSameConnection) {
  auto sent = Send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  const sim::ControllerStats stats = controller->Stats();
  EXPECT_EQ(stats.Connections, 1) << "preflight and write share the connection";
  EXPECT_EQ(stats.Transactions, (std::vector<uint16_t>{1, 2, 3})) << "the write follows the preflight's reads";
  // Function 5 writes a single coil, and 0xFF00 is the Modbus value for "on".
  EXPECT_EQ(stats.Writes, (std::vector<sim::WriteRecord>{{5, kStartCoil, 0xFF00}}));
  EXPECT_EQ(std::get<bool>(controller->ControlStateNow().at("running")), true) << "the controller started";
}

TEST_F(ModbusWriterTest, RegisterWriteOfAModeChange) {
  permit.Action = "set_mode";
  permit.Mode = "auto";
  // Starts from the other mode, so that "auto" at the end can only come from the write.
  controller->SetControlValue("mode", std::string("manual"));
  auto sent = Send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  ASSERT_EQ(controller->Stats().Writes.size(), 1u);
  EXPECT_EQ(controller->Stats().Writes[0].Function, 6);
  EXPECT_EQ(std::get<std::string>(controller->ControlStateNow().at("mode")), "auto");
}

TEST_F(ModbusWriterTest, AnswersOfTheController) {
  struct Case {
    std::string name;
    sim::Fault fault;
    std::string want;  // "true", "false" or the error
    bool tookEffect;
  };
  // Exceptions 1 to 3 prove that the command was refused and give false; 4 and 6 leave the outcome
  // open and give an error. In the cases below them the controller has acted and only its answer
  // is bad, so an error does not mean that nothing happened. A correct length field is 6, one unit
  // byte and five PDU bytes, so 7 is one too many. A dropped connection gives "EOF" with no answer
  // byte, a partial answer "unexpected EOF".
  const std::vector<Case> cases = {
      {"exception 1", {sim::FaultKind::kException, 1, {}, 0, 1, 5}, "false", false},
      {"exception 2", {sim::FaultKind::kException, 2, {}, 0, 1, 5}, "false", false},
      {"exception 3", {sim::FaultKind::kException, 3, {}, 0, 1, 5}, "false", false},
      {"exception 4", {sim::FaultKind::kException, 4, {}, 0, 1, 5},
       "Modbus exception does not establish a rejected physical operation", false},
      {"exception 6", {sim::FaultKind::kException, 6, {}, 0, 1, 5},
       "Modbus exception does not establish a rejected physical operation", false},
      {"echo of another value", {sim::FaultKind::kWrongEcho, 0, {}, 0, 1, 5}, "physical command echo mismatch",
       true},
      {"transaction of the last preflight read", {sim::FaultKind::kStaleTransaction, 0, {}, 0, 1, 5},
       "invalid command MBAP receipt", true},
      {"another unit", {sim::FaultKind::kWrongUnit, 0, {}, 0, 1, 5}, "invalid command MBAP receipt", true},
      {"length 7", {sim::FaultKind::kMBAPLength, 0, {}, 7, 1, 5}, "invalid command MBAP receipt", true},
      {"connection dropped after the write", {sim::FaultKind::kDrop, 0, {}, 0, 1, 5}, "EOF", true},
      {"answer cut short", {sim::FaultKind::kTruncate, 0, {}, 0, 1, 5}, "unexpected EOF", true},
  };
  for (const Case& c : cases) {
    // Puts the controller back to stopped. Without this a start from an earlier case would still
    // show as running and hide what this case did.
    controller->LearnControlProfile(profile.Profile, testing::HealthyControllerState());
    // The list of writes grows over the whole loop, so each case is measured by the difference.
    // Exactly one more also shows that a bad answer does not make the writer send the command
    // again.
    const size_t writesBefore = controller->Stats().Writes.size();
    controller->SetFault(c.fault);
    auto sent = Send();
    const std::string got = sent ? (*sent ? "true" : "false") : sent.error().text();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(controller->Stats().Writes.size(), writesBefore + 1) << c.name << ": exactly one write frame";
    EXPECT_EQ(std::get<bool>(controller->ControlStateNow().at("running")), c.tookEffect) << c.name;
  }
}

TEST_F(ModbusWriterTest, RTUOverTCP) {
  // SetUp has already started a Modbus TCP controller; this replaces it as the target.
  StartController("rtu_over_tcp");
  auto sent = Send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(controller->Stats().Writes, (std::vector<sim::WriteRecord>{{5, kStartCoil, 0xFF00}}));

  struct Case {
    std::string name;
    sim::Fault fault;
    std::string want;
  };
  // RTU frames have no transaction or length field, so the CRC and the unit are checked instead.
  // The meaning of exceptions and of the echo stays as it is over TCP.
  const std::vector<Case> cases = {
      {"exception 2", {sim::FaultKind::kException, 2, {}, 0, 1, 5}, "false"},
      {"exception 4", {sim::FaultKind::kException, 4, {}, 0, 1, 5},
       "Modbus exception does not establish a rejected physical operation"},
      {"wrong CRC", {sim::FaultKind::kWrongCRC, 0, {}, 0, 1, 5}, "invalid command RTU CRC"},
      {"another unit", {sim::FaultKind::kWrongUnit, 0, {}, 0, 1, 5}, "command RTU identity mismatch"},
      {"echo of another value", {sim::FaultKind::kWrongEcho, 0, {}, 0, 1, 5}, "physical command echo mismatch"},
  };
  // The controller is not reset between cases, because only the result of Send is compared here
  // and not the running state.
  for (const Case& c : cases) {
    controller->SetFault(c.fault);
    auto r = Send();
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().text(), c.want) << c.name;
  }
}

TEST(JudgeCommandResponseTest, RTUExampleAndTheRules) {
  // Coil 16 switched on at unit 1: the controller's frame 01 05 00 10 FF 00
  // with its CRC carries the PDU 05 00 10 FF 00.
  const auto request = modbus::WriteRequestPDU(5, 16, 0xFF00);
  // A good answer to a coil write repeats the request, so the request's own frame can stand in for
  // the answer. Its 8 bytes are one for the unit, five for the PDU and two for the CRC.
  const auto frame = modbus::RTUFrame(1, request);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ((std::vector<uint8_t>(frame.begin(), frame.begin() + 6)),
            (std::vector<uint8_t>{0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}));
  auto pdu = modbus::RTUResponsePDU(frame);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(judgeCommandResponse(request, *pdu).value(), true);
  // Function and address match, but the value is 0x0000 where 0xFF00 was sent. That is a mismatch
  // and not a refusal, so it is an error instead of false.
  const std::vector<uint8_t> off = {0x05, 0x00, 0x10, 0x00, 0x00};
  EXPECT_EQ(judgeCommandResponse(request, off).error().text(), "physical command echo mismatch");
  // An exception answers with the function code plus 0x80, so 0x85 belongs to function 5, and code
  // 3 is a refusal. The 0x86 below belongs to function 6: its code 2 would count as a refusal, but
  // not of this request.
  EXPECT_EQ(judgeCommandResponse(request, std::vector<uint8_t>{0x85, 0x03}).value(), false);
  EXPECT_EQ(judgeCommandResponse(request, std::vector<uint8_t>{0x86, 0x02}).error().text(),
            "incomplete physical command receipt")
      << "an exception for another function";
  // Three bytes of the five that an echo needs; the part that did arrive matches, yet it is not
  // accepted.
  EXPECT_EQ(judgeCommandResponse(request, std::vector<uint8_t>{0x05, 0x00, 0x10}).error().text(),
            "incomplete physical command receipt");
}

TEST_F(ModbusWriterTest, RefusedBeforeAnyConnection) {
  const std::string kIdentity = "DEIF controller/profile identity mismatch";
  const std::string kEndpoint = "invalid commissioned Modbus endpoint";
  struct Case {
    std::string name;
    std::function<void(Settings&, SignedControlProfile&, CommandPermit&, ControlPreflight&)> change;
    std::string want;
  };
  // Built from a different string than the fixture's publisher, so the same profile signed by it
  // fails against the key held by the writer.
  TestPublisher other(std::string(32, '\x07'));
  // The endpoint cases sit just outside the valid ranges: units run from 1 to 247 and ports from 1
  // to 65535. A missing preflight is reported with the same text as an identity mismatch. The mode
  // "island" fails for want of an operation in the profile, although "set_mode" itself is known.
  const std::vector<Case> cases = {
      {"profile signed by another publisher",
       [&](auto&, auto& p, auto&, auto&) { p = other.SignProfile(p.Profile); },
       "manufacturer mapping is not a trusted reviewed profile"},
      {"another profile id", [](auto&, auto&, auto& p, auto&) { p.ProfileID = "another"; }, kIdentity},
      {"another checksum", [](auto&, auto&, auto& p, auto&) { p.ProfileChecksum = std::string(64, 'e'); },
       kIdentity},
      {"permit for another firmware", [](auto&, auto&, auto& p, auto&) { p.Firmware = "1.38.1"; }, kIdentity},
      {"controller commissioned with another firmware", [](auto& s, auto&, auto&, auto&) { s.Firmware = "1.37.0"; },
       kIdentity},
      {"another source device", [](auto& s, auto&, auto&, auto&) { s.DeviceID = "agc150-serial-9999"; }, kIdentity},
      {"not commissioned", [](auto& s, auto&, auto&, auto&) { s.Commissioned = false; }, kIdentity},
      {"no preflight", [](auto&, auto&, auto&, auto& f) { f = nullptr; }, kIdentity},
      {"unit 0", [](auto& s, auto&, auto&, auto&) { s.UnitID = 0; }, kEndpoint},
      {"unit 248", [](auto& s, auto&, auto&, auto&) { s.UnitID = 248; }, kEndpoint},
      {"no host", [](auto& s, auto&, auto&, auto&) { s.Host = ""; }, kEndpoint},
      {"port 0", [](auto& s, auto&, auto&, auto&) { s.Port = 0; }, kEndpoint},
      {"port 65536", [](auto& s, auto&, auto&, auto&) { s.Port = 65536; }, kEndpoint},
      {"unknown framing", [](auto& s, auto&, auto&, auto&) { s.Transport = "modbus_udp"; }, kEndpoint},
      {"no operation for the mode", [](auto&, auto&, auto& p, auto&) {
         p.Action = "set_mode";
         p.Mode = "island";
       },
       "command has no verified mapping"},
      {"expired", [](auto&, auto&, auto& p, auto&) { p.ExpiresAt = sc::Now().Add(-1ms); }, "dispatch permit expired"},
  };
  for (const Case& c : cases) {
    // Copies, so that one case's change does not reach the next and each refusal has a single
    // cause.
    Settings s = settings;
    SignedControlProfile prof = profile;
    CommandPermit p = permit;
    ControlPreflight preflight = Preflight();
    c.change(s, prof, p, preflight);
    auto r = writer.Send(Context::Background(), s, prof, p, preflight);
    EXPECT_EQ(r ? std::string("no error") : r.error().text(), c.want) << c.name;
  }
  // Checked once after the loop: both counters run over all cases, so a single connection or
  // preflight in any of them would show.
  EXPECT_EQ(controller->Stats().Connections, 0);
  EXPECT_EQ(preflights, 0);
}

TEST_F(ModbusWriterTest, PreflightErrorStopsTheWrite) {
  // The preflight's own error must come back unchanged, and it must keep the write from being
  // sent.
  auto r = writer.Send(Context::Background(), settings, profile, permit,
                       [](const Context&, RegisterReader&) -> Status { return Fail("authority withdrawn"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "authority withdrawn");
  EXPECT_TRUE(controller->Stats().Writes.empty());
}

TEST_F(ModbusWriterTest, PreflightReadsOnlyRegisterSpans) {
  auto r = writer.Send(Context::Background(), settings, profile, permit,
                       [this](const Context& ctx, RegisterReader& rd) -> Status {
                         // Function 5 is a coil write, not a read. If the reader let it through, a
                         // preflight could operate the start coil itself, without the writer's
                         // checks.
                         SC_TRY(rd.Read(ctx, settings, 5, kStartCoil, 1));
                         return Ok();
                       });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid control preflight read span");
  EXPECT_TRUE(controller->Stats().Writes.empty());
}

TEST_F(ModbusWriterTest, PermitExpiringDuringThePreflightWritesNothing) {
  // The wall clock passes the expiry while the preflight runs.
  Time now = sc::Now();
  // From here the writer's time moves only when the test assigns now. The lambda refers to a local
  // variable, so the writer must not be used after this test body.
  writer.Now = [&] { return now; };
  permit = testing::MakePermit(now.Add(-1s), profile.Profile);
  auto r = writer.Send(Context::Background(), settings, profile, permit, [&](const Context& ctx, RegisterReader& rd) -> Status {
    SC_TRY(TwoReads(ctx, rd, settings));
    // Set to the expiry exactly, not past it: a permit is already expired at that instant. The
    // reads before it succeed, so only the check after the preflight can stop the write, and its
    // text differs from that of a permit expired at the start.
    now = permit.ExpiresAt;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dispatch permit expired during final preflight");
  EXPECT_TRUE(controller->Stats().Writes.empty());
}

TEST_F(ModbusWriterTest, PermitExpiringDuringAPreflightReadClosesTheConnection) {
  // The controller holds its answer past the permit's expiry: the write's
  // context ends, the connection closes under the read, and nothing is
  // written.
  permit.IssuedAt = sc::Now();
  // Real time is used here, since the read has to be interrupted while it waits. The permit lasts
  // 300 ms and the answer to the function 3 read is held for 10 s, so the permit ends first.
  permit.ExpiresAt = permit.IssuedAt.Add(300ms);
  controller->SetFault(sim::Fault{sim::FaultKind::kDelay, 0, 10s, 0, 1, 3});
  const SteadyTime started = SteadyClock::now();
  auto r = Send();
  ASSERT_FALSE(r);
  // Either error is right: the read may notice the deadline itself or find its connection closed
  // under it.
  EXPECT_TRUE(IsTimeout(r.error()) || Is(r.error(), errClosedConn)) << r.error().text();
  // Five seconds lies well between the 300 ms of the permit and the 10 s of the controller, which
  // leaves room for a slow machine.
  EXPECT_LT(SteadyClock::now() - started, 5s) << "the read ended with the permit, not with the controller";
  EXPECT_TRUE(controller->Stats().Writes.empty());
}

TEST_F(ModbusWriterTest, IPv6HostIsDialledInBrackets) {
  settings.Host = "fd00::5";
  settings.Port = 502;
  std::string dialled;
  // Replaces the network: it records the address and fails, so nothing is sent. Without brackets
  // the colons of the IPv6 address would run into the one before the port.
  writer.Dial = [&](const Context&, std::string_view network, std::string_view address)
      -> Result<std::shared_ptr<Conn>> {
    dialled = std::string(network) + " " + std::string(address);
    return Fail("no route");
  };
  auto r = Send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no route") << "a dial error is returned unchanged";
  EXPECT_EQ(dialled, "tcp [fd00::5]:502");
}

TEST_F(ModbusWriterTest, WithFeedbackPreflightTheStartIsSeenAfterwards) {
  Clock clock;
  const Time t = sc::Now();
  clock.Sync(t, t, t);
  std::optional<ControlFeedback> before;
  auto r = writer.Send(Context::Background(), settings, profile, permit, [&](const Context& ctx, RegisterReader& rd) -> Status {
    // The feedback read takes the place of the plain register reads, so it goes over the write's
    // connection and sees the state just before the command.
    SC_ASSIGN_OR_RETURN(before, ReadControlFeedback(ctx, &rd, publisher.PublicKey(), &clock, 1, settings, profile));
    return Ok();
  });
  // Must come before the use of before: only a successful Send shows that the preflight ran to its
  // end and filled it.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(before->Running, std::optional<bool>(false));
  // A separate reader, because the one given to the preflight belongs to the write that is now
  // over. The change from false to true is read from the controller's registers and does not rest
  // on the echo.
  ModbusReader reader;
  auto after = ReadControlFeedback(Context::Background(), &reader, publisher.PublicKey(), &clock, 2, settings, profile);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Running, std::optional<bool>(true));
}

}  // namespace
}  // namespace sc
