/*
 * Carries the FTP and trickle settings as text values, each passed to required() in fields(), so
 * the record has no way to mark a single setting as absent.
 */
#pragma once
#include <string>

#include "bulk/model/template_values.hpp"

namespace cvm {

// The FTP target and upload trickling, under the camera's own setting names.
struct FtpModel {
  std::string ftpEnabled;
  std::string ftpPassword;
  std::string ftpSecureEnabled;
  std::string ftpServer;
  // The port is text like the rest: "21" fits, while the JSON number 21 is the wrong kind and
  // refuses the template.
  std::string ftpServerPort;
  std::string ftpUploadPath;
  std::string ftpUserName;
  std::string networkTrickleCap;
  std::string networkTrickleEnabled;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("Ftp.Enabled", r.ftpEnabled);
    v.required("Ftp.Password", r.ftpPassword);
    v.required("Ftp.SecureEnabled", r.ftpSecureEnabled);
    v.required("Ftp.Server", r.ftpServer);
    v.required("Ftp.ServerPort", r.ftpServerPort);
    v.required("Ftp.UploadPath", r.ftpUploadPath);
    v.required("Ftp.UserName", r.ftpUserName);
    v.required("Network.Trickle.Cap", r.networkTrickleCap);
    v.required("Network.Trickle.Enabled", r.networkTrickleEnabled);
  }
  static FtpModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const FtpModel&) const = default;
};

}  // namespace cvm
