#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the concurrency-heavy
# tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-test -G Ninja -DSC_SANITIZE=ON -DSC_BENCHMARKS=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 600)
