// The test programs that solve flow start MPI as every program does: once,
// in main.
#include <gtest/gtest.h>

#include <optional>

#include "flow/Flow.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest does it at build time) runs none.
  std::optional<quarvel::FlowSession> session;
  if (!GTEST_FLAG_GET(list_tests)) session.emplace();
  return RUN_ALL_TESTS();
}
