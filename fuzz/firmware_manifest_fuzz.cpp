// The downloaded firmware manifest as the cache reads it back (its first entry), then what the
// program takes from that entry: the image's file name on the download server and the version
// comparison against a camera's version.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "maintenance/firmware_upgrade.hpp"

namespace {

// The manifest is read from a cache file named by its fetch time; one such file per process.
const std::filesystem::path& manifestFile() {
  static const std::filesystem::path file = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "cvm-manifest-fuzz-XXXXXX").string();
    if (!::mkdtemp(folder.data())) std::terminate();
    return std::filesystem::path(folder) / "1765000000000.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cvm::FirmwareUpgrade;
  {
    std::ofstream out(manifestFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  cvm::FirmwareModel model;
  try {
    model = FirmwareUpgrade::_readManifestJsonModel(manifestFile());
    (void)model.toJson().dump();
  } catch (const std::exception&) {
    return 0;
  }
  try {
    (void)cvm::firmware::imageFileName(model, "https://downloads.example.test:8443");
  } catch (const std::exception&) {
  }
  try {
    const std::string newVersion = FirmwareUpgrade::_trimNewVersion(model.version);
    (void)FirmwareUpgrade::_canUpdate(FirmwareUpgrade::_trimOldVersion("4.B1.2.3.4"), newVersion);
    (void)FirmwareUpgrade::_canUpdate(newVersion, FirmwareUpgrade::_trimOldVersion(model.version));
  } catch (const std::exception&) {
  }
  return 0;
}
