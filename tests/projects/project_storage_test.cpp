// Project export and import: the file format (known answer), the round trip through the routes, the
// refusals of an import, and the merge of imported templates into the template store.
#include <zip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bulk/bulk_config_store.hpp"
#include "bulk/bulk_routes.hpp"
#include "core/camera/camera_url.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/run_task.hpp"
#include "core/settings/settings_store.hpp"
#include "projects/project_archive.hpp"
#include "core/routes/json_body.hpp"
#include "projects/project_storage.hpp"
#include "projects/project_storage_routes.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace cvm::test {
namespace {

namespace pa = project_archive;

// Takes two digits a step, so "ff" becomes 255 and then the byte 0xFF. A last digit without a
// partner is dropped, and std::stoi throws when a pair does not start with a hex digit.
std::string fromHex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Used in both directions: zipOf reads `deflate` as the method to write with, and unzip sets it
// when an entry was stored with a method other than plain storing.
struct Entry {
  std::string name, bytes;
  bool deflate = false;
};

// An archive written by libzip as another tool would write it.
std::string zipOf(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // A null pointer and length 0 give libzip an empty buffer in memory that grows as the archive is
  // written.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over the source it is opened on and releases it in zip_close. This extra
  // reference keeps the buffer alive so that the finished bytes can be read afterwards.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  for (const auto& e : entries) {
    // The last argument 0 leaves the bytes with the caller, and libzip reads them as late as
    // zip_close. They must stay in place until then, which holds because `e` is a reference into
    // the caller's vector.
    zip_source_t* data = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
    const auto index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // Deflating matters for the oversized entry in ImportRefusals: its zeros shrink to a small
    // archive, so that the limit on the entry is met and not the one on the archive.
    zip_set_file_compression(archive, zip_uint64_t(index), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written into the buffer here, so the reading below has to come after it.
  zip_close(archive);
  zip_source_open(target);
  // The position at the end is the length of the archive. The seek back to 0 then lets the read
  // start at the first byte.
  zip_source_seek(target, 0, SEEK_END);
  std::string out(std::size_t(zip_source_tell(target)), '\0');
  zip_source_seek(target, 0, SEEK_SET);
  zip_source_read(target, out.data(), out.size());
  zip_source_close(target);
  // Gives up the reference taken by zip_source_keep, the last one after zip_close.
  zip_source_free(target);
  return out;
}

// The names and bytes of every entry, in order.
std::vector<Entry> unzip(const std::string& bytes) {
  // The archive reads straight from `bytes` without a copy, so the string has to outlive it.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::vector<Entry> out;
  // Bytes that do not open as a ZIP give an empty list, which callers notice by checking the
  // number of entries.
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, zip_uint64_t(i), 0, &st);
    // st.size is the uncompressed length, so one read fills the whole string for stored and
    // deflated entries alike.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, zip_uint64_t(i), 0);
    zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    out.push_back({st.name, content, st.comp_method != ZIP_CM_STORE});
  }
  // Closes the archive without writing anything back, which suits one opened for reading, and
  // releases its source too.
  zip_discard(archive);
  return out;
}

// Calls the routes in the test's own process: a request goes straight to the table's dispatch,
// with no server or socket between. `home` is declared before `table`, so it is set up first and
// torn down last. Settings go through the one SettingsStore instance, which the helpers and the
// routes share.
class ProjectStorageTest : public testing::Test {
 protected:
  TempHome home;
  RouteTable table;

  ProjectStorageTest() { registerProjectStorageRoutes(table); }

  // Runs the dispatched task to its end and returns the reply. A password of nullopt sends no
  // header at all, which is a different request from one with an empty header.
  Reply call(const std::string& method, const std::string& target, std::string body = "",
             std::optional<std::string> password = std::nullopt) {
    Request r;
    r.method = method;
    r.setTarget(target);
    r.body = std::move(body);
    if (password) r.headers.add("password", *password);
    return runTask(table.dispatch(r));
  }
  // An export carries its password inside the JSON body, while an import carries it in a header
  // because its body is the archive itself.
  Reply exportFile(const Json& request) { return call("POST", "/api/exportEncryptUrl", request.dump()); }
  Reply importFile(const std::string& archive, std::optional<std::string> password) {
    return call("POST", "/api/importFile", archive, std::move(password));
  }
  // Writes past the routes, so a test can also plant values that a route would not produce.
  static void store(const std::string& key, const std::string& value) { SettingsStore::instance().writeNow(key, value); }
  // The marker keeps a key that is missing apart from one that is stored with an empty value.
  static std::string stored(const std::string& key) { return SettingsStore::instance().read(key).value_or("<absent>"); }
};

