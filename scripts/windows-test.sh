#!/usr/bin/env bash
# Builds the Windows executables once (MinGW-w64 cross build in build-win)
# and runs them under Wine:
#  1. the test executables with their test counts: the unit and store tests,
#     the Modbus reader tests against the controller simulator (itself built
#     for Windows), and the HTTP client, central client and runtime tests
#     against the central-server stand-in, a POSIX program, which each test
#     starts on the Linux side through tests/testing/stand_in_relay.py;
#  2. beside them, in a prefix of its own, the updates of the installed
#     service under Wine's service control manager (UpdateServiceTest:
#     this build updated to a later one offered by the stand-in over
#     HTTPS, rolled back, its helper ended at every step, its executable
#     held open, its download changed);
#     then site-collector.exe -version, which must print the Linux build's form;
#  3. site-collector.exe enroll with the stand-in over HTTPS (trusting its
#     test CA through the extra roots file), then site-collector.exe run
#     against the controller simulator running on Linux: it must answer
#     /healthz, store observations and stop cleanly on Ctrl+C; the Linux
#     build must then open the store it wrote and go on collecting into it,
#     and the Windows build once more after it.
# The Linux side uses the build in $SC_LINUX_BUILD (default build-test, the
# sanitizer build of scripts/test.sh), building the three programs it needs
# there when missing.
#
# Wine runs in a throw-away prefix without a display. Ends with the line
# "N passed, M failed (in T)", T the time the whole script took.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
jobs=${JOBS:-$(nproc)}
# Every exchange of these tests stays on the loopback interface.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

wine=/usr/lib/wine/wine64
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/sc-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
work=$(mktemp -d /tmp/sc-windows-test.XXXXXX)
desktop_prefix=$(mktemp -d /tmp/sc-wine-desktop.XXXXXX)
update_prefix=$(mktemp -d /tmp/sc-wine-update.XXXXXX)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true  # the relay ends with its input
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$desktop_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$update_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$desktop_prefix" "$update_prefix" "$work"
}
trap cleanup EXIT
# A new prefix goes on setting itself up after wineboot returns, for a while
# with two service managers (a service created in one is missing from the
# other); it is ready once its server has ended. Both prefixes are set up
# while the build runs. The desktop prefix gets its virtual display first:
# Wine binds a prefix's desktop to the display it first saw.
boot_prefix() { "$wine" wineboot --init >/dev/null 2>&1 || true; /usr/lib/wine/wineserver -w 2>/dev/null || true; }
boot_prefix &
prefix_boot=$!
# The updates of the installed service run in a prefix of their own: Wine's
# service manager gives its services the system environment of the
# registry as it stands when the first one starts, and these services
# need the stand-in's test CA (the tests write it to the file named there
# before they start a service).
(export WINEPREFIX=$update_prefix
  boot_prefix
  "$wine" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v SITE_COLLECTOR_EXTRA_ROOTS \
    /t REG_SZ /d 'C:\sc-update-test\roots.pem' /f >/dev/null 2>&1
  /usr/lib/wine/wineserver -w 2>/dev/null || true) &
update_boot=$!
display=""
if command -v Xvfb >/dev/null 2>&1; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  (export WINEPREFIX=$desktop_prefix DISPLAY=$display
    for _ in $(seq 1 100); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
    boot_prefix) &
  desktop_boot=$!
fi

win=build-win
suites=(base_tests platform_tests protocol_tests bridge_tests clock_tests profile_tests store_tests
  transport_tests central_tests control_tests runtime_tests ui_tests app_tests update_tests)
# Optimised at -O1: these programs are built to be tested, and the higher
# levels cost far more compile time than they save in test time. NDEBUG
# stays off so that the code's assertions run under the tests.
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_C_FLAGS_RELEASE="-O1" \
  -DSC_BENCHMARKS=OFF >/dev/null
cmake --build "$win" -j"$jobs" --target site-collector modbus-sim "${suites[@]}" \
  site-collector-v0.15.0 site-collector-v0.15.1 site-collector-update-pause

