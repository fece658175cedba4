#!/usr/bin/env bash
# The main job: builds the library, the example host program (kelvo-stream)
# and a simulated device, then streams from the device and writes what was
# received. Nothing leaves the machine: the Ethernet devices run in a network
# namespace of their own at 10.77.0.2 beside the host at 10.77.0.1
# (scripts/with-sim-camera.sh); the USB devices are emulated for the host
# program alone (the umockdev preload library; no hardware, no root).
#   bash scripts/run-demo.sh [options...]                    the Ethernet stereo camera: 1280x720 BGR
#   bash scripts/run-demo.sh --device laser [options...]     the Ethernet laser device: 640x480 gray, 1% of
#                                                            its video datagrams lost and resent ($KELVO_DEMO_LOSS)
#   bash scripts/run-demo.sh --device usb [options...]       the USB stereo camera: 640x480 BGR
#   bash scripts/run-demo.sh --device usb-laser [options...] the USB laser device: 640x480 gray
#   bash scripts/run-demo.sh --help                          this text (and the host program's options, once built)
# 100 frames by grab unless the options say otherwise; every option goes to
# the host program (e.g. --frames 20, --mode callback, --format gray).
# Output: a summary on stdout, left.png and right.png in $KELVO_DEMO_OUT
# (default out/demo/DEVICE); for the laser devices also laser.txt (the last
# laser block), and for the Ethernet laser device its count of datagrams
# resent. $KELVO_DEMO_WIDTH and $KELVO_DEMO_HEIGHT change the image size.
set -euo pipefail
cd "$(dirname "$0")/.."
host=build/release/examples/kelvo-stream

device=stereo
previous=
for arg in "$@"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
    if [ -x "$host" ]; then
      echo
      "$host" --help
    else
      echo "The host program's options: $host --help (built by the first run)."
    fi
    exit 0
  fi
  [ "$previous" = --device ] && device=$arg
  previous=$arg
done
case "$device" in
  stereo) sim=kelvo_sim_camera what="the example host and the simulated camera" ;;
  laser) sim=kelvo_sim_laser what="the example host and the simulated laser device" ;;
  usb | usb-laser) sim=kelvo_sim_usb what="the example host and the emulated USB device" ;;
  *) echo "run-demo: --device is stereo, laser, usb or usb-laser, not '$device'" >&2; exit 2 ;;
esac

echo "run-demo: checking the Debian packages the build needs ..."
bash scripts/install-deps.sh
bash scripts/build-release.sh run-demo "$what" stream_camera "$sim"

out=${KELVO_DEMO_OUT:-out/demo/$device}
frames=(--frames 100)
case "$device" in
  stereo)
    width=${KELVO_DEMO_WIDTH:-1280}
    height=${KELVO_DEMO_HEIGHT:-720}
    KELVO_SIM_BUILT=1 exec bash scripts/with-sim-camera.sh --width "$width" --height "$height" -- \
      "$host" --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" "${frames[@]}" "$@"
    ;;
  laser)
    width=${KELVO_DEMO_WIDTH:-640}
    height=${KELVO_DEMO_HEIGHT:-480}
    # The device's closing line (datagrams lost on purpose and resent) comes
    # when it is stopped, after the host's summary.
    KELVO_SIM_DEVICE=laser KELVO_SIM_BUILT=1 exec bash scripts/with-sim-camera.sh --width "$width" \
      --height "$height" --loss "${KELVO_DEMO_LOSS:-1}" -- \
      "$host" --addr 10.77.0.2 --width "$width" --height "$height" --out "$out" "${frames[@]}" --format gray "$@"
    ;;
  usb | usb-laser)
    width=${KELVO_DEMO_WIDTH:-640}
    height=${KELVO_DEMO_HEIGHT:-480}
    sim_args=(--width "$width" --height "$height")
    host_args=()
    if [ "$device" = usb-laser ]; then
      sim_args+=(--laser)
      host_args=(--format gray)
    fi
    echo "run-demo: starting the emulated USB device ..."
    exec build/release/tests/sim/kelvo_sim_usb "${sim_args[@]}" -- \
      "$host" --width "$width" --height "$height" --out "$out" "${frames[@]}" "${host_args[@]}" "$@"
    ;;
esac
