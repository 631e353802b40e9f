// Audio PES payloads of an MPEG-TS live stream: split into frames at each
// codec's sync word, timed sample-exactly from the PES PTS, frames cut by a
// PES boundary completed from the next payload.
#include <algorithm>
#include <cstring>

#include "core/base/logger.h"
#include "formats/aac_frames.h"
#include "formats/bit_access.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream.h"

namespace {

bool IsAdtsSync(const uint8_t* data) { return data[0] == 0xFF && (data[1] & 0xF6) == 0xF0; }
bool IsLoasSync(const uint8_t* data) { return data[0] == 0x56 && data[1] >= 0xE0; }
bool IsMpegAudioSync(const uint8_t* data) { return data[0] == 0xFF && data[1] >= 0xE0; }
bool IsAc3Sync(const uint8_t* data) { return data[0] == 0x0B && data[1] == 0x77; }

uint32_t LoasFrameLength(const uint8_t* data) { return (((data[1] & 0x1F) << 8) | data[2]) + 3u; }

// The fields of a valid ADTS header (7 bytes needed).
struct AdtsFields {
  uint32_t header_size;
  uint32_t frame_length;
  uint8_t raw_blocks;
  uint8_t sampling_index;
};

bool ReadAdts(const uint8_t* d, uint32_t size, AdtsFields& f) {
  if (size < 7 || !IsAdtsSync(d)) return false;
  f.sampling_index = (d[2] >> 2) & 0x0F;
  if (AacSamplingFrequency(f.sampling_index) == 0) return false;
  f.frame_length = ((d[3] & 0x03u) << 11) | (uint32_t{d[4]} << 3) | (d[5] >> 5);
  if (f.frame_length < 10) return false;
  f.header_size = (d[1] & 0x01) ? 7 : 9;
  f.raw_blocks = static_cast<uint8_t>((d[6] & 0x03) + 1);
  return true;
}

// 90 kHz duration of an Opus packet from its TOC (RFC 6716); 0 above 120 ms.
uint32_t OpusPacketDuration90k(const uint8_t* packet, uint32_t size) {
  if (size == 0) return 0;
  const uint8_t config = packet[0] >> 3;
  static constexpr uint32_t kSilk[4] = {900, 1800, 3600, 5400};
  static constexpr uint32_t kHybrid[2] = {900, 1800};
  static constexpr uint32_t kCelt[4] = {225, 450, 900, 1800};
  uint32_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  uint32_t count = 1;
  switch (packet[0] & 0x03) {
    case 1:
    case 2:
      count = 2;
      break;
    case 3:
      count = size >= 2 ? (packet[1] & 0x3F) : 0;
      break;
  }
  const uint32_t total = frame * count;
  return total > 10800 ? 0 : total;
}

}  // namespace

uint32_t MPEG2TSLiveStream::TopUpPartial(const uint8_t* data, uint32_t size, uint32_t want) {
  if (partial_.Size() >= want) return 0;
  const uint32_t n = std::min(want - partial_.Size(), size);
  if (!partial_.Append(data, n)) return 0;
  return n;
}

bool MPEG2TSLiveStream::ParseAdtsHeader(const uint8_t* data, uint32_t size, AdtsHeader& header) {
  AdtsFields f;
  if (!ReadAdts(data, size, f)) return false;
  header.header_size = f.header_size;
  header.frame_length = f.frame_length;
  header.raw_blocks = f.raw_blocks;
  header.sampling_index = f.sampling_index;
  uint8_t config[2];
  AdtsAudioSpecificConfig(data, config);
  if (!audio_configured_ || audio_config_.size() != 2 || std::memcmp(audio_config_.data(), config, 2) != 0) {
    if (!registerLiveStream(true).SetAudioAac(config, 2, 90000)) return false;
    audio_config_.assign(config, config + 2);
    audio_configured_ = true;
  }
  return true;
}

