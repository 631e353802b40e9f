#pragma once
// A loaded MP4 as live ring items: the first AVC video track and the first
// AAC or MP3 audio track, sample by sample in decode order, straight off
// the loader's tables. Inserted contents (advertisements) are played
// through it. The loader and its bytes must outlive the reader.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/live/base_reader.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

class MP4Reader final : public BaseReader {
 public:
  static constexpr uint32_t kTrackVideo = 1;
  static constexpr uint32_t kTrackAudio = 2;

  explicit MP4Reader(const MP4Loader* loader);
  ~MP4Reader() override;

  // Opens the asked tracks (mask of kTrackVideo, kTrackAudio) that the file
  // has in a form the ring carries; false when none of them opened.
  bool Init(uint32_t track_mask);
  bool HasVideo() const { return video_.cursor != nullptr; }
  bool HasAudio() const { return audio_.cursor != nullptr; }

  bool GetVideoDuration(uint64_t& duration, uint32_t& timescale) override;
  bool GetAudioDuration(uint64_t& duration, uint32_t& timescale) override;
  bool GetVideoSequenceHeader(RtmpBufferItemPtr& item) override;
  bool GetAudioSequenceHeader(RtmpBufferItemPtr& item) override;
  // Where the track starts as its edit list places it, in 90 kHz: its
  // empty edits less its first media edit's media time, both tracks moved
  // on alike so that neither is below 0.
  bool GetVideoStartTime(uint64_t& time, uint32_t& timescale) override;
  bool GetAudioStartTime(uint64_t& time, uint32_t& timescale) override;
  uint8_t GetAudioStreamType() override;
  bool ReadAudioSample(bool& end, ReaderSample& sample) override;
  bool ReadVideoSample(bool& end, ReaderSample& sample, bool prefix_parameter_sets) override;

 private:
  using Trak = MP4Trak<MemoryMP4Source>;
  using Cursor = Mp4SampleCursor<MemoryMP4Source>;

  struct Track {
    const Trak* trak = nullptr;
    std::unique_ptr<Cursor> cursor;
    uint32_t timescale = 0;
  };

  // The next sample of a track into sample (data in place); false on a
  // damaged table or a sample outside the file.
  bool ReadTrack(Track& track, bool& end, ReaderSample& sample);
  static bool Duration(const Trak& trak, uint64_t& duration);
  bool StartTime(const Track& track, uint64_t& time, uint32_t& timescale) const;

  const MP4Loader* loader_;
  Track video_;
  Track audio_;
  uint32_t audio_kind_ = 0;
  // An AAC frame behind the ADTS header the ring's audio items are cut from.
  std::vector<uint8_t> adts_frame_;
};
