#include "projects/pdf_join.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace cvm {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error("the PDF parts cannot be joined: " + why); }

// How deeply arrays and dictionaries may nest, and how deep a name tree may go.
constexpr int kMaxDepth = 32;
constexpr std::size_t kNone = std::string_view::npos;
// Object numbers of a part stay below this; a part of a report holds a few thousand objects.
constexpr std::uint64_t kMaxObjects = std::uint64_t(1) << 20;
// What the compressed cross-reference and object streams of one part may inflate to, together.
constexpr std::size_t kMaxInflated = std::size_t(64) << 20;

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool isDelimiter(char c) { return c != '\0' && std::strchr("()<>[]{}/%", c) != nullptr; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<long> wholeNumber(std::string_view t) {
  long v = 0;
  const char* end = t.data() + t.size();
  auto [at, error] = std::from_chars(t.data(), end, v);
  if (t.empty() || error != std::errc() || at != end || v < 0) return std::nullopt;
  return v;
}

// A number as PDF writes one: a sign, digits and at most one point, at least one digit.
bool isNumber(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : t) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A value as written. Numbers, booleans, null, strings and names keep their text (a view into their
// document); a string is decoded only where it keys the name tree.
struct Value {
  enum class Kind { atom, string, name, array, dict, ref };
  Kind kind = Kind::atom;
  std::string_view text;     // atom, string with its delimiters, name with its slash
  std::vector<Value> items;  // array: the items; dict: key and value alternating
  long num = 0;              // ref: the object number

  const Value* find(std::string_view key) const {
    if (kind != Kind::dict) return nullptr;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
      if (items[i].text.substr(1) == key) return &items[i + 1];
    return nullptr;
  }
  bool isName(std::string_view name) const { return kind == Kind::name && text.substr(1) == name; }
};

// The bytes of a string value: a literal string with its escapes undone, or a hexadecimal one.
std::string decodedString(std::string_view raw) {
  std::string out;
  if (raw.front() == '<') {
    std::string digits;
    for (char c : raw.substr(1, raw.size() - 2))
      if (isHexDigit(c)) digits += c;
    if (digits.size() % 2) digits += '0';
    for (std::size_t i = 0; i < digits.size(); i += 2) out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
  }
  const std::string_view s = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {  // a line end in the string is one "\n", however it was written
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += '\n';
      continue;
    }
    if (c != '\\' || i + 1 == s.size()) {
      out += c;
      continue;
    }
    c = s[++i];
    if (c >= '0' && c <= '7') {
      int code = c - '0';
      for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) code = code * 8 + (s[++i] - '0');
      out += char(code & 0xff);
    } else if (c == '\r' || c == '\n') {  // a backslash at a line end continues the line
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      const char* from = "nrtbf";
      const char* to = "\n\r\t\b\f";
      const char* known = std::strchr(from, c);
      out += known ? to[known - from] : c;
    }
  }
  return out;
}

constexpr std::string_view kJoinedDestinationScheme = "x-joined-destination:";

// The name that a link written by linkToJoinedDestination goes to, or none for any other action.
std::optional<std::string> joinedDestination(const Value& action) {
  const Value* kind = action.find("S");
  const Value* uri = action.find("URI");
  if (!kind || !kind->isName("URI") || !uri || uri->kind != Value::Kind::string) return std::nullopt;
  const std::string text = decodedString(uri->text);
  if (!text.starts_with(kJoinedDestinationScheme)) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(kJoinedDestinationScheme.size());
  if (digits.size() % 2 || !std::all_of(digits.begin(), digits.end(), isHexDigit)) return std::nullopt;
  return decodedString("<" + std::string(digits) + ">");
}

std::string hexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + ">";
}

class Reader {
 public:
  Reader(std::string_view bytes, std::size_t at) : s_(bytes), at_(at) {}

  void skipBlank() {
    while (at_ < s_.size()) {
      if (isBlank(s_[at_])) {
        ++at_;
      } else if (s_[at_] == '%') {
        while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
      } else {
        break;
      }
    }
  }
  // A run of regular characters (a number or a keyword); empty at a delimiter or at the end.
  std::string_view token() {
    skipBlank();
    const std::size_t from = at_;
    while (at_ < s_.size() && !isBlank(s_[at_]) && !isDelimiter(s_[at_])) ++at_;
    return s_.substr(from, at_ - from);
  }
  void expect(std::string_view keyword, const char* what) {
    if (token() != keyword) refuse(what);
  }