bool MPEG2TSLiveStream::processAdtsAudioMessage(const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (partial_pending_) {
    if (size > 2 && !IsAdtsSync(data)) {
      pos = TopUpPartial(data, size, partial_want_);
      if (partial_.Size() < partial_want_) return true;
      if (!registerLiveStream(true).PushAudio(partial_.Data(), partial_.Size(), partial_timestamp_)) return false;
    }
    partial_.Clear();
    partial_pending_ = false;
  }
  sample_counter_.Reset();
  uint64_t timestamp = audio_time_;
  while (pos + 7 <= size) {
    AdtsHeader header;
    if (!ParseAdtsHeader(data + pos, size - pos, header)) {
      ++pos;
      continue;
    }
    if (header.frame_length > size - pos) {
      partial_.Clear();
      const uint32_t body = pos + header.header_size;
      if (body < size) partial_.Append(data + body, size - body);
      partial_want_ = header.frame_length - header.header_size;
      partial_timestamp_ = timestamp;
      partial_pending_ = true;
      break;
    }
    if (!registerLiveStream(true).PushAudio(data + pos + header.header_size,
                                            header.frame_length - header.header_size, timestamp)) {
      return false;
    }
    sample_counter_.AddFrames(header.raw_blocks, header.sampling_index);
    timestamp = audio_time_ + sample_counter_.GetDuration();
    pos += header.frame_length;
  }
  audio_time_ += sample_counter_.GetDuration();
  return true;
}

uint8_t MPEG2TSLiveStream::probeLatm(const uint8_t* data, uint32_t size) const {
  // Chain lengths from the end backwards, so every start offset costs one
  // step.
  std::vector<uint32_t> adts(size + 1, 0);
  std::vector<uint32_t> loas(size + 1, 0);
  uint32_t best_adts = 0;
  uint32_t best_loas = 0;
  for (uint32_t i = size; i-- > 0;) {
    AdtsFields f;
    // A frame_length below the 7-byte header would not move the walk on.
    if (ReadAdts(data + i, size - i, f) && f.frame_length >= 7) {
      const uint64_t next = uint64_t{i} + f.frame_length;
      adts[i] = 1 + (next <= size ? adts[next] : 0);
    }
    if (size - i >= 3 && IsLoasSync(data + i)) {
      const uint32_t length = LoasFrameLength(data + i);
      if (length >= 7) {
        const uint64_t next = uint64_t{i} + length;
        loas[i] = 1 + (next <= size ? loas[next] : 0);
      }
    }
    best_adts = std::max(best_adts, adts[i]);
    best_loas = std::max(best_loas, loas[i]);
  }
  return best_loas < best_adts ? Mpeg2tsType::kAdts : Mpeg2tsType::kLatm;
}

bool MPEG2TSLiveStream::pushLatmFrames(uint64_t& timestamp) {
  if (!latm_.GetAudioSpecificConfig(scratch_)) return true;
  LiveStreamInfo& live = registerLiveStream(true);
  if (!audio_configured_ || scratch_ != audio_config_) {
    if (!live.SetAudioAac(scratch_.data(), static_cast<uint32_t>(scratch_.size()), 90000)) return false;
    audio_config_ = scratch_;
    audio_configured_ = true;
  }
  const LatmFrames frames = latm_.TakeFrames();
  const uint8_t* frame = frames.data;
  const uint64_t start = timestamp;
  sample_counter_.Reset();
  for (uint32_t size : frames.sizes) {
    if (!live.PushAudio(frame, size, timestamp)) return false;
    frame += size;
    sample_counter_.AddFrames(1, latm_.GetSamplingFrequencyIndex());
    timestamp = start + sample_counter_.GetDuration();
  }
  return true;
}

bool MPEG2TSLiveStream::processLatmAudioMessage(const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (partial_.Size() > 0 && size > 2 && !IsLoasSync(data)) {
    pos = TopUpPartial(data, size, 3);
    if (partial_.Size() < 3) return true;
    if (IsLoasSync(partial_.Data())) {
      const uint32_t want = LoasFrameLength(partial_.Data());
      pos += TopUpPartial(data + pos, size - pos, want);
      if (partial_.Size() < want) return true;
      latm_.Reset();
      if (latm_.ParseAudioMuxElement(partial_.Data() + 3, want - 3, true)) {
        uint64_t timestamp = partial_timestamp_;
        if (!pushLatmFrames(timestamp)) return false;
        if (!pes_had_pts_) audio_time_ = timestamp;
      }
    }
  }
  partial_.Clear();
  latm_.Reset();
  while (pos + 3 <= size) {
    if (!IsLoasSync(data + pos)) {
      ++pos;
      continue;
    }
    const uint32_t length = LoasFrameLength(data + pos);
    if (length > size - pos) break;
    if (!latm_.ParseAudioMuxElement(data + pos + 3, length - 3, true)) {
      latm_.Reset();
      return true;
    }
    pos += length;
  }
  uint64_t timestamp = audio_time_;
  if (!pushLatmFrames(timestamp)) return false;
  audio_time_ = timestamp;
  if (pos < size) partial_.Append(data + pos, size - pos);
  partial_timestamp_ = audio_time_;
  pes_had_pts_ = false;
  return true;
}

