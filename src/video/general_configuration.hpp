#pragma once
// Continuous movement of a camera (lens rotation, pan, tilt and zoom speeds) and its two names: the
// friendly name the camera keeps (System.FriendlyName) and the group name only this tool keeps, in
// the camera's stored record, with the list of group names the browser offers.
#include <optional>
#include <string>
#include <vector>

#include "core/camera/camera_models.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "util/runtime.hpp"

namespace cvm {

class GeneralConfiguration {
 public:
  // ContinuousMove of the lens rotation at the request's address; a speed of 0 stops it.
  static Task<Result<OrderedPairs>> ptrRotateStop(CameraTarget camera);
  static Task<Result<OrderedPairs>> ptrControl(CameraTarget camera, int rotate);
  // ContinuousMove with pan, tilt and zoom speeds, at the address stored in the record.
  static Task<Result<OrderedPairs>> ptzControl(CameraTarget camera, std::string pan, std::string tilt,
                                               std::string zoom);

  // The reply step of ptzControl and the friendly name: every pair of the camera's reply, then the
  // record's group (when set) as "groupingName". The reply is read as a read's (a reply of error
  // lines alone is "Invalid data"); the updates judge theirs as updates before they hand it on.
  static Task<Result<OrderedPairs>> fetchresult(std::string mac, FetchResult result);

  // The record's group; none without a record or group.
  static Task<std::optional<std::string>> getGroupingName(std::string mac);
  // Stores the group in the MAC's record; a MAC without a record is a failure and nothing is stored.
  static Task<Result<Done>> postGroupingName(std::string mac, std::string group);
  // Stores the group in the MAC's record when there is one; whether it did. Bulk runs call it.
  static Task<bool> saveGroupingName(std::string mac, std::string group);

  // System.FriendlyName read at the record's address.
  static Task<Result<OrderedPairs>> getProductName(CameraTarget camera);
  // Writes System.FriendlyName, then stores the group whatever the camera answered.
  static Task<Result<OrderedPairs>> postProductName(CameraTarget camera, std::string friendlyName,
                                                    std::string groupName);
  // The friendly-name request: a write of the value with kapiMethod::post, a read without a method.
  static Task<FetchResult> productNameXML(const CameraTarget& camera, std::optional<kapiMethod> method,
                                          std::optional<std::string> value);

  // The stored group-name list, newest first (empty when none). Throws when the stored value is not a
  // list of texts.
  static Task<std::vector<std::string>> getGroupNameList();
  static Task<void> saveGroupName(std::string name);
};

}  // namespace cvm
