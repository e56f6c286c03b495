// xov_linux: the desktop host. Starts the media relay from the folder beside the program, then runs
// the application with the program's arguments; its exit code is the program's.
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/media_relay.hpp"
#include "platform/paths.hpp"

int main(int argc, char** argv) {
  cvm::startMediaRelay(cvm::paths::programDir());  // a missing or failing relay is not reported
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return cvm::runApplication(std::move(arguments));
}
