// Readers of the camera's stream and lens descriptions, and the replies of their typed results.
// Camera text is read by hand: no regular expression engine sees it.
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"
#include "util/text_codec.hpp"
#include "video/video_configuration.hpp"

namespace cvm {
namespace {

using C = VideoConfiguration;

enum class Kind { text, list, number };

struct Answered {
  std::string key;
  Kind kind = Kind::text;
};

constexpr std::string_view kCodecs[] = {"H264", "H264Plus", "H265", "H265Plus"};

// A stream element without its "Stream.<n>." prefix ("Codec", "H265.GOP.Valid") under the browser's key.
std::optional<Answered> streamElement(std::string_view rest) {
  if (rest == "Codec") return Answered{"StreamCodec"};
  if (rest == "Codec.Valid") return Answered{"Stream.Codec.Valid", Kind::list};
  if (rest == "FrameRate") return Answered{"StreamFrameRate", Kind::number};
  if (rest == "FrameRate.Valid") return Answered{"Stream.FrameRate.Valid"};
  if (rest == "Resolution") return Answered{"StreamResolution"};
  if (rest == "Resolution.Valid") return Answered{"StreamResolution.Valid", Kind::list};
  for (std::string_view codec : kCodecs) {
    if (!rest.starts_with(codec) || rest.substr(codec.size(), 1) != ".") continue;
    const std::string_view element = rest.substr(codec.size() + 1);
    const std::string key = "Stream." + std::string(rest);
    if (element == "RateControl") return Answered{key};
    if (element == "RateControl.Valid") return Answered{key, Kind::list};
    // The allowed qualities are not answered.
    if (element == "Quality") return Answered{key};
    for (std::string_view e : {"CBRBitrate", "CVBRMaxBitrate", "GOP"})
      if (element == e || (element.starts_with(e) && element.substr(e.size()) == ".Valid")) return Answered{key};
    if (codec.ends_with("Plus") && (element == "MaxGOP" || element == "MaxGOP.Valid")) return Answered{key};
  }
  return std::nullopt;
}

// "Stream.<digits>." at the start of a key: its length, or 0.
std::size_t streamPrefix(std::string_view key) {
  if (!key.starts_with("Stream.")) return 0;
  std::size_t at = 7;
  while (at < key.size() && std::isdigit(static_cast<unsigned char>(key[at]))) ++at;
  return at > 7 && at < key.size() && key[at] == '.' ? at + 1 : 0;
}

// The picture keys that the image-source read answers besides its streams.
std::optional<Answered> imageSourceKey(std::string_view key) {
  static const std::map<std::string, Kind, std::less<>> keys = {
      {"ImageSource.Exposure.Mode.Valid", Kind::list},
      {"ImageSource.Exposure.Auto.WdrMode.Valid", Kind::list},
      {"ImageSource.Exposure.Auto.Defog.Valid", Kind::list},
      {"ImageSource.Sensor.Rotation", Kind::text},
      {"ImageSource.Exposure.Mode", Kind::text},
      {"ImageSource.Exposure.Auto.WdrMode", Kind::text},
      {"ImageSource.Exposure.Auto.Defog", Kind::text},
      {"ImageSource.Sensor.FlickerFreq", Kind::text},
      {"ImageSource.Sensor.Flickerless", Kind::text},
      {"ImageSource.Device.IR.IlluminationControl", Kind::text},
      {"ImageSource.Device.DayNight.DTNConfiguredThreshold", Kind::text},
      {"ImageSource.Device.DayNight.DTNConfiguredThreshold.Valid", Kind::text},
      {"ImageSource.Device.DayNight.Mode", Kind::text},
      {"ImageSource.Device.DayNight.Mode.Valid", Kind::text},
      {"ImageSource.Device.DayNight.NTDConfiguredThreshold", Kind::text},
      {"ImageSource.Device.DayNight.NTDConfiguredThreshold.Valid", Kind::text},
      {"ImageSource.WB.Mode", Kind::text},
      {"ImageSource.WB.Mode.Valid", Kind::text},
      {"ImageSource.WB.Manual.RGain", Kind::text},
      {"ImageSource.WB.Manual.RGain.Valid", Kind::text},
      {"ImageSource.WB.Manual.BGain", Kind::text},
      {"ImageSource.WB.Manual.BGain.Valid", Kind::text},
  };
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return Answered{it->first, it->second};
}

// "a|\"b\"|c" -> ["a", "b", "c"]: split at every "|", every double quote removed, nothing trimmed.
std::vector<std::string> listOf(std::string_view value) {
  std::vector<std::string> out = text::split(value, '|');
  for (auto& item : out) std::erase(item, '"');
  return out;
}

double numberOf(const std::string& value) {
  auto n = C::readNumber(value);
  if (!n) throw std::invalid_argument("Invalid number: \"" + value + "\"");
  return *n;
}

// Reads the pairs strictly, each line's key through `answer` (none drops the line), then gives each
// value the form of its answered key. A value that is not the number its key needs fails the read.
template <class Answer>
Result<StreamSettings> readStreamPairs(std::string_view body, Answer answer, std::vector<int> streamNumber) {
  std::map<std::string, Kind, std::less<>> kinds;
  OrderedPairs pairs = CommonUtils::parseStrictPairs(body, [&](const std::string& key) -> std::string {
    auto answered = answer(key);
    if (!answered) return {};
    kinds[answered->key] = answered->kind;
    return answered->key;
  });
  StreamSettings out;
  out.streamNumber = std::move(streamNumber);
  try {
    for (auto& [key, value] : pairs) {
      auto kind = kinds.find(key);
      if (kind == kinds.end()) continue;  // a dropped line
      switch (kind->second) {
        case Kind::text: out.settings.emplace_back(key, std::move(value)); break;
        case Kind::list: out.settings.emplace_back(key, listOf(value)); break;
        case Kind::number: out.settings.emplace_back(key, numberOf(value)); break;
      }
    }
  } catch (const std::exception& e) {
    return Failure{FailureKind::unreadableReply, "Invalid data format: " + failureText(e)};
  }
  return out;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string withoutBlanks(std::string_view name) {
  std::string out;
  for (char c : name)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// Puts a named entry; a name that comes again replaces the earlier entry in its place.
template <class V>
void put(std::vector<std::pair<std::string, V>>& entries, std::string name, V value) {
  for (auto& entry : entries) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(name), std::move(value));
}

// A command line: "<name> = <param>, <param>", or a bare name. The name loses its blanks; the
// parameters are trimmed, empty ones kept.
void readCommand(std::string_view line, LensExplanation& out) {
  const std::size_t eq = line.find('=', 1);
  if (eq == std::string_view::npos || eq + 1 >= line.size()) {
    put(out.commands, std::string(line), std::vector<std::string>{});
    return;
  }
  std::vector<std::string> params;
  for (const auto& piece : text::split(text::trim(line.substr(eq + 1)), ','))
    params.emplace_back(text::trim(piece));
  put(out.commands, withoutBlanks(line.substr(0, eq)), std::move(params));
}

// A range line: "<word>.Valid=[<lower>..<upper>]" (anything after "]" ignored); other lines are not ranges.
void readRange(std::string_view line, LensExplanation& out) {
  std::size_t w = 0;
  while (w < line.size() && isWordChar(line[w])) ++w;
  constexpr std::string_view kValid = ".Valid=[";
  if (w == 0 || line.substr(w, kValid.size()) != kValid) return;
  const std::string_view range = line.substr(w + kValid.size());
  // The first ".." after at least one character, then the first "]" after at least one more.
  const std::size_t dots = range.find("..", 1);
  if (dots == std::string_view::npos) return;
  const std::size_t close = range.find(']', dots + 3);
  if (close == std::string_view::npos) return;
  const double lower = numberOf(std::string(range.substr(0, dots)));
  const double upper = numberOf(std::string(range.substr(dots + 2, close - dots - 2)));
  put(out.params, std::string(line.substr(0, w)), std::array<double, 2>{lower, upper});
}

// A number as the browser reads it: a whole one without a fraction.
Json numberJson(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) return static_cast<long long>(value);
  return value;
}

}  // namespace

std::optional<double> VideoConfiguration::readNumber(std::string_view input) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Result<StreamSettings> VideoConfiguration::_fetchStreamDetails(std::string_view body) {
  auto answer = [](const std::string& key) -> std::optional<Answered> {
    if (key == "Stream.Count") return Answered{key};
    return streamElement(std::string_view(key).substr(streamPrefix(key)));
  };
  // The browser's stream picker offers the first two streams, whatever the camera reports.
  return readStreamPairs(body, answer, {1, 2});
}

Result<StreamSettings> VideoConfiguration::_fetchStreamResult(std::string_view body) {
  std::vector<int> enabled;
  auto answer = [&](const std::string& key) -> std::optional<Answered> {
    const std::string_view k = key;
    if (k.size() > 9 && k.starts_with("Stream.") && k[7] >= '1' && k[7] <= '3' && k[8] == '.') {
      const std::string_view rest = k.substr(9);
      if (rest == "Enabled") {
        enabled.push_back(k[7] - '0');
        return std::nullopt;
      }
      return streamElement(rest);
    }
    return imageSourceKey(k);
  };
  auto result = readStreamPairs(body, answer, {});
  if (result.isError()) return result;
  StreamSettings settings = std::move(result).value();
  settings.streamNumber = std::move(enabled);
  return settings;
}

LensExplanation VideoConfiguration::_parsePtzFiData(std::string_view description) {
  enum class Section { none, commands, params } section = Section::none;
  LensExplanation out;
  for (const auto& raw : text::split(description, '\n')) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (line.starts_with("Commands:")) {
      section = Section::commands;
    } else if (line.starts_with("Params:")) {
      section = Section::params;
    } else if (section == Section::commands) {
      readCommand(line, out);
    } else if (section == Section::params) {
      readRange(line, out);
    }
  }
  return out;
}