// Pins the format against fixed bytes, because a round trip alone would still pass if encryption
// and decryption changed together and old files became unreadable.
TEST(ProjectFile, KnownAnswerAndKeys) {
  // Counter blocks carry across the 64-bit boundary: 0x...00ff..ff is followed by 0x...0100..00.
  const std::string iv = fromHex("0000000000000000ffffffffffffffff");
  // This text is exactly 64 bytes, four whole blocks. The padding therefore adds a full block of
  // 16, and the ciphertext below is 80 bytes long. Its second to fifth blocks lie beyond the
  // carry.
  const std::string text = R"({"deviceDetails":[],"bulkTemplate":["eyJ0ZW1wbGF0ZSI6InQifQ=="]})";
  const std::string cipher = fromHex(
      "a59264fe13c267923f84c8b0f5b8586a5fb97b9a892eb2e0d75f4d0c23dde11c5c828491d095cbdd4f96bb44d9b5da49"
      "1fb2c439859fa81b22988f8b685dca85761020b0d6774e57d5d9825c0652429e");
  const std::string key = pa::keyFromPassword("Secret-32");
  // The password is filled up on the right with the character '0', not with zero bytes: 9
  // characters and 23 fillers make the 32 of the key.
  EXPECT_EQ(key, "Secret-32" + std::string(23, '0'));
  // The initialisation vector goes in front of the ciphertext in clear, which is where decrypt
  // finds it again.
  EXPECT_EQ(pa::encrypt(key, iv, text), iv + cipher);
  EXPECT_EQ(pa::decrypt(key, iv + cipher), text);

  EXPECT_EQ(pa::keyFromPassword(""), std::string(32, '0'));
  EXPECT_EQ(pa::keyFromPassword(std::string(32, 'k')), std::string(32, 'k'));
  // One character beyond the key length is an error. Cutting it to 32 instead would let different
  // passwords open the same file.
  EXPECT_THROW(pa::keyFromPassword(std::string(33, 'k')), std::invalid_argument);
  EXPECT_THROW(pa::keyFromPassword("p\xC3\xA4ss"), std::invalid_argument);  // 4 characters, 5 bytes

  // What follows the last slash or backslash is kept, and quotes and line breaks are dropped,
  // since these would end the quoted name or the header line in Content-Disposition. A path that
  // ends in a slash leaves an empty name.
  const std::pair<const char*, const char*> names[] = {
      {"backup", "backup"}, {"../../etc/passwd", "passwd"}, {"C:\\x\\site 1", "site 1"},
      {"a\"b\r\nX: y", "abX: y"}, {"dir/", ""}};
  for (const auto& [in, out] : names) EXPECT_EQ(pa::safeFileName(in), out) << in;
}

