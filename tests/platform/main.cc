// The platform tests' main: the program is also the desktop helper the folder chooser starts
// as the desktop user (it re-runs the current executable), so a helper's command line runs
// the helper instead of the tests.
#include <gtest/gtest.h>

#include "platform/desktop_helper.h"

int main(int argc, char** argv) {
  if (auto helper = platform::RunDesktopHelperIfAsked(argc, argv)) return *helper;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
