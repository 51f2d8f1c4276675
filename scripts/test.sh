#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the concurrency-heavy
# tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-test -G Ninja -DSC_SANITIZE=ON -DSC_BENCHMARKS=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 600)

# The concurrency-heavy tests once more under ThreadSanitizer.
tsan_targets=(base_tests transport_tests runtime_tests)
cmake -S . -B build-tsan -G Ninja -DSC_TSAN=ON -DSC_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j"$jobs" --timeout 600 -R '^(ContextTest|SignalTest|WaitGroupTest|ModbusReaderTest|RunTest|SchedulingTest|AuthErrorTest)\.')
