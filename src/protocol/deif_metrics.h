// Internal to the DEIF profile tables: the metric sets and metrics-map key
// sets of the three profiles, built once from the metric catalogue.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/deif_profiles.h"

namespace sc::deif {

struct MetricTables {
  std::vector<metric> y;                   // 34 metrics
  std::vector<metric> s;                   // 46 metrics
  std::vector<metric> c;                   // 37 metrics
  std::vector<std::string_view> yKeys;     // 35 keys
  std::vector<std::string_view> scKeys;    // 55 keys, shared by the 1.37 and 1.17.1 profiles
};

// Built on first use; safe to call from any thread.
const MetricTables& metricTables();

}  // namespace sc::deif
