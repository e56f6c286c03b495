#pragma once
// Records and enumerations shared across subsystems, with their fixed JSON forms.
#include <optional>
#include <string>

#include "core/routes/reply.hpp"

namespace cvm {

// Access kind of a camera. Records and replies carry the member name ("kAPI", "onvif").
enum class CameraType { kAPI, onvif };
std::string cameraTypeName(CameraType t);            // "kAPI" / "onvif"
std::string toString(CameraType t);                  // "CameraType.kAPI"
CameraType cameraTypeFromName(std::string_view name);  // exact member name, else kAPI

enum class SensorType { singleSensorCamera, dualSensorCamera, multiSensorCamera };
std::string sensorTypeLabel(SensorType t);
std::string toString(SensorType t);

enum class kapiMethod { post };
std::string toString(kapiMethod m);

// Firmware download state kept in a camera record; notStarted carries no text.
enum class FirmwareDownloadStatus { progress, downloaded, uploading, installing, notStarted };
std::optional<std::string> storedText(FirmwareDownloadStatus s);
// Chosen way of updating a camera's firmware; notSelected carries no text.
enum class FirmwareType { notSelected, updateNow, scheduled, skipVersion };
std::optional<std::string> storedText(FirmwareType t);

// The reader of each record throws std::invalid_argument (or a nlohmann error) on a value of the
// wrong kind.
struct Camera {
  std::string name, productCode, model, hostName, firmwareVersion, mac, interfaceIP, camera_status;
  std::optional<std::string> group;
  CameraType cameraType = CameraType::kAPI;

  Json toJson() const;
  static Camera fromJson(const Json& j);
};

struct Device {
  std::string name, productCode, model, hostName, firmwareVersion, mac, interfaceIP;
  std::optional<std::string> camera_status, group, cameraType;

  Json toJson() const;
  static Device fromJson(const Json& j);
};

struct StatusModel {
  bool status = false;
  std::optional<std::string> data, error;

  Json toJson() const;
  static StatusModel fromJson(const Json& j);
};

}  // namespace cvm