TEST_F(ProjectStorageTest, ExportAndImportRoundTrip) {
  // "z" stands before "a" so that a reader which sorts names would show, and the escaped letter
  // checks that text comes back in the form dump() gives it.
  const Json data = Json::parse(R"({"deviceDetails":["e30="],"bulkTemplate":[],"z":1.5,"a":"\u00e4"})");
  const Json request = {{"fileName", "../site/Übergabe"}, {"password", "geheim"}, {"data", data}};
  const Reply first = exportFile(request);
  // The checks below take the body apart, so the test stops here if there is no archive.
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(first.headers.get("Content-Disposition"), "attachment; filename=\"Übergabe.zip\"");
  const auto entries = unzip(first.body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Übergabe.enc");
  EXPECT_FALSE(entries[0].deflate);
  // The vector is 16 bytes and the padded ciphertext a multiple of 16. Padding adds at least one
  // byte, so even an empty text would give one block, which makes 32 the least possible size.
  EXPECT_EQ(entries[0].bytes.size() % 16, 0u);
  EXPECT_GE(entries[0].bytes.size(), 32u);
  // A new initialisation vector for every export.
  EXPECT_NE(unzip(exportFile(request).body)[0].bytes.substr(0, 16), entries[0].bytes.substr(0, 16));

  const Reply opened = importFile(first.body, "geheim");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(opened.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(opened.body, data.dump());  // keys in the order in which they arrived

  // No header is the empty password.
  const Reply unlocked = exportFile({{"fileName", "x"}, {"password", ""}, {"data", Json::object()}});
  EXPECT_EQ(importFile(unlocked.body, std::nullopt).body, "{}");
}

TEST_F(ProjectStorageTest, ExportFailures) {
  // In order: no JSON, a missing name, a name of the wrong type, no password, data that is a list,
  // and a password of 33 characters. Of the long names, 252 bytes and ".zip" make 256, one too
  // many; 250 letters and a two-byte letter come to the same 256.
  const std::string cases[] = {
      "not json",
      R"({"password":"p","data":{}})",
      R"({"fileName":1,"password":"p","data":{}})",
      R"({"fileName":"f","data":{}})",
      R"({"fileName":"f","password":"p","data":[]})",
      R"({"fileName":"f","password":"123456789012345678901234567890123","data":{}})",
      // Longer than a file name may be: "<name>.zip" would take more than 255 bytes.
      Json({{"fileName", std::string(66000, 'n')}, {"password", ""}, {"data", Json::object()}}).dump(),
      Json({{"fileName", std::string(252, 'n')}, {"password", ""}, {"data", Json::object()}}).dump(),
      Json({{"fileName", std::string(250, 'n') + "\xC3\xA4"}, {"password", ""}, {"data", Json::object()}}).dump(),  // bytes count
  };
  for (const auto& body : cases) {
    // Faults of the request are answered with 500 as well, in plain text behind a fixed prefix.
    // The cuts to 80 characters keep the 66000-byte name out of the test's output.
    const Reply reply = call("POST", "/api/exportEncryptUrl", body);
    EXPECT_EQ(reply.status, 500u) << body.substr(0, 80);
    EXPECT_TRUE(reply.body.starts_with("Failed to generate ZIP: ")) << reply.body.substr(0, 80);
  }
}

// The export writes "data" out as its text streams by: byte for byte what the value read whole gives.
TEST(ProjectExport, DataIsWrittenAsTheValueReadWholeWouldBe) {
  // The expected value is computed by the other reader instead of being spelled out, so these
  // texts pin agreement between the two, whatever form a number such as 1.0E2 takes. The two long
  // integers are the largest unsigned and the smallest signed 64-bit values.
  const std::string datas[] = {
      R"({})",
      R"({"a":[],"b":{},"c":[{}],"d":[[[]]]})",
      R"({ "n" : [1, -0, 1.0E2, 1e-7, 18446744073709551615, -9223372036854775808, 0.1, 3.0] })",
      R"({"s":"\u00e9\u0000\"\\\/\t\ud83d\ude00","k\u00e9y":true,"f":false,"z":null})",
      R"({"a":1,"b":{"a":2,"a":3},"a":4})",  // repeated names: the first place, the last value
      R"({"deviceDetails":["AAAA","BBBB"],"bulkTemplate":[],"userManagement":[],"securityProfiles":[]})",
  };
  for (const std::string& data : datas) {
    const std::string request = R"({"fileName":"f","password":"p","data":)" + data + "}";
    EXPECT_EQ(readExportRequest(request).data, dumpJson(parseJsonObject(request).at("data"))) << data;
  }
  // The last "data" counts, as when the request is read whole; a later one that is no object fails.
  EXPECT_EQ(readExportRequest(R"({"data":{"x":1},"fileName":"f","password":"p","data":{"y":2}})").data, R"({"y":2})");
  // Faults in a member carry the "Exception: " prefix, while a body that is no object does not. In
  // the first case a good object comes before the text, and the later value still decides.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"fileName":"f","password":"p","data":{"y":2},"data":"s"})", "Exception: \"data\" must be an object"},
      {R"({"fileName":["f"],"password":"p","data":{}})", "Exception: \"fileName\" must be a text"},
      {R"([{"fileName":"f"}])", "The body is not a JSON object"},
      {R"("text")", "The body is not a JSON object"},
  };
  for (const auto& [request, error] : refused) {
    try {
      readExportRequest(request);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining requests are still tried.
      ADD_FAILURE() << request;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error) << request;
    }
  }
}

