// The fMP4 HLS output of a stream: each track is cut on time slots into
// segments (video at key frames) and, with low latency, into parts of the
// configured length; segments are protected through the DRM manager when
// it says so and handed to the fMP4 list. The audio rendition can be
// watched for gaps against its own frame rate and resynchronised.
#include <chrono>
#include <ostream>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "drm/drm_manager.h"
#include "formats/aac_frames.h"
#include "formats/isobmff_box.h"
#include "live/live_stream_info.h"

using Dash::ISOBMFF::FourCC;

namespace {

// The time slot of t; a timescale of 0 counts as 1000.
uint64_t Fmp4Slot(uint64_t t, uint32_t timescale, uint32_t chunk_duration) {
  const uint64_t ticks = timescale == 0 ? 1000 : timescale;
  return t / (chunk_duration == 0 ? ticks : ticks * chunk_duration);
}

uint64_t TicksToMs(uint64_t ticks, uint32_t timescale) {
  const uint64_t scale = timescale == 0 ? 1000 : timescale;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000 / scale);
}

uint32_t HlsVideoFourCC(uint8_t video_type) {
  switch (video_type) {
    case LiveCodec::kAvc:
      return FourCC("avc1");
    case LiveCodec::kHevc:
      return FourCC("hvc1");
    default:
      return 0;
  }
}

}  // namespace

bool LiveStreamInfo::RefuseHlsFmp4If(bool unsupported) {
  if (!unsupported) return false;
  if (!hls_fmp4_refused_.exchange(true, std::memory_order_acq_rel)) {
    LogError("fMP4 HLS of [%s/%s] is not served: its protection cannot be applied to it", params_.app.c_str(),
             params_.stream.c_str());
  }
  return true;
}

void LiveStreamInfo::OnHlsFmp4Audio(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsHlsFmp4Refused()) return;
  Fmp4TrackFragmenter& fragmenter = hls_audio_fragmenter_;
  const uint64_t previous = fmp4_audio_duration_.GetLastDecodeTime();
  fmp4_audio_duration_.Add(timestamp, timestamp, static_cast<uint64_t>(audio_timescale_) * 30);
  const uint64_t slot = Fmp4Slot(timestamp, audio_timescale_, chunk_duration_);
  if (fmp4_audio_slot_ == UINT64_MAX) {
    fmp4_audio_slot_ = slot;
    fmp4_audio_duration_.Reset(timestamp, timestamp);
    fragmenter.SetBaseTime(timestamp, 0, audio_timescale_);
    std::lock_guard<std::mutex> guard(mutex_);
    fmp4_list_.StartAudioProgramDateTime(timestamp, audio_timescale_, GetUtcNow());
  } else if (audio_type_ == LiveCodec::kAac && GetConfig().GetHlsFmp4AudioSyncEnabled()) {
    const uint32_t rate = AacSamplingFrequency(aac_sampling_index_);
    if (rate != 0) {
      const uint64_t expected = previous + static_cast<uint64_t>(audio_timescale_) * 1024 / rate;
      if (expected + 2 < timestamp) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!fmp4_list_.IsAudioResyncPending()) {
          LogDebug("resync hls fmp4 audio with video, current_timestamp=%lld but expected_timestamp=%lld for [%s/%s]",
                   static_cast<long long>(timestamp), static_cast<long long>(expected), params_.app.c_str(),
                   params_.stream.c_str());
          fmp4_list_.RequestAudioResync();
        }
      }
    }
  }
  if (slot != fmp4_audio_slot_) {
    fmp4_audio_slot_ = slot;
    CloseFmp4Part(fmp4_audio_part_, audio_timescale_, timestamp, 0, true);
    CloseFmp4AudioSegment();
  }
  AddFmp4AudioPartSample(frame, size, timestamp);
  fragmenter.AddAudioSampleWithDuration(frame, size, fmp4_audio_duration_.GetLastStep());
}

void LiveStreamInfo::OnHlsFmp4Video(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                    uint32_t composition_offset, bool key) {
  if (IsHlsFmp4Refused()) return;
  // A segment must begin with a key frame: frames before the first one
  // have none.
  if (fmp4_video_slot_ == UINT64_MAX && !key) return;
  Fmp4TrackFragmenter& fragmenter = hls_video_fragmenter_;
  const uint64_t presentation = decode_time + composition_offset;
  fmp4_video_duration_.Add(decode_time, presentation, static_cast<uint64_t>(video_timescale_) * 30);
  if (key) {
    const uint64_t slot = Fmp4Slot(presentation, video_timescale_, chunk_duration_);
    if (fmp4_video_slot_ == UINT64_MAX) {
      fmp4_video_slot_ = slot;
      fmp4_video_duration_.Reset(decode_time, presentation);
      fragmenter.SetBaseTime(decode_time, composition_offset, video_timescale_);
      std::lock_guard<std::mutex> guard(mutex_);
      fmp4_list_.StartVideoProgramDateTime(presentation, video_timescale_, GetUtcNow());
    } else if (slot != fmp4_video_slot_) {
      fmp4_video_slot_ = slot;
      CloseFmp4Part(fmp4_video_part_, video_timescale_, decode_time, composition_offset, true);
      CloseFmp4VideoSegment();
    }
  }
  AddFmp4VideoPartSample(frame, size, decode_time, composition_offset, key);
  fragmenter.AddVideoSampleWithDuration(frame, size, fmp4_video_duration_.GetLastStep(), composition_offset);
}

