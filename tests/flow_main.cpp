// The test programs that solve flow start MPI as every program does: once,
// in main.
#include <gtest/gtest.h>

#include "flow/Flow.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const quarvel::FlowSession session;
  return RUN_ALL_TESTS();
}
