/*
 * Tests the local check that decides whether a permit, a control profile and one controller
 * reading together allow an action at a given time. The table test builds a good reading afresh
 * for each case, changes it in one respect and compares the exact refusal text. The second test
 * varies the permit and the profile instead, with the reading left good until its last step. Rules
 * run in order and the first failure decides, so a case has to satisfy the rules that come before
 * the one it aims at.
 */
#include "protocol/control_preconditions.h"

#include <functional>

#include <gtest/gtest.h>

#include "testing/control_fixtures.h"

namespace sc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Permit and reading times are offsets from this fixed instant, so age limits can be tested to the
// nanosecond without depending on the real clock.
const Time kNow = Time::FromUnix(1'780'000'000, 0);

// A reading that allows every action of the test profile except the ones
// whose condition depends on the state changed by each case.
ControlFeedback GoodFeedback() {
  ControlFeedback f;
  // These five identity texts must match what the shared fixtures expect. Changing just one of
  // them gives the identity refusal, so they have to stay in step with the fixtures.
  f.ControllerID = "AGC-150-0001";
  f.Firmware = "1.38.0";
  f.Model = "AGC 150";
  f.Module = "Modbus TCP";
  f.ModuleIdentity = "gw-01:unit-1";
  f.Mode = "auto";
  f.RemoteAvailable = true;
  f.InterlocksClear = true;
  // With the engine stopped, the generator breaker open and the mains breaker closed, start and
  // generator breaker close pass as they stand, while stop, generator breaker open and mains
  // breaker close are refused.
  f.Running = false;
  f.GeneratorBreaker = false;
  f.MainsBreaker = true;
  f.SynchronismPermitted = true;
  f.TransferPermitted = true;
  f.NormalStopPermitted = true;
  f.TransferComplete = false;
  f.FaultResetPermitted = true;
  f.PendingOperations = 0;
  f.ControllerSequenceIdle = true;
  f.Sequence = 3;
  f.At = kNow.Add(-milliseconds(200));
  f.ClockSynchronized = true;
  // The profile polls every 2 s and the limit is 1.2 times that, so 2.4 s here. Zero means a first
  // acquisition with no earlier one to measure from, and is refused.
  f.ObservedIntervalSeconds = 2;
  f.AcquisitionDurationSeconds = 0.02;
  // A set value is not enough, because its field name must be listed as reported too. Copying the
  // names from the plan keeps the list complete when the plan grows.
  for (const ControlFeedbackField& field : testing::MakeFeedbackPlan().Fields) f.ReportedFields.push_back(field.Name);
  return f;
}

CommandPermit Permit(std::string action, std::string mode = {}) {
  CommandPermit p = testing::MakePermit(kNow.Add(-seconds(1)));
  p.Action = std::move(action);
  p.Mode = std::move(mode);
  return p;
}

// Turns a permitted command into an empty string, so the want column of a table can hold either
// permission or the exact refusal.
std::string Check(const CommandPermit& permit, const ControlFeedback& f, const ControlProfile& profile,
                  const Time& now = kNow) {
  auto st = ValidateLocalControlFeedback(now, profile, permit, f);
  return st ? std::string() : st.error().text();
}

struct Case {
  std::string name;
  std::string action, mode;
  std::function<void(ControlFeedback&)> change;
  std::string want;
};

TEST(ValidateLocalControlFeedbackTest, EveryRuleInOrder) {
  const ControlProfile profile = testing::MakeControlProfile();
  const std::string kSequence = "controller sequence is active or pending-operation feedback is unavailable";
  const std::string kIdentity = "actual controller identity or fresh feedback unavailable";
  const std::string kLocal = "controller local state or interlocks prohibit this action";
  const std::string kCadence = "verified control feedback cadence unavailable";
  const std::string kMissing = "required safety feedback missing";
  const std::string kBreaker = "actual breaker state or closing permission unavailable";
  // Makes a change that drops the name from the reported list but leaves the value set. With
  // pending_operations unreported the count is still 0, so the sequence rule passes and the
  // missing-feedback rule answers. The name is captured by value because the returned function
  // outlives this call.
  auto unreport = [](std::string name) {
    return [name](ControlFeedback& f) { std::erase(f.ReportedFields, name); };
  };
  // An absent optional blocks just as a bad value does: start is refused with Running absent as
  // well as true. Limits are tested on both sides: an age of 4 s passes and 4 s plus 1 ns does
  // not, an interval of 2.4 s passes and 2.41 s does not. Opening the mains breaker passes without
  // synchronism permission, which closing the generator breaker needs.
  const std::vector<Case> cases = {
      {"start from a confirmed stop", "start", "", nullptr, ""},
      {"pending operations absent", "start", "", [](auto& f) { f.PendingOperations.reset(); }, kSequence},
      {"one pending operation", "start", "", [](auto& f) { f.PendingOperations = 1; }, kSequence},
      {"sequence idle absent", "start", "", [](auto& f) { f.ControllerSequenceIdle.reset(); }, kSequence},
      {"sequence busy", "start", "", [](auto& f) { f.ControllerSequenceIdle = false; }, kSequence},
      {"another controller", "start", "", [](auto& f) { f.ControllerID = "AGC-150-0002"; }, kIdentity},
      {"another firmware", "start", "", [](auto& f) { f.Firmware = "1.38.1"; }, kIdentity},
      {"another model", "start", "", [](auto& f) { f.Model = "AGC 200"; }, kIdentity},
      {"another module", "start", "", [](auto& f) { f.Module = "RS-485"; }, kIdentity},
      {"another module identity", "start", "", [](auto& f) { f.ModuleIdentity = "gw-02:unit-1"; }, kIdentity},
      {"clock not synchronised", "start", "", [](auto& f) { f.ClockSynchronized = false; }, kIdentity},
      {"sequence 0", "start", "", [](auto& f) { f.Sequence = 0; }, kIdentity},
      {"zero time", "start", "", [](auto& f) { f.At = Time(); }, kIdentity},
      {"exactly the maximum age (4 s)", "start", "", [](auto& f) { f.At = kNow.Add(-seconds(4)); }, ""},
      {"older than the maximum age", "start", "",
       [](auto& f) { f.At = kNow.Add(-seconds(4) - nanoseconds(1)); }, kIdentity},
      {"1 s in the future", "start", "", [](auto& f) { f.At = kNow.Add(seconds(1)); }, ""},
      {"more than 1 s in the future", "start", "", [](auto& f) { f.At = kNow.Add(seconds(1) + nanoseconds(1)); },
       kIdentity},
      {"remote operation unavailable", "start", "", [](auto& f) { f.RemoteAvailable = false; }, kLocal},
      {"interlock", "start", "", [](auto& f) { f.InterlocksClear = false; }, kLocal},
      {"mode not allowed", "start", "", [](auto& f) { f.Mode = "off"; }, kLocal},
      {"first acquisition: no interval", "start", "", [](auto& f) { f.ObservedIntervalSeconds = 0; }, kCadence},
      {"interval 1.2 poll intervals", "start", "", [](auto& f) { f.ObservedIntervalSeconds = 2.4; }, ""},
      {"interval past 1.2 poll intervals", "start", "", [](auto& f) { f.ObservedIntervalSeconds = 2.41; },
       kCadence},
      {"no acquisition duration", "start", "", [](auto& f) { f.AcquisitionDurationSeconds = 0; }, kCadence},
      {"acquisition longer than the maximum age", "start", "",
       [](auto& f) { f.AcquisitionDurationSeconds = 4.01; }, kCadence},
      {"an identity field not reported", "start", "", unreport("communication_module_identity"), kMissing},
      {"an operating-state field not reported", "start", "", unreport("pending_operations"), kMissing},
      {"an operation's own field not reported", "fault_reset", "", unreport("fault_reset_counter"), kMissing},
      {"start while running", "start", "", [](auto& f) { f.Running = true; },
       "start requires confirmed stopped state"},
      {"start with running unreported", "start", "", [](auto& f) { f.Running.reset(); },
       "start requires confirmed stopped state"},
      {"stop while running", "stop", "", [](auto& f) { f.Running = true; }, ""},
      {"stop while stopped", "stop", "", nullptr, "controller-managed normal stop unavailable"},
      {"stop not permitted", "stop", "",
       [](auto& f) {
         // The base reading is stopped, and stop on a stopped engine gives this same text. Without
         // this line the case would pass without testing the permission at all.
         f.Running = true;
         f.NormalStopPermitted = false;
       },
       "controller-managed normal stop unavailable"},
      {"fault reset", "fault_reset", "", nullptr, ""},
      {"fault reset prohibited", "fault_reset", "", [](auto& f) { f.FaultResetPermitted = false; },
       "fault reset prohibited"},
      {"alarm acknowledgement", "alarm_acknowledge", "", nullptr, ""},
      {"set mode", "set_mode", "auto", nullptr, ""},
      {"set load mode", "set_load_mode", "mains_parallel", nullptr, ""},
      {"set load mode without transfer permission", "set_load_mode", "mains_parallel",
       [](auto& f) { f.TransferPermitted = false; }, "controller load transfer prohibited"},
      {"close the open generator breaker", "generator_breaker_close", "", nullptr, ""},
      {"close the generator breaker already closed", "generator_breaker_close", "",
       [](auto& f) { f.GeneratorBreaker = true; }, kBreaker},
      {"close without synchronism permission", "generator_breaker_close", "",
       [](auto& f) { f.SynchronismPermitted = false; }, kBreaker},
      {"close with synchronism unreported", "generator_breaker_close", "",
       [](auto& f) { f.SynchronismPermitted.reset(); }, kBreaker},
      {"generator breaker position unreported", "generator_breaker_open", "",
       [](auto& f) { f.GeneratorBreaker.reset(); }, kBreaker},
      {"open the generator breaker already open", "generator_breaker_open", "", nullptr, kBreaker},
      {"open the closed mains breaker", "mains_breaker_open", "",
       [](auto& f) { f.SynchronismPermitted = false; }, ""},
      {"close the closed mains breaker", "mains_breaker_close", "", nullptr, kBreaker},
      {"load transfer", "load_transfer", "to_generator", nullptr, ""},
      {"load transfer without transfer completion feedback", "load_transfer", "to_generator",
       [](auto& f) { f.TransferComplete.reset(); }, "actual transfer feedback unavailable"},
      {"load transfer not permitted", "load_transfer", "to_generator", [](auto& f) { f.TransferPermitted = false; },
       "controller load transfer prohibited"},
  };
  for (const Case& c : cases) {
    ControlFeedback f = GoodFeedback();
    // Cases with nullptr leave the reading unchanged. Calling an empty std::function throws, so it
    // has to be tested first.
    if (c.change) c.change(f);
    EXPECT_EQ(Check(Permit(c.action, c.mode), f, profile), c.want) << c.name;
  }
}

TEST(ValidateLocalControlFeedbackTest, ProfileMustStillBeThePermitted) {
  const ControlProfile profile = testing::MakeControlProfile();
  const ControlFeedback f = GoodFeedback();
  const std::string kChanged = "command profile changed";

  // The profile does have set_mode for auto, so the action alone matches. The lookup needs action
  // and mode together.
  CommandPermit p = Permit("set_mode", "island");
  EXPECT_EQ(Check(p, f, profile), kChanged) << "no operation for the mode";

  p = Permit("start");
  p.ProfileID = "another";
  EXPECT_EQ(Check(p, f, profile), kChanged);
  p = Permit("start");
  p.ProfileChecksum = std::string(64, '0');
  EXPECT_EQ(Check(p, f, profile), kChanged);
  p = Permit("start");
  p.Firmware = "1.38.1";
  EXPECT_EQ(Check(p, f, profile), kChanged);

  ControlProfile noOutcome = profile;
  noOutcome.Operations[0].Outcome.reset();
  // The permit is made from the altered profile, not the original, to leave the missing outcome as
  // the only thing wrong.
  p = testing::MakePermit(kNow.Add(-seconds(1)), noOutcome);
  EXPECT_EQ(Check(p, f, noOutcome), kChanged) << "operational outcomes";

  // Two operations for one action and mode never pass the profile checks;
  // this check refuses them anyway.
  ControlProfile twice = profile;
  twice.Operations.push_back(twice.Operations[0]);
  // Built from the doubled profile for the same reason. The separate text shows that both copies
  // were noticed instead of the first one being taken.
  p = testing::MakePermit(kNow.Add(-seconds(1)), twice);
  EXPECT_EQ(Check(p, f, twice), "ambiguous command");

  p = Permit("shutdown");
  EXPECT_EQ(Check(p, f, profile), kChanged) << "an action outside the profile";

  // The first failing rule decides: a busy sequence before a changed profile.
  ControlFeedback busy = f;
  busy.PendingOperations = 2;
  p = Permit("start");
  p.ProfileID = "another";
  EXPECT_EQ(Check(p, busy, profile), "controller sequence is active or pending-operation feedback is unavailable");
}

}  // namespace
}  // namespace sc
