#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

// LeakSanitizer asks for this at start, under the sanitizer presets: what the system libraries
// cache for the life of the process is theirs, listed in tests/support/lsan.supp.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KESTROVA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// The adapters need an event loop; every test runs on this thread and spins it while it waits.
int main(int argc, char** argv) {
  // The programs the tests start keep their history and their settings in the build folder,
  // not in the user's.
  if (const char* build = std::getenv("KESTROVA_BUILD_DIR")) {
    qputenv("XDG_DATA_HOME", QByteArray(build) + "/test-data");
    qputenv("XDG_CONFIG_HOME", QByteArray(build) + "/test-config");
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
