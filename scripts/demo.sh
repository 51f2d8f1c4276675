#!/usr/bin/env bash
# Builds the site collector and runs a simulated site on this machine:
# three simulated generator controllers (Modbus TCP and RTU over TCP), the
# collector polling them into its local store, and its setup page.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target site-collector modbus-sim demo-seed

data=${DEMO_DATA_DIR:-$PWD/demo-data}
listen=${DEMO_LISTEN:-127.0.0.1:8766}
duration=${DEMO_SECONDS:-0}  # 0: run until Ctrl+C

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

./build-demo/tools/modbus-sim --json "$(cat tools/demo-site/controllers.json)" > "$PWD/build-demo/modbus-sim.out" &
pids+=($!)
for _ in $(seq 1 50); do grep -q '^ready' build-demo/modbus-sim.out 2>/dev/null && break; sleep 0.1; done
echo "simulated controllers:"
grep -v '^ready' build-demo/modbus-sim.out | sed 's/^/  /'

./build-demo/tools/demo-seed "$data" tools/demo-site/site.json

./build-demo/src/site-collector run -data-dir "$data" -listen "$listen" &
collector=$!
pids+=($collector)

for _ in $(seq 1 50); do
  if curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.2
done
echo "site collector running: setup page http://$listen/ , health http://$listen/healthz"
echo "stored observations are in $data/collector.sqlite (table outbox); Ctrl+C stops"

started=$SECONDS
while kill -0 "$collector" 2>/dev/null; do
  sleep 5
  if command -v sqlite3 >/dev/null; then
    sqlite3 -readonly "file:$data/collector.sqlite?mode=ro" \
      "SELECT 'stored observations: ' || records || ' (' || bytes || ' bytes)' FROM outbox_usage" 2>/dev/null || true
  fi
  if [[ $duration -gt 0 && $((SECONDS - started)) -ge $duration ]]; then break; fi
done
