/*
 * Follows controller feedback from register spans to one finished record. Two suites call the
 * planner and the decoder on fields built by hand; the fixture then runs ReadControlFeedback over
 * Modbus TCP against a simulated controller. That needs a signed profile, a controller serving the
 * same layout and a synchronised clock, so SetUp arranges these first. Refused profiles, an
 * untrusted clock, incomplete reads, undecodable words and misshapen values have separate error
 * texts, which the tests compare to see where an acquisition stopped.
 */
#include "collector/control/feedback.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "testing/control_controller.h"
#include "testing/fake_register_reader.h"

namespace sc {
namespace {

using testing::FakeRegisterReader;
using testing::TestPublisher;

// Sets only what the tests have in common. Scale, offset, word order, mask and value map keep
// their defaults until a test sets them.
ControlFeedbackField Field(std::string name, std::string encoding, uint16_t count = 1) {
  ControlFeedbackField f;
  f.Name = std::move(name);
  f.Encoding = std::move(encoding);
  f.ModbusFunction = 3;
  f.Count = count;
  return f;
}

// Returns an empty text on success, so input that is wrongly accepted shows up as a mismatch with
// the expected error.
std::string DecodeError(const std::vector<uint16_t>& words, const ControlFeedbackField& f) {
  auto v = decodeControlWords(words, f);
  return v ? std::string() : v.error().text();
}

TEST(PlanControlReadsTest, MergesTouchingSpansOfOneFunctionUpTo125Registers) {
  struct Case {
    std::string name;
    // Spans are written as function, first address and number of registers.
    std::vector<controlReadSpan> fields;
    std::vector<controlReadSpan> want;
  };
  // Fields are sorted by function and address, then joined while they touch or overlap. In the
  // overlapping case the spans cover 10 to 13, 5 to 12 and 12, together 5 to 13, which is 9
  // registers. With 64 + 62 = 126 registers the second field moves whole into its own request; it
  // is not split to fill up the first.
  const std::vector<Case> cases = {
      {"adjacent fields of function 3 share a request; function 4 reads alone",
       {{3, 100, 2}, {3, 102, 1}, {4, 103, 1}},
       {{3, 100, 3}, {4, 103, 1}}},
      {"126 registers are two requests", {{3, 0, 64}, {3, 64, 62}}, {{3, 0, 64}, {3, 64, 62}}},
      {"125 registers are one request", {{3, 0, 64}, {3, 64, 61}}, {{3, 0, 125}}},
      {"overlapping fields, out of order", {{3, 10, 4}, {3, 5, 8}, {3, 12, 1}}, {{3, 5, 9}}},
      {"a gap starts a new request", {{4, 1, 1}, {4, 3, 1}}, {{4, 1, 1}, {4, 3, 1}}},
      {"sorted by function first", {{4, 0, 1}, {3, 200, 1}}, {{3, 200, 1}, {4, 0, 1}}},
  };
  for (const Case& c : cases) {
    ControlFeedbackPlan plan;
    for (const controlReadSpan& s : c.fields) {
      // Planning looks at function, address and count, so one name and encoding will do for all
      // the fields.
      ControlFeedbackField f = Field("x", "uint16", s.count);
      f.ModbusFunction = s.function;
      f.Address = s.address;
      plan.Fields.push_back(f);
    }
    EXPECT_EQ(planControlReads(plan), c.want) << c.name;
  }
}

TEST(DecodeControlWordsTest, EncodingsAsReviewed) {
  ControlFeedbackField metric = Field("metrics.oil_pressure", "float32", 2);
  metric.Scale = 1;
  metric.WordOrder = "high_first";
  // 0x3FC00000 is 1.5 as a 32-bit float. The same two words swapped have to give the same value
  // under "low_first".
  EXPECT_EQ(decodeControlWords({0x3FC0, 0x0000}, metric).value(), ControlValue(1.5));
  metric.WordOrder = "low_first";
  EXPECT_EQ(decodeControlWords({0x0000, 0x3FC0}, metric).value(), ControlValue(1.5));
  metric.WordOrder = "middle_first";  // anything else reads high word first
  EXPECT_EQ(decodeControlWords({0x3FC0, 0x0000}, metric).value(), ControlValue(1.5));

  ControlFeedbackField scaled = Field("metrics.temperature", "int16");
  // The scale applies before the offset; the other way round, -4 would give (-4 + 10) × 0.5 = 3.
  // The word also has to be read as signed, since 0xFFFC is 65532 without a sign.
  scaled.Scale = 0.5;
  scaled.Offset = 10;
  EXPECT_EQ(decodeControlWords({0xFFFC}, scaled).value(), ControlValue(8.0)) << "-4 × 0.5 + 10";

  // Each register holds two characters, high byte first: 0x4142 is "AB". Trailing NUL bytes are
  // dropped, and so are the spaces around the text in the second example.
  ControlFeedbackField text = Field("controller_id", "ascii", 2);
  EXPECT_EQ(decodeControlWords({0x4142, 0x0000}, text).value(), ControlValue(std::string("AB")));
  EXPECT_EQ(decodeControlWords({0x2041, 0x4220}, text).value(), ControlValue(std::string("AB")));

  ControlFeedbackField flag = Field("running", "bool16");
  // The word is masked before its decimal text is looked up, and the result is not shifted down:
  // 0x0006 & 0x0004 is 4, hence the key "4" and not "1". 0x0003 has that bit clear and finds "0".
  flag.Mask = 0x0004;
  flag.Values = {{"4", "true"}, {"0", "false"}};
  EXPECT_EQ(decodeControlWords({0x0006}, flag).value(), ControlValue(true));
  EXPECT_EQ(decodeControlWords({0x0003}, flag).value(), ControlValue(false));

  ControlFeedbackField mode = Field("mode", "enum16");
  mode.Values = {{"2", "auto"}, {"3", ""}};
  EXPECT_EQ(decodeControlWords({2}, mode).value(), ControlValue(std::string("auto")));

  ControlFeedbackField counter = Field("fault_reset_counter", "uint16");
  EXPECT_EQ(decodeControlWords({65535}, counter).value(), ControlValue(int64_t{65535}));
  ControlFeedbackField wide = Field("alarm_ack_counter", "uint32", 2);
  wide.WordOrder = "low_first";
  // The first word is the low half, so the value is 2 × 65536 + 1 = 131073.
  EXPECT_EQ(decodeControlWords({0x0001, 0x0002}, wide).value(), ControlValue(int64_t{0x00020001}));

  ControlFeedbackField invalid = Field("metrics.load", "uint16");
  invalid.Scale = 1;
  // A marker value in a measurement is an answer in its own right, "no value", and not a failure.
  // It is compared with the raw word.
  invalid.InvalidValues = {0xFFFF};
  EXPECT_EQ(decodeControlWords({0xFFFF}, invalid).value(), ControlValue(std::monostate{}));
}

TEST(DecodeControlWordsTest, OutsideTheReviewedEncoding) {
  // One text covers these failures, so the case names are what tells them apart when a comparison
  // fails.
  const std::string want = "controller feedback is outside its reviewed encoding";
  ControlFeedbackField text = Field("controller_id", "ascii", 2);
  ControlFeedbackField flag = Field("running", "bool16");
  flag.Values = {{"1", "true"}, {"0", "false"}};
  ControlFeedbackField ambiguous = flag;
  // A boolean field may map only to "true" or "false"; "on" is refused although the key is found.
  ambiguous.Values = {{"1", "on"}, {"0", "false"}};
  ControlFeedbackField mode = Field("mode", "enum16");
  mode.Values = {{"2", "auto"}, {"3", ""}};
  ControlFeedbackField signedCounter = Field("fault_reset_counter", "int16");
  // No word order is set, so the first word is the high one: 0x8000, 0x0000 is 2147483648, one
  // above the largest counter allowed.
  ControlFeedbackField wide = Field("alarm_ack_counter", "uint32", 2);
  ControlFeedbackField bigSigned = Field("alarm_ack_counter", "int32", 2);
  ControlFeedbackField invalid = Field("pending_operations", "uint16");
  // The same marker that gives an empty measurement is an error here, because this field is not a
  // measurement that may lack a value.
  invalid.InvalidValues = {0xFFFF};
  ControlFeedbackField nan = Field("metrics.load", "float32", 2);
  nan.Scale = 1;
  ControlFeedbackField overflow = nan;
  // 0x7F7FFFFF is the largest 32-bit float, about 3.4e38. Times 1e300 it passes the range of a
  // double, and the infinity must not reach the record.
  overflow.Scale = 1e300;
  ControlFeedbackField unknown = Field("metrics.load", "uint64");
  ControlFeedbackField three = Field("metrics.load", "uint32", 3);
  struct Case {
    std::string name;
    std::vector<uint16_t> words;
    const ControlFeedbackField& field;
  };
  // The bytes matter in the text cases: 0x4100, 0x4200 puts a NUL between "A" and "B", where it is
  // not padding, and in 0xC328 the byte C3 opens a two-byte sequence that 28 cannot continue.
  // 0x7FC00000 is a NaN.
  const std::vector<Case> cases = {
      {"only spaces", {0x2020, 0x2020}, text},
      {"only NUL bytes", {0x0000, 0x0000}, text},
      {"a NUL inside the text", {0x4100, 0x4200}, text},
      {"invalid UTF-8", {0xC328, 0x4100}, text},
      {"fewer words than the count", {0x4142}, text},
      {"no words", {}, Field("running", "bool16", 0)},
      {"unmapped boolean", {2}, flag},
      {"boolean mapped to another text", {1}, ambiguous},
      {"unmapped mode", {7}, mode},
      {"mode mapped to an empty text", {3}, mode},
      {"negative counter", {0xFFFF}, signedCounter},
      {"counter above 2147483647", {0x8000, 0x0000}, wide},
      {"negative 32-bit counter", {0xFFFF, 0xFFFF}, bigSigned},
      {"invalid value of a non-measurement", {0xFFFF}, invalid},
      {"NaN", {0x7FC0, 0x0000}, nan},
      {"scaled past the float range", {0x7F7F, 0xFFFF}, overflow},
      {"unknown encoding", {1}, unknown},
      {"three words of a number", {1, 2, 3}, three},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.words, c.field), want) << c.name;
}

// The simulated controller of the control tests, serving the feedback of
// the test profile over Modbus TCP.
class FeedbackAcquisitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim.Start(sim::ControllerSpec{});
    ASSERT_TRUE(started) << started.error().text();
    controller = *started;
    Learn(testing::MakeSimulatedControlProfile(11, 23));
    const Time t = sc::Now();
    // Equal times give a round trip and an offset of zero, so the clock is trusted when a test
    // begins.
    clock.Sync(t, t, t);
  }

  // Signs the profile for the reader and gives the same one to the controller, together with a
  // fresh healthy state. The two have to change together, or the reader would ask for addresses
  // that the controller fills differently.
  void Learn(const ControlProfile& profile) {
    signedProfile = publisher.SignProfile(profile);
    controller->LearnControlProfile(profile, testing::HealthyControllerState());
  }

  // Uses the profile and the clock as they stand at the call, so a test changes the members first.
  // A null reader selects the Modbus one; it is not passed on as null.
  Result<ControlFeedback> Read(RegisterReader* r = nullptr, int64_t sequence = 7) {
    return ReadControlFeedback(Context::Background(), r ? r : &reader, publisher.PublicKey(), &clock, sequence,
                               testing::SimulatedControllerSettings(controller->Port()), signedProfile);
  }

  // Empty when the read succeeds, which lets a test also compare with "" to demand success.
  std::string ReadError(RegisterReader* r = nullptr, int64_t sequence = 7) {
    auto f = Read(r, sequence);
    return f ? std::string() : f.error().text();
  }

  sim::Simulator sim;
  sim::Controller* controller = nullptr;
  TestPublisher publisher;
  SignedControlProfile signedProfile;
  ModbusReader reader;
  Clock clock;
};

