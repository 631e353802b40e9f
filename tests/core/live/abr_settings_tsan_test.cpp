// ABR groups under load: masters, lookups and KWIQ lists read from several
// threads while the settings are replaced and the renditions come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abr_test_fakes.h"
#include "core/base/json_file_reader.h"
#include "core/live/rtmp_settings_json.h"

namespace {

const char* kStreams[] = {"s720", "s480", "aud", "game_720p", "game_480p"};

TEST(AbrSettingsRace, ReadersWhileSettingsAndStreamsChange) {
  test::AbrRegistry abr;
  // Every reading the threads may ask for exists before they start.
  for (const char* name : kStreams) {
    test::FakeRenditionReadings& readings = abr.readings.streams[std::string("live/") + name];
    readings.video_codec = "avc1.4d401f";
    readings.audio_codec = "mp4a.40.2";
    readings.measured_bandwidth = 1000;
    readings.kwiq = true;
    readings.fmp4 = std::string(name) == "s480";
    readings.fmp4_info = {"avc1.4d401e", "mp4a.40.2", 700000, 64000, "640x360"};
  }
  const std::string settings[] = {
      R"({"hash":"a","abr":[{"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
      R"({"app":"live","stream":"s480"},{"app":"live","stream":"aud","audio_only":true}]},)"
      R"({"app":"live","streams":[{"app":"live","stream":"{STREAM}_720p"},{"app":"live","stream":"{STREAM}_480p"}]}]})",
      R"({"hash":"b","abr":[{"app":"live","stream":"abr","order":"ASC","streams":[{"app":"live","stream":"s480"}]}]})",
      R"({"hash":"c"})",
  };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string& text = settings[i % 3];
      JsonObjectPtr root = ParseJsonText(text);
      ApplyRtmpSettings(abr.registry, root.get(), "", text);
      std::ostringstream out;
      abr.registry.WriteRtmpSettingsJson(out);
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const char* name : kStreams) {
        LiveStreamInfoPtr info = abr.Register("live", name);
        if (info != nullptr && (name[0] == 's')) abr.registry.unregisterStream(info);
      }
    }
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string out;
      AbrKwiqStreamList list;
      while (!stop) {
        out.clear();
        abr.Abr().WriteMasterPlaylist("live/abr", "live", "abr", "q=1", "http://h", out);
        out.clear();
        abr.Abr().WriteMasterPlaylist("live/game", "live", "game", "", "", out);
        out.clear();
        abr.Abr().WriteMasterPlaylist("live/abr/live/s720", "live", "abr/live/s720", "", "", out);
        std::string name;
        abr.Abr().ResolveVariantKey("live/game/live/game_720p", "live", "game/live/game_720p", name);
        abr.Abr().IsAbrName("live/x", "live");
        abr.Abr().GetKwiqStreams("live/game", list);
        abr.Abr().GetThumbnail("live/abr/live/s720", "live", "abr/live/s720", AbrThumbnailKind::kJpeg);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(abr.registry.CheckStreamMaps());
}

}  // namespace
