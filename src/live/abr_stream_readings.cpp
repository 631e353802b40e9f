#include "live/abr_stream_readings.h"

#include <sstream>

#include "live/closed_caption_settings.h"
#include "live/live_stream_info.h"

namespace {

// The stream's own lock for one copy.
class StreamLock {
 public:
  explicit StreamLock(ILiveStreamInfo& stream) : stream_(stream) { stream_.Lock(); }
  ~StreamLock() { stream_.Unlock(); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  ILiveStreamInfo& stream_;
};

// Every reading copies its texts under the stream's own lock and returns.
class LiveAbrStreamReadings final : public IAbrStreamReadings {
 public:
  bool IsHlsFmp4(ILiveStreamInfo& stream) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    return info != nullptr && info->IsHlsFmp4Enabled();
  }

  // What the fMP4 list keeps so far: its codec texts and initial
  // bandwidths; the picture size is the stream's.
  void GetFmp4PlaylistInfo(ILiveStreamInfo& stream, AbrFmp4Info& out) override {
    out = AbrFmp4Info();
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    if (info == nullptr) return;
    Fmp4PlaylistInfo fmp4;
    info->GetFmp4PlaylistInfo(fmp4);
    out.video_codec = std::move(fmp4.video_codecs);
    out.audio_codec = std::move(fmp4.audio_codecs);
    out.video_bandwidth = fmp4.video_bandwidth;
    out.audio_bandwidth = fmp4.audio_bandwidth;
    if (!out.video_codec.empty()) out.resolution = std::move(fmp4.resolution);
  }

  void GetStreamDescription(ILiveStreamInfo& stream, LiveStreamDescription& description) override {
    stream.GetStreamDescription(description);
  }

  std::string GetVariantAttributes(ILiveStreamInfo& stream, uint64_t& bandwidth, const std::string& cc_group) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    return info == nullptr ? std::string() : info->GetVariantAttributes(&bandwidth, cc_group);
  }

  // The stream's own master; nothing while the stream has no MPEG-TS HLS.
  bool WriteMasterPlaylist(ILiveStreamInfo& stream, std::string& out, const std::string& url_prefix,
                           const std::string& query) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    if (info == nullptr) return false;
    std::ostringstream text;
    info->WriteMasterPlaylist(text, url_prefix, query);
    if (text.tellp() <= 0) return false;
    out += text.str();
    return true;
  }

  bool HasClosedCaptions() override { return GetClosedCaptionSettings().HasAny(); }
  std::string GetClosedCaptionLines(const std::string& app, const std::string& stream,
                                    const std::string& group_id) override {
    return GetClosedCaptionSettings().GetHlsMediaLines(app, stream, group_id);
  }

  bool IsKwiqEnabled(ILiveStreamInfo& stream) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    return info != nullptr && info->IsKwiqEnabled();
  }

  AbrThumbnail GetThumbnail(ILiveStreamInfo& stream, int kind) override { return stream.GetThumbnail(kind); }
  void SetJpegThumbnail(ILiveStreamInfo& stream, AbrThumbnail jpeg) override {
    stream.SetJpegThumbnail(std::move(jpeg));
  }
};

}  // namespace

IAbrStreamReadings& GetLiveAbrStreamReadings() {
  static LiveAbrStreamReadings readings;
  return readings;
}
