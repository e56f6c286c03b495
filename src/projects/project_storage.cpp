#include "projects/project_storage.hpp"

#include <ctime>
#include <algorithm>
#include <set>
#include <stdexcept>

#include "bulk/bulk_config_store.hpp"
#include "bulk/json_text.hpp"
#include "core/camera/camera_url.hpp"
#include "core/routes/json_body.hpp"
#include "core/routes/json_events.hpp"
#include "core/routes/request.hpp"
#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "projects/account_crypto.hpp"
#include "projects/project_archive.hpp"
#include "util/base64.hpp"
#include "util/console.hpp"
#include "util/text_codec.hpp"

namespace cvm {
namespace {

constexpr std::size_t kIvSize = 16;

Reply importFailure(const std::exception& e) { return Reply::json({{"error", e.what()}}, 500); }

std::optional<Json> parsed(std::string_view text) {
  try {
    return parseJsonText(text);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

bool hasKeys(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return false;
  for (const char* key : keys)
    if (!value.contains(key)) return false;
  return true;
}

// The import's four lists: the key, the reply's key, and what a kept entry must be.
struct ListRule {
  const char* key;
  const char* replyKey;
  bool (*keep)(const Json&);
};
const ListRule kTemplates{"bulkTemplate", "templates", [](const Json& v) { return hasKeys(v, {"template", "description"}); }};
const ListRule kProfiles{"securityProfiles", "securityProfiles", [](const Json& v) { return hasKeys(v, {"profile"}); }};
const ListRule kUsers{"userManagement", "userManagement", [](const Json& v) { return hasKeys(v, {"username", "role"}); }};
const ListRule kCameras{"deviceDetails", "deviceDetails", [](const Json& v) { return v.is_object(); }};

// The four lists in the order of the import's checks.
const ListRule* const kLists[] = {&kTemplates, &kProfiles, &kUsers, &kCameras};

constexpr const char* kNotAnObject = "The body is not a JSON object";
// An entry longer than this, decoded, is nothing this system writes (a template is at most 64 KiB).
constexpr std::size_t kLongestEntry = std::size_t(1) << 20;

// The reader of the import: the four lists' entries are decoded one by one as they pass; nothing else
// of the record is built.
class ProjectRecordReader final : public JsonEvents {
 public:
  ImportedLists lists;

  // The first list (in the order of the rules) whose latest value is neither a list nor null.
  void checkLists() const {
    for (std::size_t i = 0; i < std::size(kLists); ++i)
      if (!valid_[i]) throw project_archive::ArchiveError(std::string("\"") + kLists[i]->key + "\" is not a list");
  }

 private:
  ImportedLists::Kept& kept(std::size_t i) {
    ImportedLists::Kept* all[] = {&lists.templates, &lists.profiles, &lists.users, &lists.cameras};
    return *all[i];
  }

  void key(std::size_t depth, std::string& name) override {
    if (depth != 1) return;
    current_.reset();
    for (std::size_t i = 0; i < std::size(kLists); ++i)
      if (name == kLists[i]->key) current_ = i;
    if (!current_) return skipValue();
    // A repeated name: its last value counts, as when the record is read whole.
    kept(*current_) = {};
    if (kLists[*current_] == &kTemplates) {
      lists.templatesToMerge.clear();
      lists.unreadableTemplates = 0;
    }
  }
  void open(std::size_t depth, bool object) override {
    if (depth == 0 && !object) throw std::invalid_argument(kNotAnObject);
    if (depth == 1 && current_) valid_[*current_] = !object;
  }
  void close(std::size_t depth) override {
    if (depth == 1) current_.reset();
  }
  void value(std::size_t depth, Json scalar) override {
    if (depth == 0) throw std::invalid_argument(kNotAnObject);
    if (depth == 1 && current_) {
      valid_[*current_] = scalar.is_null();
      current_.reset();
      return;
    }
    // An entry of a list; inside an object that stands where a list should, valid_ is false.
    if (depth != 2 || !current_ || !valid_[*current_] || !scalar.is_string()) return;
    if (scalar.get_ref<const std::string&>().size() > kLongestEntry * 4 / 3 + 4) return;
    const ListRule& rule = *kLists[*current_];
    auto entry = decodeProjectEntry(scalar);
    if (!entry || !rule.keep(*entry)) return;
    if (&rule == &kTemplates) considerForMerge(*entry);
    ImportedLists::Kept& list = kept(*current_);
    if (list.count++ > 0) list.json += ',';
    list.json += dumpJson(*entry);
  }

  // What mergeTemplates would look at: the first readable template of each name, while the store has room.
  void considerForMerge(const Json& t) {
    try {
      BulkConfigData::fromJson(t);
    } catch (const BulkTemplateError&) {
      ++lists.unreadableTemplates;
      return;
    }
    const Json& name = t.at("template");
    auto& merge = lists.templatesToMerge;
    if (name.is_null() || merge.size() >= BulkConfigStore::kMaxTemplates) return;
    if (writeJsonText(t).size() > BulkConfigStore::kMaxTemplateText) return;
    if (std::any_of(merge.begin(), merge.end(), [&](const Json& m) { return m.at("template") == name; })) return;
    merge.push_back(t);
  }

  std::optional<std::size_t> current_;  // the list whose value is being read
  bool valid_[std::size(kLists)] = {true, true, true, true};  // absent counts as an empty list
};

}  // namespace

ImportedLists readProjectRecord(std::string_view recordText) {
  ProjectRecordReader reader;
  reader.read(recordText);
  reader.checkLists();
  return std::move(reader.lists);
}

std::optional<Json> decodeProjectEntry(const Json& entry) {
  if (!entry.is_string()) return std::nullopt;
  std::string text;
  try {
    text = percentDecode(entry.get_ref<const std::string&>(), false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  if (text.size() % 4 == 1) return std::nullopt;
  if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '=');
  std::string bytes;
  try {
    bytes = base64Decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (!text::isValidUtf8(bytes)) return std::nullopt;
  return parsed(bytes);
}

std::string encodeProjectEntry(const Json& value) {
  std::string text = base64Encode(dumpJson(value));
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string mergeTemplates(const std::optional<std::string>& stored, const std::vector<Json>& templates,
                           std::size_t* unreadable) {
  Json list = Json::array();
  if (stored) {
    auto value = parsed(*stored);
    if (value && value->is_array()) list = std::move(*value);
  }
  // The names taken: those of stored entries that are texts holding a JSON object.
  std::vector<Json> names;
  for (const Json& entry : list) {
    if (!entry.is_string()) continue;
    auto object = parsed(entry.get_ref<const std::string&>());
    if (object && object->is_object()) names.push_back(object->value("template", Json()));
  }
  std::size_t leftOut = 0;
  for (const Json& t : templates) {
    // Only templates are stored: an entry that the store cannot read would never be listed, yet it
    // would take a stored position and shift what every later index means.
    try {
      BulkConfigData::fromJson(t);
    } catch (const BulkTemplateError&) {
      ++leftOut;
      continue;
    }
    const Json& name = t.at("template");
    if (name.is_null()) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (list.size() >= BulkConfigStore::kMaxTemplates) break;
    std::string text = writeJsonText(t);
    if (text.size() > BulkConfigStore::kMaxTemplateText) continue;
    names.push_back(name);
    list.push_back(std::move(text));
  }
  if (unreadable) *unreadable = leftOut;
  return writeJsonText(list);
}

Task<std::vector<Json>> ProjectStorage::discoverAllCameras() {
  auto read = [entries = SettingsStore::instance().readAll()] {
    std::vector<Json> records;
    for (const auto& [key, value] : entries) {
      if (!kapi::isMacAddress(key)) continue;
      auto record = parsed(value);
      if (record && record->is_object()) records.push_back(std::move(*record));
    }
    return records;
  };
  std::vector<Json> records = co_await runBlocking(std::move(read));
  co_return records;
}

Task<std::vector<Json>> ProjectStorage::getBulkTemplate() {
  auto read = [stored = PreferenceHelper::read(PreferenceHelper::kBulkConfigData)] {
    std::vector<Json> templates;
    if (!stored) return templates;
    auto list = parsed(*stored);
    if (!list || !list->is_array()) return templates;
    for (const Json& entry : *list) {
      if (entry.is_object()) {
        templates.push_back(entry);
      } else if (entry.is_string()) {
        auto object = parsed(entry.get_ref<const std::string&>());
        if (object && object->is_object()) templates.push_back(std::move(*object));
      }
    }
    return templates;
  };
  std::vector<Json> templates = co_await runBlocking(std::move(read));
  co_return templates;
}

std::string ProjectStorage::newIv() { return account_crypto::randomBytes(kIvSize); }

namespace {

// The reader of an export request: the file name and password, and "data" written out as compact
// JSON text as it passes (what dumpJson of the value gives), so that the request is never held as a
// value. A member name repeated within "data" makes the text differ from the value's (the value keeps
// the name's first place and its last value); the reader notices and the request is read whole then.
class ExportRequestReader final : public JsonEvents {
 public:
  std::optional<std::string> fileName, password, data;
  bool repeatedName = false;

 private:
  void key(std::size_t depth, std::string& name) override {
    if (depth == 1) {
      member_ = name == "fileName" ? &fileName : name == "password" ? &password : name == "data" ? &data : nullptr;
      if (!member_) return skipValue();
      member_->reset();  // a repeated name: its last value counts
      return;
    }
    if (levels_.empty()) return;
    if (!levels_.back().names.insert(name).second) repeatedName = true;
    separate();
    *data += dumpJson(Json(name));
    *data += ':';
    levels_.back().first = true;  // the value follows the colon without a comma
  }
  void open(std::size_t depth, bool object) override {
    if (depth == 0) {
      if (!object) throw std::invalid_argument(kNotAnObject);
      return;
    }
    if (depth == 1) {
      if (member_ != &data || !object) return;
      data.emplace();
    } else if (levels_.empty()) {
      return;  // inside a member that is not written out
    }
    separate();
    *data += object ? '{' : '[';
    levels_.emplace_back().closer = object ? '}' : ']';
  }
  void close(std::size_t depth) override {
    if (depth == 0 || levels_.empty()) return;
    *data += levels_.back().closer;
    levels_.pop_back();
  }
  void value(std::size_t depth, Json scalar) override {
    if (depth == 0) throw std::invalid_argument(kNotAnObject);
    if (depth == 1) {
      if (scalar.is_string() && member_ != &data) *member_ = std::move(scalar.get_ref<std::string&>());
      return;
    }
    if (levels_.empty()) return;
    separate();
    *data += dumpJson(scalar);
  }

  // A comma before every element or member of a container but its first.
  void separate() {
    if (levels_.empty()) return;
    if (!levels_.back().first) *data += ',';
    levels_.back().first = false;
  }

  struct Level {
    char closer;
    bool first = true;
    std::set<std::string> names;  // of an object's members so far
  };
  std::optional<std::string>* member_ = nullptr;  // the member being read: fileName, password or data
  std::vector<Level> levels_;  // the containers of "data" being written out
};

}  // namespace

ExportRequest readExportRequest(std::string_view requestText) {
  ExportRequestReader request;
  request.read(requestText);
  auto text = [](std::optional<std::string>& value, const char* key) {
    if (!value) throw project_archive::ArchiveError(std::string("\"") + key + "\" must be a text");
    return std::move(*value);
  };
  ExportRequest out;
  out.fileName = project_archive::safeFileName(text(request.fileName, "fileName"));
  if (!project_archive::fitsFileName(out.fileName))
    throw project_archive::ArchiveError("The file name is longer than a file name may be (" +
                                        std::to_string(project_archive::kMaxFileNameBytes) + " bytes)");
  out.password = text(request.password, "password");
  if (!request.data) throw project_archive::ArchiveError("\"data\" must be an object");
  out.data = request.repeatedName ? dumpJson(parseJsonObject(requestText).at("data")) : std::move(*request.data);
  return out;
}

ProjectStorage::ExportedFile ProjectStorage::exportProjectFile(std::string_view requestText, const std::string& iv) {
  ExportRequest request = readExportRequest(requestText);
  const std::string key = project_archive::keyFromPassword(request.password);
  const std::string sealed = project_archive::encrypt(key, iv, request.data);
  std::string().swap(request.data);
  return {request.fileName, project_archive::writeArchive(request.fileName + ".enc", sealed, std::time(nullptr))};
}

Task<Reply> ProjectStorage::getExportEncrypted(std::string_view requestText) {
  try {
    auto work = [requestText, iv = newIv()] { return exportProjectFile(requestText, iv); };
    ExportedFile file = co_await runDecoding(std::move(work));
    Reply reply = Reply::bytes(200, std::move(file.archive), "application/zip");
    reply.headers.set("Content-Disposition", "attachment; filename=\"" + file.fileName + ".zip\"");
    co_return reply;
  } catch (const std::exception& e) {
    co_return Reply::text(500, std::string("Failed to generate ZIP: ") + e.what());
  }
}

Task<Reply> ProjectStorage::getImportEncrypted(std::string_view archive, std::string password) {
  try {
    auto work = [archive, password = std::move(password)] { return project_archive::openProjectFile(archive, password); };
    std::string text = co_await runDecoding(std::move(work));
    co_return Reply::bytes(200, std::move(text), kContentTypeJson);
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
}

Task<Reply> ProjectStorage::importedAfterDecryption(std::string_view recordText) {
  ImportedLists lists;
  try {
    auto work = [recordText] { return readProjectRecord(recordText); };
    lists = co_await runDecoding(std::move(work));
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
  // The lock covers the read as well as the write, so that a template stored by another request in
  // between is not written over.
  try {
    auto guard = co_await PreferenceHelper::lock().acquire();
    auto merge = [stored = PreferenceHelper::read(PreferenceHelper::kBulkConfigData), &lists] {
      return mergeTemplates(stored, lists.templatesToMerge);
    };
    std::string merged = co_await runBlocking(std::move(merge));
    if (lists.unreadableTemplates > 0)
      console::info("{} imported templates left out: they do not read as templates", lists.unreadableTemplates);
    co_await PreferenceHelper::write(PreferenceHelper::kBulkConfigData, std::move(merged));
  } catch (const std::exception& e) {
    console::error("Imported templates not stored: {}", e.what());
  }
  // The reply as dumpJson writes {"status": "success", <each list that is not empty>}.
  auto reply = [lists = std::move(lists)]() mutable {
    std::string text = R"({"status":"success")";
    const std::pair<const char*, ImportedLists::Kept*> inOrder[] = {{kTemplates.replyKey, &lists.templates},
                                                                     {kProfiles.replyKey, &lists.profiles},
                                                                     {kCameras.replyKey, &lists.cameras},
                                                                     {kUsers.replyKey, &lists.users}};
    for (auto& [key, kept] : inOrder) {
      if (kept->count == 0) continue;
      text += ",\"" + std::string(key) + "\":";
      text += kept->json;
      text += ']';
      std::string().swap(kept->json);
    }
    return text + "}";
  };
  std::string text = co_await runDecoding(std::move(reply));
  co_return Reply::bytes(200, std::move(text), kContentTypeJson);
}

}  // namespace cvm