TEST_F(FeedbackAcquisitionTest, ReadsTheControllerIntoOneRecord) {
  controller->SetControlValue("metrics.measurement_000", 4.5);
  // A lower bound for the record's time, taken from the same clock that the acquisition uses.
  const Time before = clock.Now().At;
  auto f = Read();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->ControllerID, "AGC-150-0001");
  EXPECT_EQ(f->Firmware, "1.38.0");
  EXPECT_EQ(f->Model, "AGC 150");
  EXPECT_EQ(f->Module, "Modbus TCP");
  EXPECT_EQ(f->ModuleIdentity, "gw-01:unit-1");
  EXPECT_EQ(f->Mode, "auto");
  EXPECT_TRUE(f->RemoteAvailable);
  EXPECT_TRUE(f->InterlocksClear);
  EXPECT_EQ(f->Running, std::optional<bool>(false));
  EXPECT_EQ(f->GeneratorBreaker, std::optional<bool>(false));
  EXPECT_EQ(f->MainsBreaker, std::optional<bool>(true));
  EXPECT_EQ(f->PendingOperations, std::optional<int64_t>(0));
  EXPECT_EQ(f->ControllerSequenceIdle, std::optional<bool>(true));
  EXPECT_EQ(f->Sequence, 7);
  // Copied into the record so that whoever evaluates it later can tell that its time was verified.
  EXPECT_TRUE(f->ClockSynchronized);
  EXPECT_FALSE(f->At.Before(before));
  EXPECT_GT(f->AcquisitionDurationSeconds, 0);
  EXPECT_EQ(f->ObservedIntervalSeconds, 0) << "the control cycle sets it";
  // The measurement reads back through scale 0.1; the second measurement is
  // not in the state and reads as its invalid value.
  ASSERT_TRUE(f->Metrics.contains("measurement_000"));
  // Scaling by 0.1 is not exact in binary, hence a tolerance in place of equality.
  EXPECT_NEAR(f->Metrics["measurement_000"].value(), 4.5, 1e-9);
  ASSERT_TRUE(f->Metrics.contains("measurement_001"));
  // The key is present but empty: the measurement is configured and was read, yet has no valid
  // value. Its unit is still listed below.
  EXPECT_EQ(f->Metrics["measurement_001"], std::nullopt);
  EXPECT_EQ(f->MetricUnits, (std::map<std::string, std::string>{{"measurement_000", "bar"},
                                                               {"measurement_001", "bar"}}));
  // The invalid measurement is not counted as reported although it has an entry in Metrics.
  EXPECT_EQ(f->ReportedFields.size(), 22u) << "21 fields and one valid measurement";
  EXPECT_EQ(f->ReportedFields.back(), "metrics.measurement_000");
  EXPECT_EQ(std::count(f->ReportedFields.begin(), f->ReportedFields.end(), "metrics.measurement_001"), 0);

  // 21 plan fields in two functions, all adjacent: one request per function.
  EXPECT_EQ(controller->Stats().Requests, 2);
}

