// The live DASH output of a stream: each track is cut on time slots into
// segments (video at key frames), protected through the DRM manager when
// it says so, and handed to the DASH list; the media clock is checked
// against the wall clock and the timeline restarts when they drift apart.
// Also the Representation elements the registry's manifest places.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/base/xml_escape.h"
#include "drm/drm_manager.h"
#include "formats/isobmff_box.h"
#include "live/live_stream_info.h"

using Dash::ISOBMFF::FourCC;

namespace {

// The time slot of t: t / (timescale x duration), or t / timescale for a
// duration of 0. A timescale of 0 counts as 1000.
uint64_t DashSlot(uint64_t t, uint32_t timescale, uint32_t chunk_duration) {
  const uint64_t ticks = timescale == 0 ? 1000 : timescale;
  return t / (chunk_duration == 0 ? ticks : ticks * chunk_duration);
}

std::chrono::system_clock::time_point NowWholeSeconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

uint32_t VideoFourCC(uint8_t video_type) {
  switch (video_type) {
    case LiveCodec::kAvc:
      return FourCC("avc1");
    case LiveCodec::kHevc:
      return FourCC("hvc1");
    case LiveCodec::kAv1:
      return FourCC("av01");
    default:
      return 0;
  }
}

uint64_t ConvertOffset(uint64_t offset, uint32_t from, uint32_t to) {
  if (from == to) return offset;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(offset) * to / from);
}

}  // namespace

void LiveStreamInfo::OnDashAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  Fmp4TrackFragmenter& fragmenter = dash_audio_fragmenter_;
  const uint64_t slot = DashSlot(timestamp, audio_timescale_, chunk_duration_);
  if (dash_audio_slot_ == UINT64_MAX) {
    dash_audio_slot_ = slot;
    fragmenter.SetBaseTime(timestamp, 0, audio_timescale_);
    if (GetConfig().GetDashPtoEnabled()) SetDashTrackStart(dash_audio_start_, timestamp);
  }
  SpliceCommandList due;
  // With a SegmentTimeline an event cuts at once; with numbered segments
  // it waits for the next cut.
  if (dash_template_ == DashLiveSegmentList::kTemplateTime) TakeDueDashAudioEvents(due, timestamp);
  if (slot != dash_audio_slot_ || !due.empty()) {
    dash_audio_slot_ = slot;
    if (dash_template_ != DashLiveSegmentList::kTemplateTime) TakeDueDashAudioEvents(due, timestamp);
    CloseDashAudioSegment(fragmenter, timestamp);
    if (!due.empty()) {
      RebaseSpliceTimes(due, timestamp, fragmenter.GetFragmentStart(), audio_timescale_);
      dash_audio_events_.insert(dash_audio_events_.end(), due.begin(), due.end());
    }
  }
  fragmenter.AddAudioSample(frame, size, timestamp);
}

void LiveStreamInfo::OnDashVideo(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                 uint32_t composition_offset, bool key) {
  Fmp4TrackFragmenter& fragmenter = dash_video_fragmenter_;
  const uint64_t presentation = decode_time + composition_offset;
  if (key) {
    const uint64_t slot = DashSlot(presentation, video_timescale_, chunk_duration_);
    if (dash_video_slot_ == UINT64_MAX) {
      dash_video_slot_ = slot;
      fragmenter.SetBaseTime(decode_time, composition_offset, video_timescale_);
      if (GetConfig().GetDashPtoEnabled()) SetDashTrackStart(dash_video_start_, presentation);
    }
    SpliceCommandList due;
    if (dash_template_ == DashLiveSegmentList::kTemplateTime) TakeDueDashVideoEvents(due, presentation);
    if (slot != dash_video_slot_ || !due.empty()) {
      dash_video_slot_ = slot;
      if (dash_template_ != DashLiveSegmentList::kTemplateTime) TakeDueDashVideoEvents(due, presentation);
      CloseDashVideoSegment(fragmenter, decode_time, composition_offset);
      if (!due.empty()) {
        RebaseSpliceTimes(due, presentation, fragmenter.GetFragmentStart(), video_timescale_);
        dash_video_events_.insert(dash_video_events_.end(), due.begin(), due.end());
      }
    }
  }
  // A video fragment must begin with a key frame (its first sample is
  // marked sync): frames before the first one have no segment.
  if (dash_video_slot_ == UINT64_MAX) return;
  fragmenter.AddVideoSample(frame, size, decode_time, composition_offset);
}

