// Datagram: a view of one received datagram's bytes, valid only during the
// call that hands it over (they live in a socket server's receive buffers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelvo {

struct Datagram {
  const char* data = nullptr;
  size_t len = 0;
  uint32_t from = 0;  // the sender's IPv4 address, network byte order; 0 = not known
};

}  // namespace Kelvo
