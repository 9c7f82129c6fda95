// The main of every test program. Before any test runs, the build's default
// chain providers give way to loopback addresses that nothing serves: a test
// whose bridge falls back to the defaults (an empty or damaged stored list)
// is refused at once on this machine and never looks a name up in the
// system's resolver.
#include <gtest/gtest.h>

#include "config/settings.h"

int main(int argc, char** argv) {
  tavro::config::ReplaceDefaultChainRPCsForTests(
      {"https://127.0.0.1:9", "https://127.0.0.2:9", "https://127.0.0.3:9"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
