#pragma once
#include <optional>
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// The network-share target, under the camera's own setting names.
struct CifsModel {
  std::string cifsDomain;
  std::string cifsEnabled;
  std::string cifsNetworkPath;
  std::string cifsPassword;
  std::string cifsUserName;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("Cifs.Domain", r.cifsDomain);
    v.required("Cifs.Enabled", r.cifsEnabled);
    v.required("Cifs.NetworkPath", r.cifsNetworkPath);
    v.required("Cifs.Password", r.cifsPassword);
    v.required("Cifs.UserName", r.cifsUserName);
  }
  static CifsModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const CifsModel&) const = default;
};

// Snapshots of one sensor.
struct SnapshotModel {
  std::optional<std::string> snapshotEnable;
  std::optional<std::string> record_source;  // its first run of digits is the stream number

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("snapshot.enable", r.snapshotEnable);
    v.optional("record_source", r.record_source);
  }
  static SnapshotModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const SnapshotModel&) const = default;
};

}  // namespace cvm
