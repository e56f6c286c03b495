/*
 * Checks how JSON becomes camera, device and status records and how they are written back. The
 * camera cases start from one complete object, change or erase a single key in a copy of it, and
 * look at the record or the std::invalid_argument that results. Writers are held to their key
 * order as well as their values, so a mere reordering fails here. The last test fixes the
 * enumeration texts, which differ between toString, labels and storage.
 */
#include "core/camera/camera_models.hpp"

#include <gtest/gtest.h>
#include "support/test_helpers.hpp"

namespace cvm {
namespace {
using test::keysOf;

// Builds a new object on every call, so a test can erase or overwrite keys without affecting the
// next case.
Json cameraJson() {
  return Json::parse(R"({"name": "Cam", "productCode": "P1", "model": "M1", "hostName": "10.0.0.2",
    "firmwareVersion": "1.0", "mac": "00:11:22:33:44:55", "interfaceIP": "10.0.0.1",
    "camera_status": "Normal", "group": "Hall", "cameraType": "onvif"})");
}

TEST(Camera, CameraTypeIsMatchedExactly) {
  // Only the exact text "onvif" selects onvif. Other casing, null and even a number fall back to
  // kAPI instead of throwing.
  const std::pair<Json, CameraType> cases[] = {
      {"onvif", CameraType::onvif}, {"ONVIF", CameraType::kAPI}, {"kAPI", CameraType::kAPI},
      {nullptr, CameraType::kAPI},  {7, CameraType::kAPI},
  };
  for (const auto& [value, expected] : cases) {
    Json j = cameraJson();
    j["cameraType"] = value;
    EXPECT_EQ(Camera::fromJson(j).cameraType, expected) << value.dump();
  }
  Json j = cameraJson();
  j.erase("cameraType");
  EXPECT_EQ(Camera::fromJson(j).cameraType, CameraType::kAPI);
}

TEST(Camera, RequiredTextsAndOptionalGroup) {
  for (const char* key : {"name", "productCode", "model", "hostName", "firmwareVersion", "mac", "interfaceIP",
                          "camera_status"}) {
    Json missing = cameraJson();
    missing.erase(key);
    EXPECT_THROW(Camera::fromJson(missing), std::invalid_argument) << key;
    // Null is tried apart from absence, because a reader that only asks whether the key exists
    // would let it through.
    Json null = cameraJson();
    null[key] = nullptr;
    EXPECT_THROW(Camera::fromJson(null), std::invalid_argument) << key;
  }
  Json wrongGroup = cameraJson();
  // Optional does not mean unchecked: a number in place of the text still throws.
  wrongGroup["group"] = 1;
  EXPECT_THROW(Camera::fromJson(wrongGroup), std::invalid_argument);

  Json noGroup = cameraJson();
  noGroup.erase("group");
  Camera c = Camera::fromJson(noGroup);
  EXPECT_EQ(c.group, std::nullopt);
  EXPECT_TRUE(c.toJson()["group"].is_null());
}

TEST(SharedModels, WritersKeepTheirKeyOrder) {
  Camera c = Camera::fromJson(cameraJson());
  // A camera writes interfaceIP last, while the device below writes it before camera_status, so
  // the two orders must not be merged.
  EXPECT_EQ(keysOf(c.toJson()),
            (std::vector<std::string>{"name", "productCode", "model", "hostName", "firmwareVersion", "mac",
                                      "camera_status", "group", "cameraType", "interfaceIP"}));
  EXPECT_EQ(c.toJson()["cameraType"], "onvif");

  // The input leaves out camera_status, group and cameraType; the device must accept that and
  // write all three keys anyway.
  Device d = Device::fromJson(Json::parse(R"({"name": "Cam", "productCode": "P1", "model": "M1",
    "hostName": "10.0.0.2", "firmwareVersion": "1.0", "mac": "m", "interfaceIP": "10.0.0.1"})"));
  Json dj = d.toJson();
  EXPECT_EQ(keysOf(dj),
            (std::vector<std::string>{"name", "productCode", "model", "hostName", "firmwareVersion", "mac",
                                      "interfaceIP", "camera_status", "group", "cameraType"}));
  EXPECT_TRUE(dj["camera_status"].is_null());
  EXPECT_TRUE(dj["cameraType"].is_null());
  // The written nulls must be readable again and give the same output.
  EXPECT_EQ(Device::fromJson(dj).toJson(), dj);

  StatusModel s{true, "done", std::nullopt};
  EXPECT_EQ(s.toJson().dump(), R"({"status":true,"data":"done","error":null})");
}

TEST(SharedModels, ReadersRefuseWrongKinds) {
  // The text "true" is not converted to a boolean, and a missing status has no default.
  EXPECT_THROW(StatusModel::fromJson(Json::parse(R"({"status": "true"})")), std::invalid_argument);
  EXPECT_THROW(StatusModel::fromJson(Json::parse(R"({"data": "x"})")), std::invalid_argument);
  EXPECT_FALSE(StatusModel::fromJson(Json::parse(R"({"status": false, "error": null})")).status);
  EXPECT_THROW(Device::fromJson(Json::parse(R"({"name": "Cam"})")), std::invalid_argument);
  EXPECT_THROW(Device::fromJson(Json::array()), std::invalid_argument);
}

TEST(SharedModels, EnumerationTexts) {
  EXPECT_EQ(toString(CameraType::onvif), "CameraType.onvif");
  EXPECT_EQ(toString(SensorType::dualSensorCamera), "SensorType.dualSensorCamera");
  EXPECT_EQ(sensorTypeLabel(SensorType::singleSensorCamera), "Single Sensor Camera");
  EXPECT_EQ(sensorTypeLabel(SensorType::dualSensorCamera), "Dual Sensor Camera");
  EXPECT_EQ(sensorTypeLabel(SensorType::multiSensorCamera), "Multi Sensor Camera");
  EXPECT_EQ(toString(kapiMethod::post), "kapiMethod.post");
  EXPECT_EQ(storedText(FirmwareDownloadStatus::installing), "installing");
  // The values notStarted and notSelected have no stored text, so callers must handle an empty
  // optional.
  EXPECT_EQ(storedText(FirmwareDownloadStatus::notStarted), std::nullopt);
  EXPECT_EQ(storedText(FirmwareType::skipVersion), "skipVersion");
  EXPECT_EQ(storedText(FirmwareType::notSelected), std::nullopt);
}

}  // namespace
}  // namespace cvm
