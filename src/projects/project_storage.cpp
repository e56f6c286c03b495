#include "projects/project_storage.hpp"

#include <ctime>
#include <algorithm>
#include <stdexcept>

#include "bulk/bulk_config_store.hpp"
#include "bulk/json_text.hpp"
#include "core/camera/camera_url.hpp"
#include "core/routes/json_body.hpp"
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

}  // namespace

ImportedLists readProjectRecord(const std::string& recordText) {
  const Json record = parseJsonObject(recordText);
  ImportedLists out;
  auto take = [&record](const ListRule& rule, std::vector<Json>& kept) {
    const auto it = record.find(rule.key);
    if (it == record.end() || it->is_null()) return;
    if (!it->is_array()) throw project_archive::ArchiveError(std::string("\"") + rule.key + "\" is not a list");
    for (const Json& entry : *it) {
      auto value = decodeProjectEntry(entry);
      if (value && rule.keep(*value)) kept.push_back(std::move(*value));
    }
  };
  take(kTemplates, out.templates);
  take(kProfiles, out.profiles);
  take(kUsers, out.users);
  take(kCameras, out.cameras);
  return out;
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

ProjectStorage::ExportedFile ProjectStorage::exportProjectFile(const std::string& requestText, const std::string& iv) {
  const Json request = parseJsonObject(requestText);
  auto text = [&request](const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
      throw project_archive::ArchiveError(std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
  };
  const std::string fileName = project_archive::safeFileName(text("fileName"));
  if (!project_archive::fitsFileName(fileName))
    throw project_archive::ArchiveError("The file name is longer than a file name may be (" +
                                        std::to_string(project_archive::kMaxFileNameBytes) + " bytes)");
  const std::string password = text("password");
  const auto data = request.find("data");
  if (data == request.end() || !data->is_object()) throw project_archive::ArchiveError("\"data\" must be an object");
  const std::string key = project_archive::keyFromPassword(password);
  const std::string sealed = project_archive::encrypt(key, iv, dumpJson(*data));
  return {fileName, project_archive::writeArchive(fileName + ".enc", sealed, std::time(nullptr))};
}

Task<Reply> ProjectStorage::getExportEncrypted(std::string requestText) {
  try {
    auto work = [text = std::move(requestText), iv = newIv()] { return exportProjectFile(text, iv); };
    ExportedFile file = co_await runBlocking(std::move(work));
    Reply reply = Reply::bytes(200, std::move(file.archive), "application/zip");
    reply.headers.set("Content-Disposition", "attachment; filename=\"" + file.fileName + ".zip\"");
    co_return reply;
  } catch (const std::exception& e) {
    co_return Reply::text(500, std::string("Failed to generate ZIP: ") + e.what());
  }
}

Task<Reply> ProjectStorage::getImportEncrypted(std::string archive, std::string password) {
  try {
    auto work = [archive = std::move(archive), password = std::move(password)] {
      return project_archive::openProjectFile(archive, password);
    };
    std::string text = co_await runBlocking(std::move(work));
    co_return Reply::bytes(200, std::move(text), kContentTypeJson);
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
}

Task<Reply> ProjectStorage::importedAfterDecryption(std::string recordText) {
  ImportedLists lists;
  try {
    auto work = [text = std::move(recordText)] { return readProjectRecord(text); };
    lists = co_await runBlocking(std::move(work));
  } catch (const std::exception& e) {
    co_return importFailure(e);
  }
  // The lock covers the read as well as the write, so that a template stored by another request in
  // between is not written over.
  try {
    auto guard = co_await PreferenceHelper::lock().acquire();
    std::size_t unreadable = 0;
    auto merge = [stored = PreferenceHelper::read(PreferenceHelper::kBulkConfigData), &lists, &unreadable] {
      return mergeTemplates(stored, lists.templates, &unreadable);
    };
    std::string merged = co_await runBlocking(std::move(merge));
    if (unreadable > 0) console::info("{} imported templates left out: they do not read as templates", unreadable);
    co_await PreferenceHelper::write(PreferenceHelper::kBulkConfigData, std::move(merged));
  } catch (const std::exception& e) {
    console::error("Imported templates not stored: {}", e.what());
  }
  Json reply = {{"status", "success"}};
  auto add = [&reply](const ListRule& rule, std::vector<Json>& list) {
    if (!list.empty()) reply[rule.replyKey] = std::move(list);
  };
  add(kTemplates, lists.templates);
  add(kProfiles, lists.profiles);
  add(kCameras, lists.cameras);
  add(kUsers, lists.users);
  co_return Reply::json(reply);
}

}  // namespace cvm
