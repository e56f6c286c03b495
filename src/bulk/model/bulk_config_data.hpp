#pragma once
// A bulk template: a named set of camera settings, in the one JSON form in which it is sent, stored
// and exported. Reading is strict (a value of the wrong kind anywhere refuses the whole template);
// writing gives every key in a fixed order, null where a field has no value, so that a template
// written, read and written again is the same text byte for byte.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/model/alarm_output.hpp"
#include "bulk/model/bulk_date_time.hpp"
#include "bulk/model/bulk_security.hpp"
#include "bulk/model/bulk_video.hpp"
#include "bulk/model/cifs_model.hpp"
#include "bulk/model/event_actions_model.hpp"
#include "bulk/model/ftp_model.hpp"
#include "bulk/model/picture_basic.hpp"
#include "bulk/model/smtp_model.hpp"
#include "bulk/model/template_values.hpp"
#include "bulk/model/video_streaming.hpp"

namespace cvm {

// A template that cannot be read. what() names the place (a JSON pointer such as
// "/new_video/stream/1/codec") and what is wrong there.
struct BulkTemplateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct BulkVideoConfig {
  std::optional<NumberMap<BulkPictureBasic>> picture_basic;  // by sensor
  std::optional<NumberMap<BulkVideo>> picture_addition;      // by sensor
  std::optional<TextMap<BulkVideoStream>> stream;            // by stream number "1" to "16"
  // The Video menu's feature sets: 0 picture_basic (and corridor mode), 1 picture_addition, 2 stream.
  std::optional<NumberMap<std::optional<TextSet>>> managed_features;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("picture_basic", r.picture_basic);
    v.optional("picture_addition", r.picture_addition);
    v.optional("stream", r.stream);
    v.optional("managed_features", r.managed_features);
  }
  static BulkVideoConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkVideoConfig&) const = default;
};

// Event recording of one sensor (also the memory-card recording part).
struct RecordSettings {
  std::optional<bool> enable_event_record;
  std::optional<std::string> record_source;
  std::optional<std::string> pre_event;
  std::optional<std::string> post_event;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("enable_event_record", r.enable_event_record);
    v.optional("record_source", r.record_source);
    v.optional("pre_event", r.pre_event);
    v.optional("post_event", r.post_event);
  }
  static RecordSettings fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const RecordSettings&) const = default;
};

struct BulkEventConfig {
  std::optional<SmtpModel> smtp;
  std::optional<FtpModel> ftp;
  std::optional<CifsModel> cifs;
  std::optional<NumberMap<SnapshotModel>> snapshot;          // by sensor
  std::optional<NumberMap<RecordSettings>> record_settings;  // by sensor
  std::optional<std::vector<EventActionsModel>> event_action;
  std::optional<AlarmConfig> alarm;
  std::optional<std::vector<std::string>> managed_features;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("smtp", r.smtp);
    v.optional("ftp", r.ftp);
    v.optional("cifs", r.cifs);
    v.optional("snapshot", r.snapshot);
    v.optional("record_settings", r.record_settings);
    v.optional("event_action", r.event_action);
    v.optional("alarm", r.alarm);
    v.optional("managed_features", r.managed_features);
  }
  static BulkEventConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkEventConfig&) const = default;
};

struct BulkAIObjectDetection {
  bool enable_ai = false;
  double minimum_confidence = 0;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("enable_ai", r.enable_ai);
    v.required("minimum_confidence", r.minimum_confidence);
  }
  static BulkAIObjectDetection fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkAIObjectDetection&) const = default;
};

struct BulkPrivacyMask {
  bool enable = false;
  std::string strength;  // as the browser names it

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("enable", r.enable);
    v.required("strength", r.strength);
  }
  static BulkPrivacyMask fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkPrivacyMask&) const = default;
};

struct StreamRedaction {
  std::string redaction_class;
  double minimum_confidence = 0;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("redaction_class", r.redaction_class);
    v.required("minimum_confidence", r.minimum_confidence);
  }
  static StreamRedaction fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const StreamRedaction&) const = default;
};

