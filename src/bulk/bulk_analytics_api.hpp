#pragma once
// The steps of the Analytics menu of a bulk run: one detection setting of one sensor each, judged
// true or false, and the two lookups of the camera's object-tracking engine. Nothing here throws: a
// camera without a stored record, a refused value or no answer is false (or the lookup's fallback).
#include <optional>
#include <string>

#include "bulk/bulk_run.hpp"
#include "util/runtime.hpp"

namespace cvm {

class BulkAnalyticsAPI {
 public:
  // The sensor number is "1" to "4".
  static Task<bool> updateMotionDetection(const BulkRun& run, const BulkAnalyticsConfig& sensor, std::string number);
  // True only when the camera echoes "Alarm.Tamper.Enabled".
  static Task<bool> updateTamperDetection(const BulkRun& run, const BulkAnalyticsConfig& sensor, std::string number);
  // True only when the camera echoes "FaceDetect.<number>.Enabled".
  static Task<bool> updateFaceDetection(const BulkRun& run, const BulkAnalyticsConfig& sensor, std::string number);
  // The engine number must be a whole number; otherwise nothing is sent.
  static Task<bool> updateAnalyticsStatus(const BulkRun& run, std::string value, std::string number, std::string engine);
  static Task<bool> updateAIObjectDetectionMinConfidence(const BulkRun& run, std::string value, std::string number,
                                                         std::string engine);
  static Task<bool> updateStreamRedaction(const BulkRun& run, std::string redactionClass, std::string number);
  static Task<bool> updateMinConfidence(const BulkRun& run, std::string value);
  static Task<bool> updateSteam1Detection(const BulkRun& run, std::string value, std::string number);
  static Task<bool> updateSteam1Strength(const BulkRun& run, std::string value, std::string number);
  static Task<bool> updateSteam2Detection(const BulkRun& run, std::string value, std::string number);
  static Task<bool> updateSteam2Strength(const BulkRun& run, std::string value, std::string number);

  // The tracking engine of a single-sensor camera; 3 when the camera names none or cannot be asked.
  static Task<long long> getSingleSensorEngineDetail(const BulkRun& run);
  // "resourceGroup<n>" to the engine of sensor n; empty when the camera cannot be asked.
  static Task<OrderedPairs> getMultiSensorEngineDetail(const BulkRun& run);

  // What the camera takes for a mask strength: "3" for "Light", "9" for anything else.
  static std::string strengthNumber(const BulkPrivacyMask& mask);
  // A confidence for the camera: sensor 1 as a whole number (toward zero), others as a real (50.0).
  static std::string confidenceText(double value, int sensor);
};

}  // namespace cvm
