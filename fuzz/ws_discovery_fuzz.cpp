// The WS-Discovery reply reader takes whatever a network peer sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/ws_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both readers get the same bytes, whatever shape they are in. A reader that finds no reply
  // gives an empty result and is skipped.
  for (auto matches : {cvm::wsd::readMulticastReply(text), cvm::wsd::readUnicastReply(text)}) {
    if (!matches) continue;
    for (const auto& m : *matches) {
      // The results are dropped: running these parsers on peer text is the check.
      cvm::wsd::macFromEndpoint(m.endpointAddress, true);
      for (const auto& x : m.transportAddresses) cvm::wsd::uriHost(x);
    }
  }
  return 0;
}