  Value value(int depth) {
    if (depth > kMaxDepth) refuse("values nest too deeply");
    skipBlank();
    if (at_ >= s_.size()) refuse("a part ends inside a value");
    const std::size_t from = at_;
    Value v;
    if (s_.substr(at_, 2) == "<<") {
      at_ += 2;
      v.kind = Value::Kind::dict;
      for (skipBlank(); s_.substr(at_, 2) != ">>"; skipBlank()) {
        v.items.push_back(value(depth + 1));
        if (v.items.back().kind != Value::Kind::name) refuse("a dictionary key is not a name");
        v.items.push_back(value(depth + 1));
      }
      at_ += 2;
    } else if (s_[at_] == '[') {
      ++at_;
      v.kind = Value::Kind::array;
      for (skipBlank(); at_ >= s_.size() || s_[at_] != ']'; skipBlank()) v.items.push_back(value(depth + 1));
      ++at_;
    } else if (s_[at_] == '(') {
      v.kind = Value::Kind::string;
      int open = 0;
      do {
        if (at_ >= s_.size()) refuse("a part ends inside a string");
        const char c = s_[at_++];
        if (c == '\\') {
          ++at_;
        } else {
          open += c == '(' ? 1 : c == ')' ? -1 : 0;
        }
      } while (open > 0);
      v.text = s_.substr(from, at_ - from);
    } else if (s_[at_] == '<') {
      v.kind = Value::Kind::string;
      const std::size_t end = s_.find('>', at_);
      if (end == kNone) refuse("a part ends inside a string");
      for (char c : s_.substr(at_ + 1, end - at_ - 1))
        if (!isHexDigit(c) && !isBlank(c)) refuse("a hexadecimal string holds other characters");
      at_ = end + 1;
      v.text = s_.substr(from, at_ - from);
    } else if (s_[at_] == '/') {
      v.kind = Value::Kind::name;
      for (++at_; at_ < s_.size() && !isBlank(s_[at_]) && !isDelimiter(s_[at_]);) ++at_;
      v.text = s_.substr(from, at_ - from);
    } else {
      const std::string_view t = token();
      if (const auto number = wholeNumber(t)) {  // "n g R" refers to object n
        const std::size_t after = at_;
        if (wholeNumber(token()) && token() == "R") {
          v.kind = Value::Kind::ref;
          v.num = *number;
          return v;
        }
        at_ = after;
      }
      if (!isNumber(t) && t != "true" && t != "false" && t != "null")
        refuse(t.empty() ? std::string("an unexpected character") : "an unknown keyword " + std::string(t.substr(0, 20)));
      v.text = t;
    }
    return v;
  }

  // The stream's data after its keyword: one end of line, then `length` bytes.
  std::string_view streamData(long length) {
    if (s_.substr(at_, 2) == "\r\n") {
      at_ += 2;
    } else if (s_.substr(at_, 1) == "\n") {
      at_ += 1;
    } else {
      refuse("a stream keyword is not followed by an end of line");
    }
    if (std::size_t(length) > s_.size() - at_) refuse("a stream runs past the end of its part");
    const std::string_view data = s_.substr(at_, std::size_t(length));
    at_ += std::size_t(length);
    return data;
  }

 private:
  std::string_view s_;
  std::size_t at_;
};

