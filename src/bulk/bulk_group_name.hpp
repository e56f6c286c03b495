#pragma once
// Camera groups across many camera records at once: count a group's cameras, delete a group, move
// cameras into a group. A camera's group is its record's "grouping" or "group" (both are looked at);
// the names offered to the user are the list "groupNameList".
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace cvm {

struct GroupDeletion {
  int affectedCount = 0;
  std::vector<std::string> affectedMacs;  // in the store's order
};

class BulkGroupName {
 public:
  // The number of camera records in the group. Writes nothing.
  static Task<int> deleteGroupCount(std::string groupName);
  // Clears the group from every camera record in it and removes its first entry from
  // "groupNameList". Throws when "groupNameList" is not a JSON array of texts (after the records).
  static Task<GroupDeletion> deleteGroupName(std::string groupName);
  // Puts the cameras under those MAC keys into the group (keys without a record are passed over) and
  // appends the name to "groupNameList" when it is new. Every key must be a MAC address, or nothing is
  // changed. Throws on a record that is not a JSON object and on an unreadable "groupNameList"; the
  // records changed before stay changed.
  static Task<int> renameDevicesGroup(std::vector<std::string> macList, std::string groupName);
};

}  // namespace cvm
