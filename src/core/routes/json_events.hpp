#pragma once
// JSON text read as a stream of events, for request bodies too large to hold as one value: a reader
// keeps what it needs as the events pass, so that a long list costs what the reader keeps, not the
// ten to thirty times its text that a decoded value takes. The limits are those of parseJsonText.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/routes/json_body.hpp"

namespace cvm {

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;

  // Reads the whole text. Throws JsonTextError on text that is not JSON or breaks the limits (texts as
  // parseJsonText's), and whatever a handler throws.
  void read(std::string_view text);

 protected:
  // The handlers. `depth` is that of the value: 0 for the text's top-level value, 1 for its members
  // or elements, and so on; a container's open and close come with the depth of the container.
  virtual void value(std::size_t depth, Json scalar) = 0;  // null, true, false, a number or a text
  virtual void open(std::size_t depth, bool object) = 0;
  virtual void close(std::size_t depth) = 0;
  // An object member's name; its value follows at `depth`.
  virtual void key(std::size_t depth, std::string& name) = 0;

  // Called from key(): the member's value (a scalar, or a container with everything in it) is read
  // but not handed on.
  void skipValue() { skip_ = Skip::next; }

 private:
  struct Sax;
  enum class Skip { no, next, inside };
  Skip skip_ = Skip::no;
  std::size_t skipDepth_ = 0;
};

// Builds one value from events: what parseJsonText makes of the same text (a repeated member name
// keeps its first place and takes its last value).
class JsonValueBuilder {
 public:
  void value(Json scalar);
  void open(bool object);
  void key(std::string name) { key_ = std::move(name); }
  void close() { stack_.pop_back(); }
  // Whether a whole value has been built since the last take().
  bool complete() const { return started_ && stack_.empty(); }
  Json take();

 private:
  Json* place(Json v);

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool started_ = false;
};

}  // namespace cvm
