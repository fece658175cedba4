// Datagram: a view of one received datagram's bytes, valid only during the
// call that hands it over (they live in a socket server's receive buffers).
#pragma once

#include <cstddef>

namespace Kelvo {

struct Datagram {
  const char* data = nullptr;
  size_t len = 0;
};

}  // namespace Kelvo
