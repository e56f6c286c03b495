#include "bulk/bulk_config_store.hpp"

#include <stdexcept>
#include <string>

#include "bulk/json_text.hpp"
#include "core/camera/common_utils.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm {
namespace {

constexpr const char* kKey = PreferenceHelper::kBulkConfigData;

// The stored entries as they stand; none when the key is absent. Throws std::invalid_argument when the
// stored value is not a JSON array of strings.
std::optional<std::vector<std::string>> storedEntries() {
  auto text = PreferenceHelper::read(kKey);
  if (!text) return std::nullopt;
  Json list;
  try {
    list = parseJsonText(*text);
  } catch (const JsonTextError& e) {
    throw std::invalid_argument(std::string("stored templates: ") + e.what());
  }
  if (!list.is_array()) throw std::invalid_argument("stored templates: not a JSON array");
  std::vector<std::string> entries;
  entries.reserve(list.size());
  for (const auto& entry : list) {
    if (!entry.is_string()) throw std::invalid_argument("stored templates: an entry is not a string");
    entries.push_back(entry.get<std::string>());
  }
  return entries;
}

std::optional<BulkConfigData> readEntry(const std::string& text) {
  try {
    return BulkConfigData::fromJsonText(text);
  } catch (const BulkTemplateError&) {
    return std::nullopt;
  }
}

// Entries that read are rewritten in the writer's form; the others stay byte for byte.
void normalise(std::string& entry) {
  if (auto data = readEntry(entry)) entry = data->toJsonText();
}

// The caller holds the settings lock from its read to the end of this write, so that overlapping
// changes of the list cannot drop each other's templates.
Task<void> writeEntries(const std::vector<std::string>& entries) {
  co_await PreferenceHelper::write(kKey, writeJsonText(Json(entries)));
}

bool inRange(std::int64_t index, std::size_t size) { return index >= 0 && std::uint64_t(index) < size; }

}  // namespace

Task<std::vector<BulkConfigData>> BulkConfigStore::retrieveBulkConfigList() {
  std::vector<BulkConfigData> templates;
  std::optional<std::vector<std::string>> entries;
  try {
    entries = storedEntries();
  } catch (const std::invalid_argument&) {
    co_return templates;
  }
  if (!entries) co_return templates;
  for (const auto& entry : *entries) {
    if (auto data = readEntry(entry)) templates.push_back(std::move(*data));
  }
  co_return templates;
}

Task<std::optional<BulkConfigData>> BulkConfigStore::getBulkConfigData(std::int64_t index) {
  auto entries = storedEntries();
  if (!entries || !inRange(index, entries->size())) co_return std::nullopt;
  co_return BulkConfigData::fromJsonText((*entries)[std::size_t(index)]);
}

Task<Reply> BulkConfigStore::storeBulkConfigList(BulkConfigData data) {
  try {
    auto guard = co_await PreferenceHelper::lock().acquire();
    auto entries = storedEntries().value_or(std::vector<std::string>());
    for (auto& entry : entries) {
      auto stored = readEntry(entry);
      if (!stored) continue;
      if (stored->templateName == data.templateName)
        co_return Reply::json({{"status", false}, {"error", "Bulk Template Name already exists"}});
      entry = stored->toJsonText();
    }
    entries.push_back(data.toJsonText());
    co_await writeEntries(entries);
  } catch (const std::exception& e) {
    console::error("Bulk template not saved: {}", e.what());
    co_return CommonUtils::invalidParameter();
  }
  co_return Reply::json({{"status", true}, {"data", "Successfully created the template"}});
}

Task<void> BulkConfigStore::updateBulkConfigList(BulkConfigData data, std::int64_t index) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  auto entries = storedEntries().value_or(std::vector<std::string>());
  if (!inRange(index, entries.size()))
    throw std::out_of_range("no stored template at index " + std::to_string(index));
  for (auto& entry : entries) normalise(entry);
  entries[std::size_t(index)] = data.toJsonText();
  co_await writeEntries(entries);
}

Task<void> BulkConfigStore::deleteBulkConfigData(std::int64_t index) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  auto entries = storedEntries();
  if (!entries || !inRange(index, entries->size())) co_return;
  entries->erase(entries->begin() + std::ptrdiff_t(index));
  co_await writeEntries(*entries);
}

}  // namespace cvm
