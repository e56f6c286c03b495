#pragma once
// The JSON type of the program: member order is kept, as every reply and stored record fixes it.
#include <nlohmann/json.hpp>
#include <memory>
#include <string>

namespace cvm {

using Json = nlohmann::ordered_json;

// Text of JSON as replies write it: UTF-8 kept, invalid UTF-8 replaced rather than thrown.
std::string dumpJson(const Json& value);

// dumpJson of value after value, appended to one text: for writing millions of small values, each of
// which would otherwise cost a writer of its own. The text must outlive the writer.
class JsonAppender {
 public:
  explicit JsonAppender(std::string& out);
  ~JsonAppender();
  JsonAppender(const JsonAppender&) = delete;
  JsonAppender& operator=(const JsonAppender&) = delete;
  void append(const Json& value);

 private:
  struct Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace cvm