// The data of a stream as its filter gives it: none, or FlateDecode with no predictor or a PNG one
// (what cairo and qpdf write for cross-reference and object streams). `inflated` counts what the part's
// streams have inflated to so far.
std::string decodedStream(const Value& dict, std::string_view data, std::size_t& inflated) {
  const Value* filter = dict.find("Filter");
  if (filter && filter->kind == Value::Kind::array && filter->items.size() <= 1)
    filter = filter->items.empty() ? nullptr : &filter->items.front();
  bool flate = false;
  if (filter && filter->text != "null") {
    if (!filter->isName("FlateDecode")) refuse("a part holds a stream in an encoding that cannot be read");
    flate = true;
  }
  std::string out;
  if (!flate) {
    out.assign(data);
  } else {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) refuse("a part's compressed stream cannot be read");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
    char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      status = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = sizeof chunk - z.avail_out;
      if (inflated + got > kMaxInflated) status = Z_MEM_ERROR;
      inflated += got;
      out.append(chunk, got);
      if (status == Z_BUF_ERROR && got > 0) status = Z_OK;  // more room was all it needed
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) refuse("a part holds a damaged or oversized compressed stream");
  }

  const Value* parms = dict.find("DecodeParms");
  if (parms && parms->kind == Value::Kind::array && parms->items.size() <= 1)
    parms = parms->items.empty() ? nullptr : &parms->items.front();
  if (!parms || parms->text == "null") return out;
  if (parms->kind != Value::Kind::dict) refuse("a part's stream parameters are not a dictionary");
  auto whole = [parms](std::string_view key, long otherwise) {
    const Value* v = parms->find(key);
    if (!v) return otherwise;
    const auto n = v->kind == Value::Kind::atom ? wholeNumber(v->text) : std::nullopt;
    if (!n) refuse("a part's stream parameters are damaged");
    return *n;
  };
  const long predictor = whole("Predictor", 1);
  if (predictor == 1) return out;
  if (predictor < 10 || predictor > 15) refuse("a part's stream uses a predictor that cannot be read");
  // PNG predictors: every row starts with the byte that names its filter.
  const long colors = whole("Colors", 1), bits = whole("BitsPerComponent", 8), columns = whole("Columns", 1);
  if (colors < 1 || colors > 32 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || columns < 1 ||
      columns > (1L << 20))
    refuse("a part's stream parameters are damaged");
  const std::size_t pixel = std::max<std::size_t>(1, std::size_t(colors * bits + 7) / 8);
  const std::size_t row = (std::size_t(colors * bits * columns) + 7) / 8;
  if (out.size() % (row + 1) != 0) refuse("a part's stream does not hold whole rows");
  std::string rows;
  rows.reserve(out.size() / (row + 1) * row);
  std::string above(row, '\0');
  for (std::size_t at = 0; at < out.size(); at += row + 1) {
    const auto type = static_cast<unsigned char>(out[at]);
    std::string line = out.substr(at + 1, row);
    for (std::size_t i = 0; i < row; ++i) {
      const int a = i >= pixel ? static_cast<unsigned char>(line[i - pixel]) : 0;
      const int b = static_cast<unsigned char>(above[i]);
      const int c = i >= pixel ? static_cast<unsigned char>(above[i - pixel]) : 0;
      int add = 0;
      switch (type) {
        case 0: break;
        case 1: add = a; break;
        case 2: add = b; break;
        case 3: add = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: refuse("a part's stream names a row filter that does not exist");
      }
      line[i] = char(static_cast<unsigned char>(line[i]) + add);
    }
    rows += line;
    above = std::move(line);
  }
  return rows;
}

// One part: its cross-reference section (a table or a stream) and trailer, and its objects read
// where the section says, in the file or inside an object stream.
class Source {
 public:
  struct Object {
    Value value;
    std::optional<std::string_view> stream;
  };

  explicit Source(std::string_view bytes) : s_(bytes) {
    if (!s_.starts_with("%PDF-1.")) refuse("a part is not a PDF document");
    const std::size_t mark = s_.rfind("startxref");
    if (mark == kNone) refuse("a part has no cross-reference table");
    Reader r(s_, mark + 9);
    const auto where = wholeNumber(r.token());
    if (!where || std::size_t(*where) >= s_.size()) refuse("a part's cross-reference table is not where it says");
    Reader x(s_, std::size_t(*where));
    if (x.token() == "xref") {
      readTable(x);
      trailer_ = x.value(0);
      if (trailer_.kind != Value::Kind::dict) refuse("a part's trailer is not a dictionary");
    } else {
      trailer_ = readStreamSection(std::size_t(*where));
    }
    // Only what writers of whole documents write is read: one section, no update appended later.
    if (trailer_.find("Prev") || trailer_.find("XRefStm")) refuse("a part was updated in place");
  }

  const Value& trailer() const { return trailer_; }

  // Object `num`. The length of a stream may be another object, which itself has no stream.
  Object object(long num, bool streamAllowed = true) const {
    if (num < 0 || std::size_t(num) >= entries_.size() || entries_[std::size_t(num)].kind == Entry::Kind::none)
      refuse("a part refers to an object it does not have");
    const Entry& e = entries_[std::size_t(num)];
    if (e.kind == Entry::Kind::inFile) return objectAt(e.at, num, streamAllowed, true);
    const ObjectStream& holder = objectStream(long(e.at));
    if (e.index >= holder.objects.size() || holder.objects[e.index].first != num)
      refuse("an object of a part is not where its cross-reference stream says");
    Reader r(holder.data, holder.objects[e.index].second);
    return {r.value(0), std::nullopt};
  }

