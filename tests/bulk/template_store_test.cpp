// The template store's routes over the settings key "bulkConfigData".
#include <atomic>
#include <future>
#include <thread>

#include "bulk/bulk_config_store.hpp"
#include "bulk/model/bulk_config_data.hpp"
#include "bulk_fixture.hpp"

namespace cvm::test {
namespace {

constexpr const char* kKey = "bulkConfigData";

// Reads a template and writes it again, which is the form the store keeps. Expected values go
// through this so that the tests do not depend on the defaults the writer fills in.
std::string canonical(const std::string& text) { return BulkConfigData::fromJsonText(text).toJsonText(); }
// The stored value for these template texts, each as the writer gives it.
std::string listOf(const std::vector<std::string>& entries) { return Json(entries).dump(); }

const char* const kCreated = R"({"status":true,"data":"Successfully created the template"})";
// A duplicate name is an ordinary answer with HTTP status 200; only the "status" member tells it
// from a success.
const char* const kExists = R"({"status":false,"error":"Bulk Template Name already exists"})";
const char* const kOk = R"({"status":true})";

// The helpers wrap the five routes, and the tests check each reply against the raw text under
// kKey. That value is a JSON array of strings, each holding one template's JSON text, and an index
// is a zero-based position in that array. Failures show in two ways: save() and update() return an
// error reply, while at() and remove() let the exception out.
class TemplateStoreTest : public BulkRoutesTest {
 protected:
  Reply save(const std::string& text) { return get("saveBulkConfig", {{"bulk_config", text}}); }
  Reply update(const std::string& text, const std::string& index) {
    return get("updateBulkConfig", {{"bulk_config", text}, {"index", index}});
  }
  Reply at(const std::string& index) { return get("getBulkConfigIndex", {{"index", index}}); }
  Reply remove(const std::string& index) { return get("deleteBulkConfigIndex", {{"index", index}}); }
  std::string all() { return get("getBulkConfig").body; }
  // The routes that carry a template answer their own failures, so that no console line quotes it.
  static void expectInternalError(const Reply& reply) {
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Internal Server Error");
  }
};

TEST_F(TemplateStoreTest, CreateListsAndKeepsNamesUnique) {
  EXPECT_EQ(all(), R"({"status":true,"bulkData":[]})");
  Reply created = save(R"({"template":"A"})");
  EXPECT_EQ(created.status, 200u);
  EXPECT_EQ(created.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(created.body, kCreated);
  // The template is stored as a string inside the array, but the list reply below embeds it as an
  // object.
  EXPECT_EQ(stored(kKey), listOf({canonical(R"({"template":"A"})")}));

  Reply again = save(R"({"template":"A","description":"other"})");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, kExists);
  // Names differ by case, so "a" is free while "A" is taken.
  EXPECT_EQ(save(R"({"template":"a"})").body, kCreated);
  EXPECT_EQ(save("{}").body, kCreated);
  EXPECT_EQ(save(R"({"template":null})").body, kExists);  // no name equals no name
  EXPECT_EQ(all(), R"({"status":true,"bulkData":[)" + canonical(R"({"template":"A"})") + "," +
                       canonical(R"({"template":"a"})") + "," + canonical("{}") + "]}");
}

TEST_F(TemplateStoreTest, TemplatesComeBackAsTheWriterGivesThem) {
  // Shows both changes that a save makes: the whole number 50 becomes 50.0, and the member
  // "unknown" is dropped.
  const std::string text = R"({"new_video":{"picture_addition":{"1":{"brightness":50}}},"unknown":1})";
  EXPECT_EQ(save(text).body, kCreated);
  const std::string written = canonical(text);
  // Checked by itself, since the other expectations compare against the same writer and would not
  // notice if it changed.
  EXPECT_NE(written.find(R"("brightness":50.0)"), std::string::npos);
  EXPECT_EQ(stored(kKey), listOf({written}));
  EXPECT_EQ(all(), R"({"status":true,"bulkData":[)" + written + "]}");
  EXPECT_EQ(at("0").body, R"({"status":true,"bulkData":)" + written + "}");
}

TEST_F(TemplateStoreTest, ReplaceAndDeleteByIndex) {
  for (const char* name : {"A", "B"}) save(std::string(R"({"template":")") + name + "\"}");
  EXPECT_EQ(update(R"({"template":"B","group":"G"})", "0").body, kOk);  // names are not looked at
  // Both entries are now named "B": uniqueness is enforced when a template is created, not when
  // one is replaced.
  const std::string two = listOf({canonical(R"({"template":"B","group":"G"})"), canonical(R"({"template":"B"})")});
  EXPECT_EQ(stored(kKey), two);

  // With two entries the valid positions are 0 and 1, so "2" is the first one past the end. The
  // rest are negative, not whole decimal numbers, or too large for a 64-bit integer.
  for (const char* index : {"2", "-1", "x", "", "1.0", "99999999999999999999"}) {
    expectInternalError(update(R"({"template":"C"})", index));
    EXPECT_ANY_THROW(at(index)) << index;
  }
  EXPECT_EQ(stored(kKey), two);
  // Deleting a position that does not exist succeeds and changes nothing, unlike reading or
  // replacing it. Text that is not a number is still an error.
  for (const char* index : {"5", "-1"}) {
    EXPECT_EQ(remove(index).body, kOk);
    EXPECT_EQ(stored(kKey), two);
  }
  EXPECT_ANY_THROW(remove("one"));
  // A leading plus sign is accepted, so this removes the first entry.
  EXPECT_EQ(remove("+0").body, kOk);
  EXPECT_EQ(stored(kKey), listOf({canonical(R"({"template":"B"})")}));
}

TEST_F(TemplateStoreTest, BadTemplatesAndMissingParametersWriteNothing) {
  save(R"({"template":"A"})");
  const std::string before = stored(kKey);
  // The fifth text is valid JSON but leaves out a member that "smtp" requires; the last one breaks
  // off inside its arrays.
  for (const char* text : {"", "not json", "[]", R"({"template":1})", R"({"event":{"smtp":{}}})", "[[[[[[[[[[[["}) {
    expectInternalError(save(text));
    expectInternalError(update(text, "0"));
  }
  expectInternalError(get("saveBulkConfig"));
  // The template is valid here, so the missing index alone causes the failure.
  expectInternalError(get("updateBulkConfig", {{"bulk_config", "{}"}}));
  EXPECT_ANY_THROW(get("getBulkConfigIndex"));
  EXPECT_ANY_THROW(get("deleteBulkConfigIndex"));
  EXPECT_EQ(stored(kKey), before);
}

// Stored positions count every entry; one that does not read is never shown and never lost.
TEST_F(TemplateStoreTest, AnUnreadableEntryKeepsItsPlace) {
  // Well-formed JSON that the template reader refuses, because "smtp" lacks a required member.
  const std::string unreadable = R"({"template":"Imported","event":{"smtp":{}}})";
  const std::string loose = R"({"template":"A","new_video":{"picture_addition":{"1":{"contrast":7}}}})";
  // Stored positions are 0 for "A", 1 for the unreadable entry and 2 for "B".
  store().writeNow(kKey, listOf({loose, unreadable, canonical(R"({"template":"B"})")}));

  // The list reply skips position 1, so "B" comes second in it but must still be addressed as 2.
  EXPECT_EQ(all(), R"({"status":true,"bulkData":[)" + canonical(loose) + "," + canonical(R"({"template":"B"})") + "]}");
  EXPECT_EQ(at("2").body, R"({"status":true,"bulkData":)" + canonical(R"({"template":"B"})") + "}");
  EXPECT_ANY_THROW(at("1"));

  EXPECT_EQ(update(R"({"template":"B2"})", "2").body, kOk);
  // A write brings each readable entry into the writer's form, as with "A" here, and carries the
  // unreadable text over unchanged.
  EXPECT_EQ(stored(kKey), listOf({canonical(loose), unreadable, canonical(R"({"template":"B2"})")}));
  EXPECT_EQ(save(R"({"template":"Imported"})").body, kCreated);  // the unreadable one has no name to us
  EXPECT_EQ(stored(kKey), listOf({canonical(loose), unreadable, canonical(R"({"template":"B2"})"),
                                  canonical(R"({"template":"Imported"})")}));
  // Once replaced, position 1 is readable; deleting it then moves the later entries down by one.
  EXPECT_EQ(update("{}", "1").body, kOk);  // replacing it by its position works
  EXPECT_EQ(remove("1").body, kOk);
  EXPECT_EQ(stored(kKey), listOf({canonical(loose), canonical(R"({"template":"B2"})"),
                                  canonical(R"({"template":"Imported"})")}));
}

// A template and the list have a size that a save can handle in time: beyond it, a clear refusal.
TEST_F(TemplateStoreTest, TemplatesOfBoundedSizeAndNumber) {
  // The description alone has the permitted length, so the JSON around it takes the text over the
  // limit.
  const std::string big = R"({"template":"Big","description":")" + std::string(BulkConfigStore::kMaxTemplateText, 'x') + "\"}";
  const char* const kTooBig = R"({"status":false,"error":"A template holds at most 65536 bytes"})";
  // The store is still empty, so index 0 does not exist. The size message for update() shows that
  // the length is checked before the index.
  for (const Reply& refused : {save(big), update(big, "0")}) {
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, kTooBig);
  }
  EXPECT_EQ(stored(kKey), "<absent>");

