#include "formats/audio_sample_counter.h"

#include "formats/aac_frames.h"

namespace {

// MPEG audio rates by sampling index x 4 + version bits (0 MPEG-2.5,
// 2 MPEG-2, 3 MPEG-1); 0 where there is none.
constexpr uint32_t kMpegRates[12] = {11025, 0, 22050, 44100, 12000, 0, 24000, 48000, 8000, 0, 16000, 32000};

template <size_t N, typename RateOf>
void SecondsAndMillis(const std::array<uint64_t, N>& samples, RateOf rate_of, uint64_t& seconds,
                      uint64_t& milliseconds) {
  double total = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint32_t rate = rate_of(i);
    if (rate != 0) total += static_cast<double>(samples[i]) / rate;
  }
  seconds = static_cast<uint64_t>(total);
  milliseconds = static_cast<uint64_t>((total - static_cast<double>(seconds)) * 1000);
}

template <size_t N, typename RateOf>
uint64_t Duration90k(const std::array<uint64_t, N>& scaled, RateOf rate_of) {
  double total = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint32_t rate = rate_of(i);
    if (rate != 0) total += static_cast<double>(scaled[i]) / rate;
  }
  return static_cast<uint64_t>(total);
}

uint32_t AacRate(size_t i) { return AacSamplingFrequency(static_cast<uint32_t>(i)); }
uint32_t MpegRate(size_t i) { return kMpegRates[i]; }

}  // namespace

void AudioSampleCounter::Reset() {
  samples_.fill(0);
  scaled_.fill(0);
}

void AudioSampleCounter::AddFrames(uint8_t count, uint32_t sampling_index) {
  const uint32_t i = sampling_index & 15;
  samples_[i] += uint64_t{count} * 1024;
  scaled_[i] += uint64_t{count} * 92160000;
}

void AudioSampleCounter::CopyFrom(const AudioSampleCounter& other) {
  samples_ = other.samples_;
  scaled_ = other.scaled_;
}

void AudioSampleCounter::GetSecondsAndMillis(uint64_t& seconds, uint64_t& milliseconds) const {
  SecondsAndMillis(samples_, AacRate, seconds, milliseconds);
}

uint64_t AudioSampleCounter::GetDuration() const { return Duration90k(scaled_, AacRate); }

void MpegAudioSampleCounter::Reset() {
  samples_.fill(0);
  scaled_.fill(0);
}

void MpegAudioSampleCounter::AddSamples(uint32_t samples, uint32_t sampling_index, uint32_t version_bits) {
  const uint32_t i = (sampling_index & 3) * 4 + (version_bits & 3);
  if (i >= samples_.size()) return;  // sampling index 3: reserved
  samples_[i] += samples;
  scaled_[i] += uint64_t{samples} * 90000;
}

void MpegAudioSampleCounter::CopyFrom(const MpegAudioSampleCounter& other) {
  samples_ = other.samples_;
  scaled_ = other.scaled_;
}

void MpegAudioSampleCounter::GetSecondsAndMillis(uint64_t& seconds, uint64_t& milliseconds) const {
  SecondsAndMillis(samples_, MpegRate, seconds, milliseconds);
}

uint64_t MpegAudioSampleCounter::GetDuration() const { return Duration90k(scaled_, MpegRate); }