void LiveStreamInfo::CloseFmp4AudioSegment() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  Fmp4TrackFragmenter& fragmenter = hls_audio_fragmenter_;
  CencParamsRequest request;
  request.hls_fmp4 = 1;
  request.is_video = false;
  request.app = params_.app;
  request.stream = params_.stream;

  uint32_t codec = 0;
  uint32_t sample_rate = 48000;
  uint8_t channel_code = 4;
  if (fmp4_list_.GetAudioCodecInfo(codec, fmp4_codec_scratch_, sample_rate, channel_code)) {
    // The key of a protected track was not there at setup: its init
    // segment is made now.
    CencInitResult init;
    DrmManager::Instance().GetCencInitParams(request, init);
    const uint8_t* config = fmp4_codec_scratch_.empty() ? nullptr : fmp4_codec_scratch_.data();
    const uint32_t config_size = static_cast<uint32_t>(fmp4_codec_scratch_.size());
    if (init.is_protected) {
      if (RefuseHlsFmp4If(init.unsupported)) return;
      if (init.failed || !init.params) {
        // The samples stay in the fragmenter for the next segment.
        LogDebug("failed to add cenc audio init segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
        return;
      }
      fmp4_list_.generate_cenc_audio_initialization_segment(fmp4_list_.GetAudioCodec(), audio_timescale_, codec,
                                                            config, config_size, sample_rate, channel_code,
                                                            *init.params);
    } else {
      fmp4_list_.generate_audio_initialization_segment(fmp4_list_.GetAudioCodec(), audio_timescale_, codec, config,
                                                       config_size, sample_rate, channel_code);
    }
    fmp4_list_.ClearAudioCodecInfo();
  }

  CencSegmentResult protection;
  DrmManager::Instance().GetCencSegmentParams(request, protection);
  if (protection.is_protected) {
    if (RefuseHlsFmp4If(protection.unsupported)) return;
    if (protection.failed) {
      LogDebug("failed to add cenc audio segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
      return;
    }
    fragmenter.SetCencParams(protection.params);
  }
  fmp4_list_.AddAudioSegment(hls_chunk_buf_, fmp4_segment_buf_, fragmenter, fmp4_audio_duration_, GetUtcNow());
  hls_chunk_buf_.Clear();
  fmp4_segment_buf_.Clear();
}

void LiveStreamInfo::CloseFmp4VideoSegment() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  Fmp4TrackFragmenter& fragmenter = hls_video_fragmenter_;
  // Only H.264 and H.265 samples can be protected.
  const uint32_t codec = HlsVideoFourCC(video_type_);
  if (codec != 0) {
    CencParamsRequest request;
    request.hls_fmp4 = 1;
    request.is_video = true;
    request.app = params_.app;
    request.stream = params_.stream;
    request.width = width_;
    request.height = height_;
    if (fmp4_list_.GetVideoCodecInfo(fmp4_codec_scratch_)) {
      CencInitResult init;
      DrmManager::Instance().GetCencInitParams(request, init);
      if (init.is_protected) {
        if (RefuseHlsFmp4If(init.unsupported)) return;
        if (init.failed || !init.params) {
          LogDebug("failed to add cenc video init segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
          return;
        }
        fragmenter.SetCodec(codec, init.params->scheme);
        const uint16_t width = static_cast<uint16_t>(width_);
        const uint16_t height = static_cast<uint16_t>(height_);
        const uint32_t size = static_cast<uint32_t>(fmp4_codec_scratch_.size());
        if (codec == FourCC("avc1")) {
          fragmenter.SetAvcParameterSets(fmp4_list_.generate_cenc_h264_initialization_segment(
              video_timescale_, width, height, fmp4_list_.GetVideoCodec(), fmp4_codec_scratch_.data(), size,
              *init.params));
        } else {
          fragmenter.SetHevcParameterSets(fmp4_list_.generate_cenc_h265_initialization_segment(
              video_timescale_, width, height, fmp4_list_.GetVideoCodec(), fmp4_codec_scratch_.data(), size,
              *init.params));
        }
        fmp4_list_.ClearVideoCodecInfo();
      }
    }
    CencSegmentResult protection;
    DrmManager::Instance().GetCencSegmentParams(request, protection);
    if (protection.is_protected) {
      if (RefuseHlsFmp4If(protection.unsupported)) return;
      if (protection.failed) {
        LogDebug("failed to add cenc video segment for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
        return;
      }
      fragmenter.SetCodec(codec, protection.params.scheme);
      fragmenter.SetCencParams(protection.params);
    }
  }
  fmp4_list_.AddVideoSegment(hls_chunk_buf_, fmp4_segment_buf_, fragmenter, fmp4_video_duration_, GetUtcNow());
  hls_chunk_buf_.Clear();
  fmp4_segment_buf_.Clear();
}

bool LiveStreamInfo::ProtectFmp4Part(Fmp4Part& part, const Fmp4TrackFragmenter& segment) {
  const bool video = segment.IsVideo();
  const uint32_t codec = video ? HlsVideoFourCC(video_type_) : 0;
  if (video && codec == 0) return true;
  CencParamsRequest request;
  request.hls_fmp4 = 1;
  request.is_video = video;
  request.app = params_.app;
  request.stream = params_.stream;
  request.width = video ? width_ : 0;
  request.height = video ? height_ : 0;
  CencSegmentResult protection;
  DrmManager::Instance().GetCencSegmentParams(request, protection);
  if (!protection.is_protected) return true;
  RefuseHlsFmp4If(protection.unsupported);
  if (protection.failed) return false;
  // A part carries the samples of its segment: the same codec, scheme and
  // parameter sets, so its subsample maps match the segment's.
  if (video) {
    part.fragmenter.SetCodec(codec, protection.params.scheme);
    part.fragmenter.SetAvcParameterSets(segment.GetAvcParameterSets());
    part.fragmenter.SetHevcParameterSets(segment.GetHevcParameterSets());
  }
  part.fragmenter.SetCencParams(protection.params);
  return true;
}

void LiveStreamInfo::CloseFmp4Part(Fmp4Part& part, uint32_t timescale, uint64_t timestamp, uint32_t offset,
                                   bool final_part) {
  if (!part.open) return;
  part.duration.Add(timestamp, timestamp, static_cast<uint64_t>(timescale) * 30);
  uint64_t ms = TicksToMs(part.duration.GetDuration(), timescale);
  if (ms < hls_part_duration_ && !final_part) return;
  part.open = false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  const bool video = part.fragmenter.IsVideo();
  if (!video) {
    // Audio parts add up exactly to their segment: the last part takes
    // what the segment has beyond the parts before it.
    const uint64_t segment_ms = TicksToMs(fmp4_audio_duration_.GetDuration(), timescale);
    const uint64_t total_ms = part.total_seconds * 1000 + part.total_milliseconds;
    if (segment_ms != 0 && segment_ms >= total_ms) ms = segment_ms - total_ms;
  }
  if (!ProtectFmp4Part(part, video ? hls_video_fragmenter_ : hls_audio_fragmenter_)) {
    LogError("failed to add cenc %s part for [%s/%s]", video ? "video" : "audio", params_.app.c_str(),
             params_.stream.c_str());
    part.duration.Reset(timestamp, timestamp);
    part.fragmenter.Reset(timestamp, video ? offset : 0, true);
    part.fragmenter.SetBaseTime(timestamp, video ? offset : 0, timescale);
  } else {
    fmp4_list_.AddPart(hls_chunk_buf_, fmp4_segment_buf_, part.fragmenter, part.start, part.duration,
                       part.independent, final_part, ms / 1000, ms % 1000, timestamp, offset);
    part.total_milliseconds += ms;
    part.total_seconds += part.total_milliseconds / 1000;
    part.total_milliseconds %= 1000;
  }
  hls_chunk_buf_.Clear();
  fmp4_segment_buf_.Clear();
  if (final_part) part.total_seconds = part.total_milliseconds = 0;
}

void LiveStreamInfo::AddFmp4AudioPartSample(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (hls_part_duration_ == 0) return;
  Fmp4Part& part = fmp4_audio_part_;
  CloseFmp4Part(part, audio_timescale_, timestamp, 0, false);
  if (!part.open) {
    part.open = true;
    part.start = hls_audio_fragmenter_.GetFragmentStart();
    if (!part.started) {
      part.started = true;
      part.duration.Reset(timestamp, timestamp);
      part.fragmenter.SetBaseTime(timestamp, 0, audio_timescale_);
    }
  }
  part.fragmenter.AddAudioSampleWithDuration(frame, size, part.duration.GetLastStep());
}

void LiveStreamInfo::AddFmp4VideoPartSample(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                            uint32_t composition_offset, bool key) {
  if (hls_part_duration_ == 0) return;
  Fmp4Part& part = fmp4_video_part_;
  CloseFmp4Part(part, video_timescale_, decode_time, composition_offset, false);
  if (!part.open) {
    part.open = true;
    part.independent = false;
    part.start = hls_video_fragmenter_.GetFragmentStart();
    if (!part.started) {
      part.started = true;
      part.duration.Reset(decode_time, decode_time);
      part.fragmenter.SetBaseTime(decode_time, composition_offset, video_timescale_);
    }
  }
  if (key) part.independent = true;
  part.fragmenter.AddVideoSampleWithDuration(frame, size, part.duration.GetLastStep(), composition_offset);
}

void LiveStreamInfo::GetFmp4PlaylistInfo(Fmp4PlaylistInfo& info) {
  std::lock_guard<std::mutex> guard(mutex_);
  fmp4_list_.GetPlaylistInfo(info);
}
