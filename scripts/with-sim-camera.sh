#!/usr/bin/env bash
# Runs a command against the simulated Ethernet stereo camera, inside a private
# network that nothing leaves: the camera lives in a network namespace of its
# own at 10.77.0.2, joined by a veth pair to the command's namespace at
# 10.77.0.1. Needs no root (a user namespace is made when not root).
#
#   bash scripts/with-sim-camera.sh [camera options --] command [args...]
#
# The command runs in the current folder and finds the camera at 10.77.0.2
# (also in $KELVO_SIM_CAMERA_ADDR); its own address is 10.77.0.1. Camera
# options go to the simulated camera (--width, --height, --fps, --trailer, ...;
# see build/release/tests/sim/kelvo_sim_camera --help); by default it sends
# 1280x720 at 30 frames per second, for at most 300 seconds. A command with a
# "--" of its own needs one in front: ... with-sim-camera.sh -- command -- x.
# The camera's lines come on stdout beside the command's; when the command
# ends, the camera is stopped and the command's exit status returned.
# KELVO_SIM_DEVICE=laser runs the simulated Ethernet laser device instead
# (build/release/tests/sim/kelvo_sim_laser: the same place, its own options,
# e.g. --loss PERCENT).
# Its own progress (building the simulated camera, starting it) goes to
# stderr, one line per step; KELVO_SIM_BUILT=1 skips the build (the caller
# has built it).
set -euo pipefail
# The command runs in the caller's folder; the build in the source tree.
root=$(cd "$(dirname "$0")/.." && pwd)

camera_ip=10.77.0.2
host_ip=10.77.0.1
sim_device=${KELVO_SIM_DEVICE:-camera}
case "$sim_device" in
  camera | laser) ;;
  *) echo "with-sim-camera: KELVO_SIM_DEVICE is camera or laser, not '$sim_device'" >&2; exit 2 ;;
esac
sim=$root/build/release/tests/sim/kelvo_sim_$sim_device

if [ -z "${KELVO_SIM_INSIDE:-}" ]; then
  if [ $# -eq 0 ]; then
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
  fi
  if [ -z "${KELVO_SIM_BUILT:-}" ]; then
    echo "with-sim-camera: checking the Debian packages the build needs ..." >&2
    bash "$root/scripts/install-deps.sh" >&2
    bash "$root/scripts/build-release.sh" with-sim-camera "the simulated $sim_device" "kelvo_sim_$sim_device" >&2
  fi
  echo "with-sim-camera: starting the simulated $sim_device at $camera_ip in a private network ..." >&2
  # Re-enter in a private network namespace (a user namespace as well when not root).
  exec unshare -rn env KELVO_SIM_INSIDE=1 bash "$0" "$@"
fi

camera_args=()
for arg in "$@"; do
  if [ "$arg" = -- ]; then
    while [ "$1" != -- ]; do
      camera_args+=("$1")
      shift
    done
    shift
    break
  fi
done
[ $# -gt 0 ] || { echo "with-sim-camera: no command given" >&2; exit 2; }

ip link set lo up
# A process that holds the camera's own network namespace.
unshare -n sleep 600 &
holder=$!
# Ends the camera and waits for it, so that its last line comes before this
# script's end.
cleanup() {
  kill ${camera:-} "$holder" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
camera_ns=/proc/$holder/ns/net
ip link add kelvo-host type veth peer name kelvo-cam netns "$camera_ns"
ip addr add "$host_ip/24" dev kelvo-host
ip link set kelvo-host up
nsenter --net="$camera_ns" sh -c "ip link set lo up && ip addr add $camera_ip/24 dev kelvo-cam && ip link set kelvo-cam up"

nsenter --net="$camera_ns" "$sim" --host "$host_ip" --width 1280 --height 720 --fps 30 --seconds 300 "${camera_args[@]}" &
camera=$!
# The command starts once the camera listens on its control port.
for _ in $(seq 250); do
  nsenter --net="$camera_ns" ss -Huln "sport = :6789" | grep -q . && break
  kill -0 "$camera" 2>/dev/null || { echo "with-sim-camera: the simulated camera did not start" >&2; exit 1; }
  sleep 0.02
done

export KELVO_SIM_CAMERA_ADDR=$camera_ip
status=0
"$@" || status=$?
exit "$status"
