// What the fuzz targets share: the stop on a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kelvo_fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kelvo_fuzz