# Statically linked: nothing but system DLLs may be imported.
for exe in "$win"/src/site-collector.exe "$win"/tools/modbus-sim.exe "$win"/tests/*.exe; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|ntdll|advapi32|user32|gdi32|ws2_32|mswsock|bcrypt|crypt32|winhttp|msvcrt|shell32|ole32|api-ms-win-.*)\.dll$' || true)
  if [[ -n "$foreign" ]]; then
    echo "$exe needs DLLs beside it: $foreign" >&2
    exit 1
  fi
done

linux=${SC_LINUX_BUILD:-build-test}
if [[ ! -x $linux/src/site-collector || ! -x $linux/tools/modbus-sim || ! -x $linux/tools/central-stand-in ]]; then
  [[ -f $linux/CMakeCache.txt ]] || cmake -S . -B "$linux" -G Ninja -DSC_SANITIZE=ON -DSC_BENCHMARKS=OFF >/dev/null
  cmake --build "$linux" -j"$jobs" --target site-collector modbus-sim central-stand-in
fi
build_seconds=$SECONDS  # the Windows build, and the Linux programs when they were missing
wait "$prefix_boot"


passed=0
failed=0
count() {  # count NAME PASSED FAILED
  printf '%-40s %4d passed, %d failed\n' "$1" "$2" "$3"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

# waitfor FILE PATTERN: until FILE has a line matching PATTERN (10 s at most).
waitfor() {
  for _ in $(seq 1 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1 after 10 s: $(cat "$1" 2>/dev/null)" >&2
  return 1
}

# The relay that starts POSIX stand-ins for the Windows tests; it ends when
# this script closes its input (descriptor 9).
mkfifo "$work/relay.in"
python3 tests/testing/stand_in_relay.py "$PWD/$linux/tools/central-stand-in" <"$work/relay.in" >"$work/relay.out" &
pids+=($!)
exec 9>"$work/relay.in"
waitfor "$work/relay.out" '^ready '
export SC_STAND_IN_RELAY
SC_STAND_IN_RELAY=$(sed -n 's/^ready //p' "$work/relay.out")

# The updates of the installed service (a few minutes, mostly waiting on
# services and health checks) run beside the test executables.
wait "$update_boot"
(cd "$win/tests" && WINEPREFIX=$update_prefix SC_UPDATE_SERVICE_TEST=1 timeout 900 "$wine" ./app_tests.exe \
  --gtest_filter='UpdateServiceTest.*' >"$work/update.log" 2>&1; echo $? >"$work/update.rc") &
update_run=$!

echo "== Windows test executables under Wine"
rerun=0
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
  if [[ $rc -ne 0 ]]; then
    sed -e '/^\[  FAILED  \]/!d' -e 's/^/  /' "$log" >&2
    tail -40 "$log" >&2
  fi
  # Wine's scheduling on a loaded machine now and then stretches a time
  # limit that Windows keeps: failed cases run once more on their own, and
  # those that pass then are named and counted apart.
  failing=$(sed -n 's/^\[  FAILED  \] \([A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\).*/\1/p' "$log" | sort -u | paste -sd: -)
  if [[ $rc -ne 0 && -n $failing && $bad -eq $(tr ':' '\n' <<<"$failing" | wc -l) ]]; then
    set +e
    (cd "$win/tests" && timeout 600 "$wine" "./$suite.exe" --gtest_filter="$failing" >"$log.again" 2>&1)
    again=$?
    set -e
    if [[ $again -eq 0 ]]; then
      echo "  passed when run again: $failing" >&2
      ok=$((ok + bad))
      rerun=$((rerun + bad))
      bad=0
    fi
  fi
  count "$suite" "$ok" "$bad"
done

# The stop budget: start/stop cycles of the installed service while it
# collects from the simulator and uploads to the stand-in (a few in CI;
# SC_SERVICE_CYCLES=50 for the full measurement).
echo "== service stop budget under the service control manager"
set +e
(cd "$win/tests" && SC_SERVICE_CYCLES=${SC_SERVICE_CYCLES:-3} timeout 900 "$wine" ./app_tests.exe \
  --gtest_filter='ServiceCyclesTest.*' >"$work/cycles.log" 2>&1)
rc=$?
set -e
grep -E '^(service stops|observations stored)' "$work/cycles.log" | sed 's/^/  /' || true
if [[ $rc -eq 0 ]] && grep -q '^\[  PASSED  \] 1 test' "$work/cycles.log"; then
  count "service stop cycles" 1 0
else
  count "service stop cycles" 0 1
  tail -40 "$work/cycles.log" >&2
fi

echo "== updates of the installed service under the service control manager"
wait "$update_run" || true
ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$work/update.log" | tail -1)
bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$work/update.log" | tail -1)
ok=${ok:-0}
bad=${bad:-0}
if [[ $(cat "$work/update.rc" 2>/dev/null || echo 1) -ne 0 ]]; then
  [[ $bad -gt 0 ]] || bad=1  # ended without its summary
  sed -e '/^\[  FAILED  \]/!d' -e 's/^/  /' "$work/update.log" >&2
  tail -60 "$work/update.log" >&2