void LiveStreamInfo::CloseDashAudioSegment(Fmp4TrackFragmenter& fragmenter, uint64_t timestamp) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  CencParamsRequest request;
  request.hls_fmp4 = 0;
  request.is_video = false;
  request.app = params_.app;
  request.stream = params_.stream;

  uint32_t codec = 0;
  uint32_t sample_rate = 48000;
  uint8_t channel_code = 4;
  if (dash_list_.GetAudioCodecInfo(codec, dash_codec_scratch_, sample_rate, channel_code)) {
    // The key of a protected track was not there at setup: its init
    // segment is made now.
    CencInitResult init;
    DrmManager::Instance().GetCencInitParams(request, init);
    const uint8_t* config = dash_codec_scratch_.empty() ? nullptr : dash_codec_scratch_.data();
    const uint32_t config_size = static_cast<uint32_t>(dash_codec_scratch_.size());
    if (init.is_protected) {
      if (init.failed || !init.params) {
        DashLiveSegmentList::DropSegment(fragmenter, timestamp, 0);
        LogDebug("failed to add cenc audio init segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
        return;
      }
      dash_list_.generate_cenc_audio_initialization_segment(audio_timescale_, codec, config, config_size,
                                                            sample_rate, channel_code, *init.params);
      NoteDashEncryption(false, *init.params);
    } else {
      dash_list_.generate_audio_initialization_segment(audio_timescale_, codec, config, config_size, sample_rate,
                                                       channel_code);
    }
    dash_list_.ClearAudioCodecInfo();
  }

  CencSegmentResult protection;
  DrmManager::Instance().GetCencSegmentParams(request, protection);
  if (protection.is_protected) {
    if (protection.failed) {
      DashLiveSegmentList::DropSegment(fragmenter, timestamp, 0);
      LogDebug("failed to add cenc audio segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
      return;
    }
    fragmenter.SetCencParams(protection.params);
  }

  dash_list_.AddAudioSegment(fragmenter, timestamp, dash_audio_events_);
  dash_audio_events_.clear();
  if (GetConfig().GetDashHardResetEnabled() && !CheckDashAvailability(timestamp, 0, false, fragmenter)) return;
  dash_last_segment_time_ = NowWholeSeconds();
  if (!dash_start_time_) SetDashStartTime(timestamp, audio_timescale_);
}

void LiveStreamInfo::CloseDashVideoSegment(Fmp4TrackFragmenter& fragmenter, uint64_t decode_time,
                                           uint32_t composition_offset) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  // Only H.264, H.265 and AV1 samples can be protected.
  const uint32_t codec = VideoFourCC(video_type_);
  if (codec != 0) {
    CencParamsRequest request;
    request.hls_fmp4 = 0;
    request.is_video = true;
    request.app = params_.app;
    request.stream = params_.stream;
    request.width = width_;
    request.height = height_;

    if (dash_list_.GetVideoCodecInfo(dash_codec_scratch_)) {
      CencInitResult init;
      DrmManager::Instance().GetCencInitParams(request, init);
      const uint8_t* config = dash_codec_scratch_.empty() ? nullptr : dash_codec_scratch_.data();
      const uint32_t config_size = static_cast<uint32_t>(dash_codec_scratch_.size());
      const uint16_t width = static_cast<uint16_t>(width_);
      const uint16_t height = static_cast<uint16_t>(height_);
      if (init.is_protected) {
        if (init.failed || !init.params) {
          DashLiveSegmentList::DropSegment(fragmenter, decode_time, composition_offset);
          LogDebug("failed to add cenc video init segment for [%s/%s]", params_.app.c_str(),
                   params_.stream.c_str());
          return;
        }
        fragmenter.SetCodec(codec, init.params->scheme);
        if (codec == FourCC("avc1")) {
          dash_list_.generate_cenc_h264_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                               config_size, *init.params);
        } else if (codec == FourCC("hvc1")) {
          dash_list_.generate_cenc_h265_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                               config_size, *init.params);
        } else {
          dash_list_.generate_cenc_av1_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                              config_size, *init.params);
        }
        NoteDashEncryption(true, *init.params);
      } else if (codec == FourCC("avc1")) {
        dash_list_.generate_h264_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                        config_size);
      } else if (codec == FourCC("hvc1")) {
        dash_list_.generate_h265_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                        config_size);
      } else {
        dash_list_.generate_av1_initialization_segment(video_timescale_, width, height, video_codec_, config,
                                                       config_size);
      }
      dash_list_.ClearVideoCodecInfo();
    }

    CencSegmentResult protection;
    DrmManager::Instance().GetCencSegmentParams(request, protection);
    if (protection.is_protected) {
      if (protection.failed) {
        DashLiveSegmentList::DropSegment(fragmenter, decode_time, composition_offset);
        LogDebug("failed to add cenc video segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
        return;
      }
      fragmenter.SetCodec(codec, protection.params.scheme);
      fragmenter.SetCencParams(protection.params);
    }
  }

  dash_list_.AddVideoSegment(fragmenter, decode_time, composition_offset, dash_video_events_);
  dash_video_events_.clear();
  if (GetConfig().GetDashHardResetEnabled() &&
      !CheckDashAvailability(decode_time, composition_offset, true, fragmenter)) {
    return;
  }
  dash_last_segment_time_ = NowWholeSeconds();
  if (!dash_start_time_) SetDashStartTime(decode_time + composition_offset, video_timescale_);
}

