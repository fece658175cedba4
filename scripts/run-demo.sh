#!/usr/bin/env bash
# The main job: builds the library, the example host program and the simulated
# camera, then streams from the camera inside a private network and writes
# what was received. The camera lives in a network namespace of its own at
# 10.77.0.2, joined to the host side (10.77.0.1) by a veth pair; nothing leaves
# the private network.
#   bash scripts/run-demo.sh [stream_camera options...]   (default: 100 frames, grab, BGR)
#   bash scripts/run-demo.sh --device laser [...]         (the Ethernet laser device, 640x480 gray,
#                                                          1% of its video datagrams lost and resent)
# Output: a summary on stdout, left.png and right.png in $KELVO_DEMO_OUT (default out/demo), and for
# the laser device laser.txt (the last laser block) and the device's count of datagrams resent.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KELVO_DEMO_INSIDE:-}" ]; then
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target stream_camera kelvo_sim_camera kelvo_sim_laser
  # Re-enter in a private network namespace (a user namespace as well when not root).
  exec unshare -rn env KELVO_DEMO_INSIDE=1 bash "$0" "$@"
fi

device=stereo
previous=
for arg in "$@"; do
  [ "$previous" = --device ] && device=$arg
  previous=$arg
done

out=${KELVO_DEMO_OUT:-out/demo}
mkdir -p "$out"
if [ "$device" = laser ]; then
  width=${KELVO_DEMO_WIDTH:-640}
  height=${KELVO_DEMO_HEIGHT:-480}
else
  width=${KELVO_DEMO_WIDTH:-1280}
  height=${KELVO_DEMO_HEIGHT:-720}
fi

ip link set lo up
# A process that holds the camera's own network namespace.
unshare -n sleep 600 &
holder=$!
# Ends the camera and waits for it, so its last line comes before this script's end.
cleanup() {
  kill ${sim:-} "$holder" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
camera_ns=/proc/$holder/ns/net
ip link add kelvo-host type veth peer name kelvo-cam netns "$camera_ns"
ip addr add 10.77.0.1/24 dev kelvo-host
ip link set kelvo-host up
nsenter --net="$camera_ns" sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev kelvo-cam && ip link set kelvo-cam up'

# Waits until the simulated device listens on its control port.
wait_for_device() {
  for _ in $(seq 250); do
    nsenter --net="$camera_ns" ss -Huln "sport = :6789" | grep -q . && return 0
    kill -0 "$sim" 2>/dev/null || { echo "run-demo: the simulated device did not start" >&2; exit 1; }
    sleep 0.02
  done
}

if [ "$device" = laser ]; then
  # Its summary line (datagrams lost on purpose and resent) comes when it is stopped.
  nsenter --net="$camera_ns" build/release/tests/sim/kelvo_sim_laser \
    --bind 10.77.0.2 --host 10.77.0.1 --width "$width" --height "$height" --fps 30 \
    --loss "${KELVO_DEMO_LOSS:-1}" --seconds 300 &
  sim=$!
  wait_for_device
  build/release/examples/stream_camera --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" \
    --frames 100 --format gray "$@"
else
  nsenter --net="$camera_ns" build/release/tests/sim/kelvo_sim_camera \
    --bind 10.77.0.2 --host 10.77.0.1 --width "$width" --height "$height" --fps 30 --seconds 300 &
  sim=$!
  wait_for_device
  build/release/examples/stream_camera --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" \
    --frames 100 "$@"
fi
