#pragma once
// Walks one track's samples in decode order straight off its tables, with
// running sums: nothing is allocated or expanded per sample. Its state
// between samples is the eight values a DASH segment span saves, so a walk
// can stop at any sample and another resume there.
#include <cstdint>

#include "vod/mp4_loader.h"

// The table cursor a span keeps at its first sample.
struct Mp4TableCursor {
  uint32_t stts_position = 0;  // samples taken from the current stts entry
  uint32_t stts_entry = 0;
  uint32_t ctts_position = 0;
  uint32_t ctts_entry = 0;
  uint32_t stsc_entry = 0;
  uint32_t sample_in_chunk = 0;
  uint32_t chunk = 1;  // the first chunk is 1
  uint32_t offset_in_chunk = 0;

  bool operator==(const Mp4TableCursor&) const = default;
};

struct Mp4Sample {
  uint64_t decode_time = 0;         // media timescale, from the first sample
  uint32_t composition_offset = 0;  // the raw ctts value (see CttsVersion)
  uint32_t size = 0;
  uint64_t position = 0;            // absolute offset in the source
  bool sync = false;
};

template <class Source>
class Mp4SampleCursor {
 public:
  // At the first sample of the track.
  explicit Mp4SampleCursor(const MP4Trak<Source>& trak) : Mp4SampleCursor(trak, Mp4TableCursor(), 0, 0) {}
  // At a sample whose cursor, index and decode time were saved before.
  Mp4SampleCursor(const MP4Trak<Source>& trak, const Mp4TableCursor& saved, uint32_t sample, uint64_t decode_time)
      : stbl_(trak.Stbl()), state_(saved), sample_(sample), decode_time_(decode_time) {
    if (stbl_.stss.present) {
      // The first stss entry at or after this sample (entries ascend).
      uint32_t low = 0, high = stbl_.stss.entry_count;
      while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        uint32_t number;
        stbl_.stss.GetStssEntry(middle, number);
        if (number <= sample) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      stss_entry_ = low;
    }
  }

  uint32_t SampleCount() const { return stbl_.stsz.sample_count; }
  uint32_t Index() const { return sample_; }
  uint64_t DecodeTime() const { return decode_time_; }
  uint8_t CttsVersion() const { return stbl_.ctts.version; }
  // The cursor before the next sample.
  const Mp4TableCursor& Save() const { return state_; }

  // The next sample; false past the last one. Throws
  // InvalidFileformatMP4LoaderException when a table ends before the
  // sample count does.
  bool Next(Mp4Sample& out) {
    if (sample_ >= stbl_.stsz.sample_count) return false;
    out.decode_time = decode_time_;
    out.size = stbl_.stsz.GetSampleSize(sample_);

    // stts: before the sample, a used-up entry gives way to the next one.
    if (!stts_read_) {
      stbl_.stts.GetEntryPair(state_.stts_entry, stts_count_, stts_delta_);
      stts_read_ = true;
    }
    while (state_.stts_position == stts_count_) {
      ++state_.stts_entry;
      state_.stts_position = 0;
      stbl_.stts.GetEntryPair(state_.stts_entry, stts_count_, stts_delta_);
    }
    ++state_.stts_position;

    out.composition_offset = 0;
    if (stbl_.ctts.present) {
      if (!ctts_read_) {
        stbl_.ctts.GetEntryPair(state_.ctts_entry, ctts_count_, ctts_value_);
        ctts_read_ = true;
      }
      while (state_.ctts_position == ctts_count_) {
        ++state_.ctts_entry;
        state_.ctts_position = 0;
        stbl_.ctts.GetEntryPair(state_.ctts_entry, ctts_count_, ctts_value_);
      }
      ++state_.ctts_position;
      out.composition_offset = ctts_value_;
    }

    // Chunks: the sample lies at its chunk's offset plus the sizes before it.
    if (!stsc_read_) {
      uint32_t first_chunk, description;
      stbl_.stsc.GetStscEntry(state_.stsc_entry, first_chunk, samples_per_chunk_, description);
      if (samples_per_chunk_ == 0) throw InvalidFileformatMP4LoaderException();
      stsc_read_ = true;
    }
    if (chunk_base_for_ != state_.chunk) {
      chunk_base_ = stbl_.chunk_offsets.GetChunkOffset(state_.chunk - 1);
      chunk_base_for_ = state_.chunk;
    }
    out.position = chunk_base_ + state_.offset_in_chunk;
    state_.offset_in_chunk += out.size;
    ++state_.sample_in_chunk;
    if (state_.sample_in_chunk == samples_per_chunk_) {
      ++state_.chunk;
      state_.sample_in_chunk = 0;
      state_.offset_in_chunk = 0;
    }
    if (state_.stsc_entry + 1 < stbl_.stsc.entry_count) {
      if (next_first_chunk_ == 0) {
        uint32_t spc, description;
        stbl_.stsc.GetStscEntry(state_.stsc_entry + 1, next_first_chunk_, spc, description);
      }
      if (state_.chunk == next_first_chunk_) {
        state_.sample_in_chunk = 0;
        ++state_.stsc_entry;
        state_.offset_in_chunk = 0;
        next_first_chunk_ = 0;
        stsc_read_ = false;
      }
    }

    out.sync = true;
    if (stbl_.stss.present) {
      const uint64_t number = uint64_t(sample_) + 1;
      while (stss_entry_ < stbl_.stss.entry_count) {
        if (stss_value_for_ != stss_entry_) {
          stbl_.stss.GetStssEntry(stss_entry_, stss_value_);
          stss_value_for_ = stss_entry_;
        }
        if (stss_value_ >= number) break;
        ++stss_entry_;
      }
      out.sync = stss_entry_ < stbl_.stss.entry_count && stss_value_ == number;
    }

    decode_time_ += stts_delta_;
    ++sample_;
    return true;
  }

 private:
  const MP4Stbl<Source>& stbl_;
  Mp4TableCursor state_;
  uint32_t sample_ = 0;
  uint64_t decode_time_ = 0;
  // Entries read for the current table positions (re-read after a resume).
  bool stts_read_ = false;
  uint32_t stts_count_ = 0;
  uint32_t stts_delta_ = 0;
  bool ctts_read_ = false;
  uint32_t ctts_count_ = 0;
  uint32_t ctts_value_ = 0;
  bool stsc_read_ = false;
  uint32_t samples_per_chunk_ = 0;
  uint32_t next_first_chunk_ = 0;  // 0: not read
  uint32_t chunk_base_for_ = 0;    // chunk numbers start at 1
  uint64_t chunk_base_ = 0;
  uint32_t stss_entry_ = 0;
  uint32_t stss_value_ = 0;
  uint32_t stss_value_for_ = UINT32_MAX;
};

using MP4SampleCursor = Mp4SampleCursor<MemoryMP4Source>;
