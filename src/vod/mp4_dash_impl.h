#pragma once
// The DASH members of BaseMP4Loader: the per-track cut into media segments
// and the segment requests that look a span up in it. Included once per
// source kind where the loader is instantiated, after
// mp4_vod_makers_impl.h (MakeMediaSegment writes the bytes).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "formats/ac3_channels.h"
#include "formats/avc_config.h"
#include "formats/isobmff_sample_entries.h"
#include "vod/dash_vod_index.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"
#include "vod/mp4_segment_span.h"
#include "vod/mp4_table_sums.h"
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


// Word w of entry i of a table; a table that ends before the samples do is
// no real track.
template <class Table>
uint32_t TableWord(const Table& table, uint32_t i, uint32_t entry_size, uint32_t w) {
  if (i >= table.entry_count) throw InvalidFileformatMP4LoaderException();
  const uint64_t at = table.first_entry + uint64_t(i) * entry_size + uint64_t(w) * 4;
  table.source->Require(at, 4);
  return table.source->U32(at);
}

// A run-length table (stts, ctts) read run by run: entries of no samples
// are passed over, and the cursor form a sample-by-sample walk would save
// before a sample is given for any sample of the current run.
template <class Table>
class RunCursor {
 public:
  explicit RunCursor(const Table& table) : table_(table) { Load(); }
  // On to the run holding sample s (s not before the current run). Runs
  // are passed over on their counts alone: a ctts of one run per sample or
  // two is as long as the size table.
  void MoveTo(uint64_t s) {
    if (s < first_ + count_) return;
    uint64_t first = first_ + count_;
    uint32_t entry = entry_ + 1;
    using Source = std::remove_cvref_t<decltype(*table_.source)>;
    if constexpr (ContiguousMp4Source<Source>) {
      const uint32_t entries = table_.entry_count;
      const uint8_t* counts = table_.source->Pointer(table_.first_entry);
      // Four runs at a time while all four end before s.
      while (entries - entry >= 4) {
        const uint8_t* p = counts + uint64_t(entry) * 8;
        const uint64_t four = uint64_t(LoadBe32(p)) + LoadBe32(p + 8) + LoadBe32(p + 16) + LoadBe32(p + 24);
        if (s < first + four) break;
        first += four;
        entry += 4;
      }
      while (entry < entries) {
        const uint32_t count = LoadBe32(counts + uint64_t(entry) * 8);
        if (s < first + count) break;
        first += count;
        ++entry;
      }
    } else {
      for (;;) {
        const uint32_t count = TableWord(table_, entry, 8, 0);
        if (s < first + count) break;
        first += count;
        ++entry;
      }
    }
    // Past the table the read below refuses the track.
    first_ = first;
    entry_ = entry;
    Load();
  }
  uint64_t First() const { return first_; }
  uint64_t End() const { return first_ + count_; }
  uint32_t Value() const { return value_; }
  // The walk stays on the run of sample s - 1 (with all its samples taken)
  // until sample s is read.
  void SavedBefore(uint64_t s, uint32_t& entry, uint32_t& position) const {
    if (s == 0) {
      entry = 0;
      position = 0;
    } else if (s == first_) {
      // The last run of samples before this one (runs of none between
      // are passed over by the walk too).
      uint32_t e = entry_;
      uint32_t count = 0;
      while (count == 0) count = TableWord(table_, --e, 8, 0);
      entry = e;
      position = count;
    } else {
      entry = entry_;
      position = uint32_t(s - first_);
    }
  }

 private:
  void Load() {
    count_ = TableWord(table_, entry_, 8, 0);
    while (count_ == 0) count_ = TableWord(table_, ++entry_, 8, 0);
    value_ = TableWord(table_, entry_, 8, 1);
  }

  const Table& table_;
  uint32_t entry_ = 0;
  uint32_t count_ = 0;
  uint32_t value_ = 0;
  uint64_t first_ = 0;
};

// The decode time of sample s, from the first sample's time offset; the
// stts runs are few, so this reads them on its own.
template <class Table>
uint64_t TimeOfSample(const Table& stts, uint64_t offset, uint64_t s) {
  RunCursor<Table> runs(stts);
  uint64_t n = 0;
  uint64_t t = offset;
  while (s >= runs.End()) {
    t += (runs.End() - n) * runs.Value();
    n = runs.End();
    runs.MoveTo(n);
  }
  return t + (s - n) * runs.Value();
}

// The number of spans a track can have, from its tables: a cut takes a new
// multiple of the period and a sample after the first (a sync sample where
// there is a sync table), so the spans' vector is sized once.
template <class Source>
uint64_t MaxDashSpans(const MP4Stbl<Source>& stbl, uint64_t last_sample, uint64_t end_time, uint64_t period) {
  uint64_t cuts = std::min(last_sample, end_time / period);
  if (stbl.stss.present) cuts = std::min<uint64_t>(cuts, stbl.stss.entry_count);
  return std::min(cuts, kMaxDashSpans - 1) + 1;
}

