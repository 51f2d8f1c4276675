#!/usr/bin/env bash
# Builds the Debian package of the build folder $1 with CPack and checks
# what dpkg-deb lists: the executable, the systemd unit and the owner-only
# data folder, each with its mode and owner, and nothing else; the control
# fields; and that the packaged unit is the source's.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/sc-deb.XXXXXX)
trap 'rm -rf "$out"' EXIT
# gzip: the test build's executable is large, and the compression is no
# part of what is checked.
(cd "$build" && cpack -G DEB -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/*.deb)
fail=0
expect() {  # expect DESCRIPTION ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$3" "$2" >&2
    fail=1
  else
    printf 'ok   %s\n' "$1"
  fi
}
# Mode, owner and path of every entry, without sizes and dates.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
echo "$listing"
expect "data folder" "$(grep ' ./var/lib/korval-site-collector/$' <<<"$listing")" \
  "drwx------ root/root ./var/lib/korval-site-collector/"
expect "executable" "$(grep ' ./usr/bin/site-collector$' <<<"$listing")" "-rwxr-xr-x root/root ./usr/bin/site-collector"
expect "unit" "$(grep ' ./usr/lib/systemd/system/korval-site-collector.service$' <<<"$listing")" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/korval-site-collector.service"
expect "no other files" "$(grep -c '^-' <<<"$listing")" 2
expect "package" "$(dpkg-deb -f "$deb" Package)" "korval-site-collector"
expect "version" "$(dpkg-deb -f "$deb" Version)" "0.14.3"
expect "depends on systemd" "$(dpkg-deb -f "$deb" Depends | grep -o 'systemd' | head -1)" "systemd"
mkdir "$out/x"
dpkg-deb -x "$deb" "$out/x"
expect "packaged unit" "$(cmp -s "$out/x/usr/lib/systemd/system/korval-site-collector.service" \
  "$source_dir/packaging/korval-site-collector.service" && echo same)" same
dpkg-deb -e "$deb" "$out/control"
expect "maintainer scripts" "$(cd "$out/control" && stat -c '%A %n' postinst prerm postrm | tr '\n' ' ')" \
  "-rwxr-xr-x postinst -rwxr-xr-x prerm -rwxr-xr-x postrm "
if [[ $fail -ne 0 ]]; then exit 1; fi
echo "package checked: $(basename "$deb")"
