/*
 * Derives the achieved sampling interval and the latest acquisition's duration from timings listed
 * newest first, and compares both with the requested interval.
 */
#include "protocol/telemetry.h"

namespace sc {

namespace {
double Millis(Duration d) { return static_cast<double>(d.count()) / 1000000.0; }
}  // namespace

CollectionPerformance MeasureCollection(int requestedIntervalSeconds,
                                        const std::vector<AcquisitionTiming>& timings) {
  CollectionPerformance p;
  p.RequestedIntervalSeconds = requestedIntervalSeconds;
  const double requestedMS = 1000.0 * requestedIntervalSeconds;

  std::optional<Time> previousComplete;
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < timings.size(); ++i) {
    const AcquisitionTiming& t = timings[i];
    if (!t.ClockSynchronized) {
      // Breaks the chain, so no interval spans an unsynchronized clock.
      previousComplete.reset();
      continue;
    }
    if (i == 0 && t.StartedAt && !t.StartedAt->After(t.AcquiredAt))
      p.AcquisitionDurationMS = Millis(t.AcquiredAt.Sub(*t.StartedAt));
    // An incomplete acquisition keeps the chain: successes at 0 s and 20 s around a failure count
    // as one 20000 ms interval.
    if (!t.Complete) continue;
    ++p.SuccessfulSamples;
    if (previousComplete && previousComplete->After(t.AcquiredAt)) {
      sum += Millis(previousComplete->Sub(t.AcquiredAt));
      ++count;
    }
    previousComplete = t.AcquiredAt;
  }
  if (count > 0) p.SuccessfulIntervalMS = sum / count;
  // For 10 s requested, the mean interval must exceed 12000 ms or the duration 10000 ms.
  p.SlowerThanRequested = (p.SuccessfulIntervalMS && *p.SuccessfulIntervalMS > 1.2 * requestedMS) ||
                          (p.AcquisitionDurationMS && *p.AcquisitionDurationMS > requestedMS);
  return p;
}

}  // namespace sc
