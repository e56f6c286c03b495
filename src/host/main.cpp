// xov_linux: the desktop host. Runs the application with the program's arguments.
#include <string>
#include <vector>

#include "app/application.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return cvm::runApplication(std::move(arguments));
}
