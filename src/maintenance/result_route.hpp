#pragma once
// A route whose operation does not start from a camera of the query: op(request) is awaited and its
// typed result answered by toReply; whatever escapes op is the plain-text 500.
#include <span>
#include <string>
#include <utility>

#include "core/camera/camera_reply.hpp"
#include "core/routes/route_table.hpp"

namespace cvm {

template <class Op>
Handler resultRoute(Op op) {
  return [op = std::move(op)](const Request& request, std::span<const std::string>) -> Task<Reply> {
    auto result = co_await op(request);
    Reply reply = co_await replyOf(std::move(result));
    co_return reply;
  };
}

// The parameter's value, or an empty text when it is absent.
inline std::string paramOrEmpty(const Request& request, std::string_view name) {
  return request.param(name).value_or("");
}

}  // namespace cvm
