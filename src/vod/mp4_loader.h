#pragma once
// The server's one reader of ISO base media: BaseMP4Loader turns an MP4 or
// MOV file or an fMP4 init segment into tracks, codec configurations and
// sample tables, and an fMP4 media segment into its sidx, run and mdat. No
// table and no media is copied: every record holds absolute byte offsets
// into the source and entries are read in place, one by one.
//
// The loader is a template over its byte source (mp4_source.h); the records
// below name it so that a table can read its own entries. The parsers live in
// mp4_loader_impl.h and are instantiated once per source kind.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/mp4_box_header.h"
#include "vod/mp4_source.h"

template <class Source>
class BaseMP4Loader;
class VodPlaylistStructure;
struct Mp4SegmentSpan;
class DashVodTrackIndex;
struct DashVodAudioTrack;
struct DashVodVideoTrack;

constexpr uint32_t Mp4FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// Codec configuration bytes (here the AAC DecoderSpecificInfo), at most 128.
struct CodecInfo {
  uint8_t data[128] = {};
  uint32_t length = 0;
};

// One sample table (stts, ctts, stss, stsc, stco or co64) read in place.
template <class Source>
class MP4TableBox {
 public:
  MP4BoxHeader cursor;  // its type tells 'stco' from 'co64'
  uint8_t version = 0;
  uint32_t flags = 0;
  uint64_t first_entry = 0;  // absolute offset of entry 0
  uint32_t entry_count = 0;
  bool present = false;

  // stts: sample count, delta; ctts: sample count, composition offset.
  void GetEntryPair(uint32_t i, uint32_t& first, uint32_t& second) const;
  void GetStssEntry(uint32_t i, uint32_t& sample_number) const;
  void GetStscEntry(uint32_t i, uint32_t& first_chunk, uint32_t& samples_per_chunk,
                    uint32_t& description_index) const;
  // Each needs its own kind of table and raises otherwise.
  void GetChunkOffset32(uint32_t i, uint32_t& offset) const;
  void GetChunkOffset64(uint32_t i, uint64_t& offset) const;
  bool IsCo64() const { return cursor.GetType() == Mp4FourCC("co64"); }
  // Either kind, as 64 bits.
  uint64_t GetChunkOffset(uint32_t i) const;

  // The source the table was read from, and so checked against.
  const Source* source = nullptr;

 private:
  uint64_t EntryOffset(uint32_t i, uint32_t entry_size) const;
};

template <class Source>
class MP4Stsz {
 public:
  MP4BoxHeader cursor;
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t constant_size = 0;  // non-zero: every sample has it and there is no table
  uint32_t sample_count = 0;
  uint64_t first_entry = 0;
  bool present = false;

  uint32_t GetSampleSize(uint32_t n) const;

  const Source* source = nullptr;
};

// One parameter set inside the track's own avcC copy.
struct AvcParameterSet {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The AVCDecoderConfigurationRecord, copied into the record itself; its
// parameter set lists point into that copy, so the record never moves.
struct MP4AvcC {
  static constexpr uint32_t kMaxRecord = 4096;
  MP4AvcC() = default;
  MP4AvcC(const MP4AvcC&) = delete;
  MP4AvcC& operator=(const MP4AvcC&) = delete;

  MP4BoxHeader cursor;
  uint8_t sps_count = 0;
  uint8_t pps_count = 0;
  std::unique_ptr<AvcParameterSet[]> sps;
  std::unique_ptr<AvcParameterSet[]> pps;
  const uint8_t* copy = nullptr;  // record, once read
  uint32_t record_length = 0;
  uint8_t profile = 0;
  uint8_t profile_compatibility = 0;
  uint8_t level = 0;
  uint8_t record[kMaxRecord];
};

// hvcC or av1C: the whole payload, copied (at most 8192 bytes).
struct MP4ConfigCopy {
  static constexpr uint32_t kMaxPayload = 8192;
  MP4BoxHeader cursor;
  std::unique_ptr<uint8_t[]> data;
  uint32_t length = 0;
  std::string codec_string;
};
using MP4HvcC = MP4ConfigCopy;
using MP4Av1C = MP4ConfigCopy;

struct MP4VisualSampleEntry {
  MP4BoxHeader cursor;
  MP4AvcC avcc;
  MP4HvcC hvcc;
  MP4Av1C av1c;
  uint16_t width = 0;
  uint16_t height = 0;
  // 'avc1', 'hvc1' or 'av01' by the configuration box read, 0 for none,
  // whatever the sample entry's own type.
  uint32_t codec = 0;
};

struct ByteSpan {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// The first and only sample entry of a track.
struct MP4Stsd {
  MP4BoxHeader cursor;
  bool video = false;
  bool mp3 = false;
  bool ac3 = false;
  bool eac3 = false;
  bool aac = false;
  uint8_t aac_object_type = 0;
  uint8_t aac_frequency_index = 0;
  uint8_t aac_channel_configuration = 0;  // 7 is stored as 8
  CodecInfo codec_info;
  MP4VisualSampleEntry visual;
  uint32_t quicktime = 0;
  uint32_t ac3_sample_rate = 48000;
  uint32_t ac3_channel_code = 4;  // acmod << 1 | lfeon

