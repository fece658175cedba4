#!/usr/bin/env bash
# Configures the release build and builds the given targets, saying what it
# does: one line per step, then the build's progress (its "[done/total]"
# lines). On failure the whole output of the failed step is shown.
#   bash scripts/build-release.sh PREFIX WHAT TARGET...
# PREFIX starts each line (the calling script's name), WHAT names what is
# built ("the simulated camera").
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$1
what=$2
shift 2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "$prefix: configuring the release build ..."
if ! cmake --preset release >"$log" 2>&1; then
  cat "$log" >&2
  echo "$prefix: configuring the release build failed (output above)" >&2
  exit 1
fi
echo "$prefix: building $what (release build; the first time takes a few minutes) ..."
if ! cmake --build --preset release --target "$@" 2>&1 | tee "$log" | { grep --line-buffered '^\[' || true; }; then
  cat "$log" >&2
  echo "$prefix: building $what failed (output above)" >&2
  exit 1
fi
