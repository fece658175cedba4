#!/usr/bin/env bash
# Checks the library as a host author gets it: installs the release build into
# a temporary prefix, checks what was installed (the library with its SONAME
# links, only the public headers, each of which compiles on its own with the
# flags of the pkg-config file, the udev rule for the USB devices, and the
# example host kelvo-stream, which runs from there), then builds the small
# host program of tests/install/ (which includes every public header) outside
# the tree three ways and runs each build:
#   find_package(kelvo) against the prefix; pkg-config against the prefix;
#   add_subdirectory of this source tree, with GoogleTest and Google Benchmark
#   hidden (a host project builds the library without them).
# Last, the README's example programs are built as the README says and run
# against the simulated camera (scripts/with-sim-camera.sh).
#   bash scripts/test-install.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
jobs=${KELVO_JOBS:-4}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test-install: $*" >&2
  exit 1
}
# Runs a step quietly; on failure shows its output.
quiet() {
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log" >&2
    fail "failed: $*"
  }
}

echo "== install into a temporary prefix"
quiet cmake --preset release
quiet cmake --build --preset release --target kelvo stream_camera -j "$jobs"
prefix=$work/prefix
quiet cmake --install build/release --prefix "$prefix"

headers="kelvo_calibration.h kelvo_camera.h kelvo_errors.h kelvo_events.h kelvo_logger.h"
lib=$prefix/lib
installed=$(cd "$prefix/include" && find . -type f -o -type l | sed 's|^\./||' | sort | tr '\n' ' ')
wanted=$(for h in $headers; do echo "kelvo/$h"; done | sort | tr '\n' ' ')
[ "$installed" = "$wanted" ] || fail "installed headers: $installed; expected: $wanted"

[ "$(readlink "$lib/libkelvo.so")" = libkelvo.so.4 ] || fail "libkelvo.so does not link to libkelvo.so.4"
[ "$(readlink "$lib/libkelvo.so.4")" = libkelvo.so.4.7.6 ] || fail "libkelvo.so.4 does not link to libkelvo.so.4.7.6"
readelf -d "$lib/libkelvo.so.4.7.6" | grep -q 'SONAME.*\[libkelvo\.so\.4\]' || fail "SONAME is not libkelvo.so.4"

# Each header on its own, with what the pkg-config file gives (OpenCV's
# headers included, which kelvo_calibration.h needs).
read -r -a pc_cflags <<<"$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags kelvo)"
for h in $headers; do
  echo "#include <kelvo/$h>" >"$work/one_header.cpp"
  quiet c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only "${pc_cflags[@]}" "$work/one_header.cpp"
done

# The udev rule: the USB devices' ids, access for the logged-in user.
rule=$prefix/lib/udev/rules.d/70-kelvo.rules
[ -f "$rule" ] || fail "no udev rule at lib/udev/rules.d/70-kelvo.rules"
grep -v '^#' "$rule" | grep 'ATTR{idVendor}=="04b4"' | grep 'ATTR{idProduct}=="00f1"' | grep -q 'TAG+="uaccess"' ||
  fail "the udev rule does not tag 04b4:00f1 with uaccess: $(cat "$rule")"

# The example host as a user runs it: from bin/, finding the library in the
# prefix by itself.
"$prefix/bin/kelvo-stream" --help >"$work/help.txt" 2>&1 || { cat "$work/help.txt" >&2; fail "kelvo-stream --help failed"; }
grep -q '^usage: kelvo-stream' "$work/help.txt" || fail "kelvo-stream --help printed: $(cat "$work/help.txt")"
echo "   installed: $(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort | tr '\n' ' ')"

# Runs a host build in a folder of its own and checks its log line.
run_host() {
  local name=$1
  shift
  mkdir -p "$work/run-$name"
  (cd "$work/run-$name" && "$@") || fail "$name host failed"
  grep -q 'kelvo_host: written through the public logger\[ WARN:' "$work/run-$name/DRUNE_KELVO_LOG.txt" ||
    fail "$name host: its log line is not in DRUNE_KELVO_LOG.txt"
}

# The host's sources are copied out of the tree, as a host author's would be.
cp -r tests/install "$work/host"

echo "== host built with find_package(kelvo)"
quiet cmake -S "$work/host" -B "$work/build-package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/build-package"
run_host package "$work/build-package/kelvo_host"

echo "== host built with pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
version=$(pkg-config --modversion kelvo)
read -r -a kelvo_flags <<<"$(pkg-config --cflags --libs kelvo)"
quiet c++ -std=c++17 -Wall -Wextra -Werror -DKELVO_PACKAGE_VERSION="\"$version\"" "$work/host/host.cpp" \
  "${kelvo_flags[@]}" -o "$work/kelvo_host_pc"
run_host pkg-config env LD_LIBRARY_PATH="$lib" "$work/kelvo_host_pc"

echo "== host built with add_subdirectory of the source tree"
quiet cmake -S "$work/host" -B "$work/build-subdir" -G Ninja -DKELVO_SOURCE_DIR="$source" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
quiet cmake --build "$work/build-subdir" -j "$jobs"
run_host subdir "$work/build-subdir/kelvo_host"
echo "== the README's programs, built with pkg-config, against the simulated camera"
mkdir -p "$work/readme"
# Each cpp code block of the README is a program whose first line names its file.
awk -v dir="$work/readme" '
  /^```cpp$/ { inside = 1; file = ""; next }
  /^```$/ { inside = 0; if (file != "") close(file); next }
  inside && file == "" { split($2, name, ":"); file = dir "/" name[1] }
  inside { print > file }
' README.md
programs=()
for cpp in "$work"/readme/*.cpp; do
  program=${cpp%.cpp}
  quiet c++ -std=c++17 -Wall -Wextra -Werror "$cpp" "${kelvo_flags[@]}" -Wl,-rpath,"$lib" -o "$program"
  programs+=("$(basename "$program")")
done
[ ${#programs[@]} -ge 2 ] || fail "the README has no example programs"
(cd "$work/readme" && bash "$source/scripts/with-sim-camera.sh" -- \
  bash -c 'for p in "$@"; do echo "-- $p"; "./$p" "$KELVO_SIM_CAMERA_ADDR" || exit 1; done' programs "${programs[@]}") \
  >"$work/readme.log" 2>&1 || {
  cat "$work/readme.log" >&2
  fail "a README program failed against the simulated camera"
}
grep -E '^-- |frames, result' "$work/readme.log" | sed 's/^/   /'
echo "   grab_host printed $(grep -c '^frame ' "$work/readme.log") frame lines"
echo "== install test passed"
