#!/usr/bin/env bash
# Usage: scripts/systemd-root.sh ROOT
# Makes sure ROOT holds a minimal Debian 12 root that boots systemd under
# systemd-nspawn, for the tests that prove units against a real systemd.
# Idempotent: a complete root (marked by ROOT/.zel-root-ready) is kept; a
# half-made one is removed and made again. Prints ROOT when ready.
set -euo pipefail
root=${1:?usage: systemd-root.sh ROOT}

need=()
for p in systemd-container debootstrap; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Without recommends: libnss-mymachines would edit the host's nsswitch.conf.
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The runtime libraries let the host-built executable run inside. The ready
# mark records them, so a root made for another list is made again.
include=systemd,dbus,libngtcp2-9,libngtcp2-crypto-gnutls2,libgnutls30,libsodium23
if [ -f "$root/.zel-root-ready" ] && [ "$(cat "$root/.zel-root-ready")" = "$include" ]; then
  echo "$root"
  exit 0
fi
rm -rf "$root" "$root.partial"
mkdir -p "$(dirname "$root")"
# The mirror apt already uses on this machine.
mirror=$(apt-cache policy | awk '/bookworm\/main amd64 Packages/{print $2; exit}')
mirror=${mirror:-http://deb.debian.org/debian}
debootstrap --variant=minbase --include="$include" \
  bookworm "$root.partial" "$mirror" >"$(dirname "$root")/debootstrap.log" 2>&1 || {
  echo "systemd-root: debootstrap failed, see $(dirname "$root")/debootstrap.log" >&2
  exit 1
}
rm -f "$root.partial"/var/cache/apt/archives/*.deb
: >"$root.partial/etc/machine-id"
mv "$root.partial" "$root"
echo "$include" >"$root/.zel-root-ready"
echo "$root"
