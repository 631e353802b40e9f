#pragma once
// The DASH members of BaseMP4Loader: the per-track cut into media segments
// and the segment requests that look a span up in it. Included once per
// source kind where the loader is instantiated, after
// mp4_vod_makers_impl.h (MakeMediaSegment writes the bytes).
#include <cstdio>
#include <memory>
#include <string>

#include "formats/ac3_channels.h"
#include "formats/avc_config.h"
#include "vod/dash_vod_index.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"
#include "vod/mp4_segment_span.h"
#include "vod/vod_exceptions.h"

namespace vod_detail {

// Spans of one track at most: a day and more of one-second segments. A
// file whose tables claim more is refused rather than indexed into
// gigabytes of records.
inline constexpr uint64_t kMaxDashSpans = uint64_t(1) << 20;

inline uint32_t AacSamplingRate(uint8_t index) {
  static constexpr uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  return index < 16 ? kRates[index] : 0;
}

inline std::string Hex2(uint8_t v) {
  char text[3];
  std::snprintf(text, sizeof(text), "%02x", v);
  return text;
}

}  // namespace vod_detail

template <class Source>
void BaseMP4Loader<Source>::BuildDashTrackIndex(DashVodTrackIndex& index, uint32_t audio_seconds,
                                                uint32_t video_seconds) const {
  index.Clear();
  for (const auto& trak : moov_.audio) {
    std::unique_ptr<DashVodAudioTrack> audio;
    std::unique_ptr<DashVodVideoTrack> video;
    BuildDashTrack(*trak, moov_.timescale, audio_seconds, audio, video);
    index.audio.push_back(std::move(audio));
  }
  for (const auto& trak : moov_.video) {
    std::unique_ptr<DashVodAudioTrack> audio;
    std::unique_ptr<DashVodVideoTrack> video;
    BuildDashTrack(*trak, moov_.timescale, video_seconds, audio, video);
    index.video.push_back(std::move(video));
  }
}

template <class Source>
void BaseMP4Loader<Source>::BuildDashTrack(const MP4Trak<Source>& track, uint32_t movie_timescale, uint32_t seconds,
                                           std::unique_ptr<DashVodAudioTrack>& audio,
                                           std::unique_ptr<DashVodVideoTrack>& video) const {
  using namespace vod_detail;
  audio.reset();
  video.reset();
  const uint32_t ts = track.mdia.timescale;
  if (ts == 0) return;
  // A target of 0 would divide by zero below: it means one second, as for
  // the HLS cut.
  const uint32_t target = seconds == 0 ? 1 : seconds;
  const uint64_t offset = EditOffsetInTrack(track.edts, movie_timescale, ts);
  const MP4Stsd& stsd = track.Stsd();
  DashVodTrack* record = nullptr;
  if (!track.mdia.video) {
    auto a = std::make_unique<DashVodAudioTrack>();
    if (stsd.mp3) {
      a->codecs = "mp4a.40.34";
    } else if (stsd.aac) {
      a->codecs = "mp4a.40." + std::to_string(stsd.aac_object_type);
      a->aac = true;
      a->channel_count = stsd.aac_channel_configuration;
      const uint32_t rate = AacSamplingRate(stsd.aac_frequency_index);
      if (rate != 0) a->sampling_rate = rate;
    } else if (stsd.ac3 || stsd.eac3) {
      a->codecs = stsd.ac3 ? "ac-3" : "ec-3";
      a->channel_count = uint8_t(Ac3ChannelCount(stsd.GetAc3ChannelCode()));
      a->sampling_rate = stsd.GetAc3SampleRate();
    }
    a->language = track.mdia.language;
    record = a.get();
    audio = std::move(a);
  } else {
    const MP4VisualSampleEntry& visual = stsd.visual;
    auto v = std::make_unique<DashVodVideoTrack>();
    v->width = visual.width;
    v->height = visual.height;
    if (visual.codec == Mp4FourCC("avc1")) {
      v->avc_profile = visual.avcc.profile;
      v->avc_compatibility = visual.avcc.profile_compatibility;
      v->avc_level = visual.avcc.level;
      v->codecs = "avc1." + Hex2(v->avc_profile) + Hex2(v->avc_compatibility) + Hex2(v->avc_level);
      v->codec = Mp4FourCC("avc1");
      bool interlaced = false;
      const AvcParameterSet* list = stsd.GetSpsList();
      for (uint8_t i = 0; list != nullptr && i < stsd.GetSpsCount(); ++i) {
        AvcSpsInfo info;
        if (!ParseAvcSps(list[i].data, list[i].length, info)) continue;
        if (v->frame_rate_numerator == 0 && v->frame_rate_denominator == 0 && info.num_units_in_tick != 0 &&
            info.time_scale != 0) {
          v->frame_rate_numerator = info.time_scale / 2;
          v->frame_rate_denominator = info.num_units_in_tick;
        }
        if (!info.frame_mbs_only_flag) interlaced = true;
        v->progressive = interlaced ? 0 : 1;
      }
    } else if (visual.codec == Mp4FourCC("hvc1")) {
      v->codecs = visual.hvcc.codec_string;
      v->codec = Mp4FourCC("hvc1");
    } else if (visual.codec == Mp4FourCC("av01")) {
      v->codecs = visual.av1c.codec_string;
      v->codec = Mp4FourCC("av01");
    } else {
      return;
    }
    record = v.get();
    video = std::move(v);
  }
  record->timescale = ts;
  record->segment_duration = target;

  // The cut: a boundary is wanted once the running time enters another
  // multiple of the target, and made at the next sync sample. The last
  // sample closes the final span and belongs to none.
  Mp4SampleCursor<Source> cursor(track);
  const uint32_t count = cursor.SampleCount();
  const uint64_t source_size = source_.Size();
  uint64_t t = offset;
  uint64_t last = 0;
  bool pending = false;
  // (t / ts) / target is t / (ts x target) in whole numbers: the multiple
  // changes only when t reaches the next one, so the division runs once
  // per boundary, not once per sample.
  const uint64_t period = uint64_t(ts) * target;
  uint64_t next = period;
  uint64_t bytes = 0;
  uint64_t spans = 0;
  Mp4SegmentSpan span;
  span.start_time = offset;
  Mp4Sample sample;
  // The cursor before sample n matters only when n can start a span: a
  // boundary is pending, or n is the last sample.
  Mp4TableCursor before;
  for (uint32_t n = 0; n < count; ++n) {
    if (!pending && t >= next) {
      const uint64_t m = t / period;
      if (m != last) {
        pending = true;
        last = m;
      }
      next = m + 1 > UINT64_MAX / period ? UINT64_MAX : (m + 1) * period;
    }
    const bool final_sample = n == count - 1;
    if (pending || final_sample) before = cursor.Save();
    if (!cursor.Next(sample)) throw InvalidFileformatMP4LoaderException();
    // Tables that claim more sample bytes than the file holds (sizes of
    // gigabytes over a small file) are no real track.
    bytes += sample.size;
    if (bytes > source_size) throw InvalidFileformatMP4LoaderException();
    if ((pending && sample.sync && n > 0) || final_sample) {
      if (++spans > kMaxDashSpans) throw InvalidFileformatMP4LoaderException();
      record->AddSegment(span);
      const uint32_t number = span.number + 1;
      span = Mp4SegmentSpan();
      span.first_sample = n;
      span.start_time = t;
      span.cursor = before;
      span.number = number;
      pending = false;
    }
    if (!final_sample) {
      const uint64_t delta = cursor.DecodeTime() - sample.decode_time;
      ++span.sample_count;
      span.duration += delta;
      span.size += sample.size;
      t += delta;
    }
  }
}