// A member name repeated inside "data" keeps its first place and takes its last value, at every depth,
// without the request being read whole: a long list of small objects beside a repeated name is read
// in about the time of the list.
TEST(ProjectExport, ARepeatedNameInsideDataKeepsStreaming) {
  // In the second case the later "a" replaces the earlier one whole, so "x" is gone rather than
  // merged. Inside it "z" stays ahead of "w" although its final value comes after, and that value
  // has its own repeated "q" settled to 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1,"x":2},"a":{"y":[{"z":1,"w":0,"z":{"q":1,"q":2}}]}})", R"({"a":{"y":[{"z":{"q":2},"w":0}]}})"},
      {R"({"a":[1],"b":{"c":1,"d":2,"c":{"e":3,"e":4}},"a":[2],"f":{"g":{}}})", R"({"a":[2],"b":{"c":{"e":4},"d":2},"f":{"g":{}}})"},
      {R"({"a":[{"k":1,"k":2},{"k":3}],"a":null,"a":"last"})", R"({"a":"last"})"},
  };
  for (const auto& [data, written] : cases) {
    const std::string request = R"({"fileName":"f","password":"p","data":)" + std::string(data) + "}";
    // Both readers are held to the same literal text here, so a mistake they shared would show
    // too.
    EXPECT_EQ(readExportRequest(request).data, written) << data;
    EXPECT_EQ(dumpJson(parseJsonObject(request).at("data")), written) << data;
  }

  std::string first, last;
  // The two lists differ in their values, 0 and 1, so the result tells which one was kept. The "n"
  // between them shows the place: the list must come out ahead of it although its last value
  // follows it.
  for (int i = 0; i < 50000; ++i) {
    first += (i ? "," : "") + std::string(R"({"k":0})");
    last += (i ? "," : "") + std::string(R"({"k":1})");
  }
  const std::string request = R"({"fileName":"f","password":"p","data":{"list":[)" + first + R"(],"n":1,"list":[)" +
                              last + "]}}";
  // The steady clock does not jump when the system time is set, so the measured span is real.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readExportRequest(request).data, R"({"list":[)" + last + R"(],"n":1})");
  // A generous bound: this takes a few seconds in the sanitised build, under load about ten; read whole,
  // the list took more than five minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
}

// The same text read whole: a long list of objects takes time in proportion to it.
TEST(ProjectExport, ALongListOfObjectsIsDecodedInProportionToItsLength) {
  std::string text = "[";
  // The first element goes without a comma, which gives a valid list of 100000 objects.
  for (int i = 0; i < 100000; ++i) text += i ? R"(,{"k":1})" : R"({"k":1})";
  text += "]";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parseJsonText(text).size(), 100000u);
  // Generous, as above: a few seconds here, more than five minutes when each element's end looked
  // through the whole list.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
}

TEST_F(ProjectStorageTest, ExportFileNames) {
  // The longest name accepted: 251 bytes and a suffix of four make 255. In the third case the
  // folder is removed before the length is counted, so 258 bytes given still pass.
  const std::pair<std::string, std::string> names[] = {
      {"", ".enc"},  // the empty name gives an entry with the suffix alone
      {std::string(251, 'n'), std::string(251, 'n') + ".enc"},
      {"folder/" + std::string(251, 'n'), std::string(251, 'n') + ".enc"},
  };
  for (const auto& [given, entry] : names) {
    const Reply reply = exportFile({{"fileName", given}, {"password", ""}, {"data", Json::object()}});
    ASSERT_EQ(reply.status, 200u) << given.size();
    const auto entries = unzip(reply.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, entry);
  }
}

