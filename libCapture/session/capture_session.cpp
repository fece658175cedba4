/*
 * Turns a transport kind into a newly allocated session, reporting unknown kinds and construction
 * failures alike as null.
 */
#include "libCapture/session/capture_session.h"

#include <exception>

#include "libCapture/session/net_capture_session.h"
#include "libCapture/session/usb_capture_session.h"
#include "utility/log.h"

namespace Kelvo {

ICaptureSession* CreateCaptureSession(int kind, int frameSize, int packetSize) {
  try {
    switch (kind) {
      case 0:
        return new NetCaptureSession(frameSize, packetSize);
      case 1:
        return new UsbCaptureSession(frameSize, packetSize);
      default:
        return nullptr;
    }
  } catch (const std::exception& e) {
    // The UDP session allocates its flash-data buffer up front.
    KELVO_LOG(LOG_ERROR, "Internal: CreateCaptureSession kind " << kind << " threw: " << e.what());
    // A failed allocation arrives here as std::bad_alloc; the new expression has already released
    // the session's own storage, so nothing needs deleting.
    return nullptr;
  }
}

}  // namespace Kelvo
