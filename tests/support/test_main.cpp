#include <gtest/gtest.h>

#include "core/log.h"

// Every test binary starts with the capture sink installed, so log lines can be asserted on
// and tests stay quiet on the console.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  plumeroute::log_init_for_tests();
  return RUN_ALL_TESTS();
}