  CodecInfo GetCodecInfo() const {
    CodecInfo info;
    info.length = codec_info.length;
    for (uint32_t i = 0; i < codec_info.length; ++i) info.data[i] = codec_info.data[i];
    return info;
  }
  uint32_t GetAc3SampleRate() const { return ac3_sample_rate; }
  uint32_t GetAc3ChannelCode() const { return ac3_channel_code; }
  ByteSpan GetAv1Config() const { return {visual.av1c.data.get(), visual.av1c.length}; }
  void GetHevcConfig(const uint8_t*& data, uint32_t& length) const {
    data = visual.hvcc.data.get();
    length = visual.hvcc.length;
  }
  uint8_t GetSpsCount() const { return visual.avcc.sps_count; }
  uint8_t GetPpsCount() const { return visual.avcc.pps_count; }
  const AvcParameterSet* GetSpsList() const { return visual.avcc.sps.get(); }
  const AvcParameterSet* GetPpsList() const { return visual.avcc.pps.get(); }
};

template <class Source>
struct MP4Stbl {
  MP4BoxHeader cursor;
  bool video = false;
  bool quicktime = false;
  MP4Stsd stsd;
  MP4TableBox<Source> stts;
  MP4TableBox<Source> ctts;
  MP4TableBox<Source> stss;
  MP4TableBox<Source> stsc;
  MP4Stsz<Source> stsz;
  MP4TableBox<Source> chunk_offsets;
};

template <class Source>
struct MP4Minf {
  MP4BoxHeader cursor;
  MP4Stbl<Source> stbl;
  bool video = false;
  bool quicktime = false;
};

template <class Source>
struct MP4Mdia {
  MP4BoxHeader cursor;
  bool audio = false;
  bool video = false;
  bool quicktime = false;
  uint32_t timescale = 0;
  std::string language;  // empty, or three lowercase letters
  MP4Minf<Source> minf;
};

// What a track's edit list does to its timeline: a sample's presentation
// time is its composition time - media_time + empty_duration.
struct MP4Edts {
  // The empty edits before the first media edit, in the movie timescale.
  uint64_t empty_duration = 0;
  // The first media edit's media time, in the track's timescale.
  uint64_t media_time = 0;

  // Values beyond this (over four months at 90 kHz) are cut to it, so the
  // products below cannot overflow.
  static constexpr uint64_t kMaxTicks = uint64_t(1) << 40;

  // The move of the track's times (presented = composition + shift) in
  // 90 kHz; below 0 when the presentation starts after the first
  // composition time.
  int64_t Shift90k(uint32_t movie_timescale, uint32_t track_timescale) const {
    return int64_t(Rescale(empty_duration, 90000, movie_timescale)) -
           int64_t(Rescale(media_time, 90000, track_timescale));
  }
  // The empty edits alone, in the track's timescale.
  uint64_t EmptyInTrack(uint32_t movie_timescale, uint32_t track_timescale) const {
    return Rescale(empty_duration, track_timescale, movie_timescale);
  }
  // The media time as it moves composition offsets.
  int64_t MediaTime() const { return int64_t(std::min(media_time, kMaxTicks)); }

 private:
  static uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from) {
    return from == 0 ? 0 : uint64_t((unsigned __int128)std::min(value, kMaxTicks) * to / from);
  }
};

struct MP4Matrix {
  uint8_t bytes[36] = {};
  bool present = false;
};

// One kept track; held by owning pointer and never moved (its avcC copy
// points into itself).
template <class Source>
class MP4Trak {
 public:
  MP4Trak() = default;
  MP4Trak(const MP4Trak&) = delete;
  MP4Trak& operator=(const MP4Trak&) = delete;

