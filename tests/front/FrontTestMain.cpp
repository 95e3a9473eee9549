// The main of the window tests: one QApplication for the whole run, on the main thread, where
// gtest runs the tests.

#include <QApplication>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILL_TSAN 1
#endif

#ifdef QUILL_TSAN
// Qt is not built with ThreadSanitizer, so the hand-offs inside its own thread pool (threaded
// painting and image conversion of the raster engine) are invisible to it and show up as races
// between Qt's own frames. ThreadSanitizer reads these suppressions at start-up.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n";
}
#endif

int main(int argc, char** argv) {
  // ctest sets the offscreen platform; a run by hand (or the test listing at build time) needs no
  // display either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
