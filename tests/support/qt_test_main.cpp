#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// LeakSanitizer asks for this at start, under the sanitizer presets: what the system libraries
// cache for the life of the process is theirs, listed in tests/support/lsan.supp.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KESTROVA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// The window and the adapters need a GUI application and its event loop; every test runs on
// this thread and spins the loop while it waits. Always offscreen, also when CTest's discovery
// runs the program without the test environment.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The programs the tests start keep their history and their settings in the build folder,
  // not in the user's.
  if (const char* build = std::getenv("KESTROVA_BUILD_DIR")) {
    qputenv("XDG_DATA_HOME", QByteArray(build) + "/test-data");
    qputenv("XDG_CONFIG_HOME", QByteArray(build) + "/test-config");
  }
  QApplication app(argc, argv);
  // Windows close in every test; only the program's own loop may end on that.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