template <class Source>
void BaseMP4Loader<Source>::MakeDashAudioSegment(uint64_t i, const DashVodTrackIndex& index, uint64_t key,
                                                 uint8_t* buffer, uint32_t capacity, uint32_t& out_size,
                                                 bool by_number) const {
  out_size = 0;
  const DashVodAudioTrack* record = index.GetAudioTrack(i);
  const auto* trak = moov_.GetAudioTrak(i);
  if (trak == nullptr) throw DashTransmuxingException("wrong audio trak id.");
  // A track the index keeps no record for (timescale 0) has no segments.
  if (record == nullptr) throw DashTransmuxingException("wrong audio trak index");
  const Mp4SegmentSpan span =
      by_number ? (key > UINT32_MAX ? throw DashTransmuxingException("wrong segment number")
                                    : record->FindSegmentByNumber(uint32_t(key)))
                : record->FindSegmentByTime(key);
  MakeMediaSegment(*trak, span, false, buffer, capacity, out_size);
}

template <class Source>
uint32_t BaseMP4Loader<Source>::MakeDashVideoSegment(uint64_t i, const DashVodTrackIndex& index, uint64_t key,
                                                     uint8_t* buffer, uint32_t capacity, uint32_t& out_size,
                                                     bool by_number) const {
  out_size = 0;
  const DashVodVideoTrack* record = index.GetVideoTrack(i);
  const auto* trak = moov_.GetVideoTrak(i);
  if (trak == nullptr) throw DashTransmuxingException("wrong video trak id.");
  if (record == nullptr) throw DashTransmuxingException("wrong video trak index");
  const Mp4SegmentSpan span =
      by_number ? (key > UINT32_MAX ? throw DashTransmuxingException("wrong segment number")
                                    : record->FindSegmentByNumber(uint32_t(key)))
                : record->FindSegmentByTime(key);
  MakeMediaSegment(*trak, span, true, buffer, capacity, out_size);
  return record->codec;
}