  const uint8_t* GetMatrix() const { return tkhd_matrix.present ? tkhd_matrix.bytes : nullptr; }
  const MP4Stbl<Source>& Stbl() const { return mdia.minf.stbl; }
  const MP4Stsd& Stsd() const { return mdia.minf.stbl.stsd; }

  MP4BoxHeader cursor;
  uint32_t track_id = 0;
  MP4Matrix tkhd_matrix;
  MP4Mdia<Source> mdia;
  MP4Edts edts;
  bool quicktime = false;
};

template <class Source>
class MP4Moov {
 public:
  using Trak = MP4Trak<Source>;

  const Trak* GetAudioTrak(uint64_t i) const { return i < audio.size() ? audio[i].get() : nullptr; }
  const Trak* GetVideoTrak(uint64_t i) const { return i < video.size() ? video[i].get() : nullptr; }
  const Trak* FirstAudioTrak() const { return GetAudioTrak(0); }
  const Trak* FirstVideoTrak() const { return GetVideoTrak(0); }
  const uint8_t* GetMatrix() const { return mvhd_matrix.present ? mvhd_matrix.bytes : nullptr; }
  uint32_t GetTimescale() const { return timescale; }

  MP4BoxHeader cursor;
  bool quicktime = false;
  std::vector<std::unique_ptr<Trak>> audio;  // in trak order
  std::vector<std::unique_ptr<Trak>> video;  // in trak order
  uint32_t timescale = 0;
  MP4Matrix mvhd_matrix;
};

// The records of one fMP4 media segment.
struct MP4Sidx {
  MP4BoxHeader cursor;
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t timescale = 0;
  uint64_t earliest_presentation_time = 0;
  uint32_t subsegment_duration = 0;
};

struct MP4Mfhd {
  MP4BoxHeader cursor;
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sequence_number = 0;
};

template <class Source>
class Mp4SampleRun {
 public:
  MP4BoxHeader cursor;
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sample_count = 0;
  uint64_t first_entry = 0;
  bool composition_offsets = false;
  uint32_t stride = 8;

  // Duration, size and, only with composition offsets, the offset (left
  // untouched otherwise).
  void GetEntry(uint32_t i, uint32_t& duration, uint32_t& size, uint32_t& composition_offset) const;

  const Source* source = nullptr;
};

template <class Source>
struct MP4Traf {
  MP4BoxHeader cursor;
  Mp4SampleRun<Source> run;
  uint64_t base_media_decode_time = 0;  // 0 without tfdt
};

template <class Source>
class MP4Moof {
 public:
  const MP4Mfhd& GetMfhd() const { return mfhd; }
  MP4BoxHeader cursor;
  MP4Traf<Source> traf;
  MP4Mfhd mfhd;
};

struct MP4Mdat {
  MP4BoxHeader cursor;
  uint64_t payload_offset = 0;  // the first byte of the first sample
};

template <class Source>
class BaseMP4Loader {
 public:
  BaseMP4Loader() = default;
  BaseMP4Loader(const BaseMP4Loader&) = delete;
  BaseMP4Loader& operator=(const BaseMP4Loader&) = delete;

  // A whole file or an init segment: ftyp and moov. Tracks that fail to
  // parse are dropped; the rest loads. A second call starts from an empty
  // movie. Throws
  // InvalidFileformatMP4LoaderException (no ftyp, an unreadable mvhd, a
  // header that crosses the end).
  void LoadInit(const Source& source);
  // An fMP4 media segment of the narrow shape the server's fragmenter
  // writes; refused whole otherwise.
  void LoadSegment(const Source& source);

  // length contiguous source bytes at offset, after a range test that
  // cannot wrap.
  const uint8_t* GetData(uint64_t offset, uint32_t length) const;
  uint32_t ReadU32At(uint64_t offset) const;
  void CheckRange(uint64_t offset, uint64_t length) const {
    const uint64_t size = source_.Size();
    if (length > size || offset > size - length) throw InvalidFileformatMP4LoaderException();
  }