TEST_F(FeedbackAcquisitionTest, AbsentStaysApartFromFalseAndZero) {
  // A plan without the transfer fields: the controller does not report
  // them, and the record leaves them out while a reported false or 0 is
  // written.
  ControlProfile p = testing::MakeSimulatedControlProfile();
  // The two load operations go together with the two transfer fields, so the profile keeps no
  // operation whose feedback it no longer reads.
  std::erase_if(p.Operations, [](const ControlOperation& op) {
    return op.Action == "load_transfer" || op.Action == "set_load_mode";
  });
  std::erase_if(p.Feedback->Fields, [](const ControlFeedbackField& f) {
    return f.Name == "transfer_complete" || f.Name == "transfer_permitted";
  });
  Learn(p);
  auto f = Read();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->TransferComplete, std::nullopt);
  EXPECT_EQ(f->TransferPermitted, std::nullopt);
  // Looks at the encoded text because there a missing member and a false one have to stay
  // different for the receiver.
  const std::string text = json::Encode(*f);
  EXPECT_EQ(text.find("\"transfer_complete\""), std::string::npos);
  EXPECT_EQ(text.find("\"transfer_permitted\""), std::string::npos);
  EXPECT_NE(text.find("\"pending_operations\":0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"running\":false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"generator_breaker_closed\":false"), std::string::npos) << text;
}

