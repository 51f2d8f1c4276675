#!/usr/bin/env bash
# Builds everything and runs every test: the unit, integration and browser tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests of code that
# takes locks or runs threads again under ThreadSanitizer (the benchmarks are
# compiled in the sanitizer build, not run), and last the Windows cross build with
# its tests under Wine (scripts/windows-test.sh, which reuses the sanitizer
# build's simulator, stand-in and collector).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# The browser tests' packages, exactly as locked.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=${JOBS:-$(nproc)}
phase() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

phase "AddressSanitizer + UBSan: build"
cmake -S . -B build-test -G Ninja -DSC_SANITIZE=ON -DSC_BENCHMARKS=ON >/dev/null
cmake --build build-test -j"$jobs"
phase "AddressSanitizer + UBSan: tests"
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 600)

phase "ThreadSanitizer: build"
cmake -S . -B build-tsan -G Ninja -DSC_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"
phase "ThreadSanitizer: tests"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j"$jobs" --timeout 600)

phase "Windows: cross build and tests under Wine"
SC_LINUX_BUILD=build-test ./scripts/windows-test.sh
phase "done"
