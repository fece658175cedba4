// Event codes passed to the host's callback, and inside the library from the
// capture sessions to the device object. Standalone (no includes).
#pragma once

enum KelvoEvent_t {
  EVENT_DEVICE_NOTIFY = 0,
  EVENT_STARTED = 1,
  EVENT_STOPPED = 2,
  EVENT_FRAME = 3,
  EVENT_STREAM_IDLE = 4,
  EVENT_DEVICE_LOST = 5,
  EVENT_DEVICE_BUSY = 6,
  EVENT_DEVICE_ERROR = 7,
  EVENT_TRIGGER_START = 8,
  EVENT_TRIGGER_END = 9,
  EVENT_CAPTURE_RESTARTED = 10,
  EVENT_CAPTURE_STOPPED = 11,
};