  // The value itself, or the object it refers to.
  Value resolved(const Value& v) const { return v.kind == Value::Kind::ref ? object(v.num, false).value : v; }

  std::string_view header() const { return s_.substr(0, 8); }
  std::size_t size() const { return s_.size(); }

 private:
  // Where an object is: at an offset in the file, or at an index in the object stream `at`.
  struct Entry {
    enum class Kind : std::uint8_t { none, inFile, inStream } kind = Kind::none;
    std::size_t at = 0;
    std::size_t index = 0;
  };
  // An object stream, decoded: its data and its objects' numbers and offsets in it.
  struct ObjectStream {
    std::string data;
    std::vector<std::pair<long, std::size_t>> objects;
  };

  void enter(std::uint64_t num, Entry e) {
    if (num >= kMaxObjects) refuse("a part has too many objects");
    if (entries_.size() <= num) entries_.resize(std::size_t(num) + 1);
    entries_[std::size_t(num)] = e;
  }

  // A cross-reference table, from after its keyword to its trailer.
  void readTable(Reader& x) {
    // Every entry takes 20 bytes, which bounds what a damaged count can make us allocate.
    const long most = long(s_.size() / 20);
    for (std::string_view t = x.token(); t != "trailer"; t = x.token()) {
      const auto first = wholeNumber(t), count = wholeNumber(x.token());
      if (!first || !count || *first > most || *count > most) refuse("a part's cross-reference table is damaged");
      for (long i = 0; i < *count; ++i) {
        const auto offset = wholeNumber(x.token()), generation = wholeNumber(x.token());
        const std::string_view kind = x.token();
        if (!offset || !generation || std::size_t(*offset) >= s_.size() || (kind != "n" && kind != "f"))
          refuse("a part's cross-reference table is damaged");
        if (kind == "n") enter(std::uint64_t(*first + i), {Entry::Kind::inFile, std::size_t(*offset), 0});
      }
    }
  }