TEST_F(ProjectStorageTest, ImportRefusals) {
  // The archives are sealed directly with fixed vectors instead of through the export route, since
  // the route would not write most of the damaged forms below.
  const std::string key = pa::keyFromPassword("right");
  const std::string sealed = pa::encrypt(key, std::string(16, '\x07'), R"({"a":1})");
  const std::string good = zipOf({{"p.enc", sealed}});
  // Shows first that the unchanged archive imports. Without this, the refusals below could come
  // from a mistake in how the archives are built.
  ASSERT_EQ(importFile(good, "right").body, R"({"a":1})");

  std::vector<Entry> crowd;
  // Each of the 65 entries would import by itself, so their number is the one thing left to
  // refuse.
  for (int i = 0; i < 65; ++i) crowd.push_back({"f" + std::to_string(i) + ".enc", sealed});
  struct Case {
    const char* what;
    std::string archive;
    std::string password;
    std::string error;  // empty: any error
  };
  // The suffix is compared with its case and its dot, so "p.ENC" and "enc" do not count. 15 bytes
  // are less than a vector; 16 are a vector without the block that padding requires; one byte more
  // than `sealed` is no whole number of blocks. One bad path refuses the archive. The oversized
  // archive is only letters, yet the error names its size, so size is judged before content. The
  // long record is its limit plus two quotes.
  const Case cases[] = {
      {"wrong password", good, "wrong", ""},
      {"not a ZIP archive", "PK\x03\x04 nothing", "right", ""},
      {"damaged archive", good.substr(0, good.size() - 10), "right", ""},
      {"no .enc entry", zipOf({{"p.txt", sealed}, {"p.ENC", sealed}}), "right",
       "Exception: No .enc file found in ZIP archive"},
      {"a name of four characters at least", zipOf({{"enc", sealed}}), "right",
       "Exception: No .enc file found in ZIP archive"},
      {"15 bytes", zipOf({{"p.enc", std::string(15, 'x')}}), "right", "Exception: Encrypted file too short."},
      {"vector alone", zipOf({{"p.enc", std::string(16, 'x')}}), "right", ""},
      {"ragged ciphertext", zipOf({{"p.enc", sealed + "x"}}), "right", ""},
      {"path outside", zipOf({{"../p.enc", sealed}}), "right", "Exception: ZIP archive names a path outside itself"},
      {"absolute path", zipOf({{"x.txt", ""}, {"/tmp/p.enc", sealed}}), "right",
       "Exception: ZIP archive names a path outside itself"},
      {"too many entries", zipOf(crowd), "right", "Exception: ZIP archive holds too many entries"},
      {"entry too large", zipOf({{"p.enc", std::string(pa::kMaxEntryBytes + 1, '\0'), true}}), "right",
       "Exception: ZIP entry too large"},
      {"archive too large", std::string(pa::kMaxArchiveBytes + 1, 'P'), "right", "Exception: ZIP archive too large"},
      // The import would answer a record that /api/getImportedData then refuses.
      {"record longer than a project body",
       zipOf({{"p.enc", pa::encrypt(key, std::string(16, '\x03'), "\"" + std::string(kProjectBody.limit, 'r') + "\"")}}),
       "right", "Exception: ZIP archive too large"},
      {"long password", good, std::string(33, 'r'), ""},
  };
  for (const auto& c : cases) {
    const Reply reply = importFile(c.archive, c.password);
    EXPECT_EQ(reply.status, 500u) << c.what;
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json") << c.what;
    // Unlike a failed export, a failed import answers with a JSON object, so the body has to parse
    // before its error can be compared.
    const Json body = Json::parse(reply.body);
    ASSERT_TRUE(body.contains("error")) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.what;
    }
  }

  // The first ".enc" entry in the archive's order counts.
  const std::string other = pa::encrypt(key, std::string(16, '\x01'), R"({"b":2})");
  EXPECT_EQ(importFile(zipOf({{"x.txt", ""}, {"b.enc", other}, {"a.enc", sealed}}), "right").body, R"({"b":2})");
  // Text that decrypts but is not UTF-8.
  const std::string latin = zipOf({{"p.enc", pa::encrypt(key, std::string(16, '\x02'), "\xE4")}});
  // 0xE4 opens a three-byte sequence in UTF-8, so alone it is incomplete, though in Latin-1 it is
  // a letter.
  EXPECT_EQ(importFile(latin, "right").status, 500u);
}

