#pragma once
// The panel's transcoding scenarios: one element takes live streams (or a
// media file) as inputs, optionally filters them, and makes output streams
// or passes one input through. These records hold an element as read from
// "VideoEncodersInfo"/"AudioEncodersInfo", the checks and derived fields it
// gets before it is accepted, and the keys the running scenarios are
// compared by.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

// Fixed application names of NDI and Dante sources and sinks.
inline constexpr const char* kNdiInputAppId = "0dfb801d-b3e0-4414-8349-c1a2708d62b6";
inline constexpr const char* kNdiOutputAppId = "1dfb801d-b3e0-4414-8349-c1a2708d62b6";
inline constexpr const char* kDanteInputAppId = "f6ac06f4-7773-11ed-a1eb-0242ac1200022";
inline constexpr const char* kDanteOutputAppId = "2a9e532c-7774-11ed-a1eb-0242ac120002";

namespace ForwardFlags {
inline constexpr uint8_t kScte35 = 1;
inline constexpr uint8_t kDvbSubtitles = 2;
inline constexpr uint8_t kMetadata = 4;
inline constexpr uint8_t kSeiTimecodes = 8;
}  // namespace ForwardFlags

enum ScenarioFilterMode : int32_t { kFilterLE = 0, kFilterLEQ = 1, kFilterEQ = 2, kFilterGEQ = 3, kFilterGE = 4 };
enum KeyFrameAlignment : int32_t { kAlignNone = 0, kAlignSource = 1, kAlignInterval = 2, kAlignFps = 3 };
enum SyncStreamMode : int32_t { kSyncNone = 0, kSyncVideoToAudio = 1, kSyncAudioToVideo = 2 };

using ScenarioParams = std::map<std::string, std::string>;

// Admits a source by its resolution; 0 x 0 admits every source.
struct ScenarioInputFilter {
  uint64_t width = 0;
  uint64_t height = 0;
  int32_t mode = kFilterGEQ;

  bool operator==(const ScenarioInputFilter&) const = default;
};

struct ScenarioInputInfo {
  std::string id;
  std::string app;
  std::string stream;  // empty: every stream of app
  bool main = false;
  std::string decoder;
  std::string gpu;
  std::string deinterlacing;
  std::string threads;
  std::string file_name;  // set: a media file instead of a live stream
  std::string stream_id;
  std::string origin_fps;
  std::string key;  // derived by ValidateDecoderName
  bool forward_cea708 = false;
  uint8_t forward_flags = 0;
  ScenarioParams params;
  ScenarioInputFilter filter;

  bool IsFile() const { return !file_name.empty(); }
  bool operator==(const ScenarioInputInfo&) const = default;
};

struct ScenarioOutputInfo {
  std::string id;
  std::string app;  // empty: the main input's app
  std::string stream;
  std::string codec;
  std::string encoder;
  ScenarioParams params;
  int32_t key_frame_alignment = kAlignSource;
  int32_t key_frame_alignment_value = 6000;
  int32_t sync_stream = kSyncNone;
  bool forward_cea708 = false;
  uint8_t forward_flags = 0;
  int32_t ndi_sei_timecode_delay = 0;
  std::string key;  // derived by BuildScenarioKey

  bool operator==(const ScenarioOutputInfo&) const = default;
};

struct ScenarioElementInfo {
  std::string id;
  std::string scenario_id;
  std::string hash;
  std::vector<ScenarioInputInfo> inputs;
  std::vector<ScenarioOutputInfo> outputs;
  std::string filterchain;
  bool passthrough = false;
  // Derived by Finalize.
  std::string app_wide_app;
  ScenarioInputFilter app_wide_filter;
  std::string main_stream;
  std::string main_app;
  std::string main_key;
  bool main_app_wide = false;
  bool main_is_file = false;
  ScenarioInputFilter main_filter;

  // Checks the counts, inputs and outputs and fills the derived fields and
  // keys; false: the element is not accepted.
  bool Finalize() { return Finalize(nullptr); }
  // The same, saying in why what made the element unusable.
  bool Finalize(std::string* why);
  bool operator==(const ScenarioElementInfo&) const = default;
};

// Checks the decoder choice and fills the input's key.
bool ValidateDecoderName(ScenarioInputInfo& input);
// Fills the output's key (also when it fails) and checks the fields the
// output needs.
bool BuildScenarioKey(ScenarioOutputInfo& output, bool passthrough);

// The app and stream an output is registered under: the output's app, else
// the main input's; the output's stream with every "{STREAM}" replaced by
// name, else by the main input's stream (inserted text is not expanded
// again).
void ExpandStreamTemplate(const ScenarioOutputInfo& output, const ScenarioElementInfo& element, std::string& app,
                          std::string& stream, std::optional<std::string_view> name = std::nullopt);
// Rewrites the output's "icecast_metadata_source" parameter in place into
// "app/stream": a value without an app part gets the output's (or the main
// input's) app, and "{STREAM}" is filled in as above. A value of fixed parts
// stays as it is.
void ExpandIcecastMetadataSource(ScenarioOutputInfo& output, const ScenarioElementInfo& element,
                                 std::optional<std::string_view> name = std::nullopt);

// An "encoders" array: the accepted elements in order. Elements, inputs,
// outputs, params and filters that are not objects are logged with text
// and skipped.
std::vector<ScenarioElementInfo> ReadScenarioElements(json_object* encoders, const std::string& text);
// The elements as the body of an "encoders" array, without blanks.
void SerializeScenarioElements(std::ostream& out, const std::vector<ScenarioElementInfo>& elements);
