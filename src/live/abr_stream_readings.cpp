#include "live/abr_stream_readings.h"

#include <charconv>

#include "core/base/config.h"
#include "live/live_stream_info.h"

namespace {

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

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

uint64_t ToBandwidth(double value) { return value > 0 && value < 1.8e19 ? static_cast<uint64_t>(value) : 0; }

// Every reading copies its texts under the stream's own lock and returns.
class LiveAbrStreamReadings final : public IAbrStreamReadings {
 public:
  bool IsHlsFmp4(ILiveStreamInfo& stream) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    return info != nullptr && info->IsHlsFmp4Enabled();
  }

  void GetFmp4PlaylistInfo(ILiveStreamInfo& stream, AbrFmp4Info& out) override {
    out = AbrFmp4Info();
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    if (info == nullptr) return;
    {
      StreamLock guard(stream);
      const Fmp4LiveSegmentList& list = info->GetFmp4SegmentList();
      out.video_codec = list.GetVideoCodec();
      out.audio_codec = list.GetAudioCodec();
      out.video_bandwidth = ToBandwidth(list.GetVideoBandwidth());
      out.audio_bandwidth = ToBandwidth(list.GetAudioBandwidth());
    }
    if (!out.video_codec.empty()) out.resolution = info->GetResolutionText();
  }

  void GetStreamDescription(ILiveStreamInfo& stream, LiveStreamDescription& description) override {
    stream.GetStreamDescription(description);
  }

  // The attributes of the stream's own EXT-X-STREAM-INF line: BANDWIDTH,
  // the other attributes of its HLS list, CODECS, CLOSED-CAPTIONS.
  std::string GetVariantAttributes(ILiveStreamInfo& stream, uint64_t& bandwidth, const std::string& cc_group) override {
    std::string text;
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    if (info == nullptr) return text;
    std::string resolution;
    std::string video_codec;
    std::string audio_codec;
    {
      StreamLock guard(stream);
      const HlsLiveChunkList& list = info->GetHlsChunkList();
      if (bandwidth == 0) bandwidth = ToBandwidth(list.GetAverageBandwidth());
      resolution = list.GetAttribute("RESOLUTION");
      video_codec = list.GetVideoCodec();
      audio_codec = list.GetAudioCodec();
    }
    text.reserve(64 + video_codec.size() + audio_codec.size() + cc_group.size());
    text += "BANDWIDTH=";
    AppendNumber(text, bandwidth);
    if (!resolution.empty()) {
      text += ",RESOLUTION=";
      text += resolution;
    }
    text += ",CODECS=\"";
    text += video_codec;
    if (!video_codec.empty() && !audio_codec.empty()) text += ',';
    text += audio_codec;
    text += '"';
    if (!cc_group.empty()) {
      text += ",CLOSED-CAPTIONS=\"";
      text += cc_group;
      text += '"';
    } else if (GetConfig().GetHlsAddClosedCaptionNone()) {
      text += ",CLOSED-CAPTIONS=NONE";
    }
    return text;
  }

  // One variant pointing at the stream's own media playlist.
  bool WriteMasterPlaylist(ILiveStreamInfo& stream, std::string& out, const std::string& url_prefix,
                           const std::string& query) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    if (info == nullptr || !info->IsHlsEnabled()) return false;
    auto uri = [&](const char* file) {
      std::string text = url_prefix.empty() ? std::string() : url_prefix + "/";
      text += file;
      if (!query.empty()) text += "?" + query;
      return text;
    };
    if (info->IsHlsFmp4Enabled()) {
      AbrFmp4Info fmp4;
      GetFmp4PlaylistInfo(stream, fmp4);
      out += "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
      const bool audio = !fmp4.audio_codec.empty();
      if (audio && !fmp4.video_codec.empty()) {
        out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=\"YES\",URI=\"" +
               uri("audio.m3u8") + "\"\n";
      }
      out += "#EXT-X-STREAM-INF:BANDWIDTH=";
      AppendNumber(out, fmp4.video_bandwidth + fmp4.audio_bandwidth);
      out +=
          ",CODECS=\"" + fmp4.video_codec + (audio && !fmp4.video_codec.empty() ? "," : "") + fmp4.audio_codec + "\"";
      if (!fmp4.resolution.empty()) out += ",RESOLUTION=" + fmp4.resolution;
      if (fmp4.video_codec.empty()) {
        out += "\n" + uri("audio.m3u8") + "\n";
      } else {
        out += std::string(audio ? ",AUDIO=\"audio\"" : "") + "\n" + uri("video.m3u8") + "\n";
      }
      return true;
    }
    uint64_t bandwidth = 0;
    const std::string attributes = GetVariantAttributes(stream, bandwidth, std::string());
    out += "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:" + attributes + "\n" + uri("chunks.m3u8") + "\n";
    return true;
  }

  // No closed-caption declarations are read yet.
  bool HasClosedCaptions() override { return false; }
  std::string GetClosedCaptionLines(const std::string&, const std::string&, const std::string&) override {
    return std::string();
  }

  bool IsKwiqEnabled(ILiveStreamInfo& stream) override {
    LiveStreamInfo* info = dynamic_cast<LiveStreamInfo*>(&stream);
    return info != nullptr && info->IsKwiqEnabled();
  }

  // Live streams keep no thumbnails yet.
  AbrThumbnail GetThumbnail(ILiveStreamInfo&, int) override { return nullptr; }
  void SetJpegThumbnail(ILiveStreamInfo&, AbrThumbnail) override {}
};

}  // namespace

IAbrStreamReadings& GetLiveAbrStreamReadings() {
  static LiveAbrStreamReadings readings;
  return readings;
}
