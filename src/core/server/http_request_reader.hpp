#pragma once
// Reads one HTTP/1.x request head and body straight into a Request, under the server's limits.
// Only the server's own units (and the fuzz target) include this: it brings Beast's parser.
//
// Beast's own message parser throws std::length_error from inside a read for a header field of 64 KiB
// or more, where no coroutine can catch it; this reader keeps every field in our Headers instead and
// reports failures only as error codes.
#include <boost/beast/http/basic_parser.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/routes/request.hpp"

namespace cvm {
class FormReceiver;
}

namespace cvm::http {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader(std::size_t headerLimit, std::size_t bodyLimit);

  // The request so far: method (upper case), target, path, query, version and headers once the head
  // is read; the body once the whole message is.
  Request& request() { return request_; }
  Request release() { return std::move(request_); }
  // The length of the body that will follow, when the head says it (Content-Length).
  std::optional<std::uint64_t> declaredBodyLength() const;
  // From now on the body goes to the receiver instead of the request.
  void streamTo(FormReceiver& receiver) { receiver_ = &receiver; }

 private:
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request request_;
  FormReceiver* receiver_ = nullptr;
};

// The status and text of the refusal for a read that failed with `ec`; nullopt when the peer closed,
// reset or timed out (nothing to answer).
struct Refusal {
  unsigned status;
  const char* text;
};
std::optional<Refusal> refusalFor(const boost::beast::error_code& ec);

// Parses a whole request held in memory, as a session would read it from the wire (the fuzz target's
// entry). Nullopt when it is incomplete or refused.
std::optional<Request> parseRequestText(std::string_view bytes, std::size_t headerLimit, std::size_t bodyLimit);

}  // namespace cvm::http
