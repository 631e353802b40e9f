// The manager as a live stream and resolution observer: streams registered
// through the real live stream registry (with the packager's factory) are
// matched to scenario inputs and override entries, and the get-if-changed
// operations deliver what changed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_stream_info.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/settings/registered_manager.h"

namespace {

using Inputs = std::vector<std::pair<std::string, std::string>>;

// One element reading the given (app, stream) inputs into one output.
ScenarioElementInfo Element(const std::string& id, const Inputs& inputs) {
  ScenarioElementInfo element;
  element.id = id;
  element.hash = id;
  for (const auto& input : inputs) {
    ScenarioInputInfo info;
    info.id = input.first + input.second;
    info.app = input.first;
    info.stream = input.second;
    element.inputs.push_back(info);
  }
  if (inputs.size() > 1) element.filterchain = "amix";
  ScenarioOutputInfo output;
  output.id = "o";
  output.stream = "{STREAM}_out";
  output.codec = "h264";
  output.encoder = "libx264";
  element.outputs.push_back(output);
  EXPECT_TRUE(element.Finalize()) << id;
  return element;
}

std::vector<std::string> Keys(const std::vector<RtmpStreamBufferPtr>& rings) {
  std::vector<std::string> keys;
  for (const RtmpStreamBufferPtr& ring : rings) keys.push_back(ring->GetApp() + "/" + ring->GetStream());
  return keys;
}

std::string KeyOf(const RtmpStreamBufferPtr& ring) {
  return ring ? ring->GetApp() + "/" + ring->GetStream() : std::string();
}

class TranscoderStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    streams_.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    NewManager();
  }

  void NewManager() {
    // Observers stay registered for the life of the process, as the
    // server's one manager does.
    manager_ = NewRegisteredManager();
    video_hash_.clear();
    audio_hash_.clear();
  }

  RtmpStreamBufferPtr Register(const std::string& name, uint32_t protocol = kLiveProtocolRtmp) {
    const size_t slash = name.find('/');
    const std::string app = name.substr(0, slash);
    const std::string stream = name.substr(slash + 1);
    LiveStreamInfoPtr info = streams_.registerStream(app, stream, protocol, false, false, "", "", "");
    EXPECT_NE(info, nullptr) << name;
    infos_[name] = info;
    return RtmpStreamBufferRegistry::Instance().Find(app, stream);
  }

  void Unregister(const std::string& name) {
    streams_.unregisterStream(infos_[name]);
    infos_.erase(name);
  }

  // Delivers the kind's list when anything changed; keys of the delivered
  // streams in keys.
  bool Poll(bool video, std::vector<std::string>* keys = nullptr) {
    std::vector<RtmpStreamBufferPtr> rings;
    std::vector<ScenarioElementInfo> elements;
    const bool delivered = manager_->GetScenariosIfChanged(video ? video_hash_ : audio_hash_, video, rings, elements);
    if (keys != nullptr) *keys = Keys(rings);
    return delivered;
  }

  // The current streams of a kind, without touching the caller's hash.
  std::vector<std::string> Streams(bool video) {
    std::string hash;
    std::vector<RtmpStreamBufferPtr> rings;
    std::vector<ScenarioElementInfo> elements;
    manager_->GetScenariosIfChanged(hash, video, rings, elements);
    return Keys(rings);
  }

  void DrainAll() {
    Poll(true);
    Poll(false);
    StreamOverrideTable normal;
    StreamOverrideTable emergency;
    manager_->GetStreamOverridesIfChanged(normal, emergency, false);
  }

  LiveStreamManager streams_;
  TranscoderManager* manager_ = nullptr;
  std::map<std::string, LiveStreamInfoPtr> infos_;
  std::string video_hash_;
  std::string audio_hash_;
};

// Events after the lists were stored and everything was delivered once:
// "+name" registers a stream, "+E name" registers an encoder output,
// "-name" removes it, "~name" changes its picture size.
struct StreamCase {
  const char* title;
  std::vector<Inputs> video;
  std::vector<Inputs> audio;
  std::vector<StreamOverrideSetting> overrides;
  std::vector<std::string> before;
  std::vector<std::string> events;
  bool video_changed;
  bool audio_changed;
  bool overrides_changed;
  std::vector<std::string> video_streams;
  std::vector<std::string> audio_streams;
  // What the normal and the emergency table give for "live/cam".
  std::string normal_source;
  std::string emergency_source;
};