fi
count "service updates" "$ok" "$bad"

echo "== site-collector.exe against the Linux build"
check() {  # check NAME CONDITION-STATUS [DETAIL]
  if [[ $2 -eq 0 ]]; then
    count "$1" 1 0
  else
    count "$1" 0 1
    if [[ -n ${3:-} ]]; then echo "  $3" >&2; fi
  fi
}

linux_version=$("$linux/src/site-collector" -version)
win_version=$("$wine" "$win/src/site-collector.exe" -version 2>/dev/null | tr -d '\r')
echo "Linux:   $linux_version"
echo "Windows: $win_version"
# The revision and build time differ between two builds; the form may not.
form='^v[0-9]+\.[0-9]+\.[0-9]+ \([0-9a-f]{40}, [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\)$'
set +e
[[ $win_version =~ $form && ${win_version%% *} == "${linux_version%% *}" ]]
check "version line" $? "Windows printed: $win_version"
set -e

# Free loopback ports for the setup listeners.
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The controllers of the demo site, served by the Linux simulator, on ports
# of their own.
controllers=$(sed 's/"port":150\([0-9][0-9]\)/"port":250\1/g' tools/demo-site/controllers.json)
"$linux/tools/modbus-sim" --json "$controllers" >"$work/sim.out" &
pids+=($!)
waitfor "$work/sim.out" '^ready'

# The stand-in over HTTPS, with the demo site's configuration.
"$linux/tools/central-stand-in" --state-dir "$work/central" --https 127.0.0.1:0 --http off \
  --admin 127.0.0.1:0 >"$work/central.out" &
pids+=($!)
waitfor "$work/central.out" '^ready'
ready=$(grep '^ready' "$work/central.out")
server="https://$(sed -E 's/.* https=([^ ]+).*/\1/' <<<"$ready")"
admin="http://$(sed -E 's/.* admin=([^ ]+).*/\1/' <<<"$ready")/admin"
sed 's/"port":150\([0-9][0-9]\)/"port":250\1/g' tools/demo-site/site.json |
  curl -fsS -X PUT -H 'Content-Type: application/json' --data-binary @- "$admin/site" >/dev/null
# Both builds trust the stand-in's test CA (Wine reads the host's files on
# drive Z:).
export SITE_COLLECTOR_EXTRA_ROOTS="$work/central/ca.pem"
win_roots="Z:$work/central/ca.pem"

# Pairing through the Windows build: WinHTTP, the extra roots, the store.
data="$work/data"
mkdir -p "$data"
curl -fsS -X POST "$admin/codes" | sed -E 's/.*"code":"([^"]+)".*/\1/' >"$work/code"
set +e
SITE_COLLECTOR_EXTRA_ROOTS=$win_roots "$wine" "$win/src/site-collector.exe" enroll -server "$server" \
  -code-file "$work/code" -name "Windows test" -data-dir "$data" >"$work/enroll.out" 2>&1
check "Windows build enrolls over HTTPS" $? "$(cat "$work/enroll.out")"
set -e

# Read beside the running collector: SQLite's locks are the same bytes of
# the file on both systems, and Wine maps them onto POSIX locks. The count
# is the outbox's last sequence number, which uploads do not lower.
observations() {
  sqlite3 -cmd '.timeout 3000' -readonly "file:$data/collector.sqlite?mode=ro" \
    "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name='outbox'" 2>/dev/null || echo 0
}