bool MPEG2TSLiveStream::pushMpegAudioFrame(const uint8_t* data, uint32_t size, uint64_t timestamp) {
  uint32_t rate = 48000;
  if (!MpegAudioGetSampleRate(data, size, rate)) rate = 48000;
  LiveStreamInfo& live = registerLiveStream(true);
  if (!audio_configured_ || rate != mp3_rate_) {
    live.SetAudioMp3(rate, 90000);
    mp3_rate_ = rate;
    audio_configured_ = true;
  }
  return live.PushAudio(data, size, timestamp);
}

bool MPEG2TSLiveStream::processMpegAudioMessage(const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (partial_pending_) {
    if (size > 2 && !IsMpegAudioSync(data)) {
      if (partial_.Size() < 3) {
        pos = TopUpPartial(data, size, 3);
        if (partial_.Size() < 3) return true;
        uint32_t duration = 0;
        if (!MpegAudioParseFrame(partial_.Data(), partial_.Size(), partial_want_, duration)) partial_want_ = 0;
      }
      if (partial_want_ >= 3) {
        pos += TopUpPartial(data + pos, size - pos, partial_want_);
        if (partial_.Size() < partial_want_) return true;
        if (!pushMpegAudioFrame(partial_.Data(), partial_.Size(), partial_timestamp_)) return false;
      }
    }
    partial_.Clear();
    partial_pending_ = false;
  }
  uint32_t count = 0;
  uint32_t frame_size = 0;
  uint32_t duration = 0;
  bool cut = false;
  // The whole frames (sample_rate holds each one's 90 kHz duration).
  std::vector<Ac3FrameInfo>& frames = ac3_frames_;
  frames.clear();
  while (pos < size) {
    const uint32_t left = size - pos;
    const bool sync = data[pos] == 0xFF && (left < 2 || data[pos + 1] >= 0xE0);
    if (!sync) {
      if (count > 0) return true;
      ++pos;
      continue;
    }
    if (left < 3) {
      cut = true;
      break;
    }
    if (!MpegAudioParseFrame(data + pos, left, frame_size, duration)) return true;
    if (frame_size > left) {
      cut = true;
      break;
    }
    Ac3FrameInfo info;
    info.data = data + pos;
    info.length = frame_size;
    info.sample_rate = duration;
    frames.push_back(info);
    mpeg_frame_duration_ = duration;
    ++count;
    pos += frame_size;
  }
  if (cut) {
    for (const Ac3FrameInfo& frame : frames) {
      if (!pushMpegAudioFrame(frame.data, frame.length, audio_time_)) return false;
      audio_time_ += frame.sample_rate;
    }
    partial_.Clear();
    partial_.Append(data + pos, size - pos);
    partial_timestamp_ = audio_time_;
    partial_pending_ = true;
    partial_want_ = 0;
    uint32_t pending_duration = mpeg_frame_duration_;
    if (size - pos >= 3) {
      uint32_t d = 0;
      if (MpegAudioParseFrame(data + pos, size - pos, partial_want_, d)) pending_duration = d;
    }
    audio_time_ += pending_duration;
    return true;
  }
  if (count == 0) return true;
  const uint8_t* begin = frames.front().data;
  const auto total = static_cast<uint32_t>(frames.back().data + frames.back().length - begin);
  if (!pushMpegAudioFrame(begin, total, audio_time_)) return false;
  audio_time_ += uint64_t{count} * mpeg_frame_duration_;
  return true;
}