TEST_F(TranscoderStreams, EventsTable) {
  const StreamOverrideSetting emergency_backup{"", "", "live", "backup", true, {}};
  const std::vector<StreamCase> cases = {
      {"a new stream of an audio input sets only audio changed", {{{"live", "other"}}}, {{{"live", "cam"}}}, {}, {},
       {"+live/cam"}, false, true, false, {}, {"live/cam"}, "", ""},
      {"an application-wide input takes every stream of the app, ascending", {{{"live", ""}}}, {}, {}, {},
       {"+live/b", "+live/a", "+radio/a", "+live/c"}, true, false, false, {"live/a", "live/b", "live/c"}, {}, "", ""},
      {"an encoder output never feeds an input but stands in for one", {{{"live", ""}}}, {},
       {{"live", "cam", "live", "out", false, {}}}, {}, {"+E live/out"}, false, false, true, {}, {}, "live/out", ""},
      {"an emergency catch-all from its registration", {{{"live", "cam"}}}, {}, {emergency_backup}, {"live/cam"},
       {"+live/backup"}, false, false, true, {"live/cam"}, {}, "", "live/backup"},
      {"an emergency catch-all emptied by its removal", {{{"live", "cam"}}}, {}, {emergency_backup},
       {"live/cam", "live/backup"}, {"-live/backup"}, false, false, true, {"live/cam"}, {}, "", ""},
      {"an app entry places the stream under the app", {}, {}, {{"live", "", "live", "backup", false, {}}}, {},
       {"+live/backup"}, false, false, true, {}, {}, "live/backup", ""},
      {"a stream entry without an app places nothing", {}, {}, {{"", "cam", "live", "backup", false, {}}}, {},
       {"+live/backup"}, false, false, true, {}, {}, "", ""},
      {"a size change of an audio-only stream sets only audio changed", {{{"live", "other"}}}, {{{"live", "cam"}}}, {},
       {"live/cam"}, {"~live/cam"}, false, true, false, {}, {"live/cam"}, "", ""},
      {"a size change of a stream of both kinds sets both", {{{"live", "cam"}}}, {{{"live", ""}}}, {}, {"live/cam"},
       {"~live/cam"}, true, true, false, {"live/cam"}, {"live/cam"}, "", ""},
      {"a size change of a stream no input reads sets nothing", {{{"live", "cam"}}}, {}, {}, {"live/x"},
       {"~live/x"}, false, false, false, {}, {}, "", ""},
      {"removing an input's stream empties its list", {{{"live", "cam"}}}, {}, {}, {"live/cam"}, {"-live/cam"}, true,
       false, false, {}, {}, "", ""},
      {"removing an encoder output leaves the inputs alone", {{{"live", ""}}}, {}, {}, {"live/cam"},
       {"+E live/out", "-live/out"}, false, false, false, {"live/cam"}, {}, "", ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.title);
    NewManager();
    for (const std::string& name : c.before) Register(name);
    std::vector<ScenarioElementInfo> video;
    std::vector<ScenarioElementInfo> audio;
    for (const Inputs& inputs : c.video) video.push_back(Element("v" + std::to_string(video.size()), inputs));
    for (const Inputs& inputs : c.audio) audio.push_back(Element("a" + std::to_string(audio.size()), inputs));
    ASSERT_TRUE(manager_->StoreEncodersInfo("hv", video, true));
    ASSERT_TRUE(manager_->StoreEncodersInfo("ha", audio, false));
    ASSERT_TRUE(manager_->StoreStreamOverrideSettings("ho", c.overrides));
    DrainAll();
    for (const std::string& event : c.events) {
      if (event.rfind("+E ", 0) == 0) {
        Register(event.substr(3), kLiveProtocolEncoder);
      } else if (event[0] == '+') {
        Register(event.substr(1));
      } else if (event[0] == '-') {
        Unregister(event.substr(1));
      } else {
        const size_t slash = event.find('/');
        RtmpStreamBufferPtr ring =
            RtmpStreamBufferRegistry::Instance().Find(event.substr(1, slash - 1), event.substr(slash + 1));
        ASSERT_NE(ring, nullptr) << event;
        ring->SetResolution(1280, 720);
      }
    }
    std::vector<std::string> keys;
    EXPECT_EQ(Poll(true, &keys), c.video_changed);
    EXPECT_EQ(Poll(false, &keys), c.audio_changed);
    EXPECT_EQ(Streams(true), c.video_streams);
    EXPECT_EQ(Streams(false), c.audio_streams);
    StreamOverrideTable normal;
    StreamOverrideTable emergency;
    EXPECT_EQ(manager_->GetStreamOverridesIfChanged(normal, emergency, false), c.overrides_changed);
    manager_->GetStreamOverridesIfChanged(normal, emergency, true);
    EXPECT_EQ(KeyOf(normal.Find("live/cam")), c.normal_source);
    EXPECT_EQ(KeyOf(emergency.Find("live/cam")), c.emergency_source);
    for (const auto& entry : std::map<std::string, LiveStreamInfoPtr>(infos_)) Unregister(entry.first);
  }
}