void LiveStreamInfo::NoteDashEncryption(bool video, const CencInitParams& params) {
  (video ? dash_video_encrypted_ : dash_audio_encrypted_) = true;
  (video ? dash_video_cbcs_ : dash_audio_cbcs_) = params.scheme == kCencSchemeCbcs;
  std::string& kid = video ? dash_video_kid_ : dash_audio_kid_;
  kid.clear();
  if (params.key_id.size() != 16) return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) kid += '-';
    kid += kHex[params.key_id[i] >> 4];
    kid += kHex[params.key_id[i] & 0x0F];
  }
}

void LiveStreamInfo::SetDashStartTime(uint64_t s, uint32_t timescale) {
  // Players place segment times against availabilityStartTime: it is the
  // wall time of the period's first sample (the earliest track start, where
  // the presentation time offset puts 0), so the segment just listed, which
  // ends with the sample arriving now, is available now. Whole seconds, or
  // the time the first segment closed, would put the live edge up to a
  // segment behind.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  int64_t start = -1;
  uint32_t start_timescale = 1000;
  MergeStartTime(start, start_timescale);
  const uint64_t ticks = timescale == 0 ? 1000 : timescale;
  const uint64_t start_ticks = start_timescale == 0 ? 1000 : start_timescale;
  int64_t elapsed_ms = 0;
  if (start >= 0) {
    const auto end_ms = static_cast<int64_t>(static_cast<unsigned __int128>(s) * 1000 / ticks);
    const auto start_ms = static_cast<int64_t>(static_cast<unsigned __int128>(start) * 1000 / start_ticks);
    // Bounded by the drift the timeline check allows (a wrong clock must
    // not move the start by hours).
    const int64_t limit = static_cast<int64_t>(params_.chunk_count * chunk_duration_ * 1000);
    if (end_ms > start_ms) elapsed_ms = std::min(end_ms - start_ms, limit);
  }
  dash_start_time_ = now - std::chrono::milliseconds(elapsed_ms);
}

bool LiveStreamInfo::CheckDashAvailability(uint64_t timestamp, uint32_t offset, bool video,
                                           Fmp4TrackFragmenter& fragmenter) {
  if (!dash_start_time_) return true;
  const char* kind = video ? "video" : "audio";
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  const uint64_t start = video ? dash_video_start_ : dash_audio_start_;
  const uint64_t s = timestamp + offset;
  if (fragmenter.HadHardReset()) {
    LogInfo("%s check dash availability(protocol) time reset for [%s/%s]", kind, app, stream);
  } else if (start == UINT64_MAX) {
    // No first timestamp recorded (presentation time offsets off): there is
    // nothing to measure the drift against.
    return true;
  } else if (s < start) {
    LogInfo("%s check dash availability time reset for [%s/%s]", kind, app, stream);
  } else {
    const uint32_t timescale = video ? video_timescale_ : audio_timescale_;
    const uint64_t ticks = timescale == 0 ? 1000 : timescale;
    const auto media_ms = static_cast<int64_t>(static_cast<unsigned __int128>(s - start) * 1000 / ticks);
    const auto expected = *dash_start_time_ + std::chrono::milliseconds(media_ms);
    const int64_t delta =
        std::llabs(std::chrono::duration_cast<std::chrono::milliseconds>(expected - NowWholeSeconds()).count());
    const int64_t limit = static_cast<int64_t>(params_.chunk_count * chunk_duration_ * 1000);
    if (delta <= limit) return true;
    LogInfo("%s check dash availability delta=%lld exceeds max segment diff limit=%lld for [%s/%s]", kind,
            static_cast<long long>(delta), static_cast<long long>(limit), app, stream);
  }
  ResetDashTimeline(video, fragmenter, timestamp, offset);
  return false;
}

