#pragma once
// The store of what the panel says about transcoding: the video and audio
// scenario elements, the stream overrides and the scenario descriptions,
// each with the hash it came with. A Store call with the stored hash keeps
// everything (the panel changes the hash to change the content); a new
// hash replaces the list and raises that kind's changed flag for the
// threads that act on it.
//
// It also watches the live stream registry: which live streams feed the
// inputs of the stored elements, which streams stand in for inputs (the
// overrides), and when such a stream's picture size changes. The threads
// that act on all this poll it through the get-if-changed operations: a
// caller keeps the hash it last received and gets copies only when that
// hash is stale or a changed flag is up.
//
// Lock order: the live stream registry, then this manager, then a ring.
// OnStreamAdded and OnStreamRemoved come under the registry lock, so
// nothing here calls into the registry while the manager's lock is held.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "transcoder/settings/scenario_model.h"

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

// Replacement sources for scenario inputs: one stream for every input, one
// per application, one per "app/stream". Copies share the streams.
struct StreamOverrideTable {
  RtmpStreamBufferPtr catch_all;
  std::map<std::string, RtmpStreamBufferPtr> by_app;
  std::map<std::string, RtmpStreamBufferPtr> by_key;

  bool Contains(const std::string& app, const std::string& stream) const;
  // The catch-all, else the key's source, else the source of the key's app
  // (the text before the first "/"); empty when none.
  RtmpStreamBufferPtr Find(const std::string& key) const;
  void Clear();
};

class TranscoderManager final : public LiveStreamObserver, public StreamResolutionObserver {
 public:
  static TranscoderManager& Instance();
  // Makes the one manager and adds it to the registry's observers, before
  // any source can register a stream; it stays there until process exit.
  static void ObserveLiveStreams();

  TranscoderManager() = default;
  // Unregisters from the rings it still holds, which may outlive it.
  ~TranscoderManager();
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

  // The transcoder main thread: true when hash is stale or the kind's
  // changed flag is up; then hash, the elements and the streams that feed
  // them (ascending by "app/stream") are handed out and the flag cleared.
  // An emptied hash forces a delivery unless the stored hash is empty too.
  bool GetScenariosIfChanged(std::string& hash, bool video, std::vector<RtmpStreamBufferPtr>& streams,
                             std::vector<ScenarioElementInfo>& elements);
  // Copies of both tables when the overrides changed or force is set.
  bool GetStreamOverridesIfChanged(StreamOverrideTable& normal, StreamOverrideTable& emergency, bool force);
  // The NDI/Dante manager: by hash only; the changed flags stay as they are.
  bool GetSourcesIfChanged(std::string& hash, bool video, std::vector<ScenarioElementInfo>& elements);
  bool GetOverrideSettingsIfChanged(std::string& hash, std::vector<StreamOverrideSetting>& entries);

  // LiveStreamObserver, under the registry lock.
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override;
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override;
  // StreamResolutionObserver, on the packager's thread without the ring's
  // lock: 0 audio, 1 video, 2 both.
  void OnResolutionChanged(int kind) override;

  // "VideoEncodersInfo", "AudioEncodersInfo", "StreamOverrideSettings" and
  // "EncoderScenariosInfo", comma separated, without blanks or braces
  // around them; every text escaped.
  void WriteSettingsJson(std::ostream& out) const;
  // The body of an "encoders" array.
  static void SerializeElement(std::ostream& out, const std::vector<ScenarioElementInfo>& elements);

 private:
  void RebuildInputStreams(bool video);
  void PlaceOverride(const StreamOverrideSetting& entry, const RtmpStreamBufferPtr& ring);

  mutable std::mutex lock_;
  std::string video_hash_;
  std::string audio_hash_;
  std::string override_hash_;
  std::string scenarios_hash_;
  std::vector<ScenarioElementInfo> video_elements_;
  std::vector<ScenarioElementInfo> audio_elements_;
  std::vector<StreamOverrideSetting> overrides_;
  std::vector<EncoderScenarioInfo> scenario_infos_;
  StreamOverrideTable normal_overrides_;
  StreamOverrideTable emergency_overrides_;
  // Every registered stream that is not a transcoder output, and every
  // registered stream, in registration order.
  std::vector<RtmpStreamBufferPtr> source_streams_;
  std::vector<RtmpStreamBufferPtr> all_streams_;
  // The source streams that match an input of a video or audio element,
  // by "app/stream"; the manager is a resolution observer of each.
  std::map<std::string, RtmpStreamBufferPtr> video_inputs_;
  std::map<std::string, RtmpStreamBufferPtr> audio_inputs_;
  bool video_changed_ = false;
  bool audio_changed_ = false;
  bool overrides_changed_ = false;
};

// The "settings" arrays of "StreamOverrideSettings" (valid entries) and
// "EncoderScenariosInfo" (entries with an id); elements that are not
// objects are logged with text and skipped.
std::vector<StreamOverrideSetting> ReadStreamOverrideSettings(json_object* settings, const std::string& text);
std::vector<EncoderScenarioInfo> ReadEncoderScenariosInfo(json_object* settings, const std::string& text);
