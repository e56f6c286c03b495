#include "core/routes/json_events.hpp"

#include "util/runtime.hpp"

namespace cvm {

// nlohmann's SAX interface over JsonEvents: the limits, the depth and the skipping.
struct JsonEvents::Sax final : nlohmann::json_sax<Json> {
  explicit Sax(JsonEvents& e) : events(e), members(kMaxJsonDepth + 1, 0) {}

  JsonEvents& events;
  std::size_t depth = 0;  // of the next value
  std::vector<std::size_t> members;  // members[d]: members so far of the open object at depth d - 1

  // Whether the value at the current depth is handed on; ends a skip of a scalar.
  bool deliver() {
    if (events.skip_ == Skip::no) return true;
    if (events.skip_ == Skip::next) events.skip_ = Skip::no;
    return false;
  }
  bool scalar(Json v) {
    if (deliver()) events.value(depth, std::move(v));
    return true;
  }
  bool start(bool object) {
    // A body of many megabytes is read on a decode lane; a stop of the program ends the read here
    // rather than wait for it.
    throwIfStopping();
    if (depth >= kMaxJsonDepth) throw JsonTextError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    members[depth + 1] = 0;
    if (events.skip_ == Skip::next) {
      events.skip_ = Skip::inside;
      events.skipDepth_ = depth;
    } else if (events.skip_ == Skip::no) {
      events.open(depth, object);
    }
    ++depth;
    return true;
  }
  bool end() {
    --depth;
    if (events.skip_ == Skip::inside) {
      if (depth == events.skipDepth_) events.skip_ = Skip::no;
    } else {
      events.close(depth);
    }
    return true;
  }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return true; }  // JSON text has none
  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& name) override {
    if (++members[depth] > kMaxJsonMembers)
      throw JsonTextError("an object has more than " + std::to_string(kMaxJsonMembers) + " members");
    if (events.skip_ == Skip::no) events.key(depth, name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (dynamic_cast<const Json::out_of_range*>(&e)) throw JsonTextError("number out of range");
    throw JsonTextError("not JSON: " + jsonSyntaxError(e));
  }
};

void JsonEvents::read(std::string_view text) {
  skip_ = Skip::no;
  Sax sax(*this);
  Json::sax_parse(text, &sax);
}

Json* JsonValueBuilder::place(Json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    started_ = true;
    return &root_;
  }
  Json& parent = *stack_.back();
  if (parent.is_object()) return &(parent[key_] = std::move(v));
  parent.push_back(std::move(v));
  return &parent.back();
}

void JsonValueBuilder::value(Json scalar) { place(std::move(scalar)); }

void JsonValueBuilder::open(bool object) { stack_.push_back(place(object ? Json::object() : Json::array())); }

Json JsonValueBuilder::take() {
  started_ = false;
  stack_.clear();
  return std::move(root_);
}

}  // namespace cvm
