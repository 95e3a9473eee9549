// The main of the window tests: one QApplication for the whole run, on the main thread, where
// gtest runs the tests.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // ctest sets the offscreen platform; a run by hand (or the test listing at build time) needs no
  // display either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
