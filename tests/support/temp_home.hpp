#pragma once
// Points HOME and the XDG folders at a fresh temporary folder for the life of the object, and
// resets the process-wide settings store and credential cache around it.
#include <filesystem>
#include <string>

namespace cvm::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string oldHome_;
};

}  // namespace cvm::test
