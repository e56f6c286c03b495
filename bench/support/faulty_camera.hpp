#pragma once
// A camera that breaks at the HTTP layer, for fault runs: it asks for a Digest login as a camera does
// and answers every request that carries one with its fault. Plain HTTP on one address and port, on
// the executor's thread (a camera namespace's thread, so the listener belongs to that namespace).
#include <memory>
#include <string>

#include "util/runtime.hpp"

namespace cvm::bench {

enum class CameraFault {
  hang,     // reads the request and never answers
  reset,    // a reply's head and part of its body, then a connection reset
  garbage,  // bytes that are no HTTP reply, then the connection closed
  hugeBody, // a 200 reply declaring and sending a 1 GiB body
  drip,     // a well-formed reply, one byte a second
};
const char* faultName(CameraFault fault);

class FaultyCamera {
 public:
  FaultyCamera(asio::any_io_executor ex, const std::string& address, unsigned short port, CameraFault fault);
  ~FaultyCamera();
  // Closes the listener and every connection.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cvm::bench
