/*
 * Looks up the texts of a BulkList member in a constant table, expanded from the same list as the
 * enum so that a member's value is its index, and picks the record-settings members of a sensor.
 */
#include "bulk/bulk_list.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace cvm {
namespace {

// Views of string literals, so what memberName and label return never dangles.
struct Names {
  std::string_view member, label;
};

constexpr std::array<Names, kBulkListSize> kNames{{
#define CVM_BULK_NAMES(name, label) {#name, label},
    CVM_BULK_LIST(CVM_BULK_NAMES)
#undef CVM_BULK_NAMES
}};

const Names& names(BulkList key) { return kNames.at(static_cast<std::size_t>(key)); }

}  // namespace

std::string_view memberName(BulkList key) { return names(key).member; }

std::string toString(BulkList key) { return "BulkList." + std::string(memberName(key)); }

std::string_view label(BulkList key) { return names(key).label; }

std::string keyTag(BulkList key) {
  std::string tag(label(key));
  // One "_" for each blank: "DateFormat  setup", with two blanks, becomes "DateFormat__setup".
  std::replace(tag.begin(), tag.end(), ' ', '_');
  return tag;
}

BulkRecordKeys getBulkListKeysForSensor(int sensor) {
  using B = BulkList;
  switch (sensor) {
    // Sensor 1 has longer pre- and post-event names; recordPreEvent and recordPostEvent are the
    // offline menu's members.
    case 1: return {B::recordEventEnabled, B::recordSource, B::recordRecordSettingPreEvent, B::recordRecordSettingPostEvent};
    case 2: return {B::s2recordEventEnabled, B::s2recordSource, B::s2recordPreEvent, B::s2recordPostEvent};
    case 3: return {B::s3recordEventEnabled, B::s3recordSource, B::s3recordPreEvent, B::s3recordPostEvent};
    case 4: return {B::s4recordEventEnabled, B::s4recordSource, B::s4recordPreEvent, B::s4recordPostEvent};
    default: throw std::out_of_range("no record-settings keys for sensor " + std::to_string(sensor));
  }
}

}  // namespace cvm