// Follows one record through decoding, filtering, the reply and the merge into the stored
// templates. Bad entries are passed over one by one, while a list of the wrong type refuses the
// record.
TEST_F(ProjectStorageTest, TakingARecordApart) {
  auto standard = [](const Json& v) { return base64Encode(v.dump()); };
  const Json t1 = {{"template", "T1"}, {"description", "~~~???"}};  // "+" and "/" in Base64
  const Json t2 = {{"template", "T2"}, {"description", "d"}};
  const Json user = {{"username", "u"}, {"password", "h"}, {"role", "Viewer"}};
  std::string unpadded = encodeProjectEntry(t2);
  while (unpadded.back() == '=') unpadded.pop_back();
  // T1 is stored beforehand, so importing it again must leave a single copy while the reply still
  // lists it.
  store("bulkConfigData", Json::array({Json(t1).dump()}).dump());
  // One device, two templates and one user survive. An array is no device, T3 lacks a description,
  // the last two templates do not decode, and the first user has no password or role. Neither
  // security profile is an object: one is not UTF-8, the other a bare text.
  const Json record = {
      {"deviceDetails", Json::array({encodeProjectEntry(Json::object({{"mac", "m"}})), encodeProjectEntry(Json::array())})},
      {"bulkTemplate", Json::array({standard(t1), unpadded, encodeProjectEntry(Json::object({{"template", "T3"}})), "%%%", "@@@@"})},
      {"userManagement", Json::array({encodeProjectEntry(Json::object({{"username", "x"}})), encodeProjectEntry(user)})},
      {"securityProfiles", Json::array({base64Encode("\xff\xfe"), encodeProjectEntry(Json("text"))})},
  };
  const Reply reply = call("POST", "/api/getImportedData", record.dump());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Compared as text, so the order of the members counts: templates come ahead of the devices,
  // unlike in the record. The list of profiles that ended up empty is left out altogether.
  EXPECT_EQ(reply.body, Json({{"status", "success"}, {"templates", Json::array({t1, t2})},
                              {"deviceDetails", Json::array({Json::object({{"mac", "m"}})})},
                              {"userManagement", Json::array({user})}})
                            .dump());
  // Templates are stored as a list of texts, each holding the JSON of one template. T2 is appended
  // after T1, which keeps its place.
  EXPECT_EQ(stored("bulkConfigData"), Json::array({t1.dump(), t2.dump()}).dump());

  // A list given as null is treated like one that is missing, not as a wrong type.
  EXPECT_EQ(call("POST", "/api/getImportedData", R"({"deviceDetails":null})").body, R"({"status":"success"})");
  // A list named twice: its last value counts. An entry longer than anything this system writes is
  // passed over without being decoded.
  const std::string twice = R"({"userManagement":"x","userManagement":[")" + encodeProjectEntry(user) + R"("],)"
                            R"("deviceDetails":[")" + encodeProjectEntry(Json::object({{"note", std::string(2 << 20, 'n')}})) + R"("]})";
  EXPECT_EQ(call("POST", "/api/getImportedData", twice).body, Json({{"status", "success"}, {"userManagement", {user}}}).dump());
  // The last case is the reverse of the one above: a good list followed by a number is refused,
  // because the number is what counts.
  for (const char* bad : {"[]", "nope", R"({"userManagement":"x"})", R"({"bulkTemplate":{}})",
                          R"({"securityProfiles":[],"securityProfiles":5})"}) {
    const Reply refused = call("POST", "/api/getImportedData", bad);
    EXPECT_EQ(refused.status, 500u) << bad;
    EXPECT_TRUE(Json::parse(refused.body).contains("error")) << bad;
  }
  // The refused requests have left the stored templates as they were.
  EXPECT_EQ(stored("bulkConfigData"), Json::array({t1.dump(), t2.dump()}).dump());
}

// An imported entry that the template store cannot read is not stored, so the indexes of the listed
// templates are the stored positions that the store's routes work on.
TEST_F(ProjectStorageTest, ImportedTemplatesThatDoNotReadAreNotStored) {
  // The fixture registers the project routes alone, and this test also needs the store's own
  // routes on the same table.
  registerBulkRoutes(table);
  // It has a name and a description, which is enough for the reply, but a number where the store
  // cannot read one.
  const Json junk = {{"template", "JUNK"}, {"description", "d"}, {"security", 5}};
  const Json b = {{"template", "B"}, {"description", "d"}};
  // Puts A at position 0 through the store's route. The JSON travels in the query string, so it
  // has to be encoded.
  ASSERT_EQ(call("GET", "/api/saveBulkConfig?bulk_config=" + kapi::encodeValue(R"({"template":"A"})")).status, 200u);
  const Json record = {{"bulkTemplate", Json::array({encodeProjectEntry(junk), encodeProjectEntry(b)})}};
  const Reply reply = call("POST", "/api/getImportedData", record.dump());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The reply hands back every template the file holds, as before.
  EXPECT_EQ(Json::parse(reply.body)["templates"], Json::array({junk, b}));
  auto listed = [this] {
    std::vector<std::string> names;
    // Kept in a variable because the loop below walks a part of it; a temporary would be gone
    // before the first step.
    const Json listing = Json::parse(call("GET", "/api/getBulkConfig").body);
    for (const Json& t : listing["bulkData"]) names.push_back(t.value("template", ""));
    return names;
  };
  // Had JUNK been stored, it would hold position 1 unseen, and the calls with index=1 below would
  // reach it instead of B.
  ASSERT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Json::parse(call("GET", "/api/getBulkConfigIndex?index=1").body)["bulkData"]["template"], "B");
  EXPECT_EQ(call("GET", "/api/updateBulkConfig?index=1&bulk_config=" + kapi::encodeValue(R"({"template":"B2"})")).status, 200u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B2"}));
  EXPECT_EQ(call("GET", "/api/deleteBulkConfigIndex?index=0").status, 200u);
  // Deleting position 0 moves B2 up into it.
  EXPECT_EQ(listed(), std::vector<std::string>{"B2"});
}