  // VOD packaging of the loaded movie (mp4_vod_makers_impl.h). Track
  // indexes count within their kind from 0; -1 leaves the kind out.
  //
  // Clears and cuts the structure: a chunk starts at a video sync sample
  // once chunk_seconds (0 taken as 1, at most 50) have passed since the
  // chunk's start, audio joining the chunk of its time (audio alone: at the
  // first sample past it). False only when an index above 0 names a track
  // the file lacks; a missing track at index 0 leaves its kind out.
  bool BuildPlaylist(VodPlaylistStructure& structure, uint32_t chunk_seconds, int32_t video_index,
                     int32_t audio_index) const;
  // A video track at index whose codec is 'avc1' or 'hvc1'.
  bool HasVideoTrack(int32_t index) const;
  // An audio track at index of AAC, MP3, AC-3 or E-AC-3.
  bool HasAudioTrack(int32_t index) const;
  // Chunk n as MPEG-TS (PAT, PMT, video PID 0x100, audio 0x101), or, for a
  // structure without video and mpegts_for_audio clear, as packed audio
  // (the ID3 timestamp tag, then the frames). Throws HLSProcessorException
  // (n past the chunks), BufferTooSmallMPEG2TSException, the loader's.
  void MakeMpegtsChunk(const VodPlaylistStructure& structure, uint32_t n, bool mpegts_for_audio, uint8_t* buffer,
                       uint32_t capacity, uint32_t& out_size) const;
  // Chunk n of the structure's video or audio track as an fMP4 media
  // segment (mfhd sequence n); a video chunk's first key frame starts with
  // the sample entry's parameter sets, so a list that switches init
  // segments (an ad break) decodes each chunk with its own. Throws
  // HLSProcessorException, DashTransmuxingException, the loader's.
  void MakeVideoFmp4Chunk(const VodPlaylistStructure& structure, uint32_t n, uint8_t* buffer, uint32_t capacity,
                          uint32_t& out_size) const;
  void MakeAudioFmp4Chunk(const VodPlaylistStructure& structure, uint32_t n, uint8_t* buffer, uint32_t capacity,
                          uint32_t& out_size) const;
  // The bytes the parameter sets add before the first key frame of the
  // structure's fMP4 video chunks (0 without video or for AV1).
  uint32_t GetFmp4ParameterSetsSize(const VodPlaylistStructure& structure) const;
  // The init segment of video or audio track i; returns its size.
  uint32_t MakeVideoInitSegment(uint64_t i, uint8_t* buffer, uint32_t capacity, uint32_t& out_size) const;
  uint32_t MakeAudioInitSegment(uint64_t i, uint8_t* buffer, uint32_t capacity, uint32_t& out_size) const;
  // styp, sidx, moof, mdat of one span of track. The whole size is tested
  // before anything is written; a segment that does not fit strictly below
  // capacity throws DashTransmuxingException. parameter_sets (video): the
  // first key frame starts with the sample entry's parameter sets, unless
  // it carries an SPS already (the HLS chunks; DASH segments keep the
  // file's samples as they are).
  void MakeMediaSegment(const MP4Trak<Source>& track, const Mp4SegmentSpan& span, bool video, uint8_t* buffer,
                        uint32_t capacity, uint32_t& out_size, bool parameter_sets) const;

  // DASH (mp4_dash_impl.h). Clears the index, then gives it one record per
  // audio track and per video track, in list order, cut at the target
  // seconds (0 taken as 1).
  void BuildDashTrackIndex(DashVodTrackIndex& index, uint32_t audio_seconds, uint32_t video_seconds) const;
  // The record of one track (the caller owns it); both null for a track of
  // timescale 0 or of a video codec other than avc1, hvc1 and av01.
  void BuildDashTrack(const MP4Trak<Source>& track, uint32_t movie_timescale, uint32_t seconds,
                      std::unique_ptr<DashVodAudioTrack>& audio, std::unique_ptr<DashVodVideoTrack>& video) const;
  // Media segment of audio (video) track i found by start time, or by
  // number when by_number is set. The video form returns the track's codec
  // four-character code. Throws DashTransmuxingException, the loader's.
  void MakeDashAudioSegment(uint64_t i, const DashVodTrackIndex& index, uint64_t key, uint8_t* buffer,
                            uint32_t capacity, uint32_t& out_size, bool by_number) const;
  uint32_t MakeDashVideoSegment(uint64_t i, const DashVodTrackIndex& index, uint64_t key, uint8_t* buffer,
                                uint32_t capacity, uint32_t& out_size, bool by_number) const;

  const MP4Moov<Source>& GetMoov() const { return moov_; }
  const MP4Sidx& GetSidx() const { return sidx_; }
  const MP4Moof<Source>& GetMoof() const { return moof_; }
  const MP4Mdat& GetMdat() const { return mdat_; }
  bool IsQuickTime() const { return quicktime_; }
  const Source& GetSource() const { return source_; }

 private:
  template <class S>
  friend class Mp4Parser;

