#pragma once
// Exact durations of audio whose sample rate may change midway: samples are
// counted per rate and only divided when a duration is asked for, so a
// stream never drifts by the rounding of each frame.
#include <array>
#include <cstdint>

// AAC: counters by sampling frequency index (13 to 15 are counted but have
// no rate and never enter a duration).
class AudioSampleCounter {
 public:
  AudioSampleCounter() = default;
  void Reset();
  // count frames of 1024 samples at a sampling frequency index (taken mod 16).
  void AddFrames(uint8_t count, uint32_t sampling_index);
  void CopyFrom(const AudioSampleCounter& other);
  void GetSecondsAndMillis(uint64_t& seconds, uint64_t& milliseconds) const;
  // In 90 kHz ticks, truncated.
  uint64_t GetDuration() const;

 private:
  std::array<uint64_t, 16> samples_{};
  std::array<uint64_t, 16> scaled_{};  // samples x 90000
};

// MPEG audio: counters by sampling index x 4 + version bits (the slots of
// the reserved version 1, and index 3, have no rate).
class MpegAudioSampleCounter {
 public:
  MpegAudioSampleCounter() = default;
  void Reset();
  void AddSamples(uint32_t samples, uint32_t sampling_index, uint32_t version_bits);
  void CopyFrom(const MpegAudioSampleCounter& other);
  void GetSecondsAndMillis(uint64_t& seconds, uint64_t& milliseconds) const;
  uint64_t GetDuration() const;

 private:
  std::array<uint64_t, 12> samples_{};
  std::array<uint64_t, 12> scaled_{};
};
