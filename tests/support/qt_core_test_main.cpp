#include <gtest/gtest.h>

#include <QCoreApplication>

// LeakSanitizer asks for this at start, under the sanitizer presets: what the system libraries
// cache for the life of the process is theirs, listed in tests/support/lsan.supp.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KESTROVA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// The adapters need an event loop; every test runs on this thread and spins it while it waits.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