# run_collector PROGRAM... : runs until it has stored more observations than
# before, checks /healthz, then interrupts it and gives its exit status.
# The Windows build (PROGRAM is Wine) is a program of the GUI subsystem: as
# an operator would, it is started from a console (cmd /c, which waits for
# it and gives its exit status), and Ctrl+C reaches it through that console.
# Wine turns SIGINT into Ctrl+C for the process it is sent to, so the
# interrupt goes to the collector's own process, not to cmd's.
run_collector() {
  local listen="127.0.0.1:$(port)" before after healthy=1 status target=""
  before=$(observations)
  if [[ $1 == "$wine" ]]; then
    "$wine" cmd /c "$("$wine" winepath -w "$2" 2>/dev/null | tr -d '\r')" "${@:3}" run -data-dir "$data" \
      -listen "$listen" >"$work/collector.out" 2>&1 &
  else
    "$@" run -data-dir "$data" -listen "$listen" >"$work/collector.out" 2>&1 &
  fi
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 300); do
    if [[ $healthy -ne 0 ]] && curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then healthy=0; fi
    after=$(observations)
    [[ $healthy -eq 0 && $after -gt $before ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ $1 == "$wine" ]]; then
    target=$(pgrep -f "^[^ ]*site-collector\.exe run -data-dir .* -listen $listen\$" | head -1)
  fi
  kill -INT "${target:-$pid}" 2>/dev/null || true
  local interrupted=$SECONDS
  set +e
  # The last commits wait for the disk, which may still be writing out the
  # build that came before: the stop gets 30 s.
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "(still running 30 s after Ctrl+C: killed)" >>"$work/collector.out"
    kill -KILL "$pid"
  fi
  wait "$pid"
  status=$?
  set -e
  echo "  observations stored: $before -> $after; stopped $((SECONDS - interrupted)) s after Ctrl+C"
  collector_healthy=$healthy
  collector_stored=$((after > before ? 0 : 1))
  collector_status=$status
}

SITE_COLLECTOR_EXTRA_ROOTS=$win_roots run_collector "$wine" "$win/src/site-collector.exe"
check "Windows collector answers /healthz" "$collector_healthy"
check "Windows collector stores readings" "$collector_stored" "$(cat "$work/collector.out")"
check "Windows collector stops on Ctrl+C" "$collector_status" "exit status $collector_status: $(cat "$work/collector.out")"
run_collector "$linux/src/site-collector"
check "Linux build collects into that store" "$collector_stored" "$(cat "$work/collector.out")"
check "Linux build stops on Ctrl+C" "$collector_status" "exit status $collector_status: $(cat "$work/collector.out")"
# And back: the store as the Linux build left it, in the Windows build.
SITE_COLLECTOR_EXTRA_ROOTS=$win_roots run_collector "$wine" "$win/src/site-collector.exe"
check "Windows build collects into the Linux build's store" "$collector_stored" "$(cat "$work/collector.out")"
check "Windows collector stops on Ctrl+C again" "$collector_status" "exit status $collector_status: $(cat "$work/collector.out")"

# The desktop start as a person meets it: a virtual display, a prefix of
# its own started with it (Wine binds a prefix's desktop to the display it
# first saw), the program started as a double-click starts it. The
# screenshot of the launch error box is kept as a PNG.
echo "== desktop start on a virtual display"
if [[ -n $display ]]; then
  wait "$desktop_boot"
  shots="$win/test-artifacts/desktop"
  mkdir -p "$shots"
  set +e
  (export WINEPREFIX=$desktop_prefix DISPLAY=$display
    cd "$win/tests" && SC_DESKTOP_SCREENSHOT='C:\launch-error.bmp' timeout 300 "$wine" ./app_tests.exe \
      --gtest_filter='DesktopStartTest.*' >"$work/desktop.log" 2>&1)
  rc=$?
  set -e
  bmp="$desktop_prefix/drive_c/launch-error.bmp"
  if [[ -f $bmp ]]; then
    python3 - "$bmp" "$shots/launch-error.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
offset = struct.unpack_from("<I", data, 10)[0]
width, height = struct.unpack_from("<ii", data, 18)
rows = []
for y in range(abs(height)):
    source = y if height < 0 else abs(height) - 1 - y
    row = data[offset + source * width * 4: offset + (source + 1) * width * 4]
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
    rows.append(b"\0" + bytes(rgb))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
    echo "  screenshot: $shots/launch-error.png"
  fi
  WINEPREFIX=$desktop_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  if [[ $rc -eq 0 ]] && grep -q '^\[  PASSED  \] 1 test' "$work/desktop.log"; then
    count "desktop start (launch error box, setup page)" 1 0
  else
    count "desktop start (launch error box, setup page)" 0 1
    tail -40 "$work/desktop.log" >&2
  fi
else
  echo "  Xvfb is not installed: skipped" >&2
  count "desktop start (launch error box, setup page)" 0 1
fi

minutes() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }
echo "build $(minutes "$build_seconds"), tests $(minutes $((SECONDS - build_seconds)))"
echo "$passed passed, $failed failed (in $(minutes "$SECONDS"))"
[[ $rerun -eq 0 ]] || echo "($rerun of those passed only when run again)"
[[ $failed -eq 0 ]]
