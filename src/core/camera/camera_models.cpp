/*
 * Turns the shared camera records into JSON and back, and gives their enumerations their text
 * forms. Writing puts the keys in a fixed order and keeps an absent value as null. Reading goes
 * through small helpers that throw std::invalid_argument on a value of the wrong kind, so a caller
 * gets a complete record or none. Keys that a reader does not ask for are ignored. The enumeration
 * texts come in separate forms, for records, for display and with the type name in front, and
 * these are not interchangeable.
 */
#include "core/camera/camera_models.hpp"

#include <stdexcept>

namespace cvm {
namespace {

// Returns a reference into j, or to one static null that outlives the call, so the result is
// usable only while j lives. A missing key and an explicit null look the same to the callers.
const Json& member(const Json& j, const char* key) {
  static const Json null;
  if (!j.is_object()) throw std::invalid_argument("expected a JSON object");
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// Missing and null are refused, but an empty text passes: {"name": ""} is accepted.
std::string requiredText(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
  return v.get<std::string>();
}

std::optional<std::string> optionalText(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text or null");
  return v.get<std::string>();
}

Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string cameraTypeName(CameraType t) { return t == CameraType::onvif ? "onvif" : "kAPI"; }

// For output only: cameraTypeFromName does not strip the prefix, so "CameraType.onvif" would read
// back as kAPI.
std::string toString(CameraType t) { return "CameraType." + cameraTypeName(t); }

// Cannot fail, and case counts: "ONVIF" and an empty name both give kAPI.
CameraType cameraTypeFromName(std::string_view name) {
  return name == "onvif" ? CameraType::onvif : CameraType::kAPI;
}

// A value outside the enumeration gets the multi-sensor label here, whereas toString(SensorType)
// throws for it.
std::string sensorTypeLabel(SensorType t) {
  switch (t) {
    case SensorType::singleSensorCamera:
      return "Single Sensor Camera";
    case SensorType::dualSensorCamera:
      return "Dual Sensor Camera";
    default:
      return "Multi Sensor Camera";
  }
}

std::string toString(SensorType t) {
  switch (t) {
    case SensorType::singleSensorCamera:
      return "SensorType.singleSensorCamera";
    case SensorType::dualSensorCamera:
      return "SensorType.dualSensorCamera";
    case SensorType::multiSensorCamera:
      return "SensorType.multiSensorCamera";
  }
  throw std::invalid_argument("unknown SensorType");
}

std::string toString(kapiMethod m) { return "kapiMethod.post"; }

// saveCameraSetting assigns this result straight to the record's field, so the empty result for
// notStarted clears the stored state, which is then written as null.
std::optional<std::string> storedText(FirmwareDownloadStatus s) {
  switch (s) {
    case FirmwareDownloadStatus::progress:
      return "progress";
    case FirmwareDownloadStatus::downloaded:
      return "downloaded";
    case FirmwareDownloadStatus::uploading:
      return "uploading";
    case FirmwareDownloadStatus::installing:
      return "installing";
    case FirmwareDownloadStatus::notStarted:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> storedText(FirmwareType t) {
  switch (t) {
    case FirmwareType::updateNow:
      return "updateNow";
    case FirmwareType::scheduled:
      return "scheduled";
    case FirmwareType::skipVersion:
      return "skipVersion";
    case FirmwareType::notSelected:
      return std::nullopt;
  }
  return std::nullopt;
}

Json Camera::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["productCode"] = productCode;
  j["model"] = model;
  j["hostName"] = hostName;
  j["firmwareVersion"] = firmwareVersion;
  j["mac"] = mac;
  j["camera_status"] = camera_status;
  j["group"] = textOrNull(group);
  j["cameraType"] = cameraTypeName(cameraType);
  j["interfaceIP"] = interfaceIP;
  return j;
}

Camera Camera::fromJson(const Json& j) {
  Camera c;
  c.name = requiredText(j, "name");
  c.productCode = requiredText(j, "productCode");
  c.model = requiredText(j, "model");
  c.hostName = requiredText(j, "hostName");
  c.firmwareVersion = requiredText(j, "firmwareVersion");
  c.mac = requiredText(j, "mac");
  c.interfaceIP = requiredText(j, "interfaceIP");
  c.camera_status = requiredText(j, "camera_status");
  c.group = optionalText(j, "group");
  const Json& type = member(j, "cameraType");
  // The type is the one lenient field: missing, null or a number such as 7 gives kAPI instead of
  // throwing, and toJson then writes "kAPI".
  c.cameraType = type.is_string() ? cameraTypeFromName(type.get_ref<const std::string&>()) : CameraType::kAPI;
  return c;
}

Json Device::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["productCode"] = productCode;
  j["model"] = model;
  j["hostName"] = hostName;
  j["firmwareVersion"] = firmwareVersion;
  j["mac"] = mac;
  j["interfaceIP"] = interfaceIP;
  j["camera_status"] = textOrNull(camera_status);
  j["group"] = textOrNull(group);
  j["cameraType"] = textOrNull(cameraType);
  return j;
}

// Unlike Camera, a Device may lack its status, and its cameraType stays free text: an unknown name
// survives a read and a write unchanged, while a number throws.
Device Device::fromJson(const Json& j) {
  Device d;
  d.name = requiredText(j, "name");
  d.productCode = requiredText(j, "productCode");
  d.model = requiredText(j, "model");
  d.hostName = requiredText(j, "hostName");
  d.firmwareVersion = requiredText(j, "firmwareVersion");
  d.mac = requiredText(j, "mac");
  d.interfaceIP = requiredText(j, "interfaceIP");
  d.camera_status = optionalText(j, "camera_status");
  d.group = optionalText(j, "group");
  d.cameraType = optionalText(j, "cameraType");
  return d;
}

Json StatusModel::toJson() const {
  Json j = Json::object();
  j["status"] = status;
  j["data"] = textOrNull(data);
  j["error"] = textOrNull(error);
  return j;
}

StatusModel StatusModel::fromJson(const Json& j) {
  StatusModel m;
  const Json& s = member(j, "status");
  // No conversion is made: 1 or "true" throws.
  if (!s.is_boolean()) throw std::invalid_argument("\"status\" must be a boolean");
  m.status = s.get<bool>();
  m.data = optionalText(j, "data");
  m.error = optionalText(j, "error");
  return m;
}

}  // namespace cvm
