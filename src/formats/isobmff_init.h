#pragma once
// Init segments (ftyp + moov) of one audio or video track, clear or with a
// protected sample entry, and the one-sample MP4 files of thumbnails: the
// box trees of isobmff_movie.h, isobmff_sample_entries.h and
// isobmff_encryption.h put together the one way the server writes them.
#include <cstdint>

#include "formats/isobmff_movie.h"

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

}  // namespace Dash::ISOBMFF
