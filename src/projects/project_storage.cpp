#include "projects/project_storage.hpp"

#include <ctime>
#include <algorithm>
#include <unordered_map>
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
    if (std::any_of(merge.begin(), merge.end(), [&](const TemplateText& m) { return m.name == name; })) return;
    std::string text = writeJsonText(t);
    if (text.size() > BulkConfigStore::kMaxTemplateText) return;
    merge.push_back({name, std::move(text)});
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
  // Only templates are stored: an entry that the store cannot read would never be listed, yet it
  // would take a stored position and shift what every later index means.
  std::vector<TemplateText> readable;
  std::size_t leftOut = 0;
  for (const Json& t : templates) {
    try {
      BulkConfigData::fromJson(t);
    } catch (const BulkTemplateError&) {
      ++leftOut;
      continue;
    }
    readable.push_back({t.at("template"), writeJsonText(t)});
  }
  if (unreadable) *unreadable = leftOut;
  return mergeTemplates(stored, readable);
}

std::string mergeTemplates(const std::optional<std::string>& stored, const std::vector<TemplateText>& templates) {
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
  for (const TemplateText& t : templates) {
    if (t.name.is_null()) continue;
    if (std::find(names.begin(), names.end(), t.name) != names.end()) continue;
    if (list.size() >= BulkConfigStore::kMaxTemplates) break;
    if (t.text.size() > BulkConfigStore::kMaxTemplateText) continue;
    names.push_back(t.name);
    list.push_back(t.text);
  }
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
// value. A member name repeated within an object of "data" keeps its first place and takes its last
// value, as in the value read whole: the object's text is put together again from its members' texts
// when it closes, which costs the object's length once for each enclosing object that repeats a name.
class ExportRequestReader final : public JsonEvents {
 public:
  std::optional<std::string> fileName, password, data;

 private:
  void key(std::size_t depth, std::string& name) override {
    if (depth == 1) {
      member_ = name == "fileName" ? &fileName : name == "password" ? &password : name == "data" ? &data : nullptr;
      if (!member_) return skipValue();
      member_->reset();  // a repeated name: its last value counts
      return;
    }
    if (open_ == 0) return;
    Level& level = levels_[open_ - 1];
    level.endMember(data->size());
    separate();
    const std::size_t begin = data->size();
    writer_->append(Json(name));
    *data += ':';
    level.startMember(*data, begin);
    level.first = true;  // the value follows the colon without a comma
  }
  void open(std::size_t depth, bool object) override {
    if (depth == 0) {
      if (!object) throw std::invalid_argument(kNotAnObject);
      return;
    }
    if (depth == 1) {
      if (member_ != &data || !object) return;
      writer_.reset();
      data.emplace();
      writer_.emplace(*data);
    } else if (open_ == 0) {
      return;  // inside a member that is not written out
    }
    separate();
    // Levels are kept for reuse: a long list of small objects allocates nothing per object.
    if (open_ == levels_.size()) levels_.emplace_back();
    levels_[open_++].reset(object ? '}' : ']', data->size());
    *data += object ? '{' : '[';
  }
  void close(std::size_t depth) override {
    if (depth == 0 || open_ == 0) return;
    Level& level = levels_[open_ - 1];
    level.endMember(data->size());
    if (level.repeated) {
      // Each name once, where it first stood, with the text of its last member.
      std::string object = "{";
      for (std::size_t i = 0; i < level.members.size(); ++i) {
        if (i > 0) object += ',';
        object.append(*data, level.members[i].begin, level.members[i].end - level.members[i].begin);
      }
      data->resize(level.start);
      *data += object;
    }
    *data += level.closer;
    --open_;
  }
  void value(std::size_t depth, Json scalar) override {
    if (depth == 0) throw std::invalid_argument(kNotAnObject);
    if (depth == 1) {
      if (scalar.is_string() && member_ != &data) *member_ = std::move(scalar.get_ref<std::string&>());
      return;
    }
    if (open_ == 0) return;
    separate();
    writer_->append(scalar);
  }

  // A comma before every element or member of a container but its first.
  void separate() {
    if (open_ == 0) return;
    Level& level = levels_[open_ - 1];
    if (!level.first) *data += ',';
    level.first = false;
  }

  // Where a member's text ("name":value) lies in the text written so far.
  struct Span {
    std::size_t begin, nameLength, end;
  };
  struct Level {
    char closer = ']';
    std::size_t start = 0;  // where the container's text begins
    bool first = true;
    // An object's members, each with the text of its latest occurrence, in order of first appearance;
    // `open` is the one whose value is being written. A name is looked up by its written form
    // ("name":): among a few members by comparing texts, among more in an index.
    std::vector<Span> members;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t open = 0;
    bool repeated = false;

    static constexpr std::size_t kUnindexed = 8;

    void reset(char closer_, std::size_t start_) {
      closer = closer_;
      start = start_;
      first = true;
      members.clear();
      index.clear();
      open = 0;
      repeated = false;
    }
    void endMember(std::size_t at) {
      if (!members.empty()) members[open].end = at;
    }
    // Notes a member whose written name ("name":) is the end of `text` from `begin` on.
    void startMember(const std::string& text, std::size_t begin) {
      const std::string_view written = std::string_view(text).substr(begin);
      const Span span{begin, written.size(), 0};
      std::size_t found = members.size();
      if (members.size() <= kUnindexed) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].nameLength == written.size() && text.compare(members[i].begin, written.size(), written) == 0)
            found = i;
      } else if (auto at = index.find(std::string(written)); at != index.end()) {
        found = at->second;
      }
      if (found < members.size()) {
        repeated = true;
        members[found] = span;
      } else {
        members.push_back(span);
        if (members.size() == kUnindexed + 1)
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(text.substr(members[i].begin, members[i].nameLength), i);
        else if (members.size() > kUnindexed)
          index.emplace(written, members.size() - 1);
      }
      open = found;
    }
  };
  std::optional<std::string>* member_ = nullptr;  // the member being read: fileName, password or data
  std::vector<Level> levels_;  // the containers of "data", the first open_ of them being written out
  std::size_t open_ = 0;
  std::optional<JsonAppender> writer_;  // onto *data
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
  out.data = std::move(*request.data);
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
    ExportedFile file = co_await decodeWhereItFits(requestText.size(), std::move(work));
    Reply reply = Reply::bytes(200, std::move(file.archive), "application/zip");
    reply.headers.set("Content-Disposition", "attachment; filename=\"" + file.fileName + ".zip\"");
    co_return reply;
  } catch (const DecodeBusy&) {
    throw;
  } catch (const std::exception& e) {
    co_return Reply::text(500, std::string("Failed to generate ZIP: ") + e.what());
  }
}

