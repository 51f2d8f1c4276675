// The collector's own work counters as reported to the central server with
// the heartbeat and shown on the setup page: `CollectorStatistics` with the
// day's and the lifetime `CollectorCounters`, site-wide and per assignment
// (`GeneratorStatistics`), and the queue figures
// (`CollectorQueueStatistics`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "protocol/telemetry.h"

namespace sc {

// Counters of one day or of the whole life, for the site or one assignment.
struct CollectorCounters {
  uint64_t SkippedDeadlines = 0;
  uint64_t SuccessfulPulls = 0;
  uint64_t FailedPulls = 0;
  // Failed pulls by observation error code ("incomplete" when it has none).
  std::map<std::string, uint64_t> FailureReasons;
  uint64_t DeliveredRecords = 0;
  uint64_t UploadedPayloadBytes = 0;
  uint64_t UploadAttempts = 0;
  uint64_t UploadFailures = 0;
  uint64_t UploadRetries = 0;
  uint64_t UploadRequestBytes = 0;

  friend bool operator==(const CollectorCounters&, const CollectorCounters&) = default;
};

struct CollectorQueueStatistics {
  int64_t Records = 0;
  int64_t Bytes = 0;
  int64_t RetainedRejected = 0;
  int64_t StorageLimitBytes = 0;

  friend bool operator==(const CollectorQueueStatistics&, const CollectorQueueStatistics&) = default;
};

struct GeneratorStatistics {
  CollectorCounters Today;
  CollectorCounters Lifetime;

  friend bool operator==(const GeneratorStatistics&, const GeneratorStatistics&) = default;
};

struct CollectorStatistics {
  std::optional<CollectorQueueStatistics> Queue;
  Time StartedAt;
  Time UpdatedAt;
  std::string Date;      // local calendar date, "YYYY-MM-DD"
  std::string Timezone;  // e.g. "IST (UTC+05:30)"
  // The acquisition clock has not confirmed the time, so day boundaries may
  // be wrong.
  bool Provisional = false;
  // Some statistics update was lost at some point in this database's life.
  bool Incomplete = false;
  CollectorCounters Today;
  CollectorCounters Lifetime;
  std::map<std::string, GeneratorStatistics> Generators;  // by collector id
  std::map<std::string, CollectionPerformance> Performance;

  friend bool operator==(const CollectorStatistics&, const CollectorStatistics&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<CollectorCounters> {
  static constexpr auto list = std::make_tuple(
      Field("skipped_deadlines", &CollectorCounters::SkippedDeadlines),
      Field("successful_pulls", &CollectorCounters::SuccessfulPulls),
      Field("failed_pulls", &CollectorCounters::FailedPulls),
      Field("failure_reasons", &CollectorCounters::FailureReasons, kOmitEmpty),
      Field("delivered_records", &CollectorCounters::DeliveredRecords),
      Field("uploaded_payload_bytes", &CollectorCounters::UploadedPayloadBytes),
      Field("upload_attempts", &CollectorCounters::UploadAttempts),
      Field("upload_failures", &CollectorCounters::UploadFailures),
      Field("upload_retries", &CollectorCounters::UploadRetries),
      Field("upload_request_bytes", &CollectorCounters::UploadRequestBytes));
};

template <>
struct Fields<CollectorQueueStatistics> {
  static constexpr auto list = std::make_tuple(
      Field("records", &CollectorQueueStatistics::Records), Field("bytes", &CollectorQueueStatistics::Bytes),
      Field("retained_rejected", &CollectorQueueStatistics::RetainedRejected),
      Field("storage_limit_bytes", &CollectorQueueStatistics::StorageLimitBytes));
};

template <>
struct Fields<GeneratorStatistics> {
  static constexpr auto list = std::make_tuple(Field("today", &GeneratorStatistics::Today),
                                               Field("lifetime", &GeneratorStatistics::Lifetime));
};

template <>
struct Fields<CollectorStatistics> {
  static constexpr auto list = std::make_tuple(
      Field("queue", &CollectorStatistics::Queue, kOmitEmpty), Field("started_at", &CollectorStatistics::StartedAt),
      Field("updated_at", &CollectorStatistics::UpdatedAt), Field("date", &CollectorStatistics::Date),
      Field("timezone", &CollectorStatistics::Timezone), Field("provisional", &CollectorStatistics::Provisional),
      Field("incomplete", &CollectorStatistics::Incomplete), Field("today", &CollectorStatistics::Today),
      Field("lifetime", &CollectorStatistics::Lifetime), Field("generators", &CollectorStatistics::Generators),
      Field("performance", &CollectorStatistics::Performance, kOmitEmpty));
};

}  // namespace sc::json