TEST_F(FeedbackAcquisitionTest, ProfileRefusedBeforeAnyRead) {
  const std::string want = "independent control feedback profile is unavailable";
  // Sequence numbers start above zero; the profile itself is still good at this point.
  EXPECT_EQ(ReadError(nullptr, 0), want) << "sequence 0";

  // Kept because the steps below overwrite the member with profiles that are to be refused.
  SignedControlProfile good = signedProfile;
  signedProfile.Profile.Revision += 1;  // no longer what was signed
  EXPECT_EQ(ReadError(), want) << "signature";

  ControlProfile smartgen = testing::MakeSimulatedControlProfile();
  smartgen.Provider = "smartgen";
  // Moves the operations, and further down the feedback fields, from Modbus registers to cloud
  // paths, so that the profile is filled in the way its provider needs.
  for (ControlOperation& op : smartgen.Operations) {
    op.ModbusFunction = 0;
    op.ModbusAddress = 0;
    op.ModbusValue = 0;
    op.CloudPath = "/devicedata/sendaction";
    op.CloudAction = "start";
    op.CloudAddress = "1";
    op.CloudAcceptedState = "success";
  }
  smartgen.Feedback->SampleTimePointer = "/data/time";
  smartgen.Feedback->SampleTimeEncoding = "rfc3339";
  for (ControlFeedbackField& f : smartgen.Feedback->Fields) {
    f.ModbusFunction = 0;
    f.CloudPointer = "/data/" + f.Name;
  }
  signedProfile = publisher.SignProfile(smartgen);
  // Rules out the signature as the cause of the refusal that follows.
  ASSERT_TRUE(signedProfile.Verify(publisher.PublicKey()));
  EXPECT_EQ(ReadError(), want) << "\"smartgen\" profile";

  ControlProfile noInspection = testing::MakeSimulatedControlProfile();
  noInspection.PendingInspection.reset();
  // Signed again after the change, so the missing inspection is what gets refused and not a stale
  // signature.
  signedProfile = publisher.SignProfile(noInspection);
  EXPECT_EQ(ReadError(), want) << "operational outcomes";

  signedProfile = good;
  auto settings = testing::SimulatedControllerSettings(controller->Port());
  // The profile is valid again, but the settings now name a firmware other than the 1.38.0 it was
  // made for.
  settings.Firmware = "1.38.1";
  auto f = ReadControlFeedback(Context::Background(), &reader, publisher.PublicKey(), &clock, 1, settings, good);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), want) << "firmware of the settings";
  EXPECT_FALSE(ReadControlFeedback(Context::Background(), nullptr, publisher.PublicKey(), &clock, 1,
                                   testing::SimulatedControllerSettings(controller->Port()), good));
  EXPECT_FALSE(ReadControlFeedback(Context::Background(), &reader, publisher.PublicKey(), nullptr, 1,
                                   testing::SimulatedControllerSettings(controller->Port()), good));
  // Counts over the whole test: none of the refused attempts reached the controller.
  EXPECT_EQ(controller->Stats().Requests, 0);
}

