// Common main of every test program: a private network namespace first,
// before any thread exists, so that tests can open the fixed UDP ports.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/netns.h"

int main(int argc, char** argv) {
  if (!kelvo_test::EnterPrivateNetwork())
    std::fprintf(stderr, "warning: no private network namespace; network tests are skipped\n");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
