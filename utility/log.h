// The call-site idiom: the level is tested first, so a suppressed message
// costs one atomic load and no formatting.
//   KELVO_LOG(LOG_INFO, "Command: SetTimer()");
//   KELVO_LOG(LOG_ERROR, "UdpTransport::SendData>>" << code);
#pragma once

#include <sstream>

#include "utility/logger.h"

#define KELVO_LOG(level, expr)                                                                        \
  do {                                                                                                \
    if (::Drune::utilSystem::Logger::getLogLevel() >= ::Drune::utilSystem::level) {                   \
      std::ostringstream kelvo_log_ss_;                                                               \
      kelvo_log_ss_ << expr;                                                                          \
      ::Drune::utilSystem::Logger::writeLogMessage(::Drune::utilSystem::level, kelvo_log_ss_.str().c_str()); \
    }                                                                                                 \
  } while (0)
