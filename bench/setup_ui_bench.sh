#!/usr/bin/env bash
# The setup server under load: GET /status and GET /healthz of a collector
# paired with the central-server stand-in and holding 1,000 assignments
# (read from simulated controllers while the load runs), beside the
# baseline of a static asset (GET /assets/setup.css) measured in the same
# run with the same load generator (wrk). Prints requests per second and
# the 99th-percentile latency of each, and each route's ratio to the
# baseline.
#
#   bench/setup_ui_bench.sh [BUILD_DIR]     (default: build-bench, Release)
#
# Environment: BENCH_SECONDS (per route, default 10), BENCH_CONNECTIONS
# (requests in flight, default 2), BENCH_THREADS (default 2, 1 for one),
# BENCH_INTERVAL (the assignments' polling interval in seconds, default 10).
#
# Two requests in flight, one per core of the machine the figures are for,
# already ask for hundreds of status answers a second where an open page
# asks for one. More requests in flight than the load generator, the
# controllers, collection and the server have cores to share measure how
# long each answer of megabytes waits for the others on a saturated
# machine: worth seeing (BENCH_CONNECTIONS=4), but not the latency of an
# answer.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-2}
threads=${BENCH_THREADS:-$((connections < 2 ? 1 : 2))}
interval=${BENCH_INTERVAL:-10}
assignments=1000
endpoints=10

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
if [[ ! -x "$build/src/site-collector" || ! -x "$build/tools/central-stand-in" || ! -x "$build/tools/modbus-sim" ]]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target site-collector central-stand-in modbus-sim
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_line() {  # file pattern what
  for _ in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "$3 did not start" >&2
  exit 1
}

# Ten simulated controllers; each serves a hundred of the assignments.
spec=$(python3 -c "import json; print(json.dumps([{'transport':'modbus_tcp','profile':'deif_agc150_1_17_1_core','variant':'GEN','unit_id':1}]*$endpoints))")
"$build/tools/modbus-sim" --json "$spec" > "$work/sim.out" &
pids+=($!)
wait_line "$work/sim.out" '^ready' "the controller simulator"

"$build/tools/central-stand-in" --state-dir "$work/central" --http off > "$work/central.out" &
pids+=($!)
wait_line "$work/central.out" '^ready' "the central-server stand-in"
ready=$(grep '^ready' "$work/central.out")
https=$(sed -E 's/.* https=([^ ]+).*/\1/' <<<"$ready")
admin=http://$(sed -E 's/.* admin=([^ ]+).*/\1/' <<<"$ready")/admin
export SITE_COLLECTOR_EXTRA_ROOTS="$work/central/ca.pem"

python3 - "$work/sim.out" "$assignments" "$interval" > "$work/site.json" <<'EOF'
import json, sys
ports = [json.loads(l)["port"] for l in open(sys.argv[1]) if l.startswith("{")]
n, interval = int(sys.argv[2]), int(sys.argv[3])
site = {"poll_interval_seconds": interval, "capabilities": ["site-polling-v1", "collector-statistics-v1"],
        "assignments": [{
            "collector_id": f"genset-{i:04d}", "name": f"Genset {i:04d}", "config_revision": 1,
            "poll_interval_seconds": interval, "archived": False,
            "settings": {"gateway_id": "gw-1", "channel": f"ch-{i % len(ports)}", "host": "127.0.0.1",
                         "port": ports[i % len(ports)], "transport": "modbus_tcp", "unit_id": 1,
                         "profile": "deif_agc150_1_17_1_core", "firmware": "1.17.1", "variant": "GEN",
                         "engineering_units": "metric", "commissioned": True, "device_id": f"device-{i:04d}"}}
            for i in range(n)]}
print(json.dumps(site))
EOF
curl -fsS -X PUT -H 'Content-Type: application/json' --data-binary @"$work/site.json" "$admin/site" >/dev/null
code=$(curl -fsS -X POST "$admin/codes" | sed -E 's/.*"code":"([^"]+)".*/\1/')
(umask 077 && printf '%s\n' "$code" > "$work/code")
"$build/src/site-collector" enroll -server "https://$https" -code-file "$work/code" -name "Benchmark site" \
  -data-dir "$work/collector" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
listen=127.0.0.1:$port
"$build/src/site-collector" run -data-dir "$work/collector" -listen "$listen" &
pids+=($!)
for _ in $(seq 1 200); do curl -fsS "http://$listen/healthz" >/dev/null 2>&1 && break; sleep 0.05; done

# A browser session for /status.
cookie=$(curl -fsS -D - -o /dev/null "http://$listen/" | sed -nE 's/^Set-Cookie: (site_session=[0-9a-f]+);.*/\1/p')
[[ -n "$cookie" ]] || { echo "no session cookie" >&2; exit 1; }

# Wait until the configuration is in and collection has begun.
for _ in $(seq 1 600); do
  body=$(curl -fsS -H "Cookie: $cookie" "http://$listen/status")
  n=$(python3 -c 'import json,sys; s=json.loads(sys.stdin.read()); print(len(s["assignments"]), len(s["devices"]))' <<<"$body")
  [[ "$n" == "$assignments "* && "${n#* }" -ge 100 ]] && break
  sleep 0.1
done
echo "collector: $n (assignments, assignments read so far); /status body $(wc -c <<<"$body") bytes"

declare -A rps p99
measure() {  # name path [header]
  local out
  if [[ -n "${3:-}" ]]; then
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "$3" "http://$listen$2")
  else
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://$listen$2")
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; echo "$2: non-2xx answers" >&2; exit 1; fi
  rps[$1]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
}
ms() {  # wrk latency text -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000; printf "%.2f", n }'
}

measure asset /assets/setup.css
measure healthz /healthz
measure status /status "Cookie: $cookie"
# One client at a time: the latency of a single /status read, without
# requests of the load generator queueing behind each other.
single=$(for _ in $(seq 1 30); do
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "http://$listen/status"
done | sort -n | awk '{ v[NR] = $1 * 1000 } END { printf "median %.1f ms, slowest %.1f ms", v[int((NR + 1) / 2)], v[NR] }')
after=$(curl -fsS -H "Cookie: $cookie" "http://$listen/status" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["devices"]))')

printf '\n%-28s %12s %10s %14s %12s\n' route "requests/s" "p99 ms" "rps/baseline" "p99/baseline"
for name in asset healthz status; do
  path=$([[ $name == asset ]] && echo "GET /assets/setup.css" || echo "GET /$name")
  printf '%-28s %12s %10s %14.3f %12.2f\n' "$path" "${rps[$name]}" "$(ms "${p99[$name]}")" \
    "$(awk -v a="${rps[$name]}" -v b="${rps[asset]}" 'BEGIN {print a / b}')" \
    "$(awk -v a="$(ms "${p99[$name]}")" -v b="$(ms "${p99[asset]}")" 'BEGIN {print (b > 0 ? a / b : 0)}')"
done
echo "GET /status, one client, 30 sequential reads: $single"
echo "assignments read at least once by the end: $after of $assignments (collection ran during the load)"
status_p99=$(ms "${p99[status]}")
awk -v p="$status_p99" 'BEGIN { exit !(p < 20) }' && echo "target met: /status p99 ${status_p99} ms < 20 ms" ||
  echo "target missed: /status p99 ${status_p99} ms >= 20 ms"