TEST(StreamOverrideTable, FindPrefersCatchAllThenKeyThenApp) {
  auto ring = [](const std::string& stream) {
    return std::make_shared<RtmpStreamBuffer>("live", stream, "", false, 0, LiveRingSettings());
  };
  const RtmpStreamBufferPtr by_app = ring("by_app");
  const RtmpStreamBufferPtr by_key = ring("by_key");
  const RtmpStreamBufferPtr all = ring("all");
  struct Case {
    bool app_entry;
    bool key_entry;
    bool catch_all;
    std::string key;
    RtmpStreamBufferPtr found;
    bool contains;  // Contains of the key's two halves
  };
  const std::vector<Case> cases = {
      {true, false, false, "live/cam", by_app, true},   {true, true, false, "live/cam", by_key, true},
      {true, true, true, "live/cam", all, true},        {false, false, false, "live/cam", nullptr, false},
      {true, false, false, "live", nullptr, false},     {true, false, false, "/live", nullptr, false},
      {true, false, false, "radio/cam", nullptr, false}, {true, true, false, "live/other", by_app, true},
      {false, true, false, "live/other", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.app_entry) + std::to_string(c.key_entry) + std::to_string(c.catch_all) + " " +
                 c.key);
    StreamOverrideTable table;
    if (c.app_entry) table.by_app["live"] = by_app;
    if (c.key_entry) table.by_key["live/cam"] = by_key;
    if (c.catch_all) table.catch_all = all;
    EXPECT_EQ(table.Find(c.key), c.found);
    const size_t slash = c.key.find('/');
    if (slash != std::string::npos) {
      EXPECT_EQ(table.Contains(c.key.substr(0, slash), c.key.substr(slash + 1)), c.contains);
    }
    // Copies share the streams.
    const StreamOverrideTable copy = table;
    EXPECT_EQ(copy.Find(c.key), c.found);
    table.Clear();
    EXPECT_EQ(table.Find("live/cam"), nullptr);
    EXPECT_FALSE(table.Contains("live", "cam"));
  }
}

TEST_F(TranscoderStreams, StoredListDeliveredOnceThenByChangedFlag) {
  RtmpStreamBufferPtr cam = Register("live/cam");
  ASSERT_TRUE(manager_->StoreEncodersInfo("h1", {Element("e", {{"live", "cam"}})}, true));
  std::vector<RtmpStreamBufferPtr> rings;
  std::vector<ScenarioElementInfo> elements;
  std::string hash;
  ASSERT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  EXPECT_EQ(hash, "h1");
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], cam);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id, "e");
  EXPECT_FALSE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  // The NDI/Dante side polls by hash alone and leaves the flags to the
  // transcoder: a size change is still delivered afterwards.
  cam->SetResolution(640, 360);
  std::string sources_hash;
  EXPECT_TRUE(manager_->GetSourcesIfChanged(sources_hash, true, elements));
  EXPECT_EQ(sources_hash, "h1");
  EXPECT_FALSE(manager_->GetSourcesIfChanged(sources_hash, true, elements));
  EXPECT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  EXPECT_FALSE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  // An emptied hash forces a delivery.
  hash.clear();
  EXPECT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));

  // The same hash with another list is refused and changes nothing.
  EXPECT_FALSE(manager_->StoreEncodersInfo("h1", {Element("f", {{"live", ""}})}, true));
  Register("live/other");
  EXPECT_FALSE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  EXPECT_EQ(Streams(true), std::vector<std::string>{"live/cam"});
  EXPECT_EQ(manager_->GetElements(true)[0].id, "e");

  // An empty list with a new hash empties the store and the streams.
  EXPECT_TRUE(manager_->StoreEncodersInfo("h2", {}, true));
  ASSERT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  EXPECT_TRUE(rings.empty());
  EXPECT_TRUE(elements.empty());
  EXPECT_EQ(hash, "h2");
}

TEST_F(TranscoderStreams, ListThatNoLongerMatchesUnregistersFromTheRing) {
  RtmpStreamBufferPtr cam = Register("live/cam");
  RtmpStreamBufferPtr other = Register("live/other");
  ASSERT_TRUE(manager_->StoreEncodersInfo("h1", {Element("e", {{"live", "cam"}})}, true));
  ASSERT_TRUE(manager_->StoreEncodersInfo("h2", {Element("e", {{"live", "other"}})}, true));
  ASSERT_TRUE(Poll(true));
  EXPECT_EQ(Streams(true), std::vector<std::string>{"live/other"});
  cam->SetResolution(640, 360);
  EXPECT_FALSE(Poll(true));
  other->SetResolution(640, 360);
  EXPECT_TRUE(Poll(true));
}

