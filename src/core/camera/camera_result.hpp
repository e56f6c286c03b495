#pragma once
// The result of a camera operation: a typed value, or a failure with its kind and the text that the
// reply shows. Operations that build on others compose these values; only the route boundary
// (camera_reply.hpp) turns them into a Reply.
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cvm {

enum class FailureKind {
  loginRefused,     // the camera refused the login (401/403 after authentication, NotAuthorized)
  timedOut,         // no complete answer within the camera request limits: the camera stopped answering
  slowAnswer,       // no answer within an operation's own, shorter limit; the camera may still be answering
  unreachable,      // no connection, TLS failure, a broken exchange
  busy,             // this program had no room for the exchange (camera connections, reply bytes)
  cameraError,      // the camera answered and reported an error (status, body, SOAP fault)
  unreadableReply,  // the answer cannot be decoded or read
  badInput,         // refused before anything was sent (a parameter, a missing record)
};

const char* toString(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::cameraError;
  std::string text;  // what the reply shows, in the wording the route's contract fixes
};

// A value that an update operation returns when it has nothing to report but success.
struct Done {};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT: a failure is a failure

  static Result success(T value) { return Result(std::move(value)); }
  static Result failure(std::string text, FailureKind kind = FailureKind::cameraError) {
    return Result(Failure{kind, std::move(text)});
  }

  bool isSuccess() const { return v_.index() == 0; }
  bool isError() const { return v_.index() == 1; }
  explicit operator bool() const { return isSuccess(); }

  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Failure& fault() const { return std::get<1>(v_); }
  const std::string& error() const { return fault().text; }
  FailureKind kind() const { return fault().kind; }

  template <class OnError, class OnSuccess>
  auto fold(OnError&& onError, OnSuccess&& onSuccess) const {
    return isSuccess() ? onSuccess(value()) : onError(error());
  }
  // The success value passed through f (which returns a Result<U> or a U); a failure stays as it is.
  template <class F>
  auto then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if constexpr (requires(R r) { r.isSuccess(); }) {
      if (isError()) return R(fault());
      return f(std::move(*this).value());
    } else {
      if (isError()) return Result<R>(fault());
      return Result<R>(f(std::move(*this).value()));
    }
  }

 private:
  std::variant<T, Failure> v_;
};

using KeySet = std::set<std::string, std::less<>>;
// Key=value pairs in the order of first insertion; a repeated key keeps its place, takes the later value.
using OrderedPairs = std::vector<std::pair<std::string, std::string>>;

// One camera exchange: the reply body as text, or the error text ("Failed to fetch data: <code>",
// "XML Parsing Error: <e>", "Error: <e>").
using FetchResult = Result<std::string>;

}  // namespace cvm
