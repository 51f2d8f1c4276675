#!/usr/bin/env bash
# Builds the Windows executables once (MinGW-w64 cross build in build-win)
# and runs them under Wine:
#  1. the unit tests, the store tests and the Modbus reader tests (the latter
#     against the controller simulator, itself built for Windows), with their
#     test counts;
#  2. site-collector.exe -version, which must print the Linux build's form;
#  3. site-collector.exe run against the controller simulator running on
#     Linux, on a store that the Linux build created: it must answer
#     /healthz, store observations and stop cleanly on Ctrl+C; the Linux
#     build must then open the store it wrote and go on collecting into it.
# Steps 2 and 3 use the Linux build in $SC_LINUX_BUILD (default build-test,
# the sanitizer build of scripts/test.sh), building the three programs they
# need there when missing.
#
# Wine runs in a throw-away prefix without a display. Ends with the line
# "N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
jobs=${JOBS:-$(nproc)}

win=build-win
suites=(base_tests platform_tests protocol_tests clock_tests profile_tests store_tests transport_tests runtime_tests ui_tests app_tests)
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$win" -j"$jobs" --target site-collector modbus-sim "${suites[@]}"

# Statically linked: nothing but system DLLs may be imported.
for exe in "$win"/src/site-collector.exe "$win"/tools/modbus-sim.exe "$win"/tests/*.exe; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|ntdll|advapi32|user32|ws2_32|mswsock|bcrypt|msvcrt|shell32|ole32|api-ms-win-.*)\.dll$' || true)
  if [[ -n "$foreign" ]]; then
    echo "$exe needs DLLs beside it: $foreign" >&2
    exit 1
  fi
done

wine=/usr/lib/wine/wine64
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/sc-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
work=$(mktemp -d /tmp/sc-windows-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1 || true

passed=0
failed=0
count() {  # count NAME PASSED FAILED
  printf '%-40s %4d passed, %d failed\n' "$1" "$2" "$3"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

echo "== Windows test executables under Wine"
for suite in "${suites[@]}"; do
  log="$work/$suite.log"
  set +e
  (cd "$win/tests" && timeout 600 "$wine" "./$suite.exe" --gtest_brief=1 >"$log" 2>&1)
  rc=$?
  set -e
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log" | tail -1)
  ok=${ok:-0}
  bad=${bad:-0}
  if [[ $rc -ne 0 && $bad -eq 0 ]]; then
    bad=1  # ended without its summary (crash or time-out)
    echo "$suite ended with status $rc before its summary" >&2
  fi
  [[ $rc -ne 0 ]] && sed -e '/^\[  FAILED  \]/!d' -e 's/^/  /' "$log" >&2
  [[ $rc -ne 0 ]] && tail -20 "$log" >&2
  count "$suite" "$ok" "$bad"
done

echo "== site-collector.exe against the Linux build"
linux=${SC_LINUX_BUILD:-build-test}
if [[ ! -x $linux/src/site-collector || ! -x $linux/tools/modbus-sim || ! -x $linux/tools/demo-seed ]]; then
  [[ -f $linux/CMakeCache.txt ]] || cmake -S . -B "$linux" -G Ninja -DSC_SANITIZE=ON -DSC_BENCHMARKS=OFF >/dev/null
  cmake --build "$linux" -j"$jobs" --target site-collector modbus-sim demo-seed
fi

check() {  # check NAME CONDITION-STATUS [DETAIL]
  if [[ $2 -eq 0 ]]; then count "$1" 1 0; else count "$1" 0 1; [[ -n ${3:-} ]] && echo "  $3" >&2; fi
}

linux_version=$("$linux/src/site-collector" -version)
win_version=$("$wine" "$win/src/site-collector.exe" -version 2>/dev/null | tr -d '\r')
echo "Linux:   $linux_version"
echo "Windows: $win_version"
# The revision and build time differ between two builds; the form may not.
form='^v[0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{40}, [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\)$'
[[ $win_version =~ $form && ${win_version%% *} == "${linux_version%% *}" ]]
check "version line" $? "Windows printed: $win_version"

# Free loopback ports for the two setup listeners.
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The controllers of the demo site, served by the Linux simulator.
controllers=$(sed 's/"port":150\([0-9][0-9]\)/"port":250\1/g' tools/demo-site/controllers.json)
"$linux/tools/modbus-sim" --json "$controllers" >"$work/sim.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
data="$work/data"
sed 's/"port":150\([0-9][0-9]\)/"port":250\1/g' tools/demo-site/site.json >"$work/site.json"
"$linux/tools/demo-seed" "$data" "$work/site.json" >/dev/null

# Read beside the running collector: SQLite's locks are the same bytes of
# the file on both systems, and Wine maps them onto POSIX locks.
observations() {
  sqlite3 -cmd '.timeout 3000' -readonly "file:$data/collector.sqlite?mode=ro" "SELECT COUNT(*) FROM outbox" \
    2>/dev/null || echo 0
}

# run_collector PROGRAM... : runs until it has stored more observations than
# before, checks /healthz, then interrupts it and gives its exit status.
run_collector() {
  local listen="127.0.0.1:$(port)" before after healthy=1 status
  before=$(observations)
  "$@" run -data-dir "$data" -listen "$listen" >"$work/collector.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 300); do
    if [[ $healthy -ne 0 ]] && curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then healthy=0; fi
    after=$(observations)
    [[ $healthy -eq 0 && $after -gt $before ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -INT "$pid" 2>/dev/null || true
  set +e
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  wait "$pid"
  status=$?
  set -e
  echo "  observations stored: $before -> $after"
  collector_healthy=$healthy
  collector_stored=$((after > before ? 0 : 1))
  collector_status=$status
}

run_collector "$wine" "$win/src/site-collector.exe"
check "Windows collector answers /healthz" "$collector_healthy"
check "Windows collector stores readings" "$collector_stored" "$(cat "$work/collector.out")"
check "Windows collector stops on Ctrl+C" "$collector_status" "exit status $collector_status: $(cat "$work/collector.out")"
run_collector "$linux/src/site-collector"
check "Linux build collects into that store" "$collector_stored" "$(cat "$work/collector.out")"
check "Linux build stops on Ctrl+C" "$collector_status"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
