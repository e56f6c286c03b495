/*
 * Carries one HTTP exchange to the relay and back: passToRelay rebuilds the client's request for
 * the endpoint, awaits the answer and turns it into a Reply. Headers are copied both ways, except
 * those that belong to one connection or describe a framing that no longer holds. A gzip body is
 * inflated before it is passed on, so the body and its length and encoding headers have to change
 * together.
 */
#include "core/server/relay_proxy.hpp"

#include <zlib.h>

#include <stdexcept>

#include "core/camera/http_transport.hpp"

namespace cvm {

namespace {

constexpr const char* kVia = "relay-pass-through";

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of zlib's
  // own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gzip: damaged body from the relay");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  return out;
}

std::string httpVersion(unsigned v) { return std::to_string(v / 10) + "." + std::to_string(v % 10); }

}  // namespace

Task<Reply> passToRelay(const Request& request, std::string endpoint) {
  net::HttpRequest out;
  out.method = request.method;
  out.url = endpoint + "/" + request.path + (request.query.empty() ? "" : "?" + request.query);
  // The endpoint must contain "://": with "http" it is found at 4, so the host starts at 7.
  const std::string hostPort = endpoint.substr(endpoint.find("://") + 3);
  std::string via = httpVersion(request.version) + " " + kVia;
  for (const auto& [name, value] : request.headers.items()) {
    // The body travels whole, so its framing headers are the transport's to write.
    if (iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    // Earlier hops stay in front: "1.0 a" on a version 11 request becomes "1.0 a, 1.1
    // relay-pass-through".
    if (iequals(name, "Via")) {
      via = value + ", " + via;
      continue;
    }
    out.headers.add(name, value);
  }
  out.headers.add("Host", hostPort);
  out.headers.add("Via", via);
  out.body = request.body;

  net::FetchOptions options;
  options.verifyPeer = false;
  auto in = co_await net::fetch(std::move(out), options);

  Reply reply;
  reply.status = in.status;
  bool gzip = false;
  for (const auto& [name, value] : in.headers.items()) {
    if (iequals(name, "transfer-encoding") || iequals(name, "connection") || iequals(name, "keep-alive")) continue;
    if (iequals(name, "content-encoding") && iequals(value, "gzip")) {
      gzip = true;
      continue;
    }
    // Cutting only the endpoint's length keeps the slash, so endpoint + "/x" becomes "/x".
    if (iequals(name, "location") && value.starts_with(endpoint + "/")) {
      reply.headers.add(name, value.substr(endpoint.size()));
      continue;
    }
    reply.headers.add(name, value);
  }
  reply.headers.add("via", httpVersion(11) + " " + kVia);
  reply.body = std::move(in.body);
  if (gzip) {
    reply.body = gunzip(reply.body);
    // The received length counted the compressed bytes and would misstate the inflated body.
    reply.headers.remove("content-length");
    reply.headers.add("warning", std::string("214 ") + kVia + " \"GZIP decoded\"");
  }
  co_return reply;
}

}  // namespace cvm
