#include "core/server/multipart.hpp"

#include <cctype>

namespace cvm {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits `type; a=b; c="d;e"` into the type and its parameters (names lower-cased, quotes removed).
std::pair<std::string, std::map<std::string, std::string>> parseHeaderValue(std::string_view value) {
  std::map<std::string, std::string> params;
  auto semi = value.find(';');
  std::string type = lower(trim(value.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '\\' && i < value.size()) {
          v += value[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) throw MultipartError("Unterminated quoted parameter");
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      std::size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      v = std::string(trim(value.substr(i, end - i)));
      i = end;
    }
    params[name] = std::move(v);
  }
  return {type, params};
}

}  // namespace

std::string multipartBoundary(std::string_view contentType) {
  auto [type, params] = parseHeaderValue(contentType);
  if (type != "multipart/form-data") throw MultipartError("Not multipart/form-data");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 200)
    throw MultipartError("Missing multipart boundary");
  return it->second;
}

std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body) {
  const std::string delimiter = "--" + multipartBoundary(contentType);
  const std::string separator = "\r\n" + delimiter;
  std::vector<FormPart> parts;

  // The first delimiter opens the body or follows a preamble that ends in CRLF.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    auto found = body.find(separator);
    if (found == std::string_view::npos) throw MultipartError("No multipart delimiter");
    pos = found + separator.size();
  }
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw MultipartError("Broken multipart delimiter line");
    pos += 2;

    auto headEnd = body.find("\r\n\r\n", pos);
    std::size_t dataStart;
    std::string_view head;
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      head = {};
      dataStart = pos + 2;
    } else {
      if (headEnd == std::string_view::npos) throw MultipartError("Unterminated part headers");
      head = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    auto dataEnd = body.find(separator, dataStart);
    if (dataEnd == std::string_view::npos) throw MultipartError("Unterminated multipart body");

    FormPart part;
    bool disposition = false;
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw MultipartError("Broken part header");
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (iequals(name, "Content-Disposition")) {
        auto [type, params] = parseHeaderValue(value);
        if (type != "form-data" || !params.contains("name")) throw MultipartError("Part without a form field name");
        part.name = params["name"];
        if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
        disposition = true;
      } else if (iequals(name, "Content-Type")) {
        part.contentType = value;
      }
      part.headers.add(std::move(name), std::move(value));
    }
    if (!disposition) throw MultipartError("Part without Content-Disposition");
    part.data = std::string(body.substr(dataStart, dataEnd - dataStart));
    parts.push_back(std::move(part));
    pos = dataEnd + separator.size();
  }
}

std::vector<FormPart> parseMultipart(const Request& request) {
  auto type = request.headers.get("Content-Type");
  if (!type) throw MultipartError("Not multipart/form-data");
  return parseMultipart(*type, request.body);
}

std::map<std::string, FormPart, std::less<>> getFormData(const Request& request) {
  std::map<std::string, FormPart, std::less<>> out;
  for (auto& p : parseMultipart(request)) {
    std::string name = p.name;
    out.insert_or_assign(std::move(name), std::move(p));
  }
  return out;
}

}  // namespace cvm
