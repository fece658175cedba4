/*
 * Passes each packet synchronously to one registered observer, or logs a line when there is none.
 */
#include "libCapture/net/data_media_channel.h"

#include <cstring>
#include <utility>

#include "utility/log.h"

namespace Kelvo {

DataMediaChannel::DataMediaChannel(const uint8_t id[8]) { std::memcpy(device_id_, id, sizeof(device_id_)); }

// Replaces any earlier observer; an empty function makes OnPacket log again.
int DataMediaChannel::RegisterMessageObserver(std::function<void(const char*, size_t)> observer) {
  observer_ = std::move(observer);
  return 0;
}

int DataMediaChannel::OnPacket(Buffer& packet) {
  if (observer_) {
    // The observer gets a pointer into the packet's own storage, so it must copy bytes it wants to
    // keep.
    observer_(reinterpret_cast<const char*>(packet.data()), packet.size());
  } else {
    KELVO_LOG(LOG_INFO, "DataMediaChannel::RegisterMessageObserver Failed");
  }
  return 0;
}

}  // namespace Kelvo
