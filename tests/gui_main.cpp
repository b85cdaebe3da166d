// GoogleTest main for the window tests: one QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <optional>

#include "flow/Flow.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // As the program: MPI first, before Qt's threads; not to list the tests.
  // Tests that solve no flow may go without (QUARVEL_TEST_WITHOUT_MPI).
  std::optional<quarvel::FlowSession> session;
#ifndef QUARVEL_TEST_WITHOUT_MPI
  if (!GTEST_FLAG_GET(list_tests)) session.emplace();
#endif
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