  // A cross-reference stream at `at`: its entries, and its dictionary, which is the trailer.
  Value readStreamSection(std::size_t at) {
    Reader probe(s_, at);
    if (!wholeNumber(probe.token()) || !wholeNumber(probe.token()) || probe.token() != "obj")
      refuse("a part's cross-references are not a table or a stream");
    const Object o = objectAt(at, std::nullopt, true, false);
    const Value* type = o.value.find("Type");
    if (!o.stream || !type || !type->isName("XRef")) refuse("a part's cross-references are not a table or a stream");
    auto whole = [](const Value* v) {
      return v && v->kind == Value::Kind::atom ? wholeNumber(v->text) : std::nullopt;
    };
    const Value* w = o.value.find("W");
    if (!w || w->kind != Value::Kind::array || w->items.size() != 3) refuse("a part's cross-reference stream is damaged");
    std::size_t widths[3], width = 0;
    for (int i = 0; i < 3; ++i) {
      const auto n = whole(&w->items[std::size_t(i)]);
      if (!n || *n > 8) refuse("a part's cross-reference stream is damaged");
      widths[i] = std::size_t(*n);
      width += widths[i];
    }
    if (width == 0) refuse("a part's cross-reference stream is damaged");
    // The ranges of object numbers: "Index" as pairs of first number and count, else 0 to "Size".
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (const Value* index = o.value.find("Index")) {
      if (index->kind != Value::Kind::array || index->items.size() % 2) refuse("a part's cross-reference stream is damaged");
      for (std::size_t i = 0; i < index->items.size(); i += 2) {
        const auto first = whole(&index->items[i]), count = whole(&index->items[i + 1]);
        if (!first || !count) refuse("a part's cross-reference stream is damaged");
        ranges.emplace_back(*first, *count);
      }
    } else {
      const auto size = whole(o.value.find("Size"));
      if (!size) refuse("a part's cross-reference stream is damaged");
      ranges.emplace_back(0, *size);
    }
    const std::string data = decodedStream(o.value, *o.stream, inflated_);
    std::size_t pos = 0;
    auto field = [&data, &pos](std::size_t bytes) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos++]);
      return v;
    };
    for (const auto& [first, count] : ranges) {
      if (count > (data.size() - pos) / width) refuse("a part's cross-reference stream is shorter than its ranges");
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t kind = widths[0] ? field(widths[0]) : 1, second = field(widths[1]), third = field(widths[2]);
        if (kind == 1) {
          if (second >= s_.size()) refuse("a part's cross-reference stream is damaged");
          enter(first + i, {Entry::Kind::inFile, std::size_t(second), 0});
        } else if (kind == 2) {
          if (second >= kMaxObjects) refuse("a part's cross-reference stream is damaged");
          enter(first + i, {Entry::Kind::inStream, std::size_t(second), std::size_t(third)});
        }
        // Free entries, and kinds that no version of the format defines, name no object.
      }
    }
    return o.value;
  }

  // The object at `offset` in the file, which must be object `num` when one is given. A stream's
  // length is looked up when it refers to another object and `lengthMayRefer` (not while the
  // cross-reference stream itself is read).
  Object objectAt(std::size_t offset, std::optional<long> num, bool streamAllowed, bool lengthMayRefer) const {
    Reader r(s_, offset);
    const auto found = wholeNumber(r.token());
    if (!found || (num && *found != *num) || !wholeNumber(r.token()) || r.token() != "obj")
      refuse("an object of a part is not where its cross-reference table says");
    Object o{r.value(0), std::nullopt};
    std::string_view end = r.token();
    if (end == "stream") {
      const Value* length = o.value.find("Length");
      if (!streamAllowed || !length || (length->kind == Value::Kind::ref && !lengthMayRefer))
        refuse("a stream of a part has no length");
      const Value known = length->kind == Value::Kind::ref ? object(length->num, false).value : *length;
      const auto bytes = known.kind == Value::Kind::atom ? wholeNumber(known.text) : std::nullopt;
      if (!bytes) refuse("a stream of a part has no length");
      o.stream = r.streamData(*bytes);
      r.expect("endstream", "a stream of a part is longer than its length");
      end = r.token();
    }
    if (end != "endobj") refuse("an object of a part does not end where it should");
    return o;
  }

  // Object stream `num`, decoded once and kept: the values read from it point into its data.
  const ObjectStream& objectStream(long num) const {
    if (const auto it = streams_.find(num); it != streams_.end()) return it->second;
    if (num < 0 || std::size_t(num) >= entries_.size() || entries_[std::size_t(num)].kind != Entry::Kind::inFile)
      refuse("a part's object stream is not in the file");
    // The length of an object stream may be an object in another object stream, whose length may be
    // in this one: such a circle cannot be read, nor a long chain of them.
    if (opening_.size() >= 4 || !opening_.insert(num).second) refuse("a part's object streams depend on each other");
    const Object o = objectAt(entries_[std::size_t(num)].at, num, true, true);
    opening_.erase(num);
    const Value* type = o.value.find("Type");
    const Value* count = o.value.find("N");
    const Value* first = o.value.find("First");
    auto whole = [](const Value* v) {
      return v && v->kind == Value::Kind::atom ? wholeNumber(v->text) : std::nullopt;
    };
    const auto n = whole(count), start = whole(first);
    if (!o.stream || !type || !type->isName("ObjStm") || !n || !start) refuse("a part's object stream is not one");
    ObjectStream decoded{decodedStream(o.value, *o.stream, inflated_), {}};
    // Each pair of numbers before the first object takes two bytes at least.
    if (std::size_t(*start) > decoded.data.size() || *n > *start / 2) refuse("a part's object stream is damaged");
    Reader pairs(decoded.data, 0);
    for (long i = 0; i < *n; ++i) {
      const auto number = wholeNumber(pairs.token()), offset = wholeNumber(pairs.token());
      if (!number || !offset || std::size_t(*offset) >= decoded.data.size() - std::size_t(*start))
        refuse("a part's object stream is damaged");
      decoded.objects.emplace_back(*number, std::size_t(*start + *offset));
    }
    return streams_.emplace(num, std::move(decoded)).first->second;
  }

  std::string_view s_;
  std::vector<Entry> entries_;  // by object number
  Value trailer_;
  mutable std::map<long, ObjectStream> streams_;  // a map: its elements stay where they are
  mutable std::set<long> opening_;
  mutable std::size_t inflated_ = 0;
};

// The joined document's own objects; the parts' objects follow them.
constexpr long kCatalog = 1, kPageTree = 2, kNameTree = 3, kFirstCopied = 4;

