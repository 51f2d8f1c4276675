#!/usr/bin/env bash
# Builds the site collector and runs a simulated site on this machine:
# simulated generator controllers (each of the three profiles, Modbus TCP
# and RTU over TCP, one with an alarm that stays, one with an alarm that
# comes and goes), the central-server stand-in over HTTPS with its own test
# CA, and the collector, paired with the stand-in through a one-time code
# and `site-collector enroll`, following the stand-in's site configuration
# (which adds one controller that is not commissioned and one that nothing
# answers for) and uploading what it reads. Stop it with Ctrl+C, or with
# SIGTERM or SIGINT to this script when it runs in the background.
#
# Everything lives in one folder (DEMO_DATA_DIR, default ./demo-data): the
# collector's data in collector/, the stand-in's CA, certificates and
# pairings in central/, the programs' output in logs/. A second run on the
# same folder resumes; it does not pair again.
#
# scripts/demo-control.sh changes the running site (configuration, token,
# refusals, outages); the stand-in's page shows what it received.
set -euo pipefail

# A shell started in the background by a script ignores SIGINT and cannot
# trap it; start again with the default handling so that SIGINT stops the
# demo there as well as at a terminal.
if [[ -z ${DEMO_SIGNALS_RESET:-} ]]; then
  export DEMO_SIGNALS_RESET=1
  exec perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die "$ARGV[0]: $!\n"' "$0" "$@"
fi

cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# DEMO_BUILD names an existing build folder whose programs are used as
# they are; by default build-demo is built first.
if [[ -n ${DEMO_BUILD:-} ]]; then
  bin=$(cd "$DEMO_BUILD" && pwd)
else
  # The compiler cache (when installed) is shared by every clone on this machine.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  jobs=${JOBS:-$(nproc)}
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BENCHMARKS=OFF >/dev/null
  cmake --build build-demo -j"$jobs" --target site-collector modbus-sim central-stand-in
  bin=$PWD/build-demo
fi

data=${DEMO_DATA_DIR:-$PWD/demo-data}
listen=${DEMO_LISTEN:-127.0.0.1:8766}
server_address=${DEMO_SERVER:-127.0.0.1:8443}
admin_address=${DEMO_SERVER_ADMIN:-127.0.0.1:8444}
duration=${DEMO_SECONDS:-0}  # 0: run until stopped
server="https://$server_address"
admin="http://$admin_address/admin"
mkdir -p "$data/logs"
chmod 700 "$data"
data=$(cd "$data" && pwd)
logs=$data/logs

pids=()
stopping=0
cleanup() {
  trap '' INT TERM
  [[ $stopping == 1 ]] && return
  stopping=1
  if ((${#pids[@]})); then
    echo "stopping the site..."
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Each program ends with this script, even when the script is killed
# outright: the kernel sends it SIGTERM when its parent dies.
child() { exec setpriv --pdeathsig TERM "$@"; }

# Starts a program in the background with its output in a log file. The
# log is emptied here first: the redirection happens in the background
# shell, and a ready line left from the last run must not be taken for
# this run's.
start_logged() {
  local log=$1
  shift
  : >"$log"
  child "$@" >"$log" 2>&1 &
  pids+=($!)
}

# Waits up to 10 s for "ready" in a program's output.
await_ready() {
  for _ in $(seq 1 100); do
    grep -q '^ready' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 did not start; its output is in $1:" >&2
  cat "$1" >&2
  exit 1
}

start_logged "$logs/modbus-sim.out" "$bin/tools/modbus-sim" --json "$(cat tools/demo-site/controllers.json)"
await_ready "$logs/modbus-sim.out" "the controller simulator"
echo "simulated controllers:"
grep -v '^ready' "$logs/modbus-sim.out" | sed 's/^/  /'

start_logged "$logs/central-stand-in.out" "$bin/tools/central-stand-in" --state-dir "$data/central" \
  --https "$server_address" --http off --admin "$admin_address"
await_ready "$logs/central-stand-in.out" "the central-server stand-in"
echo "central-server stand-in: $server (test CA $data/central/ca.pem)"

# The collector trusts the stand-in's test CA besides the system's roots.
export SITE_COLLECTOR_EXTRA_ROOTS="$data/central/ca.pem"

# The site's configuration, on the first run only (the stand-in keeps it).
if ! curl -fsS "$admin/state" | grep -q '"collector_id"'; then
  curl -fsS -X PUT -H 'Content-Type: application/json' --data-binary @tools/demo-site/site.json "$admin/site" >/dev/null
  echo "site configuration: $(grep -c '"collector_id"' tools/demo-site/site.json) controllers"
fi

# Pairing, on the first run only: a one-time code from the stand-in, handed
# to the enroll command in a private file.
token=""
if [[ -f "$data/collector/collector.sqlite" ]]; then
  token=$(sqlite3 -readonly "file:$data/collector/collector.sqlite?mode=ro" \
    "SELECT json_extract(value,'\$.token') FROM state WHERE key='identity'" 2>/dev/null || true)
fi
if [[ -z "$token" ]]; then
  code=$(curl -fsS -X POST "$admin/codes" | sed -E 's/.*"code":"([^"]+)".*/\1/')
  (umask 077 && printf '%s\n' "$code" >"$data/enrollment-code")
  "$bin/src/site-collector" enroll -server "$server" -code-file "$data/enrollment-code" \
    -name "Demo site" -data-dir "$data/collector"
  rm -f "$data/enrollment-code"
else
  echo "already paired with $server (data in $data/collector)"
fi

start_logged "$logs/site-collector.out" "$bin/src/site-collector" run -data-dir "$data/collector" -listen "$listen"
collector=${pids[-1]}

for _ in $(seq 1 50); do
  if curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.2
done
cat <<MSG

  setup page of the collector:   http://$listen/
  page of the central stand-in:  http://$admin_address/
  change the site:               ./scripts/demo-control.sh help
  data folder:                   $data

Ctrl+C stops the site.
MSG

started=$SECONDS
while kill -0 "$collector" 2>/dev/null; do
  # A sleep in the background, so that a signal is handled at once.
  sleep 10 &
  wait $! || true
  line=$(sqlite3 -readonly -cmd '.timeout 3000' "file:$data/collector/collector.sqlite?mode=ro" \
    "SELECT COUNT(*) FROM outbox; SELECT COUNT(*) FROM outbox WHERE quarantined=1" 2>/dev/null | paste -sd' ' || true)
  received=$(curl -fsS "$admin/ingested" 2>/dev/null | sed -E 's/.*"count":([0-9]+).*/\1/' || true)
  echo "$(date +%H:%M:%S) received by the server: ${received:-?}; waiting in the collector (of them retained): ${line:-?}"
  if [[ $duration -gt 0 && $((SECONDS - started)) -ge $duration ]]; then break; fi
done
if ! kill -0 "$collector" 2>/dev/null; then
  echo "the collector stopped; its output is in $logs/site-collector.out" >&2
  tail -5 "$logs/site-collector.out" >&2
  exit 1
fi