  std::vector<std::string> full;
  for (std::size_t i = 0; i < BulkConfigStore::kMaxTemplates; ++i)
    full.push_back(canonical(R"({"template":"T)" + std::to_string(i) + "\"}"));
  // Written directly, because filling the list through the route would read and rewrite it for
  // every template.
  store().writeNow(kKey, listOf(full));
  Reply refused = save(R"({"template":"One more"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"status":false,"error":"At most 200 templates are kept"})");
  EXPECT_EQ(update(R"({"template":"Replaced"})", "0").body, kOk);  // a replacement adds none
  full[0] = canonical(R"({"template":"Replaced"})");
  EXPECT_EQ(stored(kKey), listOf(full));
}

// Reading and writing the stored list happens off the loop: other routes keep their pace meanwhile.
TEST_F(TemplateStoreTest, LargeListsAreHandledOffTheLoop) {
  // Enough to hold the loop for seconds in this build when read on it.
  const std::string description(16 * 1024, 'd');
  // Forty descriptions of 16 KiB make about 640 KiB of text to parse and write.
  std::vector<std::string> full;
  for (std::size_t i = 0; i < 40; ++i)
    full.push_back(canonical(R"({"template":"T)" + std::to_string(i) + R"(","description":")" + description + "\"}"));
  store().writeNow(kKey, listOf(full));

  std::atomic<bool> done = false;
  // The requests run on a second thread so that this one can keep probing the loop until they are
  // done.
  auto work = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    Reply saved = save(R"({"template":"New"})");
    get("getBulkConfig");
    done = true;
    EXPECT_EQ(saved.body, kCreated);
    return std::chrono::steady_clock::now() - start;
  });
  std::chrono::steady_clock::duration slowest{};
  while (!done) {
    const auto asked = std::chrono::steady_clock::now();
    // An empty task measures the loop's delay: it returns at once on an idle loop and waits while
    // a handler occupies it. The longest wait is kept.
    loopThread.onLoop([]() -> Task<void> { co_return; }());
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The limit is half the work's time but at least one second: work of 4 s allows a wait below 2
  // s, and work of 0.6 s one below 1 s.
  const auto took = work.get();
  // Read on the loop, the list holds it for most of the work; what a loaded machine adds to one turn
  // of an idle loop stays far below that.
  EXPECT_LT(slowest, std::max<std::chrono::steady_clock::duration>(took / 2, std::chrono::seconds(1)))
      << "the loop was held for " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms of "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(TemplateStoreTest, AStoredValueThatIsNotAListOfTextsIsNeverOverwritten) {
  // Well-formed JSON, but its only element is another array and not a text.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // One element that is not a string, like the 1 in the third value, spoils the whole list,
  // whereas a string that is no valid template only hides its own entry.
  for (const std::string& value : {std::string("{oops"), std::string(R"({"a":1})"), std::string(R"(["{}",1])"), deep}) {
    store().writeNow(kKey, value);
    // Listing treats such a value as no templates, while every route that needs an entry or writes
    // one refuses.
    EXPECT_EQ(all(), R"({"status":true,"bulkData":[]})") << value;
    Reply refused = save(R"({"template":"A"})");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid parameter"})");
    expectInternalError(update("{}", "0"));
    EXPECT_ANY_THROW(remove("0"));
    EXPECT_ANY_THROW(at("0"));
    // Checked after all the writing routes, since treating the value as an empty list would have
    // replaced it.
    EXPECT_EQ(stored(kKey), value);
  }
}

}  // namespace
}  // namespace cvm::test