  // The last source loaded answers GetData and ReadU32At; the movie's tables
  // and the run keep reading the source each was found in, so an init
  // segment's tracks stay valid after a media segment is loaded.
  Source source_;
  Source init_source_;
  Source segment_source_;
  bool quicktime_ = false;
  MP4Moov<Source> moov_;
  MP4Sidx sidx_;
  MP4Moof<Source> moof_;
  MP4Mdat mdat_;
};

using MP4Loader = BaseMP4Loader<MemoryMP4Source>;
// Over a fragmented cache item (mp4_fragment_source.h,
// mp4_fragment_loader.cpp).
class FragmentedMP4File;
using FragmentedMP4Loader = BaseMP4Loader<FragmentedMP4File>;

// Table accessors: small, kept here so a walker inlines them.

// A 32-bit word at offset of source, after a range test that cannot wrap.
template <class Source>
inline uint32_t ReadSourceU32(const Source& source, uint64_t offset) {
  const uint64_t size = source.Size();
  if (size < 4 || offset > size - 4) throw InvalidFileformatMP4LoaderException();
  source.Require(offset, 4);
  return source.U32(offset);
}

template <class Source>
uint64_t MP4TableBox<Source>::EntryOffset(uint32_t i, uint32_t entry_size) const {
  if (i >= entry_count) throw InvalidFileformatMP4LoaderException();
  return first_entry + uint64_t(i) * entry_size;
}

template <class Source>
void MP4TableBox<Source>::GetEntryPair(uint32_t i, uint32_t& first, uint32_t& second) const {
  const uint64_t at = EntryOffset(i, 8);
  first = ReadSourceU32(*source, at);
  second = ReadSourceU32(*source, at + 4);
}

template <class Source>
void MP4TableBox<Source>::GetStssEntry(uint32_t i, uint32_t& sample_number) const {
  sample_number = ReadSourceU32(*source, EntryOffset(i, 4));
}

template <class Source>
void MP4TableBox<Source>::GetStscEntry(uint32_t i, uint32_t& first_chunk, uint32_t& samples_per_chunk,
                                       uint32_t& description_index) const {
  const uint64_t at = EntryOffset(i, 12);
  first_chunk = ReadSourceU32(*source, at);
  samples_per_chunk = ReadSourceU32(*source, at + 4);
  description_index = ReadSourceU32(*source, at + 8);
}

template <class Source>
void MP4TableBox<Source>::GetChunkOffset32(uint32_t i, uint32_t& offset) const {
  if (cursor.GetType() != Mp4FourCC("stco")) throw InvalidFileformatMP4LoaderException();
  offset = ReadSourceU32(*source, EntryOffset(i, 4));
}

template <class Source>
void MP4TableBox<Source>::GetChunkOffset64(uint32_t i, uint64_t& offset) const {
  if (!IsCo64()) throw InvalidFileformatMP4LoaderException();
  const uint64_t at = EntryOffset(i, 8);
  offset = (uint64_t(ReadSourceU32(*source, at)) << 32) | ReadSourceU32(*source, at + 4);
}

template <class Source>
uint64_t MP4TableBox<Source>::GetChunkOffset(uint32_t i) const {
  if (IsCo64()) {
    uint64_t offset;
    GetChunkOffset64(i, offset);
    return offset;
  }
  uint32_t offset;
  GetChunkOffset32(i, offset);
  return offset;
}

template <class Source>
uint32_t MP4Stsz<Source>::GetSampleSize(uint32_t n) const {
  if (n >= sample_count) throw InvalidFileformatMP4LoaderException();
  if (constant_size != 0) return constant_size;
  return ReadSourceU32(*source, first_entry + uint64_t(n) * 4);
}

template <class Source>
void Mp4SampleRun<Source>::GetEntry(uint32_t i, uint32_t& duration, uint32_t& size,
                                    uint32_t& composition_offset) const {
  if (i >= sample_count) throw InvalidFileformatMP4LoaderException();
  // In 64 bits: a run may lie anywhere in a source of 4 GiB or more.
  const uint64_t at = first_entry + uint64_t(i) * stride;
  duration = ReadSourceU32(*source, at);
  size = ReadSourceU32(*source, at + 4);
  if (composition_offsets) composition_offset = ReadSourceU32(*source, at + 8);
}

template <class Source>
uint32_t BaseMP4Loader<Source>::ReadU32At(uint64_t offset) const {
  return ReadSourceU32(source_, offset);
}

template <class Source>
const uint8_t* BaseMP4Loader<Source>::GetData(uint64_t offset, uint32_t length) const {
  CheckRange(offset, length);
  source_.Require(offset, length);
  return source_.Data(offset, length);
}
