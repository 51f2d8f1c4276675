#!/usr/bin/env bash
# Builds the site collector and runs a simulated site on this machine:
# three simulated generator controllers (Modbus TCP and RTU over TCP), the
# central-server stand-in over HTTPS with its own test CA, and the
# collector, paired with the stand-in through a one-time code and
# `site-collector enroll`, following the stand-in's site configuration and
# polling the controllers into its local store. Stop it with Ctrl+C.
#
# Everything lives in one folder (DEMO_DATA_DIR, default ./demo-data): the
# collector's data in collector/, the stand-in's CA, certificates and
# pairings in central/. A second run on the same folder resumes; it does
# not pair again.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# The compiler cache (when installed) is shared by every clone on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target site-collector modbus-sim central-stand-in

data=${DEMO_DATA_DIR:-$PWD/demo-data}
listen=${DEMO_LISTEN:-127.0.0.1:8766}
server_address=${DEMO_SERVER:-127.0.0.1:8443}
admin_address=${DEMO_SERVER_ADMIN:-127.0.0.1:8444}
duration=${DEMO_SECONDS:-0}  # 0: run until Ctrl+C
server="https://$server_address"
admin="http://$admin_address/admin"
mkdir -p "$data"
chmod 700 "$data"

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

./build-demo/tools/central-stand-in --state-dir "$data/central" --https "$server_address" --http off \
  --admin "$admin_address" > "$PWD/build-demo/central-stand-in.out" &
pids+=($!)
for _ in $(seq 1 50); do grep -q '^ready' build-demo/central-stand-in.out 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' build-demo/central-stand-in.out || { echo "the central-server stand-in did not start" >&2; exit 1; }
echo "central-server stand-in: $server (admin API $admin, test CA $data/central/ca.pem)"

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
  (umask 077 && printf '%s\n' "$code" > "$data/enrollment-code")
  ./build-demo/src/site-collector enroll -server "$server" -code-file "$data/enrollment-code" \
    -name "Demo site" -data-dir "$data/collector"
  rm -f "$data/enrollment-code"
else
  echo "already paired with $server (data in $data/collector)"
fi

./build-demo/src/site-collector run -data-dir "$data/collector" -listen "$listen" &
collector=$!
pids+=($collector)

for _ in $(seq 1 50); do
  if curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.2
done
echo "site collector running: setup page http://$listen/ , health http://$listen/healthz"
echo "stored observations are in $data/collector/collector.sqlite (table outbox); Ctrl+C stops"

started=$SECONDS
while kill -0 "$collector" 2>/dev/null; do
  sleep 5
  sqlite3 -readonly "file:$data/collector/collector.sqlite?mode=ro" \
    "SELECT 'stored observations: ' || COUNT(*) || ', complete and clock-synchronized: ' ||
       COALESCE(SUM(json_extract(payload,'\$.complete') AND json_extract(payload,'\$.clock_synchronized')),0)
     FROM outbox" 2>/dev/null || true
  if [[ $duration -gt 0 && $((SECONDS - started)) -ge $duration ]]; then break; fi
done
