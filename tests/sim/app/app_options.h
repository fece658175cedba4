// Option values of the simulated-device programs.
#pragma once

#include <cstdlib>

namespace kelvo_sim_app {

// The whole of text as a number within [min, max]; false (out untouched) otherwise.
inline bool ParseLong(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

inline bool ParseDouble(const char* text, double min, double max, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace kelvo_sim_app
