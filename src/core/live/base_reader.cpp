#include "core/live/base_reader.h"

#include <cstring>

#include "core/live/stream_timeline.h"

namespace {

// Parameter sets put in front of one key frame, at most.
constexpr uint32_t kMaxParameterSetBytes = 10240;
// Tag header of a video frame: frame type and codec, packet type, CT24.
constexpr uint32_t kVideoTagHeader = 5;

uint64_t EndTime90k(const ReaderSample& s) {
  return RescaleTime(s.time + s.composition_offset + s.duration, 90000, s.timescale);
}

// Every SPS and PPS of an AVC decoder configuration record, each behind its
// 4-byte length, appended at out; the byte count, or 0 (nothing usable)
// for a record that is short, cut or too large.
uint32_t WriteParameterSets(const uint8_t* record, uint32_t size, uint8_t* out) {
  if (record == nullptr || size < 6) return 0;
  uint32_t at = 5;
  uint32_t written = 0;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) return 0;
    const uint32_t count = list == 0 ? (record[at] & 0x1F) : record[at];
    ++at;
    for (uint32_t i = 0; i < count; ++i) {
      if (size - at < 2) return 0;
      const uint32_t length = (uint32_t{record[at]} << 8) | record[at + 1];
      at += 2;
      if (size - at < length || written + 4 + length > kMaxParameterSetBytes) return 0;
      out[written] = static_cast<uint8_t>(length >> 24);
      out[written + 1] = static_cast<uint8_t>(length >> 16);
      out[written + 2] = static_cast<uint8_t>(length >> 8);
      out[written + 3] = static_cast<uint8_t>(length);
      std::memcpy(out + written + 4, record + at, length);
      written += 4 + length;
      at += length;
    }
  }
  return written;
}

// scale x time / timescale + offset - scale x start / start timescale, not
// below 0.
uint64_t ItemTime(uint64_t time, uint32_t timescale, uint32_t scale, uint64_t offset, uint64_t start,
                  uint32_t start_timescale) {
  const unsigned __int128 t = static_cast<unsigned __int128>(RescaleTime(time, scale, timescale)) + offset;
  const uint64_t s = RescaleTime(start, scale, start_timescale);
  return t > s ? static_cast<uint64_t>(t - s) : 0;
}

}  // namespace

BaseReader::~BaseReader() = default;

void BaseReader::SetVideoTimescale(uint32_t timescale) { video_timescale_ = timescale == 0 ? 1000 : timescale; }

void BaseReader::SetAudioTimescale(uint32_t timescale) { audio_timescale_ = timescale == 0 ? 1000 : timescale; }

void BaseReader::SetVideoTimeOffset(uint64_t value, uint32_t timescale) {
  video_offset_ = RescaleTime(value, video_timescale_, timescale);
}

void BaseReader::SetAudioTimeOffset(uint64_t value, uint32_t timescale) {
  audio_offset_ = RescaleTime(value, audio_timescale_, timescale);
}

RtmpBufferItemPtr BaseReader::MakeAacSequenceHeader(uint8_t object_type, uint8_t sampling_index,
                                                    uint8_t channel_configuration) {
  static constexpr uint8_t kHeader[2] = {0xAF, 0x00};
  const uint8_t config[2] = {static_cast<uint8_t>(object_type * 8 + sampling_index / 2),
                             static_cast<uint8_t>((sampling_index % 2) * 128 + channel_configuration * 8)};
  RtmpBufferItemPtr item =
      RtmpBufferItem::Make(kHeader, 2, config, 2, 0, 0, 0, RtmpBufferItemType::AacSequenceHeader, 0, 0);
  if (item) item->SetAudioConfig(object_type, sampling_index, channel_configuration);
  return item;
}

