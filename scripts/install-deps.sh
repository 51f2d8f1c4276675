#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# simulated site. Idempotent: prints nothing and touches nothing when all is
# already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  curl libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libfmt-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev
  ccache
  chromium wrk
)
# The browser tests run on node with packages from npm (tests/browser);
# any node of version 18 or later will do, Debian's included.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
