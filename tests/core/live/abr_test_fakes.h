#pragma once
// Fixed per-stream readings for the ABR tests: each registered FakeStream
// answers what its entry in the table says, so the sort and format logic of
// the masters is checked against exact texts.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json_file_reader.h"
#include "core/live/abr_settings.h"
#include "core/live/abr_stream_readings.h"
#include "core/live/rtmp_settings_json.h"
#include "live_test_fakes.h"

namespace test {

struct FakeRenditionReadings {
  bool fmp4 = false;
  AbrFmp4Info fmp4_info;
  // Used by the stream description (MPEG-TS streams).
  std::string video_codec;
  std::string audio_codec;
  std::string resolution;
  uint64_t measured_bandwidth = 0;
  bool kwiq = false;
  AbrThumbnail mp4_thumbnail;
  AbrThumbnail jpeg_thumbnail;
};

class FakeAbrReadings final : public IAbrStreamReadings {
 public:
  std::map<std::string, FakeRenditionReadings> streams;  // by app/stream
  bool has_closed_captions = false;
  std::map<std::string, std::string> closed_captions;  // by app/stream as configured
  std::vector<std::string> caption_requests;

  FakeRenditionReadings& Of(ILiveStreamInfo& stream) {
    const auto& fake = static_cast<FakeStream&>(stream);
    return streams[fake.params.app + "/" + fake.params.stream];
  }

  bool IsHlsFmp4(ILiveStreamInfo& stream) override { return Of(stream).fmp4; }
  void GetFmp4PlaylistInfo(ILiveStreamInfo& stream, AbrFmp4Info& info) override { info = Of(stream).fmp4_info; }
  void GetStreamDescription(ILiveStreamInfo& stream, LiveStreamDescription& description) override {
    stream.GetStreamDescription(description);
    const FakeRenditionReadings& readings = Of(stream);
    description.video_codec = readings.video_codec;
    description.audio_codec = readings.audio_codec;
    description.resolution = readings.resolution;
  }
  std::string GetVariantAttributes(ILiveStreamInfo& stream, uint64_t& bandwidth, const std::string& cc_group) override {
    const FakeRenditionReadings& readings = Of(stream);
    if (bandwidth == 0) bandwidth = readings.measured_bandwidth;
    std::string codecs = readings.video_codec;
    if (!readings.audio_codec.empty()) codecs += (codecs.empty() ? "" : ",") + readings.audio_codec;
    std::string text = "BANDWIDTH=" + std::to_string(bandwidth) + ",CODECS=\"" + codecs + "\"";
    if (!cc_group.empty()) text += ",CLOSED-CAPTIONS=\"" + cc_group + "\"";
    return text;
  }
  bool WriteMasterPlaylist(ILiveStreamInfo& stream, std::string& out, const std::string& url_prefix,
                           const std::string& query) override {
    const auto& fake = static_cast<FakeStream&>(stream);
    out += "own master of " + fake.params.app + "/" + fake.params.stream + " prefix='" + url_prefix + "' query='" +
           query + "'\n";
    return true;
  }
  bool HasClosedCaptions() override { return has_closed_captions; }
  std::string GetClosedCaptionLines(const std::string& app, const std::string& stream,
                                    const std::string& group_id) override {
    caption_requests.push_back(app + "/" + stream + " " + group_id);
    auto found = closed_captions.find(app + "/" + stream);
    return found == closed_captions.end() ? std::string() : found->second;
  }
  bool IsKwiqEnabled(ILiveStreamInfo& stream) override { return Of(stream).kwiq; }
  AbrThumbnail GetThumbnail(ILiveStreamInfo& stream, int kind) override {
    const FakeRenditionReadings& readings = Of(stream);
    return kind == AbrThumbnailKind::kJpeg ? readings.jpeg_thumbnail : readings.mp4_thumbnail;
  }
  void SetJpegThumbnail(ILiveStreamInfo& stream, AbrThumbnail jpeg) override {
    Of(stream).jpeg_thumbnail = std::move(jpeg);
  }
};

// A registry with fake streams and fixed readings.
struct AbrRegistry {
  FakeStreamFactory factory;
  FakeAbrReadings readings;
  LiveStreamManager registry;

  AbrRegistry() {
    registry.SetLiveStreamInfoFactory(factory.Get());
    registry.GetAbrSettings().SetStreamReadings(&readings);
  }
  LiveStreamInfoPtr Register(const std::string& app, const std::string& stream) {
    return registry.registerStream(app, stream, kLiveProtocolRtmp, false, false, "", "", "");
  }
  AbrSettings& Abr() { return registry.GetAbrSettings(); }
  // Applies an "RtmpSettings" section with these "abr" elements (a new
  // hash each time, so it always replaces the groups).
  void ApplyGroups(const std::string& groups) {
    const std::string text = "{\"hash\":\"h" + std::to_string(++hash) + "\",\"abr\":[" + groups + "]}";
    JsonObjectPtr root = ParseJsonText(text);
    ASSERT_NE(root.get(), nullptr) << text;
    ASSERT_TRUE(ApplyRtmpSettings(registry, root.get(), "", text));
  }
  int hash = 0;
};

}  // namespace test
