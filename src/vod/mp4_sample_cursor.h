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
      : stbl_(trak.Stbl()),
        state_(saved),
        sample_(sample),
        decode_time_(decode_time),
        sample_count_(stbl_.stsz.sample_count),
        constant_size_(stbl_.stsz.constant_size),
        has_stss_(stbl_.stss.present),
        has_ctts_(stbl_.ctts.present),
        co64_(stbl_.chunk_offsets.IsCo64()),
        sizes_(stbl_.stsz.source),
        next_size_(stbl_.stsz.first_entry + uint64_t(sample) * 4) {
    // A track is kept only with all of its required tables read.
    if (sizes_ == nullptr || stbl_.stts.source == nullptr || stbl_.stsc.source == nullptr ||
        stbl_.chunk_offsets.source == nullptr) {
      sample_count_ = 0;
    }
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
      ReadSyncEntry();
    }
    // The first sample reads its entries: a position equal to the count
    // sends it to the entry reader, which reads before it moves on.
    stts_count_ = state_.stts_position;
    ctts_count_ = state_.ctts_position;
  }

  uint32_t SampleCount() const { return sample_count_; }
  uint32_t Index() const { return sample_; }
  uint64_t DecodeTime() const { return decode_time_; }
  uint8_t CttsVersion() const { return stbl_.ctts.version; }
  // The cursor before the next sample.
  const Mp4TableCursor& Save() const { return state_; }

  // The next sample; false past the last one. Throws
  // InvalidFileformatMP4LoaderException when a table ends before the
  // sample count does.
  // Inlined into the caller's loop: a call per sample costs as much as the
  // step itself.
  [[gnu::always_inline]] inline bool Next(Mp4Sample& out) {
    if (sample_ >= sample_count_) return false;
    // Results gather in locals and go out once at the end: stores through
    // out could otherwise alias the cursor's own counters.
    uint32_t size = constant_size_;
    if (size == 0) {
      // The table was checked whole against this source when it was read:
      // an index below the count lies inside it.
      sizes_->Require(next_size_, 4);
      size = sizes_->U32(next_size_);
      next_size_ += 4;
    }

    // stts: before the sample, a used-up entry gives way to the next one.
    if (state_.stts_position == stts_count_) NextSttsEntry();
    ++state_.stts_position;

    uint32_t composition_offset = 0;
    if (has_ctts_) {
      if (state_.ctts_position == ctts_count_) NextCttsEntry();
      ++state_.ctts_position;
      composition_offset = ctts_value_;
    }

    // Chunks: the sample lies at its chunk's offset plus the sizes before it.
    if (samples_per_chunk_ == 0) ReadStscEntry();
    if (chunk_base_for_ != state_.chunk) ReadChunkBase();
    const uint64_t position = chunk_base_ + state_.offset_in_chunk;
    state_.offset_in_chunk += size;
    if (++state_.sample_in_chunk == samples_per_chunk_) {
      ++state_.chunk;
      state_.sample_in_chunk = 0;
      state_.offset_in_chunk = 0;
    }
    if (state_.chunk == next_first_chunk_) NextStscEntry();

    bool sync = true;
    if (has_stss_) {
      const uint64_t number = uint64_t(sample_) + 1;
      while (stss_value_ < number) {
        ++stss_entry_;
        ReadSyncEntry();
      }
      sync = stss_value_ == number;
    }

    const uint64_t decode_time = decode_time_;
    decode_time_ = decode_time + stts_delta_;
    ++sample_;
    out.decode_time = decode_time;
    out.composition_offset = composition_offset;
    out.size = size;
    out.position = position;
    out.sync = sync;
    return true;
  }

 private:
  [[noreturn, gnu::noinline, gnu::cold]] static void Fail() { throw InvalidFileformatMP4LoaderException(); }
  // Word w of entry i of a table. Every entry below the count was checked
  // to lie inside the table's source when the table was read, so only the
  // index is tested here.
  template <class Table>
  static uint32_t Word(const Table& table, uint32_t i, uint32_t entry_size, uint32_t w) {
    if (i >= table.entry_count) Fail();
    const uint64_t at = table.first_entry + uint64_t(i) * entry_size + uint64_t(w) * 4;
    table.source->Require(at, 4);
    return table.source->U32(at);
  }

  // The entry changes, out of the plain per-sample path.
  void NextSttsEntry() {
    if (stts_read_) {
      ++state_.stts_entry;
      state_.stts_position = 0;
    }
    stts_read_ = true;
    stts_count_ = Word(stbl_.stts, state_.stts_entry, 8, 0);
    // Entries of no samples are passed over.
    while (state_.stts_position == stts_count_) {
      ++state_.stts_entry;
      state_.stts_position = 0;
      stts_count_ = Word(stbl_.stts, state_.stts_entry, 8, 0);
    }
    stts_delta_ = Word(stbl_.stts, state_.stts_entry, 8, 1);
  }
  void NextCttsEntry() {
    if (ctts_read_) {
      ++state_.ctts_entry;
      state_.ctts_position = 0;
    }
    ctts_read_ = true;
    ctts_count_ = Word(stbl_.ctts, state_.ctts_entry, 8, 0);
    while (state_.ctts_position == ctts_count_) {
      ++state_.ctts_entry;
      state_.ctts_position = 0;
      ctts_count_ = Word(stbl_.ctts, state_.ctts_entry, 8, 0);
    }
    ctts_value_ = Word(stbl_.ctts, state_.ctts_entry, 8, 1);
  }
  void ReadStscEntry() {
    samples_per_chunk_ = Word(stbl_.stsc, state_.stsc_entry, 12, 1);
    if (samples_per_chunk_ == 0) Fail();
    next_first_chunk_ = 0;
    if (state_.stsc_entry + 1 < stbl_.stsc.entry_count) next_first_chunk_ = Word(stbl_.stsc, state_.stsc_entry + 1, 12, 0);
  }
  void NextStscEntry() {
    state_.sample_in_chunk = 0;
    ++state_.stsc_entry;
    state_.offset_in_chunk = 0;
    samples_per_chunk_ = 0;  // read before the next sample
    next_first_chunk_ = 0;
  }
  void ReadChunkBase() {
    const auto& offsets = stbl_.chunk_offsets;
    if (co64_) {
      chunk_base_ = (uint64_t(Word(offsets, state_.chunk - 1, 8, 0)) << 32) | Word(offsets, state_.chunk - 1, 8, 1);
    } else {
      chunk_base_ = Word(offsets, state_.chunk - 1, 4, 0);
    }
    chunk_base_for_ = state_.chunk;
  }
  void ReadSyncEntry() {
    if (stss_entry_ < stbl_.stss.entry_count) {
      stss_value_ = Word(stbl_.stss, stss_entry_, 4, 0);
    } else {
      stss_value_ = UINT64_MAX;  // no sync sample beyond
      stss_entry_ = stbl_.stss.entry_count;
    }
  }

  const MP4Stbl<Source>& stbl_;
  Mp4TableCursor state_;
  uint32_t sample_ = 0;
  uint64_t decode_time_ = 0;
  uint32_t sample_count_;
  const uint32_t constant_size_;
  const bool has_stss_;
  const bool has_ctts_;
  const bool co64_;
  const Source* sizes_;
  uint64_t next_size_;
  // Entries read for the current table positions (re-read after a resume).
  bool stts_read_ = false;
  uint32_t stts_count_ = 0;
  uint32_t stts_delta_ = 0;
  bool ctts_read_ = false;
  uint32_t ctts_count_ = 0;
  uint32_t ctts_value_ = 0;
  uint32_t samples_per_chunk_ = 0;  // 0: entry not read
  uint32_t next_first_chunk_ = 0;   // 0: no next entry (chunk numbers start at 1)
  uint32_t chunk_base_for_ = 0;
  uint64_t chunk_base_ = 0;
  uint32_t stss_entry_ = 0;
  uint64_t stss_value_ = 0;  // sample number of stss_entry_; all ones past the end
};

using MP4SampleCursor = Mp4SampleCursor<MemoryMP4Source>;