bool MPEG2TSLiveStream::pushAc3Frames(uint64_t timestamp, uint32_t sample_rate, uint8_t channel_code,
                                      const uint8_t* data, uint32_t size, uint32_t frame_count) {
  LiveStreamInfo& live = registerLiveStream(true);
  if (!audio_configured_ || sample_rate != ac3_rate_ || channel_code != ac3_channels_) {
    live.SetAudioAc3(sample_rate, channel_code, 90000);
    ac3_rate_ = sample_rate;
    ac3_channels_ = channel_code;
    audio_configured_ = true;
  }
  return live.PushAudioAc3(data, size, timestamp, static_cast<uint8_t>(frame_count));
}

bool MPEG2TSLiveStream::processAc3AudioMessage(const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (partial_pending_) {
    if (size > 2 && !IsAc3Sync(data)) {
      if (partial_want_ == 0) {
        pos = TopUpPartial(data, size, 7);
        if (partial_.Size() < 7) return true;
        uint32_t rate = 0;
        if (!Ac3ParseSyncFrame(partial_.Data(), partial_.Size(), rate, partial_want_)) partial_want_ = 0;
      }
      if (partial_want_ >= 7) {
        pos += TopUpPartial(data + pos, size - pos, partial_want_);
        if (partial_.Size() < partial_want_) return true;
        uint8_t code = 0;
        if (Ac3GetChannelCode(partial_.Data(), partial_.Size(), code) &&
            !pushAc3Frames(partial_timestamp_, ac3_rate_, code, partial_.Data(), partial_.Size(), 1)) {
          return false;
        }
      }
    }
    partial_.Clear();
    partial_pending_ = false;
    partial_want_ = 0;
  }
  Ac3FrameInfo remainder;
  if (!Ac3SplitFrames(data + pos, size - pos, ac3_frames_, remainder)) return true;
  if (remainder.length > 0) {
    for (const Ac3FrameInfo& frame : ac3_frames_) {
      uint8_t code = 0;
      if (!Ac3GetChannelCode(frame.data, frame.length, code)) return true;
      if (!pushAc3Frames(audio_time_, frame.sample_rate, code, frame.data, frame.length, 1)) return false;
      audio_time_ += Ac3FrameDuration90k(frame.sample_rate);
    }
    partial_.Clear();
    partial_.Append(remainder.data, remainder.length);
    partial_timestamp_ = audio_time_;
    partial_pending_ = true;
    partial_want_ = remainder.length >= 7 ? remainder.frame_size : 0;
    const uint32_t rate = remainder.length >= 7 && remainder.sample_rate ? remainder.sample_rate : ac3_rate_;
    audio_time_ += Ac3FrameDuration90k(rate);
    return true;
  }
  if (ac3_frames_.empty()) return true;
  const Ac3FrameInfo& last = ac3_frames_.back();
  uint8_t code = 0;
  if (!Ac3GetChannelCode(last.data, last.length, code)) return true;
  const uint8_t* begin = ac3_frames_.front().data;
  const auto total = static_cast<uint32_t>(last.data + last.length - begin);
  const auto count = static_cast<uint32_t>(ac3_frames_.size());
  if (!pushAc3Frames(audio_time_, last.sample_rate, code, begin, total, count)) return false;
  audio_time_ += uint64_t{count} * Ac3FrameDuration90k(last.sample_rate);
  return true;
}

bool MPEG2TSLiveStream::pushEac3Frames(uint64_t timestamp, uint32_t sample_rate, uint8_t channel_code,
                                       const uint8_t* data, uint32_t size, uint32_t frame_count) {
  LiveStreamInfo& live = registerLiveStream(true);
  if (!audio_configured_ || sample_rate != eac3_rate_ || channel_code != eac3_channels_) {
    live.SetAudioEac3(sample_rate, channel_code, 90000);
    eac3_rate_ = sample_rate;
    eac3_channels_ = channel_code;
    audio_configured_ = true;
  }
  return live.PushAudioEac3(data, size, timestamp, static_cast<uint8_t>(frame_count));
}

