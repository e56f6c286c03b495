// The main of every test program. After the tests, the loop's suspended coroutines are destroyed
// while everything they refer to still exists: left to static destruction, the loop would go after
// function-local registries that its frames still erase themselves from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/runtime.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int code = RUN_ALL_TESTS();
  cvm::shutdownLoop();
  return code;
}
