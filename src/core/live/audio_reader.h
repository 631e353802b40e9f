#pragma once
// Stored AAC (ADTS) or MP3 audio as ring items, through the file's loader.
#include <cstdint>
#include <map>

#include "core/live/base_reader.h"

class BaseMpegAudioLoader;

class AudioReader final : public BaseReader {
 public:
  static constexpr uint32_t kTrackAudio = 2;

  // kind: ReaderSample::kAac or kMp3. The loader is not owned.
  AudioReader(BaseMpegAudioLoader* loader, uint32_t kind) : loader_(loader), kind_(kind) {}

  // True, and the audio track on, when flags hold kTrackAudio.
  bool SelectTracks(uint32_t flags);

  bool GetVideoDuration(uint64_t&, uint32_t&) override { return false; }
  // Unknown (0), in the audio timescale.
  bool GetAudioDuration(uint64_t& duration, uint32_t& timescale) override;
  bool GetVideoSequenceHeader(RtmpBufferItemPtr&) override { return false; }
  // MP3: none (an empty item) and true. AAC: from the next frame's ADTS
  // header, without consuming it.
  bool GetAudioSequenceHeader(RtmpBufferItemPtr& item) override;
  uint8_t GetAudioStreamType() override;
  bool ReadAudioSample(bool& end, ReaderSample& sample) override;
  bool ReadVideoSample(bool&, ReaderSample&, bool) override { return false; }

 private:
  // Samples read so far in timescale: per rate, count x timescale / rate,
  // so a file whose rate changes keeps exact times.
  uint64_t TimeIn(uint32_t timescale) const;

  BaseMpegAudioLoader* loader_;
  uint32_t kind_;
  uint64_t read_position_ = 0;
  std::map<uint32_t, uint64_t> samples_by_rate_;
};
