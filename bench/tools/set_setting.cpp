// Writes settings into the store of the current HOME: set_setting key value [key value ...].
// The benchmark script uses it to give the program its port and scheme before launch.
#include <cstdio>

#include "core/settings/settings_store.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: set_setting key value [key value ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) cvm::SettingsStore::instance().writeNow(argv[i], argv[i + 1]);
  return 0;
}
