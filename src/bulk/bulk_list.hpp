/*
 * Defines the settings of a bulk run as one macro list and derives from it the BulkList enum and
 * its size; bulk_list.cpp expands the same list into the table of texts. CVM_BULK_LIST takes a
 * macro X and calls it as X(member, label) for each setting, while the group macros before it
 * produce the calls that repeat by sensor, stream or event action. Enum, size and table therefore
 * agree on order and length, and a new setting needs one entry in the list. Renaming a member or
 * rewording a label also changes the texts that the lookup functions return.
 */
#pragma once
// Every setting that a bulk run sends, one member each. The member keys the setting's result; its
// member name is what a reply lists as failed; its key tag (the label with "_" for every blank) names
// the setting's entry in the report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvm {

// One sensor's members (s is empty for sensor 1, else s2, s3, s4; n is the sensor's number).
#define CVM_BULK_OSD(X, s, n)                         \
  X(s##textSize, "Sensor-" #n " Text Size")           \
  X(s##dateTime, "Sensor-" #n " Date Time")           \
  X(s##dateDisplayFormat, "Sensor-" #n " Date Display Format") \
  X(s##position, "Sensor-" #n " Position")            \
  X(s##cameraName, "Sensor-" #n " cameraName")

// The prefix is pasted on before X sees the name, and #n becomes a literal that joins its
// neighbours: s3 and 3 give X(s3corridorMode, "Sensor-3 Corridor Mode"), an empty s and 1 give
// X(corridorMode, "Sensor-1 Corridor Mode"). The four corridorMode members are also written out in
// kCorridorKeys in bulk_offline_steps.cpp, in sensor order, so a rename has to reach that array
// too.
#define CVM_BULK_PICTURE_BASIC(X, s, n)                   \
  X(s##corridorMode, "Sensor-" #n " Corridor Mode")       \
  X(s##exposureProfile, "Sensor-" #n " Exposure Profile") \
  X(s##exposureMethod, "Sensor-" #n " Exposure Method")   \
  X(s##minExposure, "Sensor-" #n " Min Exposure")         \
  X(s##maxExposure, "Sensor-" #n " Max Exposure")         \
  X(s##exposureOffset, "Sensor-" #n " Exposure Offset")   \
  X(s##maxGain, "Sensor-" #n " Max Gain")                 \
  X(s##exposureTime, "Sensor-" #n " Exposure Time")       \
  X(s##manualGain, "Sensor-" #n " Manual Gain")           \
  X(s##frequency, "Sensor-" #n " Frequency")              \
  X(s##flickerlessMode, "Sensor-" #n " Flickerless Mode")

// The list calls this group sensor by sensor and not through CVM_BULK_FOUR_SENSORS, because the
// day and night members of a sensor follow directly on its picture members and sensor 2 has none
// to follow. Member and label can differ in wording: s2 and 2 turn the blue entry into s2blue with
// "Sensor-2 Manual blue balance", whose key tag is "Sensor-2_Manual_blue_balance".
#define CVM_BULK_PICTURE_ADDITION(X, s, n)            \
  X(s##brightness, "Sensor-" #n " Brightness")        \
  X(s##contrast, "Sensor-" #n " Contrast")            \
  X(s##saturation, "Sensor-" #n " Saturation")        \
  X(s##sharpness, "Sensor-" #n " Sharpness")          \
  X(s##wdr, "Sensor-" #n " WDR")                      \
  X(s##defog, "Sensor-" #n " Defog")                  \
  X(s##whiteBalance, "Sensor-" #n " White Balance")   \
  X(s##blue, "Sensor-" #n " Manual blue balance")     \
  X(s##red, "Sensor-" #n " Manual red balance")

// Sensor 2 has no infrared illuminator or day and night settings.
#define CVM_BULK_DAY_NIGHT(X, s, n)                                 \
  X(s##irIlluminator, "Sensor-" #n " IR illuminator")               \
  X(s##dayNightMode, "Sensor-" #n " Day Night Mode")                \
  X(s##dayNightSensitivity, "Sensor-" #n " Day Night Sensitivity")  \
  X(s##nightDaySensitivity, "Sensor-" #n " Night Day Sensitivity")

// Numbered by stream (1 to 16), though the labels say "Sensor-".
#define CVM_BULK_STREAM(X, s, n)                  \
  X(s##codec, "Sensor-" #n " Codec")              \
  X(s##resolution, "Sensor-" #n " Resolution")    \
  X(s##frameRate, "Sensor-" #n " Frame Rate")     \
  X(s##bitrate, "Sensor-" #n " Bitrate")          \
  X(s##maxBitRate, "Sensor-" #n " Max Bit Rate")  \
  X(s##quality, "Sensor-" #n " Quality")          \
  X(s##maxGOP, "Sensor-" #n " Max GOP")           \
  X(s##rateControl, "Sensor-" #n " Rate Control") \
  X(s##gopLength, "Sensor-" #n " GOP Length")

// With an empty prefix this gives recordSnapshotEnabled and recordSnapshotStreamId, which clash
// with no other member, so all four sensors can go through CVM_BULK_FOUR_SENSORS.
#define CVM_BULK_SNAPSHOT(X, s, n)                                     \
  X(s##recordSnapshotEnabled, "Sensor-" #n " Record Snapshot Enabled") \
  X(s##recordSnapshotStreamId, "Sensor-" #n " Record snapshot Stream Id")

// For the prefixes s2, s3 and s4 only. An empty prefix would produce recordPreEvent and
// recordPostEvent, which the list already uses at its end for the offline recording times, and an
// enum with the same enumerator twice does not compile. Sensor 1 therefore has
// recordRecordSettingPreEvent and recordRecordSettingPostEvent in the list, with labels that
// follow the same pattern as here.
#define CVM_BULK_RECORD(X, s, n)                              \
  X(s##recordEventEnabled, "Sensor-" #n " Record Enabled")    \
  X(s##recordSource, "Sensor-" #n " Record Source")           \
  X(s##recordPreEvent, "Sensor-" #n " Record Pre Event")      \
  X(s##recordPostEvent, "Sensor-" #n " Record Post Event")

// The last four entries hold two numbers: n is the sensor, while stream1 and stream2 are fixed
// parts of the name and label. With s3 and 3 the entry for the second stream's switch is
// s3stream2AiPrivacyMaskEnable, "Sensor-3 Stream-2 AI Privacy Enable". The label drops the word
// "Mask", so one text cannot be worked out from the other.
#define CVM_BULK_ANALYTICS(X, s, n)                                                         \
  X(s##motionDetection, "Sensor-" #n " MotionDetection")                                    \
  X(s##tamperDetection, "Sensor-" #n " Tamper Detection")                                   \
  X(s##faceDetection, "Sensor-" #n " Face Detection")                                       \
  X(s##aiObjectDetectionEnable, "Sensor-" #n " AI Object Detection Enable")                 \
  X(s##aiObjectDetectionMinConfidence, "Sensor-" #n " AI Object Detection Min Confidence")  \
  X(s##streamRedactionClass, "Sensor-" #n " Stream Redaction Class")                        \
  X(s##streamRedactionMinConfidence, "Sensor-" #n " Stream Redaction Min Confidence")       \
  X(s##stream1AiPrivacyMaskEnable, "Sensor-" #n " Stream-1 AI Privacy Enable")              \
  X(s##stream1AiPrivacyMaskStrength, "Sensor-" #n " Stream-1 AI Privacy Strength")          \
  X(s##stream2AiPrivacyMaskEnable, "Sensor-" #n " Stream-2 AI Privacy Enable")              \
  X(s##stream2AiPrivacyMaskStrength, "Sensor-" #n " Stream-2 AI Privacy Strength")

// Here the number is that of an event action, not of a sensor, and it is pasted on the end of the
// name: 3 gives eventOutput3 with "Event Action output-3". There is no prefix parameter, so
// CVM_BULK_FOUR_SENSORS, which passes three arguments, cannot drive this macro; the list calls it
// for 1 to 5 itself.
#define CVM_BULK_EVENT_ACTION(X, n)                     \
  X(eventOutput##n, "Event Action output-" #n)         \
  X(eventRecord##n, "Event Action Record-" #n)         \
  X(eventSnapshot##n, "Event Action snapshot-" #n)     \
  X(eventEmail##n, "Event Action email-" #n)           \
  X(eventFtp##n, "Event Action ftp-" #n)               \
  X(eventCifs##n, "Event Action cifs-" #n)

// M is a group macro with the parameters (X, s, n). The empty second argument of the first call is
// deliberate: pasting nothing onto textSize leaves textSize, so sensor 1's members carry no prefix
// and must not clash with a name written directly in the list. The output is ordered by sensor,
// all of M's members for sensor 1 first, then those for sensor 2, and so on. With CVM_BULK_STREAM
// the four numbers are streams 1 to 4, and the list adds streams 5 to 16 one call at a time.
#define CVM_BULK_FOUR_SENSORS(M, X) M(X, , 1) M(X, s2, 2) M(X, s3, 3) M(X, s4, 4)

// The members in their order. Where a sensor lacks a setting of the rule, its member stands written
// out: sensor 1's record settings, sensor 3's red and sensor 4's white balance are named by hand.
#define CVM_BULK_LIST(X)                                                                          \
  X(securityProfileSetup, "Security setup")                                                       \
  X(securityAuthentication, "Security Authentication")                                            \
  X(securityVideoAuthentication, "Security Video Authentication")                                 \
  X(securityHttpsMethod, "Security HTTPS Method")                                                 \
  X(securityHttpPort, "Security HTTP Port Number")                                                \
  X(securityHttpsPort, "Security HTTPs Port Number")                                              \
  X(dateFormat, "DateFormat  setup")                                                              \
  X(timeFormat, "TimeFormat setup")                                                               \
  X(timeZone, "TimeZone setup")                                                                   \
  X(enableNTP, "Enable NTP")                                                                      \
  X(ntpServer, "Ntp Server")                                                                      \
  X(dateSetup, "Date setup")                                                                      \
  X(timeSetup, "Time setup")                                                                      \
  CVM_BULK_FOUR_SENSORS(CVM_BULK_OSD, X)                                                          \
  CVM_BULK_FOUR_SENSORS(CVM_BULK_PICTURE_BASIC, X)                                                \
  CVM_BULK_PICTURE_ADDITION(X, , 1)                                                               \
  CVM_BULK_DAY_NIGHT(X, , 1)                                                                      \
  CVM_BULK_PICTURE_ADDITION(X, s2, 2)                                                             \
  CVM_BULK_PICTURE_ADDITION(X, s3, 3)                                                             \
  CVM_BULK_DAY_NIGHT(X, s3, 3)                                                                    \
  CVM_BULK_PICTURE_ADDITION(X, s4, 4)                                                             \
  CVM_BULK_DAY_NIGHT(X, s4, 4)                                                                    \
  CVM_BULK_FOUR_SENSORS(CVM_BULK_STREAM, X)                                                       \
  CVM_BULK_STREAM(X, s5, 5) CVM_BULK_STREAM(X, s6, 6) CVM_BULK_STREAM(X, s7, 7)                   \
  CVM_BULK_STREAM(X, s8, 8) CVM_BULK_STREAM(X, s9, 9) CVM_BULK_STREAM(X, s10, 10)                 \
  CVM_BULK_STREAM(X, s11, 11) CVM_BULK_STREAM(X, s12, 12) CVM_BULK_STREAM(X, s13, 13)             \
  CVM_BULK_STREAM(X, s14, 14) CVM_BULK_STREAM(X, s15, 15) CVM_BULK_STREAM(X, s16, 16)             \
  X(smtpRecipient, "SMTP Recipient")                                                              \
  X(smtpSender, "SMTP Sender")                                                                    \
  X(smtpServerPort, "SMTP Server Port")                                                           \
  X(smtpServer, "SMTP Server")                                                                    \
  X(smtpAuthEnabled, "SMTP AuthEnabled")                                                          \
  X(smtpUserName, "SMTP User Name")                                                               \
  X(smtpPassword, "SMTP Password")                                                                \
  X(ftpEnabled, "FTP Enabled")                                                                    \
  X(ftpSecureEnabled, "FTP Secure Enabled")                                                       \
  X(ftpServer, "FTP Server")                                                                      \
  X(ftpServerPort, "FTP Server Port")                                                             \
  X(ftpUserName, "FTP UserName")                                                                  \
  X(ftpPassword, "FTP Password")                                                                  \
  X(ftpUploadPath, "FTP upload path")                                                             \
  X(networkTrickleEnabled, "Network Trick Enabled")                                               \
  X(networkTrickleCap, "Network Trickle Cap")                                                     \
  X(cifsEnabled, "CIFS Enabled")                                                                  \
  X(cifsNetworkPath, "CIFS NetworkPath")                                                          \
  X(cifsDomain, "CIFS Domain")                                                                    \
  X(cifsUserName, "CIFS UserName")                                                                \
  X(cifsPassword, "CIFS password")                                                                \
  CVM_BULK_FOUR_SENSORS(CVM_BULK_SNAPSHOT, X)                                                     \
  X(recordEventEnabled, "Sensor-1 Record Enabled")                                                \
  X(recordSource, "Sensor-1 Record Source")                                                       \
  X(recordRecordSettingPreEvent, "Sensor-1 Record Pre Event")                                     \
  X(recordRecordSettingPostEvent, "Sensor-1 Record Post Event")                                   \
  CVM_BULK_RECORD(X, s2, 2) CVM_BULK_RECORD(X, s3, 3) CVM_BULK_RECORD(X, s4, 4)                   \
  CVM_BULK_FOUR_SENSORS(CVM_BULK_ANALYTICS, X)                                                    \
  CVM_BULK_EVENT_ACTION(X, 1) CVM_BULK_EVENT_ACTION(X, 2) CVM_BULK_EVENT_ACTION(X, 3)             \
  CVM_BULK_EVENT_ACTION(X, 4) CVM_BULK_EVENT_ACTION(X, 5)                                         \
  X(alarmInputEnable1, "alarm input enabled-1")                                                   \
  X(alarmInputEnable2, "alarm input enabled-2")                                                   \
  X(alarmInputNormal1, "alarm input normal-1")                                                    \
  X(alarmInputNormal2, "alarm input normal-2")                                                    \
  X(alarmInputAction1, "alarm input action-1")                                                    \
  X(alarmInputAction2, "alarm input action-2")                                                    \
  X(alarmOutputDuration1, "alarm output duration-1")                                              \
  X(alarmOutputDuration2, "alarm output duration-2")                                              \
  X(alarmOutputType1, "alarm output type-1")                                                      \
  X(alarmOutputType2, "alarm output type-2")                                                      \
  X(recordIpAddress, "Record IP Address")                                                         \
  X(recordPreEvent, "Pre Event")                                                                  \
  X(recordPostEvent, "Post Event")

// The values run from 0 without gaps in list order: securityProfileSetup is 0 and recordPostEvent,
// the last, is 400. names() in bulk_list.cpp uses the value as a table index, so an enumerator
// must not get a value of its own or be added outside the list. Inserting a setting shifts the
// numbers of those after it, while their member names stay the same. More than 256 members do not
// fit an eight-bit type, and the scoped enum keeps short names such as red out of the namespace.
enum class BulkList : std::uint16_t {
// Keeps the name and drops the label: X(wdr, "Sensor-1 WDR") leaves "wdr,". An enum may end with a
// comma, so the last entry needs no special form.
#define CVM_BULK_MEMBER(name, label) name,
  CVM_BULK_LIST(CVM_BULK_MEMBER)
#undef CVM_BULK_MEMBER
};

// Name and label are both ignored, so an entry counts as one whatever it contains.
#define CVM_BULK_COUNT(name, label) +1
// The leading 0 makes the expansion a plain sum, 0 +1 +1 and so on. It comes to 401: 13 security
// and time, 20 text overlay, 92 picture with day and night, 144 stream, 21 mail, FTP, trickle and
// CIFS, 8 snapshot, 16 record, 44 analytics, 30 event action, 10 alarm and 3 offline recording. It
// is also the length of the text table, where a number set by hand and too high would leave empty
// names at the end without a compile error.
inline constexpr std::size_t kBulkListSize = 0 CVM_BULK_LIST(CVM_BULK_COUNT);
#undef CVM_BULK_COUNT

// The member name ("s3corridorMode"): what "failed_operations" lists.
std::string_view memberName(BulkList key);
// "BulkList." followed by the member name.
std::string toString(BulkList key);
// The display text ("Sensor-3 Corridor Mode").
std::string_view label(BulkList key);
// The label with every blank replaced by "_": the name of the setting's report entry.
std::string keyTag(BulkList key);

// The record-settings keys of one sensor.
struct BulkRecordKeys {
  // getBulkListKeysForSensor fills these by position, and all four have the same type, so the
  // compiler would not notice a changed order. For sensor 2 they are s2recordEventEnabled,
  // s2recordSource, s2recordPreEvent and s2recordPostEvent.
  BulkList enabled, source, pre, post;
};
// For sensors 1 to 4; any other number is a caller's error (std::out_of_range).
BulkRecordKeys getBulkListKeysForSensor(int sensor);

}  // namespace cvm
