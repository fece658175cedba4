#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when run
# as root on a machine with apt-get; otherwise checks nothing and returns.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev iproute2 util-linux
          libopencv-dev libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev)
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