TEST_F(ProjectStorageTest, StoredRecordsAndTemplates) {
  // Devices are found by the form of their key: six pairs of hex digits in either case, joined by
  // colons. The port, the prefixed status and the key that is one digit short are therefore left
  // out, and aa:BB:cc:dd:ee:ff is passed over because its value does not parse.
  store("port", "8080");
  store("advancedStatus_00:11:22:33:44:55", "true");
  store("00:11:22:33:44:55", R"({"ip":"10.0.0.1"})");
  store("aa:BB:cc:dd:ee:ff", "not json");
  store("0A:0b:0C:0d:0E:0f", R"({"ip":"10.0.0.2"})");
  store("00:11:22:33:44:5", R"({"ip":"10.0.0.3"})");
  EXPECT_EQ(call("GET", "/api/deviceData").body, R"([{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}])");

  EXPECT_EQ(call("GET", "/api/bulkTemplateData").body, "[]");
  // Templates are read both as a JSON text and as a plain object. The text "bad" and the number 3
  // are skipped without spoiling the rest.
  store("bulkConfigData", R"(["{\"template\":\"A\"}", "bad", {"template":"B"}, 3])");
  EXPECT_EQ(call("GET", "/api/bulkTemplateData").body, R"([{"template":"A"},{"template":"B"}])");
  store("bulkConfigData", "{}");
  EXPECT_EQ(call("GET", "/api/bulkTemplateData").body, "[]");
}

// Holds the large decode lane: kLargeDecodesAdmitted decodes, the first running until `released`.
Task<void> holdLargeLane(std::shared_future<void> released) {
  // The lambda holds its own copy of the future, so it does not depend on the caller's. It blocks
  // the thread that runs it until the release.
  auto wait = [released] {
    released.wait();
    return 0;
  };
  // The size is just a claim, with no data behind it: one byte over the threshold puts the job in
  // the large lane.
  co_await decodeWhereItFits(kLargeDecodeBytes + 1, std::move(wait));
}

