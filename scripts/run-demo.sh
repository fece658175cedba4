#!/usr/bin/env bash
# The main job: builds the library, the example host program and the simulated
# camera, then streams from the camera inside a private network and writes
# what was received (scripts/with-sim-camera.sh: the camera at 10.77.0.2 in a
# network namespace of its own, the host at 10.77.0.1; nothing leaves the
# private network).
#   bash scripts/run-demo.sh [stream_camera options...]   (default: 100 frames, grab, BGR)
#   bash scripts/run-demo.sh --device laser [...]         (the Ethernet laser device: 640x480 gray, 1% of
#                                                          its video datagrams lost and resent, $KELVO_DEMO_LOSS)
# Output: a summary on stdout, left.png and right.png in $KELVO_DEMO_OUT (default out/demo); for the
# laser device also laser.txt (the last laser block) and the device's count of datagrams resent.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
log=$(mktemp)
if ! cmake --preset release >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "run-demo: configuring the release build failed (output above)" >&2
  exit 1
fi
rm -f "$log"
cmake --build --preset release --target stream_camera

device=stereo
previous=
for arg in "$@"; do
  [ "$previous" = --device ] && device=$arg
  previous=$arg
done

out=${KELVO_DEMO_OUT:-out/demo}
if [ "$device" = laser ]; then
  width=${KELVO_DEMO_WIDTH:-640}
  height=${KELVO_DEMO_HEIGHT:-480}
  # The device's closing line (datagrams lost on purpose and resent) comes
  # when it is stopped, after the host's summary.
  KELVO_SIM_DEVICE=laser exec bash scripts/with-sim-camera.sh --width "$width" --height "$height" \
    --loss "${KELVO_DEMO_LOSS:-1}" -- \
    build/release/examples/stream_camera --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" \
    --frames 100 --format gray "$@"
fi
width=${KELVO_DEMO_WIDTH:-1280}
height=${KELVO_DEMO_HEIGHT:-720}
exec bash scripts/with-sim-camera.sh --width "$width" --height "$height" -- \
  build/release/examples/stream_camera --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" \
  --frames 100 "$@"
