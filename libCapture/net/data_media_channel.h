// DataMediaChannel: the sink of a control channel; hands every control
// datagram to the registered message observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "libCapture/net/media_channel.h"

namespace Kelvo {

class DataMediaChannel : public MediaChannel {
 public:
  explicit DataMediaChannel(const uint8_t id[8]);
  ~DataMediaChannel() override = default;

  // Takes over the observer; register it before the channel worker starts.
  // Returns 0.
  int RegisterMessageObserver(std::function<void(const char*, size_t)> observer);

  // Runs on: the control channel worker. observer(bytes, size); without an
  // observer the datagram is dropped. Returns 0.
  int OnPacket(Buffer& packet) override;

 private:
  std::function<void(const char*, size_t)> observer_;  // set before the worker runs
  uint8_t device_id_[8];
};

}  // namespace Kelvo
