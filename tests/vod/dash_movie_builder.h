#pragma once
// Hand-built movies for the DASH index and segment tests: each track's
// stts, ctts, stss, sizes, chunking and initial empty edit chosen by the
// test, the sample bytes laid out after the moov, chunk by chunk, each
// sample filled with a byte of its own (track, sample) so copies can be
// checked.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vod/mp4_box_bytes.h"

namespace vodtest {

struct TrackPlan {
  std::string handler = "vide";
  Bytes entry;
  uint32_t timescale = 1000;
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // (count, delta)
  std::vector<std::pair<uint32_t, uint32_t>> ctts;  // none when empty
  std::vector<uint32_t> stss;                       // none when empty
  std::vector<uint32_t> sizes;
  uint32_t samples_per_chunk = 0;  // 0: one chunk for all
  // When given, the samples of each chunk in turn (overriding
  // samples_per_chunk), written as one stsc entry per change of count.
  std::vector<uint32_t> chunk_samples;
  uint64_t empty_edit = 0;         // movie timescale (1000)
  uint16_t language = 0x15C7;      // "eng"
};

// The byte every sample of track t, sample n is filled with.
inline uint8_t SampleByte(size_t track, uint32_t n) { return uint8_t(1 + track * 61 + n * 7); }

inline Bytes PairTable(const std::string& type, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  Bytes p;
  for (const auto& [a, b] : entries) {
    Put32(p, a);
    Put32(p, b);
  }
  return Table(type, uint32_t(entries.size()), p);
}

inline Bytes BuildTrak(const TrackPlan& plan, const std::vector<uint32_t>& chunk_offsets) {
  const uint32_t per_chunk = plan.samples_per_chunk == 0 ? uint32_t(plan.sizes.size()) : plan.samples_per_chunk;
  Bytes stsc_entries;
  uint32_t stsc_count = 1;
  if (plan.chunk_samples.empty()) {
    Put32(stsc_entries, 1);
    Put32(stsc_entries, per_chunk == 0 ? 1 : per_chunk);
    Put32(stsc_entries, 1);
  } else {
    stsc_count = 0;
    for (size_t c = 0; c < plan.chunk_samples.size(); ++c) {
      if (c > 0 && plan.chunk_samples[c] == plan.chunk_samples[c - 1]) continue;
      Put32(stsc_entries, uint32_t(c + 1));
      Put32(stsc_entries, plan.chunk_samples[c]);
      Put32(stsc_entries, 1);
      ++stsc_count;
    }
  }
  Bytes stsz;
  Put32(stsz, 0);
  Put32(stsz, uint32_t(plan.sizes.size()));
  for (uint32_t s : plan.sizes) Put32(stsz, s);
  Bytes stco;
  for (uint32_t o : chunk_offsets) Put32(stco, o);
  Bytes tables = Cat({Stsd(plan.entry), PairTable("stts", plan.stts)});
  if (!plan.ctts.empty()) Append(tables, PairTable("ctts", plan.ctts));
  if (!plan.stss.empty()) {
    Bytes p;
    for (uint32_t n : plan.stss) Put32(p, n);
    Append(tables, Table("stss", uint32_t(plan.stss.size()), p));
  }
  Append(tables, Cat({Table("stsc", stsc_count, stsc_entries), FullBox("stsz", 0, 0, stsz),
                      Table("stco", uint32_t(chunk_offsets.size()), stco)}));
  const Bytes minf = Box("minf", Box("stbl", tables));
  Bytes edts;
  if (plan.empty_edit != 0) {
    Bytes elst;
    Put32(elst, 2);
    Put32(elst, uint32_t(plan.empty_edit));
    Put32(elst, 0xFFFFFFFFu);
    Put32(elst, 0x00010000);
    Put32(elst, 1000);
    Put32(elst, 0);
    Put32(elst, 0x00010000);
    edts = Box("edts", FullBox("elst", 0, 0, elst));
  }
  return Box("trak", Cat({Tkhd(), edts, Box("mdia", Cat({Mdhd(plan.language, plan.timescale), Hdlr(plan.handler), minf}))}));
}

// ftyp, moov, then one mdat with every track's chunks in track order.
inline Bytes BuildMovie(const std::vector<TrackPlan>& tracks) {
  auto chunks_of = [](const TrackPlan& plan) {
    const uint32_t per_chunk = plan.samples_per_chunk == 0 ? uint32_t(plan.sizes.size()) : plan.samples_per_chunk;
    std::vector<std::vector<uint32_t>> chunks;
    if (!plan.chunk_samples.empty()) {
      uint32_t n = 0;
      for (uint32_t count : plan.chunk_samples) {
        chunks.emplace_back();
        for (uint32_t k = 0; k < count && n < plan.sizes.size(); ++k) chunks.back().push_back(n++);
      }
      return chunks;
    }
    for (uint32_t n = 0; n < plan.sizes.size(); ++n) {
      if (per_chunk == 0 || n % per_chunk == 0) chunks.emplace_back();
      chunks.back().push_back(n);
    }
    if (chunks.empty()) chunks.emplace_back();
    return chunks;
  };
  // First pass with placeholder offsets: the moov's size does not depend
  // on their values.
  std::vector<std::vector<uint32_t>> offsets(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) offsets[t].assign(chunks_of(tracks[t]).size(), 0);
  auto moov = [&] {
    Bytes traks;
    for (size_t t = 0; t < tracks.size(); ++t) Append(traks, BuildTrak(tracks[t], offsets[t]));
    return Cat({Ftyp(), Box("moov", Cat({Mvhd(), traks}))});
  };
  const size_t head = moov().size() + 8;
  Bytes media;
  for (size_t t = 0; t < tracks.size(); ++t) {
    const auto chunks = chunks_of(tracks[t]);
    for (size_t c = 0; c < chunks.size(); ++c) {
      offsets[t][c] = uint32_t(head + media.size());
      for (uint32_t n : chunks[c]) media.insert(media.end(), tracks[t].sizes[n], SampleByte(t, n));
    }
  }
  return Cat({moov(), Box("mdat", media)});
}

inline TrackPlan VideoPlan(uint32_t samples, uint32_t delta, const std::vector<uint32_t>& stss, uint32_t size = 100) {
  TrackPlan plan;
  plan.entry = VisualEntry("avc1", AvcC());
  plan.stts = {{samples, delta}};
  plan.stss = stss;
  plan.sizes.assign(samples, size);
  return plan;
}

inline TrackPlan AudioPlan(uint32_t samples, uint32_t delta, uint32_t timescale, uint32_t size = 200) {
  TrackPlan plan;
  plan.handler = "soun";
  plan.entry = AudioEntry("mp4a", Esds(2));
  plan.timescale = timescale;
  plan.stts = {{samples, delta}};
  plan.sizes.assign(samples, size);
  return plan;
}

}  // namespace vodtest
