#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# simulated site, the Windows cross build and Wine included, and fetches the
# SQLite amalgamation of the Windows build through npm (deps/sqlite: pinned by
# its lock file, checked by SHA-256). Idempotent: prints nothing and touches
# nothing when all is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  curl libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libfmt-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev
  ccache python3
  chromium wrk
  # The Windows build: MinGW-w64 GCC with the posix threads model, libgcrypt
  # for Ed25519, GoogleTest from source, Wine to run the results.
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev googletest wine64
  # A virtual display for the desktop start under Wine; systemd's own check
  # of the unit that `service install` writes (systemd-analyze); dpkg-deb
  # and CPack's Debian generator for the package (dpkg-dev).
  xvfb systemd dpkg-dev
)
# The browser tests run on node with packages from npm (tests/browser), and
# npm fetches SQLite's amalgamation for the Windows build; any node of
# version 18 or later will do, Debian's included.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# SQLite for the Windows build: only the amalgamation's files are used; no
# install script of the package runs.
sqlite_dir="$(dirname "$0")/../deps/sqlite"
if ! (cd "$sqlite_dir" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
  echo "fetching the SQLite amalgamation through npm" >&2
  (cd "$sqlite_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  (cd "$sqlite_dir" && sha256sum --quiet -c SHA256SUMS)
fi
