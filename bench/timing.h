// Timing loops shared by the benchmarks' own figures.
#pragma once

#include <chrono>

namespace sc::bench {

// Nanoseconds per call of `fn` over `n` calls, on the steady clock.
template <class Fn>
double NanosPerCall(int n, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace sc::bench