void LiveStreamInfo::ResetDashTimeline(bool video, Fmp4TrackFragmenter& fragmenter, uint64_t timestamp,
                                       uint32_t offset) {
  dash_list_.Clear();
  const bool pto = GetConfig().GetDashPtoEnabled();
  if (video) {
    fragmenter.SetBaseTime(timestamp, offset, video_timescale_);
    if (pto) SetDashTrackStart(dash_video_start_, timestamp + offset);
  } else {
    fragmenter.SetBaseTime(timestamp, 0, audio_timescale_);
    if (pto) SetDashTrackStart(dash_audio_start_, timestamp);
  }
  dash_start_time_.reset();
  dash_last_segment_time_.reset();
}

bool LiveStreamInfo::WriteDashRepresentations(std::ostream& audio, std::ostream& video, const std::string& query,
                                              uint64_t pto, uint32_t pto_timescale, SpliceCommandList& splices) {
  const DashLiveSegmentList& list = dash_list_;
  list.GetSpliceEvents(splices);
  const std::string escaped = Utils::XmlEscape(query);
  const bool with_pto = GetConfig().GetDashPtoEnabled() && pto > 0 && pto_timescale != 0;
  const bool numbered = dash_template_ != DashLiveSegmentList::kTemplateTime;
  const uint64_t id = list.GetId();

  if (list.HasAudio()) {
    const uint32_t timescale = list.GetAudioTimescale();
    audio << "<Representation id=\"a_" << id << "\" mimeType=\"audio/mp4\" codecs=\"" << list.GetAudioCodecs()
          << "\" audioSamplingRate=\""
          << list.GetAudioSampleRate() << "\" bandwidth=\"" << list.GetAudioBitrate() << "\">"
          << "<AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
             "value=\""
          << static_cast<unsigned>(list.GetAudioChannels()) << "\"/>"
          << "<SegmentTemplate";
    if (with_pto) audio << " presentationTimeOffset=\"" << ConvertOffset(pto, pto_timescale, timescale) << '"';
    audio << " timescale=\"" << timescale << '"';
    if (numbered) {
      audio << " duration=\"" << static_cast<uint64_t>(list.GetChunkDuration()) * timescale << "\" startNumber=\""
            << list.GetAudioStartNumber() << '"';
    }
    audio << " media=\"" << list.GetAudioMediaTemplate();
    AppendQueryParams(audio, escaped, false, true);
    audio << '"';
    // Every track names its Initialization Segment (ISO/IEC 23009-1
    // 5.3.9.5): without one an MP3 track's segments read as no track.
    if (list.HasAudioConfig() || list.HasAudioInitSegment()) {
      audio << " initialization=\"i_" << id << ".m4s";
      AppendQueryParams(audio, escaped, false, true);
      audio << '"';
    }
    audio << '>';
    if (!numbered) audio << "<SegmentTimeline>" << list.GetAudioTimeline() << "</SegmentTimeline>";
    audio << "</SegmentTemplate></Representation>";
  }

  if (!list.HasVideo()) return false;
  const uint32_t timescale = list.GetVideoTimescale();
  video << "<Representation id=\"v_" << id << "\" mimeType=\"video/mp4\" codecs=\""
        << Utils::XmlEscape(list.GetVideoCodecString()) << "\" width=\"" << list.GetVideoWidth() << "\" height=\""
        << list.GetVideoHeight() << "\" bandwidth=\"" << list.GetVideoBitrate() << '"';
  if (list.HasFrameRate()) {
    uint32_t numerator = 0, denominator = 0;
    list.GetFrameRate(numerator, denominator);
    video << " frameRate=\"" << numerator << '/' << denominator << '"';
  }
  if (list.IsProgressive() == 1) video << " scanType=\"progressive\"";
  video << "><SegmentTemplate";
  if (with_pto) video << " presentationTimeOffset=\"" << ConvertOffset(pto, pto_timescale, timescale) << '"';
  video << " timescale=\"" << timescale << '"';
  if (numbered) {
    video << " duration=\"" << static_cast<uint64_t>(list.GetChunkDuration()) * timescale << "\" startNumber=\""
          << list.GetVideoStartNumber() << '"';
  }
  video << " media=\"" << list.GetVideoMediaTemplate();
  AppendQueryParams(video, escaped, false, true);
  video << "\" initialization=\"y_" << id << ".m4s";
  AppendQueryParams(video, escaped, false, true);
  video << "\">";
  if (!numbered) video << "<SegmentTimeline>" << list.GetVideoTimeline() << "</SegmentTimeline>";
  video << "</SegmentTemplate></Representation>";
  return true;
}
