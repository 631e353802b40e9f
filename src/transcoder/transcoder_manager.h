#pragma once
// The store of what the panel says about transcoding: the video and audio
// scenario elements, the stream overrides and the scenario descriptions,
// each with the hash it came with. A Store call with the stored hash keeps
// everything (the panel changes the hash to change the content); a new
// hash replaces the list and raises that kind's changed flag for the
// threads that act on it.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "transcoder/scenario_model.h"

// A live stream that stands in for scenario inputs: app and stream name the
// inputs replaced (both empty: every input; app only: that app's inputs),
// over_app and over_stream the stream that replaces them.
struct StreamOverrideSetting {
  std::string app;
  std::string stream;
  std::string over_app;
  std::string over_stream;
  bool emergency = false;
  ScenarioParams params;

  bool IsValid() const { return (!over_app.empty() && !over_stream.empty()) || (!stream.empty() && app.empty()); }
  bool operator==(const StreamOverrideSetting&) const = default;
};

// Stored and written back; nothing else reads it.
struct EncoderScenarioInfo {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const EncoderScenarioInfo&) const = default;
};

class TranscoderManager {
 public:
  static TranscoderManager& Instance();
  TranscoderManager() = default;
  TranscoderManager(const TranscoderManager&) = delete;
  TranscoderManager& operator=(const TranscoderManager&) = delete;

  // True when stored (the hash was new for that kind).
  bool StoreEncodersInfo(const std::string& hash, const std::vector<ScenarioElementInfo>& elements, bool video);
  bool StoreStreamOverrideSettings(const std::string& hash, const std::vector<StreamOverrideSetting>& entries);
  bool StoreEncoderScenariosInfo(const std::string& hash, const std::vector<EncoderScenarioInfo>& infos);

  std::string GetVideoEncodersInfoHash() const;
  std::string GetAudioEncodersInfoHash() const;
  std::string GetStreamOverrideSettingsHash() const;
  std::string GetEncoderScenariosInfoHash() const;

  // Copies of the stored lists.
  std::vector<ScenarioElementInfo> GetElements(bool video) const;
  std::vector<StreamOverrideSetting> GetStreamOverrides() const;
  std::vector<EncoderScenarioInfo> GetScenarioInfos() const;
  // The changed flag of a kind, cleared by reading it.
  bool TakeChanged(bool video);
  bool TakeOverridesChanged();

  // "VideoEncodersInfo", "AudioEncodersInfo", "StreamOverrideSettings" and
  // "EncoderScenariosInfo", comma separated, without blanks or braces
  // around them; every text escaped.
  void WriteSettingsJson(std::ostream& out) const;
  // The body of an "encoders" array.
  static void SerializeElement(std::ostream& out, const std::vector<ScenarioElementInfo>& elements);

 private:
  mutable std::mutex lock_;
  std::string video_hash_;
  std::string audio_hash_;
  std::string override_hash_;
  std::string scenarios_hash_;
  std::vector<ScenarioElementInfo> video_elements_;
  std::vector<ScenarioElementInfo> audio_elements_;
  std::vector<StreamOverrideSetting> overrides_;
  std::vector<EncoderScenarioInfo> scenario_infos_;
  bool video_changed_ = false;
  bool audio_changed_ = false;
  bool overrides_changed_ = false;
};

// The "settings" arrays of "StreamOverrideSettings" (valid entries) and
// "EncoderScenariosInfo" (entries with an id); elements that are not
// objects are logged with text and skipped.
std::vector<StreamOverrideSetting> ReadStreamOverrideSettings(json_object* settings, const std::string& text);
std::vector<EncoderScenarioInfo> ReadEncoderScenariosInfo(json_object* settings, const std::string& text);
