#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when run
# as root on a machine with apt-get. When another installer holds the package
# manager's lock, it waits for it (up to KELVO_APT_WAIT_SECONDS, default 900).
# Not root: names the missing packages and returns (the build then says what
# it lacks). Without dpkg: checks nothing and returns.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev iproute2 util-linux
          libopencv-dev libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev)
command -v dpkg-query >/dev/null || exit 0

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
  echo "== missing Debian packages: ${missing[*]}" >&2
  echo "   install them as root: apt-get install ${missing[*]}" >&2
  exit 0
fi

# Runs apt-get; while it fails because another installer holds the lock
# (apt-get, dpkg, unattended upgrades), waits and tries again.
wait_seconds=${KELVO_APT_WAIT_SECONDS:-900}
deadline=$((SECONDS + wait_seconds))
apt_get() {
  local log
  log=$(mktemp)
  while true; do
    if apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$log"; then
      rm -f "$log"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to (acquire|lock)' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    echo "== another installer holds the package manager's lock; waiting" >&2
    sleep 5
  done
}

echo "== installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