TEST_F(FeedbackAcquisitionTest, ClockMustBeTrustedBeforeAndAfterTheReads) {
  // Never synchronised, so the acquisition has to stop before its first request.
  Clock untrusted;
  auto f = ReadControlFeedback(Context::Background(), &reader, publisher.PublicKey(), &untrusted, 1,
                               testing::SimulatedControllerSettings(controller->Port()), signedProfile);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "independent acquisition clock is not synchronized");
  EXPECT_EQ(controller->Stats().Requests, 0);

  // Holds the same register image as the simulated controller, and its callback allows the clock
  // to be disturbed exactly during a read.
  FakeRegisterReader fake;
  for (const sim::RegisterWrite& w :
       sim::RenderControlFeedback(*signedProfile.Profile.Feedback, testing::HealthyControllerState()))
    fake.Set(w.table == sim::Table::kHolding ? 3 : 4, w.address, {w.value});
  // An undisturbed read has to succeed first; otherwise the failure below might come from the
  // image and not from the clock.
  ASSERT_EQ(ReadError(&fake), "") << "the controller's image, read without a network";
  // Runs once the first trust check has passed, so only the check after the reads can notice it.
  // The values would otherwise carry a time that is no longer verified.
  fake.OnRead([&](const FakeRegisterReader::Request&) { clock.invalidateAcquisitionWindow(); });
  EXPECT_EQ(ReadError(&fake), "acquisition clock changed during control reads");
}

TEST_F(FeedbackAcquisitionTest, ReadFailuresAndDecodingFailures) {
  // Code 2 is the Modbus exception for an illegal data address.
  controller->SetFault(sim::Fault{sim::FaultKind::kException, 2});
  auto failed = Read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "independent control register acquisition is incomplete");
  EXPECT_TRUE(Is(failed.error(), modbus::ExceptionError(2))) << "the reader's error stays recognisable";
  // Cleared because the last step needs the controller to answer again.
  controller->SetFault({});

  FakeRegisterReader shortAnswer;
  const auto spans = planControlReads(*signedProfile.Profile.Feedback);
  // Cuts short the answer to the first planned request. Too few registers count as an incomplete
  // acquisition, just like a failed read, and are not decoded.
  shortAnswer.ShortSpan(spans.front().function, spans.front().address, 3);
  EXPECT_EQ(ReadError(&shortAnswer), "independent control register acquisition is incomplete");

  // The read itself succeeds; the text is empty once its spaces are trimmed, so it is the decoding
  // that refuses it.
  controller->SetControlValue("controller_id", std::string("  "));
  EXPECT_EQ(ReadError(), "controller feedback is outside its reviewed encoding");
}

TEST_F(FeedbackAcquisitionTest, ValueOfTheWrongShapeForItsMember) {
  ControlProfile p = testing::MakeSimulatedControlProfile();
  p.Feedback->Fields.push_back(testing::AsciiField("command_id", 2000));
  Learn(p);
  // Decodes well as text and fails only when it is put into the record's UUID member, which is why
  // the error differs from the one for a bad encoding.
  controller->SetControlValue("command_id", std::string("not-a-uuid"));
  EXPECT_EQ(ReadError(), "independent control feedback shape is invalid");

  // A UUID's text has 36 characters, two to a register, so 18 registers hold it exactly. The
  // changed layout has to be signed and served again before the next read.
  p.Feedback->Fields.back().Count = 18;
  Learn(p);
  controller->SetControlValue("command_id", std::string("2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f"));
  auto f = Read();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->CommandID.String(), "2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f");
}

}  // namespace
}  // namespace sc
