// The multipart/form-data reader that the upload routes use.
#include <gtest/gtest.h>

#include "core/server/multipart.hpp"

namespace cvm {
namespace {

Request formRequest(std::string contentType, std::string body) {
  Request r;
  r.headers.add("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TEST(Multipart, PartsWithNamesFilesAndBinaryData) {
  // The data holds a zero byte, a byte above 0x7f and a line that starts like a delimiter. Just
  // the full boundary may end the part, and the explicit length keeps the zero byte from cutting
  // the string short.
  const char raw[] = "\x00\x01\r\n--not-the-boundary\r\n\xff";
  std::string bytes(raw, sizeof raw - 1);
  // The file name has escaped quotes and a semicolon inside its quotes, neither of which may end
  // the value. The second part's name has no quotes at all, and the text before the first and
  // after the last delimiter belongs to no part.
  std::string body = "preamble\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"fw \\\"1\\\";.tar\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=note\r\n\r\nhello\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nlater\r\n"
                     "--XyZ--\r\nepilogue";
  // The type is matched without regard to case, and the boundary may be quoted and follow another
  // parameter.
  auto parts = parseMultipart(formRequest("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", body));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "fw \"1\";.tar");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(parts[0].data, bytes);
  // A missing file name stays distinct from an empty one.
  EXPECT_EQ(parts[1].filename, std::nullopt);

  auto form = getFormData(formRequest("multipart/form-data; boundary=XyZ", body));
  EXPECT_EQ(form.size(), 2u);
  EXPECT_EQ(form.at("note").data, "later");  // a later part of the same name replaces the earlier one
}

TEST(Multipart, EmptyPartsAndEmptyForms) {
  // The line break right after the blank line already belongs to the closing delimiter, so the
  // part exists with zero bytes of data.
  auto parts = parseMultipart("multipart/form-data; boundary=b",
                              "--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b--");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "");
  // A closing delimiter alone is a valid form without parts, not an error.
  EXPECT_TRUE(parseMultipart("multipart/form-data; boundary=b", "--b--\r\n").empty());
}

TEST(Multipart, RefusesWhatIsNotAWellFormedForm) {
  // In order: a type that is no form, no boundary, another multipart type, no delimiter, no
  // closing delimiter, a part without a disposition, one that is not form-data, a quote left open,
  // and text stuck to the delimiter.
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--b--"},
      {"multipart/mixed; boundary=b", "--b--"},
      {"multipart/form-data; boundary=b", "no delimiter at all"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nx\r\n--b--"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\nx\r\n--b--"},
      {"multipart/form-data; boundary=b", "--bjunk\r\n"},
  };
  for (const auto& [type, body] : cases) EXPECT_THROW(parseMultipart(type, body), MultipartError) << type << " | " << body;
  EXPECT_THROW(parseMultipart(Request{}), MultipartError);
}

// The reader is fed as the body arrives: wherever the pieces are cut (inside a delimiter, a CRLF, a
// part head), the parts and the verdict are those of the whole body.
TEST(Multipart, PiecesGiveTheWholeResult) {
  // Data is appended without a mark per call, since the number of data calls may depend on the
  // cuts. Names, bytes and the order of begin and end may not.
  struct Collect final : MultipartReader::Events {
    std::string trace;
    void begin(FormPart head) override { trace += "[" + head.name + "|" + head.filename.value_or("-") + "]"; }
    void data(std::string_view bytes) override { trace += bytes; }
    void end() override { trace += "<end>"; }
  };
  auto read = [](std::string_view type, std::string_view body, std::size_t piece, std::size_t first) {
    Collect c;
    try {
      MultipartReader reader(type, c);
      std::size_t at = 0;
      // The first piece has its own length, the later ones have another: 10 bytes with first 4 and
      // piece 3 are cut at 4 and 7. substr shortens the last piece to what is left.
      for (std::size_t n = first; at < body.size(); at += n, n = piece) reader.feed(body.substr(at, n));
      reader.finish();
    } catch (const MultipartError& e) {
      // The trace so far is kept in front of the error, so the events before a failure are
      // compared too.
      return c.trace + " !" + e.what();
    }
    return c.trace;
  };
  const std::string bodies[] = {
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n"
      "\r\n--Xy\r\r\n--XyZ \t\r\nContent-Disposition: form-data; name=n\r\n\r\nv\r\n--XyZ--tail",
      "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--",
      "--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated\r\n--Xy",
      "--XyZ \r\n\r\nno head\r\n--XyZ--",
      "--XyZjunk\r\n",
      "--XyZ-",
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\nX: y\r\n\r\n--XyZ-\r\n--XyZ--",
  };
  const std::string type = "multipart/form-data; boundary=XyZ";
  for (const auto& body : bodies) {
    // A piece longer than the body feeds it in one go, which gives the result to compare with.
    const std::string whole = read(type, body, body.size() + 1, body.size() + 1);
    for (std::size_t piece : {1, 2, 3, 7}) {
      for (std::size_t first = 1; first <= body.size(); ++first)
        ASSERT_EQ(read(type, body, piece, first), whole) << body << " in pieces of " << piece << " after " << first;
    }
  }
  // The loop above compares the reader with itself; this pins one result. The near-delimiter comes
  // back as data, and the blanks after the real delimiter are dropped.
  EXPECT_EQ(read(type, bodies[0], 1000, 1000),
            "[f|a]\r\n--Xy\r<end>[n|-]v<end>");
}

}  // namespace
}  // namespace cvm
