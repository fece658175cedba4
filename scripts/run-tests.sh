#!/usr/bin/env bash
# Installs what the build needs (Debian, when run as root), then builds and
# runs the whole test suite: plain (the release build, which the install test,
# the demo and the benchmarks use too), under AddressSanitizer + UBSan and
# under ThreadSanitizer (both debug builds, with assertions), and runs each
# fuzz target for a bounded time.
#   bash scripts/run-tests.sh               # all of it
#   bash scripts/run-tests.sh debug asan    # only these presets
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan fuzz)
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