struct BulkAIPrivacyMask {
  std::optional<StreamRedaction> stream_redaction;
  std::optional<BulkPrivacyMask> stream1_ai_privacy_mask;
  std::optional<BulkPrivacyMask> stream2_ai_privacy_mask;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("stream_redaction", r.stream_redaction);
    v.optional("stream1_ai_privacy_mask", r.stream1_ai_privacy_mask);
    v.optional("stream2_ai_privacy_mask", r.stream2_ai_privacy_mask);
  }
  static BulkAIPrivacyMask fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkAIPrivacyMask&) const = default;
};

// Analytics of one sensor.
struct BulkAnalyticsConfig {
  bool motion_detection = false;
  bool tamper_detection = false;
  bool face_detection = false;
  std::optional<BulkAIObjectDetection> ai_Object_Detection;
  std::optional<BulkAIPrivacyMask> ai_privacy_mask;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.required("motion_detection", r.motion_detection);
    v.required("tamper_detection", r.tamper_detection);
    v.required("face_detection", r.face_detection);
    v.optional("ai_Object_Detection", r.ai_Object_Detection);
    v.optional("ai_privacy_mask", r.ai_privacy_mask);
  }
  static BulkAnalyticsConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkAnalyticsConfig&) const = default;
};

// The memory-card recording part: read, stored and written, applied by no step.
struct BulkEdgeRecordingConfig {
  std::optional<std::string> sd_card_management;
  std::optional<RecordSettings> record_settings;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("sd_card_management", r.sd_card_management);
    v.optional("record_settings", r.record_settings);
  }
  static BulkEdgeRecordingConfig fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkEdgeRecordingConfig&) const = default;
};

struct OfflineRecording {
  std::optional<std::string> record_ip_address;
  std::optional<std::string> pre_event;
  std::optional<std::string> post_event;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("record_ip_address", r.record_ip_address);
    v.optional("pre_event", r.pre_event);
    v.optional("post_event", r.post_event);
  }
  static OfflineRecording fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const OfflineRecording&) const = default;
};

struct BulkConfigData {
  std::optional<std::string> templateName;  // JSON key "template"; unique among stored templates
  std::optional<std::string> description;
  std::optional<std::string> group;   // camera group name, stored in the camera's record first
  std::optional<std::string> sensor;  // "Single Sensor Camera", "Dual Sensor Camera", "Multi Sensor Camera"
  std::optional<BulkSecurity> security;
  std::optional<BulkDateTime> date_time;
  std::optional<NumberMap<BulkOSD>> osd;  // by sensor
  std::optional<std::vector<std::string>> date_osd_managed_feature;
  std::optional<BulkVideoConfig> new_video;
  std::optional<BulkEventConfig> event;
  NumberMap<BulkAnalyticsConfig> analytics;  // by sensor
  std::optional<std::vector<std::string>> analytics_managed_feature;
  std::optional<BulkEdgeRecordingConfig> edge_recording;
  std::optional<std::vector<std::string>> selected_menus;
  std::optional<OfflineRecording> offline_recording;

  template <class Self, class V>
  static void fields(Self& r, V& v) {
    v.optional("template", r.templateName);
    v.optional("description", r.description);
    v.optional("group", r.group);
    v.optional("sensor", r.sensor);
    v.optional("security", r.security);
    v.optional("date_time", r.date_time);
    v.optional("osd", r.osd);
    v.optional("date_osd_managed_feature", r.date_osd_managed_feature);
    v.optional("new_video", r.new_video);
    v.optional("event", r.event);
    v.withDefault("analytics", r.analytics, NumberMap<BulkAnalyticsConfig>());
    v.optional("analytics_managed_feature", r.analytics_managed_feature);
    v.optional("edge_recording", r.edge_recording);
    v.optional("selected_menus", r.selected_menus);
    v.optional("offline_recording", r.offline_recording);
  }
  // Throws BulkTemplateError.
  static BulkConfigData fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const BulkConfigData&) const = default;

  // The template in JSON text: decoded (nesting bounded), required to be an object, then read.
  // Throws BulkTemplateError naming what is wrong.
  static BulkConfigData fromJsonText(std::string_view text);
  // The compact JSON text of toJson(), reals always with a fraction or an exponent.
  std::string toJsonText() const;
};

}  // namespace cvm
