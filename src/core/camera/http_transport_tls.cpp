/*
 * Turns a connected TCP stream into an encrypted one and hands it back as a Stream, so callers
 * exchange requests without knowing about TLS. startTls takes one of two process-wide contexts,
 * sets the per-host options, then runs the handshake under the caller's deadline. Later exchanges
 * run through the shared roundTripOn template, instantiated here for the TLS stream type.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "core/camera/http_transport_stream.hpp"

namespace cvm::net::detail {
namespace {

namespace ssl = boost::asio::ssl;

ssl::context makeContext(bool verifyPeer) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (verifyPeer) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

ssl::context& contextFor(bool verifyPeer) {
  // SSL_CTX is safe to share across threads once configured.
  static ssl::context verifying = makeContext(true);
  // Both contexts are built once, on the first call, whichever is asked for; later calls must not
  // alter them.
  static ssl::context accepting = makeContext(false);
  return verifyPeer ? verifying : accepting;
}

class TlsStream final : public Stream {
 public:
  explicit TlsStream(beast::ssl_stream<beast::tcp_stream> s) : s_(std::move(s)) {}
  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(s_); }
  Task<beast::error_code> roundTrip(beast::flat_buffer& buffer, OutgoingRequest& req, Parser& parser,
                                    bool& gotAnything, BodySource* source, ReplyHold& hold) override {
    return roundTripOn(s_, buffer, req, parser, gotAnything, source, hold);
  }
  beast::ssl_stream<beast::tcp_stream>& stream() { return s_; }

 private:
  beast::ssl_stream<beast::tcp_stream> s_;
};

}  // namespace

// Takes over the socket: when a step throws, the local stream is destroyed and the connection
// closes with it.
Task<std::unique_ptr<Stream>> startTls(beast::tcp_stream tcp, const std::string& host, bool hostIsLiteral,
                                       bool verifyPeer, Clock::time_point deadline) {
  auto tls = std::make_unique<TlsStream>(beast::ssl_stream<beast::tcp_stream>(std::move(tcp), contextFor(verifyPeer)));
  auto& s = tls->stream();
  if (!hostIsLiteral && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
    throw HttpError("TLS failure: cannot set the server name");
  // The name check belongs to this stream because the context is shared between hosts; it must be
  // set before the handshake.
  if (verifyPeer) s.set_verify_callback(ssl::host_name_verification(host));
  // The timer sits on the TCP layer, so it covers every read and write of the handshake.
  beast::get_lowest_layer(s).expires_at(deadline);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) throw HttpError(describe(hec, "TLS handshake"), hec == beast::error::timeout);
  co_return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace cvm::net::detail
