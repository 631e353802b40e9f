#pragma once
// Init segments (ftyp + moov) of one audio or video track, clear or with a
// protected sample entry, and the one-sample MP4 files of thumbnails: the
// box trees of isobmff_movie.h, isobmff_sample_entries.h and
// isobmff_encryption.h put together the one way the server writes them.
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_movie.h"
#include "formats/isobmff_sample_entries.h"

namespace Dash::ISOBMFF {

struct InitSegmentProtection {
  uint32_t scheme = 0;                   // kSchemeCenc or kSchemeCbcs
  bool pattern = false;                  // 'cbcs' 1:9 pattern (video)
  const uint8_t* key_id = nullptr;       // 16 bytes; null: zeros
  const uint8_t* constant_iv = nullptr;  // 16 bytes ('cbcs'); null: zeros
  // Prepared pssh boxes for the end of the moov; dropped when invalid.
  const uint8_t* pssh = nullptr;
  uint32_t pssh_length = 0;
};

struct InitSegmentTrack {
  TrackKind kind = TrackKind::Video;
  uint32_t timescale = 1000;
  // The clear sample entry type: 'avc1', 'hvc1', 'av01' ...; 'mp4a',
  // 'ac-3', 'ec-3', '.mp3' ...
  uint32_t format = 0;
  // Video.
  uint16_t width = 0;
  uint16_t height = 0;
  // Audio: the sample rate, and the AC-3 channel code for 'ac-3'/'ec-3'.
  uint32_t sample_rate = 48000;
  uint8_t channel_code = 0;
  // Video: the record of the format's configuration box ('avc1'/'avc3'
  // avcC, 'hvc1'/'hev1' hvcC, 'av01' av1C; other formats carry none).
  // Audio: the decoder configuration carried in an esds (at most
  // AudioSampleEntry::kMaxEsdsConfigSize bytes).
  const uint8_t* config = nullptr;
  uint32_t config_length = 0;
  // 36 bytes for mvhd and tkhd, or null for the identity matrix.
  const uint8_t* matrix = nullptr;
  const InitSegmentProtection* protection = nullptr;
  // Video: the composition time presented first (an edit list), in
  // timescale units; 0 writes no edit list.
  uint32_t edit_media_time = 0;
};

// The bytes WriteInitSegment writes (the ftyp included).
uint64_t GetInitSegmentSize(const InitSegmentTrack& track);
// Writes ftyp + moov at out; returns the size, or 0 (nothing usable
// written) when it does not fit capacity or an audio configuration is too
// long for its esds.
uint32_t WriteInitSegment(const InitSegmentTrack& track, uint8_t* out, uint64_t capacity);

// One video key frame as a playable file: ftyp, mdat with the frame, then
// the moov of the init segment with durations 1 and one entry in each
// sample table. The frame is in the track's length-prefixed form.
uint64_t GetOneSampleMp4Size(const InitSegmentTrack& track, uint32_t frame_size);
uint32_t WriteOneSampleMp4(const InitSegmentTrack& track, const uint8_t* frame, uint32_t frame_size, uint8_t* out,
                           uint64_t capacity);

// The moov of a track as the tree of boxes that WriteInitSegment and
// WriteOneSampleMp4 write, for callers that want to see its boxes. Built
// from the track (whose configuration, matrix and pssh bytes must outlive
// it); with a frame size, the sample tables hold that one sample at
// chunk_offset and the durations are 1.
class MovieBoxTree {
 public:
  explicit MovieBoxTree(const InitSegmentTrack& track);
  MovieBoxTree(const InitSegmentTrack& track, uint32_t frame_size, uint32_t chunk_offset);
  MovieBoxTree(const MovieBoxTree&) = delete;
  MovieBoxTree& operator=(const MovieBoxTree&) = delete;

  uint32_t Write(uint8_t* out) { return moov_.Write(out); }
  // What Write writes.
  static uint64_t GetSize(const InitSegmentTrack& track);
  // Every box, parents before children ('url ' and the audio codec box,
  // which their parents make while writing, excepted).
  std::vector<const Box*> GetBoxes() const;

 private:
  MovieBoxTree(const InitSegmentTrack& track, bool one_sample, uint32_t frame_size, uint32_t chunk_offset);

  Moov moov_;
  Mvhd mvhd_;
  Mvex mvex_;
  Mehd mehd_;
  Trex trex_;
  Trak trak_;
  Tkhd tkhd_;
  std::optional<Edts> edts_;
  std::optional<Elst> elst_;
  Mdia mdia_;
  Mdhd mdhd_;
  Hdlr hdlr_;
  Minf minf_;
  std::optional<Vmhd> vmhd_;
  std::optional<Smhd> smhd_;
  Dinf dinf_;
  Dref dref_;
  Stbl stbl_;
  Stsd stsd_;
  std::optional<VisualSampleEntry> visual_;
  std::optional<EncryptedVisualSampleEntry> encv_;
  std::optional<AudioSampleEntry> audio_;
  std::optional<EncryptedAudioSampleEntry> enca_;
  std::optional<avcC> avcc_;
  std::optional<hvcC> hvcc_;
  std::optional<av1C> av1c_;
  std::optional<Sinf> sinf_;
  std::optional<Frma> frma_;
  std::optional<Schm> schm_;
  std::optional<Schi> schi_;
  std::optional<Tenc> tenc_;
  SampleSizeBox stsz_;
  SampleToChunkBox stsc_;
  TimeToSampleBox stts_;
  ChunkOffsetBox stco_;
  std::optional<Pssh> pssh_;
};

}  // namespace Dash::ISOBMFF
