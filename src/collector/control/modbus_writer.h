// The verified Modbus command writer: the one physical act of equipment
// control.
//
// `VerifiedModbusWriter::Send` performs a single write of one coil or one
// register on a DEIF controller inside the validity window of a command
// permit. It re-checks that the permit, the signed profile and the
// commissioned endpoint name the same equipment, opens a TCP connection of
// its own, lets the caller read fresh feedback over that very connection
// (the preflight), and only then sends exactly one write frame and judges
// the controller's answer. No command frame is written before the
// preflight has succeeded, and nothing is ever retried: a write whose
// outcome cannot be established is an error, so that the receipt says the
// outcome is unknown.
//
// A writer holds no state between calls; every `Send` uses a connection of
// its own, from the dial to the return, never reused or pooled, closed on
// every way out and at once when the write's context ends (the permit's
// expiry). It may be used from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collector/transport/register_reader.h"
#include "platform/tcp.h"
#include "protocol/commands.h"
#include "protocol/control_profiles.h"
#include "protocol/telemetry.h"

namespace sc {

// The caller's preflight: reads fresh feedback through `reader`, which is
// bound to the write's own connection, publishes and validates it and
// renews the bridge's authorisation. Any error stops the write.
using ControlPreflight = std::function<Status(const Context& ctx, RegisterReader& reader)>;

// Judges the answer `response` (a PDU) to the write `request`: true for
// the exact echo, false for Modbus exception 1, 2 or 3 (a refusal that
// establishes that nothing was done), otherwise an error: "Modbus exception
// does not establish a rejected physical operation" (any other exception
// code), "physical command echo mismatch" (five bytes that differ),
// "incomplete physical command receipt" (anything else).
Result<bool> judgeCommandResponse(std::span<const uint8_t> request, std::span<const uint8_t> response);

struct VerifiedModbusWriter {
  // Ed25519 public key (32 bytes) that must have signed the control profile.
  std::string Publisher;
  // How the connection is opened; empty means `DialTCP`.
  DialFunc Dial;
  // The system clock when empty.
  TimeSource Now;

  // Performs the permit's write through the preflight. Gives true when the
  // controller echoed the write exactly, false when it refused it with
  // exception code 1, 2 or 3, and an error otherwise, before or after the
  // write. Errors before the write, in order: the profile's own
  // verification error, "DEIF controller/profile identity mismatch",
  // "invalid commissioned Modbus endpoint", "ambiguous physical command
  // mapping", "command has no verified mapping", "dispatch permit expired",
  // the dial error, the deadline error, the preflight's error, "dispatch
  // permit expired during final preflight". After the write begins:
  // "invalid command MBAP receipt", "command RTU identity mismatch",
  // "invalid command RTU CRC", the judgement's errors, and the connection's
  // read and write errors as they are.
  Result<bool> Send(const Context& ctx, const Settings& settings, const SignedControlProfile& profile,
                    const CommandPermit& permit, const ControlPreflight& preflight) const;
};

}  // namespace sc
