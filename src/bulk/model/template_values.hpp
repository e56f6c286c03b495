#pragma once
// The value kinds of template records beyond text, number and flag: an insertion-ordered set of texts
// and insertion-ordered maps keyed by number or text (JSON member order is what the browser wrote).
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cvm {

using Json = nlohmann::ordered_json;  // as the replies use it

// A set of texts in insertion order: a repeated text keeps its first place.
class TextSet {
 public:
  TextSet() = default;
  TextSet(std::initializer_list<std::string> items) {
    for (const auto& item : items) insert(item);
  }
  // False when the text is already held.
  bool insert(std::string item) {
    if (!seen_.insert(item).second) return false;  // hashed: a long list stays linear to read
    items_.push_back(std::move(item));
    return true;
  }
  bool contains(const std::string& item) const { return seen_.count(item) != 0; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool operator==(const TextSet& other) const { return items_ == other.items_; }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// A map that keeps the order in which keys first arrived; a key set again keeps its place. Lookups are
// linear: these maps hold a few sensors or streams (decoded objects are capped at kMaxJsonMembers).
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) set(key, value);
  }
  V& set(K key, V value) {
    if (V* held = find(key)) return *held = std::move(value);
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  V* find(const K& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> entries_;
};

// Keyed by sensor, stream or section number; written with the number's decimal text as member name.
template <class V>
using NumberMap = OrderedMap<std::int64_t, V>;
template <class V>
using TextMap = OrderedMap<std::string, V>;

}  // namespace cvm
