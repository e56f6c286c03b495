/*
 * Fills a Request from the parser's callbacks: the start line and each header go into request_ as
 * they are parsed, body bytes are appended to it or fed to the receiver. That choice is made anew
 * for each piece, so streamTo() has to be called between the head and the first body byte, or the
 * body is split between the two. refusalFor() turns a failed read into an answer, and
 * parseRequestText() drives the same reader over a buffer.
 */
#include "core/server/http_request_reader.hpp"

#include "core/server/form_receiver.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>

namespace cvm::http {

namespace bhttp = boost::beast::http;

RequestReader::RequestReader(std::size_t headerLimit, std::size_t bodyLimit) {
  // The parser's limit has 32 bits: unclamped, a limit of 4 GiB + 1 would wrap to 1 byte.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
  body_limit(bodyLimit);
}

std::optional<std::uint64_t> RequestReader::declaredBodyLength() const {
  auto n = content_length();
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

void RequestReader::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                                    error_code&) {
  request_.method.assign(method);
  for (auto& c : request_.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request_.setTarget(std::string(target));
  request_.version = static_cast<unsigned>(version);
}

void RequestReader::on_response_impl(int, boost::beast::string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestReader::on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value, error_code&) {
  request_.headers.add(std::string(name), std::string(value));
}

void RequestReader::on_header_impl(error_code&) {}

// A chunked body has no length, so it grows by append() alone.
void RequestReader::on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) {
  // The parser has already refused a declared length over the body limit.
  if (length && !receiver_) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, error_code&) {
  if (receiver_) receiver_->feed(body);
  else request_.body.append(body);
  // The whole piece counts as consumed, even when a failed form drops it; a smaller count would
  // make the parser offer the rest again.
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestReader::on_finish_impl(error_code&) {}

std::optional<Refusal> refusalFor(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refusal{431, "Request header fields too large"};
  if (ec == bhttp::error::body_limit) return Refusal{413, "Payload too large"};
  // Beast's HTTP errors share one category, and bad_method merely serves to reach it. The two
  // limits belong to it as well, so they are tested first; a socket error such as a reset is in
  // another category and gives nullopt.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return Refusal{400, "Bad request"};
  return std::nullopt;
}

std::optional<Request> parseRequestText(std::string_view bytes, std::size_t headerLimit, std::size_t bodyLimit) {
  RequestReader reader(headerLimit, bodyLimit);
  // Without eager mode put() would stop after the head.
  reader.eager(true);
  boost::beast::error_code ec;
  while (!bytes.empty() && !reader.is_done()) {
    const std::size_t used = reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::nullopt;
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  // With Content-Length 10 and only 4 body bytes, put_eof() reports a partial message here.
  if (!reader.is_done()) {
    reader.put_eof(ec);
    if (ec || !reader.is_done()) return std::nullopt;
  }
  Request request = reader.release();
  // What a handler does first with a request: read its query.
  try {
    (void)request.params();
  } catch (const BadRequest&) {
  }
  // A query that params() rejects does not turn the request into nullopt.
  return request;
}

}  // namespace cvm::http