class Joiner {
 public:
  explicit Joiner(const std::vector<std::string>& documents) {
    if (documents.empty()) refuse("there are none");
    for (const auto& d : documents) parts_.push_back(Part{Source(d), {}, -1});
  }

  std::string join() {
    std::size_t total = 0;
    for (const auto& p : parts_) total += p.source.size();
    out_.reserve(total);
    out_ += parts_.front().source.header();
    out_ += "\n%\xB5\xED\xAE\xFB\n";  // high bytes: the file is binary

    std::vector<long> kids;
    long pages = 0;
    std::map<std::string, std::pair<std::string_view, std::string>> destinations;  // by name: its text, its place
    for (std::size_t p = 0; p < parts_.size(); ++p) {
      const Source& source = parts_[p].source;
      const Value* root = source.trailer().find("Root");
      if (!root || root->kind != Value::Kind::ref) refuse("a part has no catalog");
      const Value catalog = source.object(root->num, false).value;
      const Value* type = catalog.find("Type");
      if (!type || !type->isName("Catalog")) refuse("a part's catalog is not one");
      // A structure tree (newer cairo writes one for the links of a page) describes its own part
      // alone; the joined document goes without one, as the parts of older cairo do. So do a part's
      // page labels (they number its own pages), its metadata and how a viewer first shows it: none
      // of them changes what a page shows or where a link leads. Anything else (an outline, an
      // action) is refused rather than lost.
      static constexpr std::string_view kKept[] = {"Type", "Pages", "Names"};
      static constexpr std::string_view kLeftOut[] = {"StructTreeRoot", "MarkInfo", "PageLabels", "Metadata", "PageMode"};
      for (std::size_t i = 0; i < catalog.items.size(); i += 2) {
        const Value& key = catalog.items[i];
        const auto named = [&key](std::string_view name) { return key.isName(name); };
        if (std::none_of(std::begin(kKept), std::end(kKept), named) &&
            std::none_of(std::begin(kLeftOut), std::end(kLeftOut), named))
          refuse("a part's catalog holds " + std::string(key.text));
      }
      const Value* tree = catalog.find("Pages");
      if (!tree || tree->kind != Value::Kind::ref) refuse("a part has no page tree");
      const Value node = source.object(tree->num, false).value;
      const Value* count = node.find("Count");
      const Value* treeType = node.find("Type");
      const auto n = count && count->kind == Value::Kind::atom ? wholeNumber(count->text) : std::nullopt;
      if (!treeType || !treeType->isName("Pages") || node.find("Parent") || !n) refuse("a part's page tree is damaged");
      pages += *n;
      parts_[p].pageTree = tree->num;
      kids.push_back(numberFor(p, tree->num));
      if (const Value* names = catalog.find("Names")) {
        const Value dictionary = source.resolved(*names);
        if (dictionary.kind != Value::Kind::dict) refuse("a part's names are not a dictionary");
        for (std::size_t i = 0; i < dictionary.items.size(); i += 2)
          if (!dictionary.items[i].isName("Dests")) refuse("a part names " + std::string(dictionary.items[i].text));
        if (const Value* dests = dictionary.find("Dests")) collect(p, source.resolved(*dests), 0, destinations);
      }
    }
    const Value* info = parts_.front().source.trailer().find("Info");
    const long infoNumber = info && info->kind == Value::Kind::ref ? numberFor(0, info->num) : 0;

    while (!pending_.empty()) {
      const auto [p, old] = pending_.front();
      pending_.pop_front();
      copy(p, old);
    }

    std::string text = "<< /Type /Pages /Kids [";
    for (long kid : kids) text += " " + std::to_string(kid) + " 0 R";
    text += " ] /Count " + std::to_string(pages) + " >>";
    add(kPageTree, text);
    text = "<< /Names [";
    for (const auto& [name, entry] : destinations) {
      text += "\n ";
      text += entry.first;
      text += ' ';
      text += entry.second;
    }
    text += " ] >>";
    add(kNameTree, text);
    add(kCatalog, "<< /Type /Catalog /Pages 2 0 R /Names << /Dests 3 0 R >> >>");

    const std::size_t xref = out_.size();
    out_ += "xref\n0 " + std::to_string(next_) + "\n0000000000 65535 f \n";
    char entry[24];
    for (long i = 1; i < next_; ++i) {
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets_[std::size_t(i)]);
      out_ += entry;
    }
    out_ += "trailer\n<< /Size " + std::to_string(next_) + " /Root 1 0 R";
    if (infoNumber) out_ += " /Info " + std::to_string(infoNumber) + " 0 R";
    out_ += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return std::move(out_);
  }

 private:
  struct Part {
    Source source;
    std::unordered_map<long, long> numbers;  // its object numbers -> the joined document's
    long pageTree;
  };

  // The joined document's number for object `old` of part `p`; a number given for the first time
  // puts the object on the list to copy.
  long numberFor(std::size_t p, long old) {
    auto [it, added] = parts_[p].numbers.try_emplace(old, next_);
    if (added) {
      ++next_;
      pending_.emplace_back(p, old);
    }
    return it->second;
  }

  // `v` as text, its references moved to the joined document's numbers.
  void write(std::string& to, std::size_t p, const Value& v, std::string_view extra = {}) {
    switch (v.kind) {
      case Value::Kind::ref:
        to += std::to_string(numberFor(p, v.num));
        to += " 0 R";
        break;
      case Value::Kind::array:
        to += '[';
        for (const auto& item : v.items) {
          to += ' ';
          write(to, p, item);
        }
        to += " ]";
        break;
      case Value::Kind::dict:
        if (const auto name = joinedDestination(v)) {
          to += "<< /Type /Action /S /GoTo /D " + hexString(*name) + " >>";
          break;
        }
        to += "<<";
        for (std::size_t i = 0; i < v.items.size(); i += 2) {
          to += ' ';
          to += v.items[i].text;
          to += ' ';
          write(to, p, v.items[i + 1]);
        }
        to += extra;
        to += " >>";
        break;
      default:
        to += v.text;
    }
  }

  void add(long number, std::string_view body) {
    begin(number);
    out_ += body;
    out_ += "\nendobj\n";
  }
  void begin(long number) {
    if (offsets_.size() <= std::size_t(number)) offsets_.resize(std::size_t(number) + 1, 0);
    offsets_[std::size_t(number)] = out_.size();
    out_ += std::to_string(number) + " 0 obj\n";
  }

  // Object `old` of part `p` as it was; a part's page tree becomes a branch of the joined one.
  void copy(std::size_t p, long old) {
    const Source::Object o = parts_[p].source.object(old);
    begin(parts_[p].numbers.at(old));
    write(out_, p, o.value, old == parts_[p].pageTree ? " /Parent 2 0 R" : "");
    if (o.stream) {
      out_ += "\nstream\n";
      out_ += *o.stream;
      out_ += "\nendstream";
    }
    out_ += "\nendobj\n";
  }

  // The named destinations of a name tree node of part `p` and of the nodes below it.
  void collect(std::size_t p, const Value& node, int depth,
               std::map<std::string, std::pair<std::string_view, std::string>>& into) {
    if (depth > kMaxDepth || node.kind != Value::Kind::dict) refuse("a part's name tree is damaged");
    const Source& source = parts_[p].source;
    if (const Value* names = node.find("Names")) {
      const Value list = source.resolved(*names);
      if (list.kind != Value::Kind::array || list.items.size() % 2) refuse("a part's name tree is damaged");
      for (std::size_t i = 0; i < list.items.size(); i += 2) {
        if (list.items[i].kind != Value::Kind::string) refuse("a part's name tree is damaged");
        std::string place;
        write(place, p, list.items[i + 1]);
        std::string name = decodedString(list.items[i].text);
        if (!into.try_emplace(name, list.items[i].text, std::move(place)).second)
          refuse("two parts name the destination " + name);
      }
    }
    if (const Value* kids = node.find("Kids")) {
      const Value list = source.resolved(*kids);
      if (list.kind != Value::Kind::array) refuse("a part's name tree is damaged");
      for (const auto& kid : list.items) collect(p, source.resolved(kid), depth + 1, into);
    }
  }

  std::vector<Part> parts_;
  std::deque<std::pair<std::size_t, long>> pending_;
  long next_ = kFirstCopied;
  std::vector<std::size_t> offsets_;  // by the joined document's numbers
  std::string out_;
};

}  // namespace

std::string joinPdfDocuments(const std::vector<std::string>& documents) { return Joiner(documents).join(); }

std::string linkToJoinedDestination(std::string_view name) {
  const std::string hex = hexString(name);
  return std::string(kJoinedDestinationScheme) + hex.substr(1, hex.size() - 2);
}

}  // namespace cvm