// Large decodes wait in a lane of their own, and only a few of them: past the bound the route answers
// 503 at once, and a body that is not large is decoded meanwhile.
TEST_F(ProjectStorageTest, LargeDecodesWaitInALaneOfTheirOwnUpToABound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::io_context holders;
  // Spawning merely queues the holders. They start once the thread below runs the context, and
  // that run ends when all of them have finished.
  for (std::size_t i = 0; i < kLargeDecodesAdmitted; ++i) asio::co_spawn(holders, holdLargeLane(released), asio::detached);
  std::thread holding([&] { holders.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The requests below prove something only with the lane full, so the test waits for that, but
  // not beyond the deadline.
  while (largeDecodesAdmitted() < kLargeDecodesAdmitted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // No ASSERT from here until the join: leaving the test early would destroy a thread that is
  // still joinable, which ends the process.
  EXPECT_EQ(largeDecodesAdmitted(), kLargeDecodesAdmitted);

  // A record of about 100 KiB: decoded off the loop, not behind the large lane.
  std::string record = R"({"deviceDetails":[)";
  // 6 bytes for the first element and 7 for each of the other 14999 make 104999, and the braces
  // and the name add 20.
  for (int i = 0; i < 15000; ++i) record += i ? R"(,"e30=")" : R"("e30=")";
  record += "]}";
  // Runs on a thread of its own so that the wait can time out. `record` is captured by reference
  // and has to live until get() below.
  auto small = std::async(std::launch::async, [&] { return call("POST", "/api/getImportedData", record); });
  const bool answered = small.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a small body waited behind the large decodes";

  Reply busy[3];
  // Skipped when the small body got stuck, so that the test goes straight on to the release.
  if (answered) {
    std::string large = R"({"deviceDetails":[)";
    while (large.size() <= kLargeDecodeBytes) large += R"("e30=",)";
    large += R"("e30="]})";
    // All three routes share the one bound. The last body is no ZIP archive, but the refusal for a
    // full lane comes before anyone looks at it.
    busy[0] = call("POST", "/api/getImportedData", large);
    busy[1] = call("POST", "/api/exportEncryptUrl", R"({"fileName":"f","password":"p","data":)" + large + "}");
    busy[2] = importFile(large, "p");
  }
  // Has to come before the join and before small.get(), since the holders, and whatever waits
  // behind them, end only after it.
  release.set_value();
  holding.join();
  const Reply smallReply = small.get();
  EXPECT_EQ(smallReply.status, 200u);
  EXPECT_TRUE(smallReply.body.starts_with(R"({"status":"success","deviceDetails":[{},{})")) << smallReply.body.substr(0, 80);
  for (const Reply& r : busy) {
    if (!answered) break;
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "The service is busy: too many large requests are being decoded; try again shortly");
  }
  // Admitted jobs have given their places back, and the refused requests left none taken.
  EXPECT_EQ(largeDecodesAdmitted(), 0u);
}

TEST(ProjectMerge, Table) {
  const Json a = {{"template", "A"}, {"description", "new"}};
  const Json a2 = {{"template", "A"}, {"description", "second"}};
  const Json b = {{"template", "B"}, {"description", ""}};
  const Json unnamed = {{"template", nullptr}, {"description", ""}};
  const Json junk = {{"template", "JUNK"}, {"description", "d"}, {"security", 5}};
  // `stored` is the raw setting, with nullopt for a key that does not exist, and `merged` is the
  // exact text to be written back. `unreadable` defaults to 0, so just the last case names it.
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::vector<Json> imported;
    std::string merged;
    std::size_t unreadable = 0;
  };
  // Stored entries keep their order and text, even those that are no templates, and new ones go to
  // the end. Names differing in case are different names. Of two imported templates with one name
  // the first wins. A stored value that is no list is replaced by a fresh one.
  const Case cases[] = {
      {"nothing stored", std::nullopt, {a, b}, R"(["{\"template\":\"A\",\"description\":\"new\"}","{\"template\":\"B\",\"description\":\"\"}"])"},
      {"a stored template is never replaced", R"(["{\"template\":\"A\",\"description\":\"old\"}"])", {a, b},
       R"(["{\"template\":\"A\",\"description\":\"old\"}","{\"template\":\"B\",\"description\":\"\"}"])"},
      {"a second template of that name in the file", std::nullopt, {a, a2},
       R"(["{\"template\":\"A\",\"description\":\"new\"}"])"},
      {"names compare exactly", R"(["{\"template\":\"a\"}"])", {a},
       R"(["{\"template\":\"a\"}","{\"template\":\"A\",\"description\":\"new\"}"])"},
      {"no name", std::nullopt, {unnamed}, "[]"},
      {"entries that take no part stay", R"(["not json",7,"{\"template\":\"B\"}"])", {a, b},
       R"(["not json",7,"{\"template\":\"B\"}","{\"template\":\"A\",\"description\":\"new\"}"])"},
      {"a stored value that is not a list", R"({"template":"A"})", {a}, R"(["{\"template\":\"A\",\"description\":\"new\"}"])"},
      {"an entry that does not read as a template", std::nullopt, {junk, b},
       R"(["{\"template\":\"B\",\"description\":\"\"}"])", 1},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so the check fails if the merge does not set the count,
    // even where it should be 0.
    std::size_t unreadable = 99;
    EXPECT_EQ(mergeTemplates(c.stored, c.imported, &unreadable), c.merged) << c.what;
    EXPECT_EQ(unreadable, c.unreadable) << c.what;
  }

  std::vector<Json> many;
  for (int i = 0; i < 250; ++i) many.push_back({{"template", std::to_string(i)}, {"description", ""}});
  // Of 250 templates with distinct names, as many as the limit allows are kept and the others
  // dropped without an error. The counter argument may be left out.
  EXPECT_EQ(Json::parse(mergeTemplates(std::nullopt, many)).size(), BulkConfigStore::kMaxTemplates);
}

}  // namespace
}  // namespace cvm::test