bool BaseReader::MakeItem(const ReaderSample& s, RtmpBufferItemPtr& item) const {
  item.reset();
  if (s.data == nullptr && s.size != 0) return false;
  if (s.kind == ReaderSample::kAac || s.kind == ReaderSample::kMp3) {
    const uint64_t t = ItemTime(s.time, s.timescale, audio_timescale_, audio_offset_, start_time_, start_timescale_);
    const uint64_t ms = RescaleTime(t, 1000, audio_timescale_);
    if (s.kind == ReaderSample::kAac) {
      // The ADTS header goes: 7 bytes, or 9 with its CRC. A frame of
      // several raw data blocks has no single-block form for the ring.
      if (s.size < 7) return false;
      const uint32_t header = (s.data[1] & 1) ? 7 : 9;
      if (s.size <= header || (s.data[6] & 3) != 0) return false;
      static constexpr uint8_t kAacTag[2] = {0xAF, 0x01};
      item = RtmpBufferItem::Make(kAacTag, 2, s.data + header, s.size - header, t, ms, 0,
                                  RtmpBufferItemType::AudioFrame, 0, 0);
    } else {
      static constexpr uint8_t kMp3Tag[1] = {0x2F};
      item = RtmpBufferItem::Make(kMp3Tag, 1, s.data, s.size, t, ms, 0, RtmpBufferItemType::AudioFrame, 0, 0);
    }
    return item != nullptr;
  }
  if (s.kind != ReaderSample::kAvc) return false;
  const uint64_t cts_ms = RescaleTime(s.composition_offset, 1000, s.timescale);
  uint8_t header[kVideoTagHeader + kMaxParameterSetBytes];
  header[0] = static_cast<uint8_t>((s.key ? 1 : 2) * 16 + 7);
  header[1] = 0x01;
  header[2] = static_cast<uint8_t>(cts_ms >> 16);
  header[3] = static_cast<uint8_t>(cts_ms >> 8);
  header[4] = static_cast<uint8_t>(cts_ms);
  uint32_t header_size = kVideoTagHeader;
  if (s.key) header_size += WriteParameterSets(s.parameter_sets, s.parameter_sets_size, header + kVideoTagHeader);
  const uint64_t t = ItemTime(s.time, s.timescale, video_timescale_, video_offset_, start_time_, start_timescale_);
  const uint64_t ms = RescaleTime(t, 1000, video_timescale_);
  const uint64_t composition = RescaleTime(s.composition_offset, video_timescale_, s.timescale);
  item = RtmpBufferItem::Make(header, header_size, s.data, s.size, t, ms, static_cast<uint32_t>(composition),
                              s.key ? RtmpBufferItemType::AvcKeyFrame : RtmpBufferItemType::AvcInterFrame, 0, 0);
  return item != nullptr;
}

void BaseReader::SkipAudioUntil(bool& end, uint64_t time_90k, ReaderSample& sample) {
  end = false;
  while (!end) {
    if (audio_ended_ || !ReadAudioSample(end, sample)) end = true;
    if (end) {
      audio_ended_ = true;
      return;
    }
    if (sample.time_90k >= time_90k) return;
  }
}

void BaseReader::SkipVideoUntil(bool& end, uint64_t time_90k, ReaderSample& sample) {
  end = false;
  while (!end) {
    if (video_ended_ || !ReadVideoSample(end, sample, false)) end = true;
    if (end) {
      video_ended_ = true;
      return;
    }
    if (sample.time_90k >= time_90k) return;
  }
}

bool BaseReader::StartAt(bool& end, uint64_t time_90k, RtmpBufferItemPtr& item) {
  item.reset();
  end = false;
  ReaderSample sample;
  SkipAudioUntil(end, time_90k, sample);
  if (end) {
    end = false;
    SkipVideoUntil(end, time_90k, sample);
    if (end) return true;
    video_position_ = EndTime90k(sample);
  } else {
    audio_position_ = EndTime90k(sample);
  }
  start_time_ = sample.time;
  start_timescale_ = sample.timescale == 0 ? 1000 : sample.timescale;
  return MakeItem(sample, item);
}

bool BaseReader::ReadNextItem(bool& end, RtmpBufferItemPtr& item, bool prefix_parameter_sets) {
  item.reset();
  end = false;
  for (;;) {
    ReaderSample sample;
    bool track_end = false;
    if (video_ended_ || (!audio_ended_ && audio_position_ < video_position_)) {
      if (audio_ended_) {
        end = true;
        return true;
      }
      if (!ReadAudioSample(track_end, sample) || track_end) {
        audio_ended_ = true;
        continue;
      }
      audio_position_ = EndTime90k(sample);
      return MakeItem(sample, item);
    }
    // A video track that reports its end is done as well: reading it again
    // would only report the end again, for ever.
    if (!ReadVideoSample(track_end, sample, prefix_parameter_sets) || track_end) {
      video_ended_ = true;
      continue;
    }
    if (sample.time < RescaleTime(start_time_, sample.timescale, start_timescale_)) continue;
    video_position_ = EndTime90k(sample);
    return MakeItem(sample, item);
  }
}
