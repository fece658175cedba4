// Event codes passed to the host's callback, and inside the library from the
// capture sessions to the device object. Standalone (no includes).
#pragma once

enum KelvoEvent_t {
  EVENT_DEVICE_NOTIFY = 0,
  EVENT_STARTED = 1,
  EVENT_STOPPED = 2,
  EVENT_FRAME = 3,
  EVENT_STREAM_IDLE = 4,
  // The device stopped answering, or went away. What the host does after it:
  //  - Ethernet laser device: raised by the heartbeat (SetHeartbeat) while the
  //    stream is off. The object stays open; once the device answers again,
  //    EnableStream(true) starts the stream again.
  //  - USB kinds: raised on the reading thread when the device went away
  //    under the running stream; the stream has ended, and every call that
  //    talks to the device returns ERRCODE_USB_NO_DEVICE until the device is
  //    opened again. Once it is back, InitDevice on the same object (or on a
  //    new one) opens it again, and EnableStream(true) starts the stream.
  //    While it is missing, InitDevice fails and the object stays unopened.
  //  - Ethernet stereo camera: never raised; a silent camera shows as failed
  //    commands and no frames.
  // A stream that a loss stopped is never started again by the library.
  EVENT_DEVICE_LOST = 5,
  EVENT_DEVICE_BUSY = 6,
  EVENT_DEVICE_ERROR = 7,
  EVENT_TRIGGER_START = 8,
  EVENT_TRIGGER_END = 9,
  EVENT_CAPTURE_RESTARTED = 10,
  EVENT_CAPTURE_STOPPED = 11,
};