TEST_F(TranscoderStreams, RemovalComparesTheRingNotTheKey) {
  ASSERT_TRUE(manager_->StoreEncodersInfo("h1", {Element("e", {{"live", "cam"}})}, true));
  ASSERT_TRUE(manager_->StoreEncodersInfo("ha", {Element("a", {{"live", "cam"}})}, false));
  RtmpStreamBufferRegistry& registry = RtmpStreamBufferRegistry::Instance();
  // A republish: the new ring registers before the old one's removal.
  RtmpStreamBufferPtr old_ring = registry.Create("live", "cam", "", false);
  RtmpStreamBufferPtr new_ring = registry.Create("live", "cam", "", false);
  registry.Remove(old_ring);
  for (const bool video : {true, false}) {
    std::string hash;
    std::vector<RtmpStreamBufferPtr> rings;
    std::vector<ScenarioElementInfo> elements;
    ASSERT_TRUE(manager_->GetScenariosIfChanged(hash, video, rings, elements));
    ASSERT_EQ(rings.size(), 1u) << video;
    EXPECT_EQ(rings[0], new_ring) << video;
  }
  registry.Remove(new_ring);
  EXPECT_TRUE(Streams(true).empty());
  EXPECT_TRUE(Streams(false).empty());

  // A list stored while both rings are registered takes the new ring.
  ASSERT_TRUE(manager_->StoreEncodersInfo("none", {}, true));
  old_ring = registry.Create("live", "cam", "", false);
  new_ring = registry.Create("live", "cam", "", false);
  ASSERT_TRUE(manager_->StoreEncodersInfo("h2", {Element("e", {{"live", "cam"}})}, true));
  registry.Remove(old_ring);
  std::string hash;
  std::vector<RtmpStreamBufferPtr> rings;
  std::vector<ScenarioElementInfo> elements;
  ASSERT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0], new_ring);
  // And it is the ring whose size changes are heard.
  EXPECT_FALSE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  new_ring->SetResolution(640, 360);
  EXPECT_TRUE(manager_->GetScenariosIfChanged(hash, true, rings, elements));
  registry.Remove(new_ring);
}

TEST_F(TranscoderStreams, UnknownRemovalAndForcedOverridesChangeNothing) {
  ASSERT_TRUE(manager_->StoreEncodersInfo("h1", {Element("e", {{"live", ""}})}, true));
  ASSERT_TRUE(manager_->StoreStreamOverrideSettings("o1", {{"live", "", "live", "backup", false, {}}}));
  Register("live/backup");
  DrainAll();
  // A ring the manager never saw.
  auto stranger = std::make_shared<RtmpStreamBuffer>("live", "backup", "", false, 0, LiveRingSettings());
  manager_->OnStreamRemoved(stranger);
  EXPECT_FALSE(Poll(true));
  EXPECT_EQ(Streams(true), std::vector<std::string>{"live/backup"});
  StreamOverrideTable normal;
  StreamOverrideTable emergency;
  EXPECT_FALSE(manager_->GetStreamOverridesIfChanged(normal, emergency, false));
  // Forced: the current tables although nothing changed.
  EXPECT_TRUE(manager_->GetStreamOverridesIfChanged(normal, emergency, true));
  EXPECT_EQ(KeyOf(normal.Find("live/cam")), "live/backup");
  EXPECT_FALSE(emergency.Contains("live", "cam"));
  EXPECT_FALSE(manager_->GetStreamOverridesIfChanged(normal, emergency, false));

  // The override entries for the NDI/Dante side, by hash only.
  std::string hash;
  std::vector<StreamOverrideSetting> entries;
  EXPECT_TRUE(manager_->GetOverrideSettingsIfChanged(hash, entries));
  EXPECT_EQ(hash, "o1");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].over_stream, "backup");
  EXPECT_FALSE(manager_->GetOverrideSettingsIfChanged(hash, entries));

  // New overrides are placed from the streams already registered.
  ASSERT_TRUE(manager_->StoreStreamOverrideSettings("o2", {{"live", "cam", "live", "backup", true, {}}}));
  ASSERT_TRUE(manager_->GetStreamOverridesIfChanged(normal, emergency, false));
  EXPECT_EQ(normal.Find("live/cam"), nullptr);
  EXPECT_EQ(KeyOf(emergency.Find("live/cam")), "live/backup");
  EXPECT_EQ(emergency.Find("live/x"), nullptr);
}

}  // namespace
