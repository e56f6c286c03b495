// The body of an IP-conflict resolution request: JSON from the browser, its device list and range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/routes/json_body.hpp"
#include "discovery/resolve_conflict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cvm::ResolveConflict;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto payload = cvm::ArpRequestPayload::fromJson(cvm::parseJsonText(text));
    const std::vector<cvm::ArpEntry> table{{"192.0.2.100", "02-00-00-00-00-01", "dynamic"}};
    const std::vector<cvm::LocalAddress> local{{"cvmbr0", 3, "192.0.2.1", 24}};
    for (const auto& [interfaceIp, devices] : ResolveConflict::getGroupedDeviceList(payload.deviceList)) {
      (void)ResolveConflict::rangeProblem(payload.ipRange, local, interfaceIp);
      for (const auto& d : devices) (void)d.toJson();
    }
    (void)ResolveConflict::getFirstAvailableIP(table, {"192.0.2.101"}, payload.ipRange);
    (void)payload.toJson();
  } catch (const std::exception&) {
    // A body that is not a request is answered with its failure; only crashes matter here.
  }
  return 0;
}