Reply toReply(const Result<StreamSettings>& result) {
  if (result.isError()) return failureReply(result.fault());
  Json body{{"status", true}};
  for (const auto& [key, value] : result.value().settings) {
    if (const auto* t = std::get_if<std::string>(&value)) body[key] = *t;
    else if (const auto* l = std::get_if<std::vector<std::string>>(&value)) body[key] = *l;
    else body[key] = numberJson(std::get<double>(value));
  }
  body["streamNumber"] = result.value().streamNumber;
  return Reply::json(body, 200);
}

Reply toReply(const Result<LensExplanation>& result) {
  if (result.isError()) return failureReply(result.fault());
  const LensExplanation& lens = result.value();
  if (lens.commands.empty() && lens.params.empty())
    return Reply::json(Json{{"status", false}, {"message", "No picture settings found"}}, 200);
  Json commands = Json::object();
  for (const auto& [name, params] : lens.commands) commands[name] = params;
  Json params = Json::object();
  for (const auto& [name, range] : lens.params) params[name] = Json{{"Valid", Json::array({range[0], range[1]})}};
  return Reply::json(Json{{"status", true}, {"Commands", std::move(commands)}, {"Params", std::move(params)}}, 200);
}

Reply toReply(const Result<LensStatus>& result) {
  if (result.isError()) return failureReply(result.fault());
  return successReply(Json{{"lensStatus", result.value().lensStatus}});
}

}  // namespace cvm
