#!/usr/bin/env bash
# Builds the site collector and runs a simulated site on this machine:
# simulated generator controllers and the collector with its setup page.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target site-collector modbus-sim

data=${DEMO_DATA_DIR:-$PWD/demo-data}
listen=${DEMO_LISTEN:-127.0.0.1:8766}
mkdir -p "$data"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

./build-demo/tools/modbus-sim --demo &
pids+=($!)

./build-demo/src/site-collector run -data-dir "$data" -listen "$listen" &
collector=$!
pids+=($collector)

for _ in $(seq 1 50); do
  if curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.2
done
echo "site collector running; setup page: http://$listen/  (data: $data; Ctrl+C stops)"
wait "$collector"