bool MPEG2TSLiveStream::processEac3AudioMessage(const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (partial_pending_) {
    if (size > 2 && !IsAc3Sync(data)) {
      if (partial_want_ == 0) {
        pos = TopUpPartial(data, size, 7);
        if (partial_.Size() < 7) return true;
        Eac3FrameInfo probe = eac3_info_;
        if (!Eac3ParseSyncFrame(probe, partial_.Data(), partial_.Size(), partial_want_, false)) partial_want_ = 0;
      }
      if (partial_want_ >= 7) {
        pos += TopUpPartial(data + pos, size - pos, partial_want_);
        if (partial_.Size() < partial_want_) return true;
        Eac3FrameRun run;
        if (Eac3SplitFrames(eac3_info_, partial_.Data(), partial_.Size(), run, true) && run.count == 1) {
          uint32_t rate = 0;
          uint8_t code = 0;
          eac3_info_.GetFormat(rate, code);
          if (!pushEac3Frames(partial_timestamp_, rate, code, partial_.Data(), partial_.Size(), 1)) return false;
          if (!pes_had_pts_) audio_time_ += eac3_info_.GetDuration90k();
        }
      }
    }
    partial_.Clear();
    partial_pending_ = false;
    partial_want_ = 0;
  }
  Eac3FrameRun run;
  if (!Eac3SplitFrames(eac3_info_, data + pos, size - pos, run, false)) return true;
  if (run.count > 0) {
    uint32_t rate = 0;
    uint8_t code = 0;
    eac3_info_.GetFormat(rate, code);
    if (!pushEac3Frames(audio_time_, rate, code, run.first, run.total, run.count)) return false;
    audio_time_ += uint64_t{run.count} * eac3_info_.GetDuration90k();
  }
  const uint8_t* rest = run.first ? run.first + run.total : data + size;
  if (rest < data + size) {
    const auto left = static_cast<uint32_t>(data + size - rest);
    partial_.Clear();
    partial_.Append(rest, left);
    partial_timestamp_ = audio_time_;
    partial_pending_ = true;
    partial_want_ = 0;
    if (left >= 7) {
      Eac3FrameInfo probe = eac3_info_;
      if (!Eac3ParseSyncFrame(probe, rest, left, partial_want_, false)) partial_want_ = 0;
    }
  }
  pes_had_pts_ = false;
  return true;
}

bool MPEG2TSLiveStream::processOpusAudioMessage(const uint8_t* data, uint32_t size) {
  BitReader reader(data, size);
  while (reader.BitsLeft() > 0) {
    uint32_t prefix = 0;
    if (!reader.ReadBits32(11, prefix)) return false;
    if (prefix != 0x3FF) return true;
    uint8_t start_trim = 0;
    uint8_t end_trim = 0;
    uint8_t extension = 0;
    uint8_t reserved = 0;
    if (!reader.ReadBitsInByte(1, start_trim) || !reader.ReadBitsInByte(1, end_trim) ||
        !reader.ReadBitsInByte(1, extension) || !reader.ReadBitsInByte(2, reserved)) {
      return true;
    }
    uint32_t au_size = 0;
    uint8_t byte = 0xFF;
    while (byte == 0xFF) {
      if (!reader.ReadByte(byte)) return true;
      au_size += byte;
    }
    if (start_trim && !reader.SkipBits(16)) return true;
    if (end_trim && !reader.SkipBits(16)) return true;
    if (extension) {
      uint8_t length = 0;
      if (!reader.ReadByte(length) || !reader.SkipBits(uint64_t{length} * 8)) return true;
    }
    if (reader.GetBitOffset() != 0) return true;
    const uint32_t at = reader.GetBytePosition();
    if (au_size > size - at) return true;
    LiveStreamInfo& live = registerLiveStream(true);
    if (!audio_configured_) {
      uint8_t channels = 0;
      if (audio_codec_descriptor_ && audio_codec_descriptor_->Size() >= 4) channels = audio_codec_descriptor_->Data()[3];
      std::vector<uint8_t> head;
      BuildOpusHead(head, channels);
      live.SetAudioOpus(head.data(), static_cast<uint32_t>(head.size()), 90000);
      audio_configured_ = true;
    }
    if (!live.PushAudioOpus(data + at, au_size, audio_time_)) return false;
    audio_time_ += OpusPacketDuration90k(data + at, au_size);
    reader.SkipBits(uint64_t{au_size} * 8);
  }
  return true;
}
