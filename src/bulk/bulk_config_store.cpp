#include "bulk/bulk_config_store.hpp"

#include <stdexcept>
#include <string>

#include "bulk/json_text.hpp"
#include "core/camera/common_utils.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"

// Once it has inlined Asio's allocation of a coroutine frame (optimised builds), GCC 12 warns of some
// frames here that their operator delete does not match their operator new, which is false. Off for
// this file only (it may share a unity batch), so that the warning still stands out elsewhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cvm {
namespace {

constexpr const char* kKey = PreferenceHelper::kBulkConfigData;

// The stored value, read on the loop; the work on it is done off the loop.
std::optional<std::string> storedValue() { return PreferenceHelper::read(kKey); }

// The entries of the stored value; none when the key is absent. Throws std::invalid_argument when the
// stored value is not a JSON array of strings.
std::optional<std::vector<std::string>> storedEntries(const std::optional<std::string>& text) {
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

// The list's JSON text for these entries.
std::string listText(const std::vector<std::string>& entries) { return writeJsonText(Json(entries)); }

bool inRange(std::int64_t index, std::size_t size) { return index >= 0 && std::uint64_t(index) < size; }

std::vector<BulkConfigData> readableTemplates(const std::optional<std::string>& value) {
  std::vector<BulkConfigData> templates;
  std::optional<std::vector<std::string>> entries;
  try {
    entries = storedEntries(value);
  } catch (const std::invalid_argument&) {
    return templates;
  }
  if (!entries) return templates;
  for (const auto& entry : *entries) {
    if (auto data = readEntry(entry)) templates.push_back(std::move(*data));
  }
  return templates;
}

// A change of the list made off the loop: the text to store, or the reply that refuses the change.
struct ListChange {
  std::optional<Reply> refusal;
  std::string text;
};

}  // namespace

Reply BulkConfigStore::templateTooLarge() {
  return Reply::json({{"status", false}, {"error", "A template holds at most " + std::to_string(kMaxTemplateText) + " bytes"}},
                     400);
}

Reply BulkConfigStore::tooManyTemplates() {
  return Reply::json({{"status", false}, {"error", "At most " + std::to_string(kMaxTemplates) + " templates are kept"}},
                     400);
}

Task<std::vector<BulkConfigData>> BulkConfigStore::retrieveBulkConfigList() {
  auto read = [value = storedValue()] { return readableTemplates(value); };
  std::vector<BulkConfigData> templates = co_await runBlocking(std::move(read));
  co_return templates;
}

Task<std::optional<BulkConfigData>> BulkConfigStore::getBulkConfigData(std::int64_t index) {
  auto read = [index, value = storedValue()]() -> std::optional<BulkConfigData> {
    auto entries = storedEntries(value);
    if (!entries || !inRange(index, entries->size())) return std::nullopt;
    return BulkConfigData::fromJsonText((*entries)[std::size_t(index)]);
  };
  std::optional<BulkConfigData> data = co_await runBlocking(std::move(read));
  co_return data;
}

// Each change holds the settings lock from its read to the end of its write, so that overlapping
// changes of the list cannot drop each other's templates.
Task<Reply> BulkConfigStore::storeBulkConfigList(BulkConfigData data) {
  try {
    auto guard = co_await PreferenceHelper::lock().acquire();
    auto change = [data = std::move(data), value = storedValue()]() -> ListChange {
      auto entries = storedEntries(value).value_or(std::vector<std::string>());
      for (auto& entry : entries) {
        auto stored = readEntry(entry);
        if (!stored) continue;
        if (stored->templateName == data.templateName)
          return {Reply::json({{"status", false}, {"error", "Bulk Template Name already exists"}}), {}};
        entry = stored->toJsonText();
      }
      if (entries.size() >= kMaxTemplates) return {tooManyTemplates(), {}};
      entries.push_back(data.toJsonText());
      return {std::nullopt, listText(entries)};
    };
    ListChange changed = co_await runBlocking(std::move(change));
    if (changed.refusal) co_return std::move(*changed.refusal);
    co_await PreferenceHelper::write(kKey, std::move(changed.text));
  } catch (const std::exception& e) {
    console::error("Bulk template not saved: {}", e.what());
    co_return CommonUtils::invalidParameter();
  }
  co_return Reply::json({{"status", true}, {"data", "Successfully created the template"}});
}

Task<void> BulkConfigStore::updateBulkConfigList(BulkConfigData data, std::int64_t index) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  auto change = [data = std::move(data), index, value = storedValue()] {
    auto entries = storedEntries(value).value_or(std::vector<std::string>());
    if (!inRange(index, entries.size()))
      throw std::out_of_range("no stored template at index " + std::to_string(index));
    for (auto& entry : entries) normalise(entry);
    entries[std::size_t(index)] = data.toJsonText();
    return listText(entries);
  };
  std::string text = co_await runBlocking(std::move(change));
  co_await PreferenceHelper::write(kKey, std::move(text));
}

Task<void> BulkConfigStore::deleteBulkConfigData(std::int64_t index) {
  auto guard = co_await PreferenceHelper::lock().acquire();
  auto change = [index, value = storedValue()]() -> std::optional<std::string> {
    auto entries = storedEntries(value);
    if (!entries || !inRange(index, entries->size())) return std::nullopt;
    entries->erase(entries->begin() + std::ptrdiff_t(index));
    return listText(*entries);
  };
  std::optional<std::string> text = co_await runBlocking(std::move(change));
  if (text) co_await PreferenceHelper::write(kKey, std::move(*text));
}

}  // namespace cvm

#pragma GCC diagnostic pop