// The DASH cut of one track into record. A boundary is wanted once the
// running time enters another multiple of period, and made at the next
// sync sample; the last sample closes the final span and belongs to none.
// Times come from stts runs and boundaries from stss entries, chunks from
// stsc entries and composition offsets from ctts runs; only the sizes are
// read per sample. Every span gets the table cursor a sample-by-sample walk
// would have saved at its first sample, and tables that end before the
// samples do are refused as that walk refuses them.
template <class Source>
void CutDashSpans(const MP4Trak<Source>& track, uint64_t source_size, uint64_t offset, uint64_t period,
                  DashVodTrack& record) {
  const MP4Stbl<Source>& stbl = track.Stbl();
  const uint32_t count = Mp4SampleCursor<Source>(track).SampleCount();
  if (count == 0) return;
  const uint64_t last_sample = count - 1;

  // The time of the last sample, where the final span ends, bounds the
  // number of spans (and refuses an stts that ends before the samples do).
  const uint64_t end_time = TimeOfSample(stbl.stts, offset, last_sample);
  std::vector<Mp4SegmentSpan>& spans = record.segments;
  const size_t base = spans.size();
  spans.reserve(base + MaxDashSpans(stbl, last_sample, end_time, period));

  // Pass 1: the spans with their first samples, start times, numbers and
  // stts cursors.
  RunCursor<decltype(stbl.stts)> stts(stbl.stts);
  uint64_t n = 0;
  uint64_t t = offset;  // the time of sample n
  auto go = [&](uint64_t s) {
    while (s >= stts.End()) {
      t += (stts.End() - n) * stts.Value();
      n = stts.End();
      stts.MoveTo(n);
    }
    t += (s - n) * stts.Value();
    n = s;
  };
  {
    Mp4SegmentSpan first;
    first.start_time = offset;
    spans.push_back(first);
  }
  const bool has_stss = stbl.stss.present;
  uint32_t stss_entry = 0;
  uint64_t stss_value = UINT64_MAX;
  if (has_stss && stbl.stss.entry_count > 0) stss_value = TableWord(stbl.stss, 0, 4, 0);
  uint64_t last = 0;
  uint64_t next = period;
  // Only samples before the last can start a span.
  while (n < last_sample) {
    // The first sample at or after n whose time reaches next.
    if (t < next) {
      // A run that ends before next is passed over without a division.
      const uint64_t delta = stts.Value();
      const uint64_t end = std::min<uint64_t>(stts.End(), last_sample);
      const uint64_t gap = next - t;
      if (gap > (end - n - 1) * delta) {
        go(end);
        continue;
      }
      go(n + Quotient(gap + delta - 1, delta));
    }
    const uint64_t m = Quotient(t, period);
    const bool pending = m != last;
    if (pending) last = m;
    next = m + 1 > UINT64_MAX / period ? UINT64_MAX : (m + 1) * period;
    if (!pending) {
      go(n + 1);
      continue;
    }
    // The boundary: the first sync sample at or after it, never sample 0.
    uint64_t c = std::max<uint64_t>(n, 1);
    if (has_stss) {
      while (stss_value < c + 1) {
        ++stss_entry;
        stss_value = stss_entry < stbl.stss.entry_count ? TableWord(stbl.stss, stss_entry, 4, 0) : UINT64_MAX;
      }
      if (stss_value == UINT64_MAX) break;
      c = stss_value - 1;
    }
    if (c >= last_sample) break;
    go(c);
    if (spans.size() - base >= kMaxDashSpans) throw InvalidFileformatMP4LoaderException();
    Mp4SegmentSpan span;
    span.first_sample = uint32_t(c);
    span.start_time = t;
    span.number = uint32_t(spans.size() - base);
    stts.SavedBefore(c, span.cursor.stts_entry, span.cursor.stts_position);
    spans.push_back(span);
    // Boundaries are looked for again from the sample after.
    go(c + 1);
  }

  // A bound far above the spans made (a huge last sample duration, say)
  // is not kept for the life of the open file.
  if (spans.capacity() > 2 * spans.size() + 64) spans.shrink_to_fit();

  // Pass 2, in place: sizes, durations, chunk and ctts cursors.
  const auto& stsz = stbl.stsz;
  const uint32_t constant = stsz.constant_size;
  const auto& stsc = stbl.stsc;
  uint32_t stsc_entry = 0;
  uint64_t per_chunk = TableWord(stsc, 0, 12, 1);
  if (per_chunk == 0) throw InvalidFileformatMP4LoaderException();
  uint64_t next_first_chunk = stsc.entry_count > 1 ? TableWord(stsc, 1, 12, 0) : 0;
  uint64_t chunk = 1;
  uint64_t chunk_first = 0;
  // On to the chunk holding sample s; an entry gives way to the next when
  // the chunk number reaches the next entry's first chunk. Entries of one
  // chunk each come one after another: each is passed over with a product
  // rather than a division.
  // Word w of stsc entry i, the entry below the count.
  const uint8_t* stsc_bytes = nullptr;
  if constexpr (ContiguousMp4Source<Source>) stsc_bytes = stsc.source->Pointer(stsc.first_entry);
  auto stsc_word = [&](uint32_t i, uint32_t w) -> uint32_t {
    if constexpr (ContiguousMp4Source<Source>) {
      return LoadBe32(stsc_bytes + uint64_t(i) * 12 + w * 4);
    } else {
      return TableWord(stsc, i, 12, w);
    }
  };
  auto chunk_of = [&](uint64_t s) {
    if (chunk_first + per_chunk > s) return;
    // In locals: the loop runs once per stsc entry passed over.
    uint64_t first = chunk_first, per = per_chunk, at = chunk, following = next_first_chunk;
    uint32_t entry = stsc_entry;
    const uint32_t entries = stsc.entry_count;
    while (first + per <= s) {
      if (following > at && s - first >= (following - at) * per) {
        first += (following - at) * per;
        at = following;
        ++entry;
        // An entry follows (its first chunk was read): it lies in the table.
        per = stsc_word(entry, 1);
        if (per == 0) throw InvalidFileformatMP4LoaderException();
        following = entry + 1 < entries ? stsc_word(entry + 1, 0) : 0;
      } else {
        const uint64_t wanted = per == 1 ? s - first : Quotient(s - first, per);
        first += wanted * per;
        at += wanted;
      }
    }
    chunk_first = first;
    per_chunk = per;
    chunk = at;
    next_first_chunk = following;
    stsc_entry = entry;
  };
  const bool has_ctts = stbl.ctts.present;
  std::optional<RunCursor<decltype(stbl.ctts)>> ctts;
  if (has_ctts) ctts.emplace(stbl.ctts);

  uint64_t bytes = 0;
  const size_t total = spans.size();
  for (size_t j = base; j < total; ++j) {
    Mp4SegmentSpan& span = spans[j];
    if (j > base) {
      const uint64_t c = span.first_sample;
      Mp4TableCursor& cursor = span.cursor;
      if (ctts) {
        ctts->MoveTo(c);
        ctts->SavedBefore(c, cursor.ctts_entry, cursor.ctts_position);
      }
      // Before sample c the walk stands in the chunk of sample c - 1,
      // moved on when that sample ended its chunk.
      chunk_of(c - 1);
      if (c - chunk_first == per_chunk) {
        chunk_of(c);
        cursor.sample_in_chunk = 0;
        cursor.offset_in_chunk = 0;
      } else {
        cursor.sample_in_chunk = uint32_t(c - chunk_first);
        cursor.offset_in_chunk = uint32_t(SumSampleSizes(stsz, chunk_first, c));
      }
      cursor.chunk = uint32_t(chunk);
      cursor.stsc_entry = stsc_entry;
    }
    const bool closing = j + 1 == total;
    const uint64_t end = closing ? last_sample : spans[j + 1].first_sample;
    span.sample_count = uint32_t(end - span.first_sample);
    span.size = SumSampleSizes(stsz, span.first_sample, end);
    span.duration = (closing ? end_time : spans[j + 1].start_time) - span.start_time;
    bytes += span.size;
    if (bytes > source_size) throw InvalidFileformatMP4LoaderException();
    record.end_time = span.start_time + span.duration;
    record.UpdateBandwidth(span);
  }
  // The tables must reach the last sample, which closes the final span.
  bytes += constant != 0 ? constant : SumSampleSizes(stsz, last_sample, last_sample + 1);
  if (bytes > source_size) throw InvalidFileformatMP4LoaderException();
  chunk_of(last_sample);
  if (chunk - 1 >= stbl.chunk_offsets.entry_count) throw InvalidFileformatMP4LoaderException();
  if (ctts) ctts->MoveTo(last_sample);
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
  const uint64_t offset = track.edts.EmptyInTrack(movie_timescale, ts);
  const MP4Stsd& stsd = track.Stsd();
  DashVodTrack* record = nullptr;
  if (!track.mdia.video) {
    auto a = std::make_unique<DashVodAudioTrack>();
    if (stsd.mp3) {
      // What the init segment's esds names (written at this rate).
      a->codecs = Dash::ISOBMFF::Mp3CodecsText(stsd.GetAc3SampleRate());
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

  vod_detail::CutDashSpans(track, source_.Size(), offset, uint64_t(ts) * target, *record);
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
      by_number ? (key > UINT32_MAX ? throw DashTransmuxingException("wrong segment number", true)
                                    : record->FindSegmentByNumber(uint32_t(key)))
                : record->FindSegmentByTime(key);
  MakeMediaSegment(*trak, span, false, buffer, capacity, out_size, false);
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
      by_number ? (key > UINT32_MAX ? throw DashTransmuxingException("wrong segment number", true)
                                    : record->FindSegmentByNumber(uint32_t(key)))
                : record->FindSegmentByTime(key);
  MakeMediaSegment(*trak, span, true, buffer, capacity, out_size, false);
  return record->codec;
}
