#include "core/live/audio_reader.h"

#include "core/live/stream_timeline.h"
#include "formats/aac_frames.h"
#include "formats/mpeg_audio_loader.h"

bool AudioReader::SelectTracks(uint32_t flags) {
  if ((flags & kTrackAudio) == 0) return false;
  audio_ended_ = false;
  return true;
}

bool AudioReader::GetAudioDuration(uint64_t& duration, uint32_t& timescale) {
  duration = 0;
  timescale = audio_timescale_;
  return true;
}

uint8_t AudioReader::GetAudioStreamType() {
  if (kind_ == ReaderSample::kAac) return 15;
  return kind_ == ReaderSample::kMp3 ? 4 : 0;
}

bool AudioReader::GetAudioSequenceHeader(RtmpBufferItemPtr& item) {
  item.reset();
  if (kind_ == ReaderSample::kMp3) return true;
  if (loader_ == nullptr) return false;
  uint64_t position = read_position_;
  const uint8_t* frame = nullptr;
  uint32_t size = 0, samples = 0, rate = 0;
  try {
    loader_->NextFrame(position, frame, size, samples, rate);
  } catch (const BaseMPEGAudioLoaderException&) {
    return false;
  }
  if (frame == nullptr || size < 4) return false;
  if (frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0 || (frame[1] & 0x06) != 0) return false;
  const uint8_t object_type = static_cast<uint8_t>(frame[2] / 64 + 1);
  const uint8_t index = static_cast<uint8_t>((frame[2] >> 2) & 0x0F);
  if (AacSamplingFrequency(index) == 0) return false;
  const uint8_t channels = static_cast<uint8_t>((frame[2] % 2) * 4 + frame[3] / 64);
  item = MakeAacSequenceHeader(object_type, index, channels);
  return item != nullptr;
}

uint64_t AudioReader::TimeIn(uint32_t timescale) const {
  uint64_t total = 0;
  for (const auto& [rate, count] : samples_by_rate_) {
    total += rate == timescale ? count : RescaleTime(count, timescale, rate);
  }
  return total;
}

bool AudioReader::ReadAudioSample(bool& end, ReaderSample& sample) {
  end = false;
  if (loader_ == nullptr) return false;
  // Each pass consumes a frame or ends: bounded by the file.
  for (;;) {
    const uint8_t* frame = nullptr;
    uint32_t size = 0, samples = 0, rate = 0;
    try {
      if (!loader_->NextFrame(read_position_, frame, size, samples, rate)) return false;
    } catch (const BaseMPEGAudioLoaderException&) {
      return false;
    }
    if (frame == nullptr || size == 0 || samples == 0 || rate == 0) {
      end = true;
      return true;
    }
    // A frame of several raw data blocks has no single-block item form: it
    // is not sent, but its samples keep the following frames in time.
    const bool sendable = kind_ != ReaderSample::kAac || (size > 6 && (frame[6] & 3) == 0);
    if (sendable) {
      sample = ReaderSample();
      sample.time = TimeIn(audio_timescale_);
      sample.duration = static_cast<uint32_t>(RescaleTime(samples, audio_timescale_, rate));
      sample.time_90k = TimeIn(90000);
      sample.duration_90k = static_cast<uint32_t>(RescaleTime(samples, 90000, rate));
      sample.timescale = audio_timescale_;
      sample.kind = kind_;
      sample.data = frame;
      sample.size = size;
    }
    samples_by_rate_[rate] += samples;
    if (sendable) return true;
  }
}
