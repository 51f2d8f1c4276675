#!/usr/bin/env bash
# Fuzzes every decoder of outside input (tests/fuzz) with libFuzzer, one
# harness after the other, each for a bounded time, and fails on the first
# crash, leak, sanitizer report, broken property or input that runs longer
# than the per-input limit.
#
# libFuzzer comes with clang; Debian's clang-19 (clang-19, libclang-rt-19-dev)
# is the first whose C++23 support reads this standard library's <expected>.
# The harnesses are built in build-fuzz with ASan and UBSan.
#
#   scripts/fuzz.sh                       every harness, 20 s each (the CI step)
#   FUZZ_SECONDS=3600 scripts/fuzz.sh     the longer run, an hour each
#   scripts/fuzz.sh origins rfc3339       only the harnesses named
#
# Environment:
#   FUZZ_SECONDS   time per harness (default 20)
#   FUZZ_TIMEOUT   seconds one input may run before it counts as a hang (default 10)
#   FUZZ_JOBS      build jobs (default: the number of processors)
#   FUZZ_CLANG     the clang version (default 19)
#
# Each harness starts from its seed corpus and its regression inputs
# (tests/fuzz/NAME/corpus, tests/fuzz/NAME/regressions) and with its
# dictionary (tests/fuzz/NAME.dict) when it has one. New inputs it finds go
# to build-fuzz/corpus/NAME, outside the repository; an input that breaks
# something is written to build-fuzz/artifacts/NAME/ and named in the
# output. To keep it, copy it into tests/fuzz/NAME/regressions: from then on
# the ordinary test suite replays it (the test fuzz.NAME).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
timeout=${FUZZ_TIMEOUT:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
version=${FUZZ_CLANG:-19}

all=(modbus_reader central_responses stored_records control_profile bridge_answers control_identity
     origins rfc3339 options setup_http update_records)
if [[ $# -gt 0 ]]; then harnesses=("$@"); else harnesses=("${all[@]}"); fi

if ! command -v "clang++-$version" >/dev/null 2>&1; then
  echo "clang++-$version not found: install the Debian packages clang-$version and libclang-rt-$version-dev" >&2
  exit 1
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC="clang-$version" CXX="clang++-$version" \
  cmake -S . -B build-fuzz -G Ninja -DSC_FUZZ=ON >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

# Leaks are failures; a sanitizer report ends the run with a stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
failed=()
for h in "${harnesses[@]}"; do
  src=tests/fuzz/$h
  work=build-fuzz/corpus/$h
  artifacts=build-fuzz/artifacts/$h/
  log=build-fuzz/logs/$h.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  seeds=()
  for d in "$src/corpus" "$src/regressions"; do [[ -d $d ]] && seeds+=("$d"); done
  dict=()
  [[ -f tests/fuzz/$h.dict ]] && dict=(-dict="tests/fuzz/$h.dict")
  printf '\n== %s: %ss\n' "$h" "$seconds"
  status=0
  "build-fuzz/tests/fuzz/fuzz_$h" "$work" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  line=$(printf '%-18s %10s runs  cov %6s  ft %6s' "$h" "${runs:-?}" "${cov:-?}" "${ft:-?}")
  if [[ $status -ne 0 ]]; then
    failed+=("$h")
    line+="  FAILED (exit $status)"
    tail -n 60 "$log"
    ls -1 "$artifacts" | sed "s|^|  input: $artifacts|"
  fi
  echo "$line"
  summary+=("$line")
done

printf '\n== summary (%ss each)\n' "$seconds"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]} (logs in build-fuzz/logs)" >&2
  exit 1
fi
