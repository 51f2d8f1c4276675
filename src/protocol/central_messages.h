// Messages of the central server's site-agent API other than the telemetry
// records (`telemetry.h`) and the observation batches (`batch.h`):
// enrollment, heartbeat, diagnostic jobs and results, and the polling-speed
// request. Their JSON keys are the wire format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "protocol/statistics.h"
#include "protocol/telemetry.h"

namespace sc {

// The platform word sent at enrollment and with every heartbeat. It is the
// server's name for this kind of collector, the same in every build.
inline constexpr std::string_view kCentralPlatform = "windows";

// Sent: pairs an installation through a one-time code.
struct EnrollmentRequest {
  std::string Code;
  std::string InstallationID;
  std::string Name;
  std::string Platform;
  std::string Version;
};

// Received: the pairing the server made.
struct EnrollmentResponse {
  std::string SiteCollectorID;
  std::string Token;
  int ProtocolVersion = 0;
};

// Sent every heartbeat.
struct Heartbeat {
  int64_t AppliedSiteRevision = 0;
  std::optional<CollectorStatistics> Statistics;
  std::string Version;
  std::string Platform;
  std::string Status;  // "running" or "degraded"
  int64_t QueueDepth = 0;
  std::optional<Time> OldestQueuedAt;
  std::map<std::string, int64_t> AppliedRevisions;  // by collector id; {} when none
};

// Received: a one-off diagnostic read the server asks for.
struct DiagnosticJob {
  std::string ID;
  std::string Kind;
  sc::Assignment Assignment;
  Time ExpiresAt;
};

struct DiagnosticJobs {
  std::vector<DiagnosticJob> Items;
};

// Sent: the outcome of a diagnostic job.
struct DiagnosticResult {
  std::string JobID;
  std::string Status;
  std::string ErrorCode;
  std::optional<sc::Observation> Observation;
  std::map<std::string, std::vector<uint16_t>> RawRegisters;
};

// Sent: a site-wide polling-speed change.
struct PollingRequest {
  int PollIntervalSeconds = 0;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<EnrollmentRequest> {
  static constexpr auto list = std::make_tuple(
      Field("code", &EnrollmentRequest::Code), Field("installation_id", &EnrollmentRequest::InstallationID),
      Field("name", &EnrollmentRequest::Name), Field("platform", &EnrollmentRequest::Platform),
      Field("version", &EnrollmentRequest::Version));
};

template <>
struct Fields<EnrollmentResponse> {
  static constexpr auto list = std::make_tuple(Field("site_collector_id", &EnrollmentResponse::SiteCollectorID),
                                               Field("token", &EnrollmentResponse::Token),
                                               Field("protocol_version", &EnrollmentResponse::ProtocolVersion));
};

template <>
struct Fields<Heartbeat> {
  static constexpr auto list = std::make_tuple(
      Field("applied_site_revision", &Heartbeat::AppliedSiteRevision, kOmitEmpty),
      Field("statistics", &Heartbeat::Statistics, kOmitEmpty), Field("version", &Heartbeat::Version),
      Field("platform", &Heartbeat::Platform), Field("status", &Heartbeat::Status),
      Field("queue_depth", &Heartbeat::QueueDepth), Field("oldest_queued_at", &Heartbeat::OldestQueuedAt, kOmitEmpty),
      Field("applied_revisions", &Heartbeat::AppliedRevisions));
};

template <>
struct Fields<DiagnosticJob> {
  static constexpr auto list =
      std::make_tuple(Field("id", &DiagnosticJob::ID), Field("kind", &DiagnosticJob::Kind),
                      Field("assignment", &DiagnosticJob::Assignment), Field("expires_at", &DiagnosticJob::ExpiresAt));
};

template <>
struct Fields<DiagnosticJobs> {
  static constexpr auto list = std::make_tuple(Field("items", &DiagnosticJobs::Items));
};

template <>
struct Fields<DiagnosticResult> {
  static constexpr auto list = std::make_tuple(
      Field("job_id", &DiagnosticResult::JobID), Field("status", &DiagnosticResult::Status),
      Field("error_code", &DiagnosticResult::ErrorCode, kOmitEmpty),
      Field("observation", &DiagnosticResult::Observation, kOmitEmpty),
      Field("raw_registers", &DiagnosticResult::RawRegisters, kOmitEmpty));
};

template <>
struct Fields<PollingRequest> {
  static constexpr auto list = std::make_tuple(Field("poll_interval_seconds", &PollingRequest::PollIntervalSeconds));
};

}  // namespace sc::json