Task<Reply> ProjectStorage::getImportEncrypted(std::string_view archive, std::string password) {
  try {
    auto work = [archive, password = std::move(password)] { return project_archive::openProjectFile(archive, password); };
    std::string text = co_await decodeWhereItFits(archive.size(), std::move(work));
    co_return Reply::bytes(200, std::move(text), kContentTypeJson);
  } catch (const DecodeBusy&) {
    throw;
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
}

namespace {

// What an import keeps past its decoding: the templates to merge and the reply's text.
struct ImportRead {
  std::vector<TemplateText> templatesToMerge;
  std::size_t unreadableTemplates = 0;
  std::string reply;
};

// The reply as dumpJson writes {"status": "success", <each list that is not empty>}.
std::string importReplyText(ImportedLists& lists) {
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
}

}  // namespace

Task<Reply> ProjectStorage::importedAfterDecryption(std::string_view recordText) {
  ImportRead read;
  try {
    // The reply does not depend on the merge: it is made in the same decode, so that an import that
    // has been admitted to decode is never turned away between its store write and its reply.
    auto work = [recordText] {
      ImportedLists lists = readProjectRecord(recordText);
      return ImportRead{std::move(lists.templatesToMerge), lists.unreadableTemplates, importReplyText(lists)};
    };
    read = co_await decodeWhereItFits(recordText.size(), std::move(work));
  } catch (const DecodeBusy&) {
    throw;
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
  // The lock covers the read as well as the write, so that a template stored by another request in
  // between is not written over.
  try {
    auto guard = co_await PreferenceHelper::lock().acquire();
    auto merge = [stored = PreferenceHelper::read(PreferenceHelper::kBulkConfigData), &read] {
      return mergeTemplates(stored, read.templatesToMerge);
    };
    std::string merged = co_await runBlocking(std::move(merge));
    if (read.unreadableTemplates > 0)
      console::info("{} imported templates left out: they do not read as templates", read.unreadableTemplates);
    co_await PreferenceHelper::write(PreferenceHelper::kBulkConfigData, std::move(merged));
  } catch (const std::exception& e) {
    console::error("Imported templates not stored: {}", e.what());
  }
  co_return Reply::bytes(200, std::move(read.reply), kContentTypeJson);
}

}  // namespace cvm
