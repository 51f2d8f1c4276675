// Observation batches exchanged with the central server: the request that
// carries a batch (`BatchRequest`) and the server's per-record
// acknowledgement of it (`BatchResponse` with one `Acknowledgement` per
// record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/telemetry.h"

namespace sc {

// Sent: one upload batch.
struct BatchRequest {
  std::vector<Observation> Observations;

  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

// The server's verdict on one record of a batch. The collector accepts the
// statuses "accepted" and "duplicate" with an `IngestionSequence` above 0.
struct Acknowledgement {
  std::string ID;
  std::string Status;
  int64_t IngestionSequence = 0;

  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

// Received: the acknowledgements of a batch.
struct BatchResponse {
  std::vector<Acknowledgement> Items;

  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<BatchRequest> {
  static constexpr auto list = std::make_tuple(Field("observations", &BatchRequest::Observations));
};

template <>
struct Fields<Acknowledgement> {
  static constexpr auto list = std::make_tuple(Field("id", &Acknowledgement::ID),
                                               Field("status", &Acknowledgement::Status),
                                               Field("ingestion_sequence", &Acknowledgement::IngestionSequence));
};

template <>
struct Fields<BatchResponse> {
  static constexpr auto list = std::make_tuple(Field("items", &BatchResponse::Items));
};

}  // namespace sc::json
