#!/usr/bin/env bash
# Installs what the build needs (Debian, when run as root), then builds and
# runs the whole test suite: plain, under AddressSanitizer + UBSan and under
# ThreadSanitizer, and runs each fuzz target for a bounded time.
#   bash scripts/run-tests.sh               # all of it
#   bash scripts/run-tests.sh debug asan    # only these presets
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev iproute2
          libopencv-dev libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev)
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

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug asan tsan fuzz)
jobs=$(nproc)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-30}

for preset in "${presets[@]}"; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = fuzz ]; then
    shopt -s nullglob
    for fuzzer in build/fuzz/fuzz/*_fuzz; do
      echo "== fuzz: $(basename "$fuzzer") for ${fuzz_seconds}s"
      corpus=$(mktemp -d)
      "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 5
      rm -rf "$corpus"
    done
    shopt -u nullglob
  else
    echo "== test: $preset"
    ctest --preset "$preset" -j "$jobs"
  fi
done
echo "== all test runs passed: ${presets[*]}"
