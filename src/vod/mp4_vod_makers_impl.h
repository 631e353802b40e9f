#pragma once
// The VOD members of BaseMP4Loader: cutting a movie into chunks, and making
// a chunk as MPEG-TS, packed audio or fMP4, and the fMP4 init segments.
// Included once per source kind where the loader is instantiated.
//
// Times: MPEG-TS chunks carry 90 kHz timestamps from the sample tables
// moved by the track's edit list as a player presents the file (the first
// frames of a B-frame track may then decode before 0; the chunk writer
// adds kVodTsTimeOffset90k to every time, which keeps them positive), so
// the chunks of one file concatenate and its tracks start together. fMP4
// segments keep the track's own timescale and decode times from 0; a video
// track's edit goes into its init segment as an edit list, with the stored
// composition offsets; an audio track's edit media time comes off its
// offsets (signed, in a version 1 run) where it has them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "live/fmp4_init_segments.h"
#include "vod/fmp4_media_segment.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"
#include "vod/mp4_segment_span.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_playlist_structure.h"
#include "vod/vod_ts_writer.h"

namespace vod_detail {

// A 90 kHz time as MPEG-TS carries it.
inline uint64_t Wrap33(int64_t time_90k) { return uint64_t(time_90k) & ((uint64_t(1) << 33) - 1); }

// The 7-byte ADTS header of one AAC frame of length payload bytes.
inline void MakeAdtsHeader(const MP4Stsd& stsd, uint32_t payload, uint8_t header[7]) {
  ::MakeAdtsHeader(stsd.aac_object_type, stsd.aac_frequency_index, stsd.aac_channel_configuration, payload, header);
}

// MPEG-TS stream type of an audio track: 15 ADTS AAC, 3 MPEG-1 audio,
// 0x81 AC-3, 0x87 E-AC-3.
inline uint8_t AudioStreamType(const MP4Stsd& stsd) {
  if (stsd.mp3) return 3;
  if (stsd.ac3) return 0x81;
  if (stsd.eac3) return 0x87;
  return 15;
}

inline std::string AudioCodecString(const MP4Stsd& stsd) {
  if (stsd.mp3) return "mp4a.40.34";
  if (stsd.ac3) return "ac-3";
  if (stsd.eac3) return "ec-3";
  const uint32_t object_type = stsd.aac_object_type == 0 ? 2 : stsd.aac_object_type;
  return "mp4a.40." + std::to_string(object_type);
}

// What a key frame of the track is preceded by in MPEG-TS: AVC an access
// unit delimiter and the SPS and PPS, HEVC the VPS, SPS and PPS, each unit
// followed by a start code.
inline void KeyFramePrefix(const MP4Stsd& stsd, std::vector<uint8_t>& prefix, uint32_t& nal_length_size) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  prefix.clear();
  nal_length_size = 4;
  const MP4VisualSampleEntry& visual = stsd.visual;
  if (visual.codec == Mp4FourCC("hvc1")) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    stsd.GetHevcConfig(data, length);
    if (length > 21) nal_length_size = (data[21] & 3) + 1;
    std::vector<NalUnitView> vps, sps, pps;
    prefix.insert(prefix.end(), kStart, kStart + 4);
    if (data != nullptr && ParseHvcC(data, length, vps, sps, pps)) {
      for (const auto* list : {&vps, &sps, &pps}) {
        for (const NalUnitView& unit : *list) {
          prefix.insert(prefix.end(), unit.data, unit.data + unit.size);
          prefix.insert(prefix.end(), kStart, kStart + 4);
        }
      }
    }
    return;
  }
  static constexpr uint8_t kAud[10] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01};
  prefix.insert(prefix.end(), kAud, kAud + sizeof(kAud));
  if (visual.avcc.copy != nullptr && visual.avcc.record_length > 4) {
    nal_length_size = (visual.avcc.copy[4] & 3) + 1;
  }
  for (int table = 0; table < 2; ++table) {
    const uint8_t count = table == 0 ? stsd.GetSpsCount() : stsd.GetPpsCount();
    const AvcParameterSet* list = table == 0 ? stsd.GetSpsList() : stsd.GetPpsList();
    for (uint8_t i = 0; list != nullptr && i < count; ++i) {
      prefix.insert(prefix.end(), list[i].data, list[i].data + list[i].length);
      prefix.insert(prefix.end(), kStart, kStart + 4);
    }
  }
}

// An access unit with NAL lengths of another size rewritten to 4 bytes.
inline const uint8_t* FourByteLengths(const uint8_t* unit, uint32_t size, uint32_t length_size,
                                      std::vector<uint8_t>& scratch, uint32_t& out_size) {
  scratch.clear();
  uint32_t position = 0;
  while (position < size) {
    if (size - position < length_size) throw InvalidFileformatMP4LoaderException();
    uint32_t length = 0;
    for (uint32_t i = 0; i < length_size; ++i) length = (length << 8) | unit[position + i];
    position += length_size;
    if (length > size - position) throw InvalidFileformatMP4LoaderException();
    const uint8_t header[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    scratch.insert(scratch.end(), header, header + 4);
    scratch.insert(scratch.end(), unit + position, unit + position + length);
    position += length;
  }
  out_size = static_cast<uint32_t>(scratch.size());
  return scratch.data();
}

// The sample entry's parameter sets written the way a sample carries its
// NAL units, for the first key frame of every fMP4 media segment. A player
// that switches init segments mid-list (an ad break of another picture
// size) may keep decoding with the parameter sets of the first init segment
// it read, as ffmpeg's HLS reader does; in-band copies make each segment
// bring its own. AVC: SPS then PPS; HEVC: VPS, SPS, PPS; nothing for other
// codecs, nor when a unit is too long for the track's NAL length field.
class InBandParameterSets {
 public:
  InBandParameterSets() = default;
  explicit InBandParameterSets(const MP4Stsd& stsd) {
    const MP4VisualSampleEntry& visual = stsd.visual;
    if (visual.codec == Mp4FourCC("hvc1")) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      stsd.GetHevcConfig(data, length);
      std::vector<NalUnitView> vps, sps, pps;
      if (data == nullptr || length <= 21 || !ParseHvcC(data, length, vps, sps, pps)) return;
      hevc_ = true;
      length_size_ = (data[21] & 3) + 1;
      for (const auto* list : {&vps, &sps, &pps}) units_.insert(units_.end(), list->begin(), list->end());
    } else if (visual.codec == Mp4FourCC("avc1")) {
      if (visual.avcc.copy == nullptr || visual.avcc.record_length <= 4) return;
      length_size_ = (visual.avcc.copy[4] & 3) + 1;
      for (int table = 0; table < 2; ++table) {
        const uint8_t count = table == 0 ? stsd.GetSpsCount() : stsd.GetPpsCount();
        const AvcParameterSet* list = table == 0 ? stsd.GetSpsList() : stsd.GetPpsList();
        for (uint8_t i = 0; list != nullptr && i < count; ++i) units_.push_back({list[i].data, list[i].length});
      }
    }
    const uint64_t largest = length_size_ >= 4 ? UINT32_MAX : (uint64_t(1) << (8 * length_size_)) - 1;
    for (const NalUnitView& unit : units_) {
      if (unit.data == nullptr || unit.size == 0 || unit.size > largest) {
        units_.clear();
        size_ = 0;
        return;
      }
      size_ += length_size_ + unit.size;
    }
  }

  uint32_t Size() const { return size_; }

  // Whether the access unit (NAL units after their lengths) already has a
  // sequence parameter set, as the key frames of avc3/hev1 streams and of
  // some other files do.
  bool CarriedBy(const uint8_t* unit, uint32_t size) const {
    uint32_t position = 0;
    while (size - position > length_size_) {
      uint32_t length = 0;
      for (uint32_t i = 0; i < length_size_; ++i) length = (length << 8) | unit[position + i];
      position += length_size_;
      if (length == 0 || length > size - position) return false;
      const uint8_t type = hevc_ ? (unit[position] >> 1) & 0x3F : unit[position] & 0x1F;
      if (type == (hevc_ ? 33 : 7)) return true;
      position += length;
    }
    return false;
  }

  // Writes Size() bytes at out; returns the end.
  uint8_t* Put(uint8_t* out) const {
    for (const NalUnitView& unit : units_) {
      for (uint32_t i = length_size_; i > 0; --i) *out++ = uint8_t(unit.size >> (8 * (i - 1)));
      std::memcpy(out, unit.data, unit.size);
      out += unit.size;
    }
    return out;
  }

 private:
  std::vector<NalUnitView> units_;
  uint32_t length_size_ = 4;
  uint32_t size_ = 0;
  bool hevc_ = false;
};

inline int64_t SignedOffset(uint32_t raw, uint8_t ctts_version) {
  return ctts_version == 1 ? int64_t(int32_t(raw)) : int64_t(raw);
}

// The edit list media time of a video track's fMP4 init segment: the
// track's own where its samples have composition offsets (B-frames), so
// the first frame presents at 0 with the offsets as stored; 0 (no edit)
// otherwise or when it does not fit an elst version 0.
template <class Source>
uint32_t InitEditMediaTime(const MP4Trak<Source>& track) {
  const auto& stbl = track.Stbl();
  if (!stbl.ctts.present || stbl.ctts.entry_count == 0) return 0;
  const int64_t media_time = track.edts.MediaTime();
  return media_time > 0 && media_time < 0x80000000LL ? uint32_t(media_time) : 0;
}

}  // namespace vod_detail

template <class Source>
bool BaseMP4Loader<Source>::HasVideoTrack(int32_t index) const {
  if (index < 0) return false;
  const auto* trak = moov_.GetVideoTrak(static_cast<uint64_t>(index));
  if (trak == nullptr) return false;
  const uint32_t codec = trak->Stsd().visual.codec;
  return codec == Mp4FourCC("avc1") || codec == Mp4FourCC("hvc1");
}

template <class Source>
bool BaseMP4Loader<Source>::HasAudioTrack(int32_t index) const {
  if (index < 0) return false;
  const auto* trak = moov_.GetAudioTrak(static_cast<uint64_t>(index));
  if (trak == nullptr) return false;
  const MP4Stsd& stsd = trak->Stsd();
  return (stsd.aac && stsd.codec_info.length > 0) || stsd.mp3 || stsd.ac3 || stsd.eac3;
}

template <class Source>
bool BaseMP4Loader<Source>::BuildPlaylist(VodPlaylistStructure& structure, uint32_t chunk_seconds,
                                          int32_t video_index, int32_t audio_index) const {
  structure.Clear();
  if (video_index > 0 && !HasVideoTrack(video_index)) return false;
  if (audio_index > 0 && !HasAudioTrack(audio_index)) return false;
  const MP4Trak<Source>* video = HasVideoTrack(video_index) ? moov_.GetVideoTrak(uint64_t(video_index)) : nullptr;
  const MP4Trak<Source>* audio = HasAudioTrack(audio_index) ? moov_.GetAudioTrak(uint64_t(audio_index)) : nullptr;
  structure.video_index_ = video != nullptr ? video_index : -1;
  structure.audio_index_ = audio != nullptr ? audio_index : -1;
  const uint64_t seconds = std::clamp<uint32_t>(chunk_seconds == 0 ? 1 : chunk_seconds, 1, 50);
  std::vector<VodChunk>& chunks = structure.chunks_;

  if (video != nullptr) {
    const MP4Stsd& stsd = video->Stsd();
    structure.width_ = stsd.visual.width;
    structure.height_ = stsd.visual.height;
    if (stsd.visual.codec == Mp4FourCC("hvc1")) {
      structure.video_stream_type_ = 36;
      structure.video_codec_ = stsd.visual.hvcc.codec_string.empty() ? "hvc1" : stsd.visual.hvcc.codec_string;
    } else {
      structure.video_stream_type_ = 27;
      structure.video_codec_ = AvcCodecString(stsd.visual.avcc.profile, stsd.visual.avcc.profile_compatibility,
                                              stsd.visual.avcc.level);
    }
  }
  if (audio != nullptr) structure.audio_codec_ = vod_detail::AudioCodecString(audio->Stsd());

  // The driving track decides the cuts: video when there is one.
  const MP4Trak<Source>* driver = video != nullptr ? video : audio;
  if (driver == nullptr) return true;
  {
    const uint32_t timescale = driver->mdia.timescale;
    const int64_t edit = driver->edts.Shift90k(moov_.timescale, timescale);
    const uint64_t limit = seconds * uint64_t(timescale);
    VodTrackSpan VodChunk::*member = driver == video ? &VodChunk::video : &VodChunk::audio;
    Mp4SampleCursor<Source> cursor(*driver);
    Mp4Sample sample;
    for (;;) {
      const Mp4TableCursor saved = cursor.Save();
      const uint32_t index = cursor.Index();
      const uint64_t decode_time = cursor.DecodeTime();
      if (!cursor.Next(sample)) break;
      const bool cut = chunks.empty() ||
                       ((sample.sync || driver != video) && decode_time - (chunks.back().*member).first_decode_time >= limit);
      if (cut) {
        VodChunk chunk;
        VodTrackSpan& span = chunk.*member;
        span.first_sample = index;
        span.first_decode_time = decode_time;
        span.cursor = saved;
        chunk.start = int64_t(Mpeg2tsMux::ToTicks90k(decode_time, timescale)) + edit;
        chunks.push_back(chunk);
      }
      VodTrackSpan& span = chunks.back().*member;
      if (span.sample_count == 0 || sample.position < span.low) span.low = sample.position;
      span.high = std::max(span.high, sample.position + sample.size);
      ++span.sample_count;
      span.size += sample.size;
      span.duration = cursor.DecodeTime() - span.first_decode_time;
    }
    for (VodChunk& chunk : chunks) {
      const VodTrackSpan& span = chunk.*member;
      const int64_t end = int64_t(Mpeg2tsMux::ToTicks90k(span.first_decode_time + span.duration, timescale)) + edit;
      chunk.duration = uint64_t(end - chunk.start);
    }
  }

  if (video != nullptr && audio != nullptr && !chunks.empty()) {
    // Audio joins the video chunk of its time.
    const uint32_t timescale = audio->mdia.timescale;
    const int64_t edit = audio->edts.Shift90k(moov_.timescale, timescale);
    Mp4SampleCursor<Source> cursor(*audio);
    Mp4Sample sample;
    size_t k = 0;
    bool opened = false;
    for (;;) {
      const Mp4TableCursor saved = cursor.Save();
      const uint32_t index = cursor.Index();
      const uint64_t decode_time = cursor.DecodeTime();
      const int64_t time = int64_t(Mpeg2tsMux::ToTicks90k(decode_time, timescale)) + edit;
      while (k + 1 < chunks.size() && time >= chunks[k + 1].start) {
        ++k;
        opened = false;
      }
      if (!opened) {
        VodTrackSpan& span = chunks[k].audio;
        if (span.sample_count == 0) {
          span.first_sample = index;
          span.first_decode_time = decode_time;
          span.cursor = saved;
        }
        opened = true;
      }
      if (!cursor.Next(sample)) break;
      VodTrackSpan& span = chunks[k].audio;
      if (span.sample_count == 0 || sample.position < span.low) span.low = sample.position;
      span.high = std::max(span.high, sample.position + sample.size);
      ++span.sample_count;
      span.size += sample.size;
      span.duration = cursor.DecodeTime() - span.first_decode_time;
    }
  }

  for (const VodChunk& chunk : chunks) {
    if (chunk.duration == 0) continue;
    const uint64_t bits = (chunk.video.size + chunk.audio.size) * 8;
    structure.bandwidth_ = std::max(structure.bandwidth_, bits * 90000 / chunk.duration);
  }
  return true;
}

template <class Source>
void BaseMP4Loader<Source>::MakeMpegtsChunk(const VodPlaylistStructure& structure, uint32_t n, bool mpegts_for_audio,
                                            uint8_t* buffer, uint32_t capacity, uint32_t& out_size) const {
  using namespace vod_detail;
  out_size = 0;
  if (n >= structure.GetChunkCount()) throw HLSProcessorException();
  const VodChunk& chunk = structure.GetChunks()[n];
  const int32_t vi = structure.GetVideoIndex();
  const int32_t ai = structure.GetAudioIndex();
  const MP4Trak<Source>* video = vi >= 0 ? moov_.GetVideoTrak(uint64_t(vi)) : nullptr;
  const MP4Trak<Source>* audio = ai >= 0 ? moov_.GetAudioTrak(uint64_t(ai)) : nullptr;
  if (video == nullptr && audio == nullptr) throw HLSProcessorException();

  VodTsChunkWriter writer(buffer, capacity);
  if (video == nullptr && !mpegts_for_audio) {
    // Packed audio: the chunk's start in the ID3 tag, then the frames.
    writer.StartPackedAudio(Wrap33(chunk.start));
    const MP4Stsd& stsd = audio->Stsd();
    const bool adts = !stsd.mp3 && !stsd.ac3 && !stsd.eac3;
    Mp4SampleCursor<Source> cursor(*audio, chunk.audio.cursor, chunk.audio.first_sample, chunk.audio.first_decode_time);
    Mp4Sample sample;
    for (uint32_t i = 0; i < chunk.audio.sample_count && cursor.Next(sample); ++i) {
      uint8_t header[7];
      if (adts) {
        if (sample.size > 8191 - 7) throw InvalidFileformatMP4LoaderException();
        MakeAdtsHeader(stsd, sample.size, header);
      }
      writer.AppendPacked(header, adts ? 7 : 0, GetData(sample.position, sample.size), sample.size);
    }
    out_size = writer.Size();
    return;
  }

  const uint8_t video_type = video != nullptr ? structure.GetVideoStreamType() : 0;
  const uint8_t audio_type = audio != nullptr ? AudioStreamType(audio->Stsd()) : 0;
  writer.Start(video_type, audio_type);
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> scratch;
  uint32_t nal_length_size = 4;
  uint32_t video_timescale = 1;
  int64_t video_edit = 0;
  uint8_t ctts_version = 0;
  if (video != nullptr) {
    KeyFramePrefix(video->Stsd(), prefix, nal_length_size);
    video_timescale = video->mdia.timescale;
    video_edit = video->edts.Shift90k(moov_.timescale, video_timescale);
    ctts_version = video->Stbl().ctts.version;
  }
  uint32_t audio_timescale = 1;
  int64_t audio_edit = 0;
  if (audio != nullptr) {
    audio_timescale = audio->mdia.timescale;
    audio_edit = audio->edts.Shift90k(moov_.timescale, audio_timescale);
  }

  // Both tracks in decode order, each from its span's saved cursor.
  const VodTrackSpan no_span;
  const VodTrackSpan& vspan = video != nullptr ? chunk.video : no_span;
  const VodTrackSpan& aspan = audio != nullptr ? chunk.audio : no_span;
  std::unique_ptr<Mp4SampleCursor<Source>> vcursor;
  std::unique_ptr<Mp4SampleCursor<Source>> acursor;
  if (video != nullptr) {
    vcursor = std::make_unique<Mp4SampleCursor<Source>>(*video, vspan.cursor, vspan.first_sample,
                                                        vspan.first_decode_time);
  }
  if (audio != nullptr) {
    acursor = std::make_unique<Mp4SampleCursor<Source>>(*audio, aspan.cursor, aspan.first_sample,
                                                        aspan.first_decode_time);
  }
  uint32_t vleft = vspan.sample_count;
  uint32_t aleft = aspan.sample_count;
  Mp4Sample vsample, asample;
  bool vhave = vleft > 0 && vcursor->Next(vsample);
  bool ahave = aleft > 0 && acursor->Next(asample);
  const MP4Stsd* audio_stsd = audio != nullptr ? &audio->Stsd() : nullptr;
  const bool adts = audio_stsd != nullptr && !audio_stsd->mp3 && !audio_stsd->ac3 && !audio_stsd->eac3;
  while (vhave || ahave) {
    const int64_t vtime =
        vhave ? int64_t(Mpeg2tsMux::ToTicks90k(vsample.decode_time, video_timescale)) + video_edit : 0;
    const int64_t atime =
        ahave ? int64_t(Mpeg2tsMux::ToTicks90k(asample.decode_time, audio_timescale)) + audio_edit : 0;
    if (vhave && (!ahave || vtime <= atime)) {
      const uint8_t* unit = GetData(vsample.position, vsample.size);
      uint32_t size = vsample.size;
      if (nal_length_size != 4) unit = FourByteLengths(unit, size, nal_length_size, scratch, size);
      const int64_t offset = SignedOffset(vsample.composition_offset, ctts_version);
      const int64_t offset_90k = offset >= 0 ? int64_t(Mpeg2tsMux::ToTicks90k(uint64_t(offset), video_timescale))
                                             : -int64_t(Mpeg2tsMux::ToTicks90k(uint64_t(-offset), video_timescale));
      writer.WriteVideo(unit, size, vsample.sync, Wrap33(vtime), offset_90k, prefix);
      vhave = --vleft > 0 && vcursor->Next(vsample);
    } else {
      const uint8_t* frame = GetData(asample.position, asample.size);
      uint8_t header[7];
      if (adts) {
        if (asample.size > 8191 - 7) throw InvalidFileformatMP4LoaderException();
        MakeAdtsHeader(*audio_stsd, asample.size, header);
      }
      writer.WriteAudio(frame, asample.size, Wrap33(atime), video == nullptr, adts ? header : nullptr, adts ? 7 : 0);
      ahave = --aleft > 0 && acursor->Next(asample);
    }
  }
  out_size = writer.Size();
}

template <class Source>
void BaseMP4Loader<Source>::MakeMediaSegment(const MP4Trak<Source>& track, const Mp4SegmentSpan& span, bool video,
                                             uint8_t* buffer, uint32_t capacity, uint32_t& out_size,
                                             bool parameter_sets) const {
  using namespace vod_detail;
  out_size = 0;
  const auto& stbl = track.Stbl();
  const bool c = stbl.ctts.present && stbl.ctts.entry_count > 0;
  const InBandParameterSets in_band =
      video && parameter_sets ? InBandParameterSets(track.Stsd()) : InBandParameterSets();
  const uint64_t moof_size = Fmp4MoofSize(span.sample_count, video, c);
  // The whole segment is measured before the first byte is written, with
  // room for the parameter sets before a key frame.
  if (kFmp4SegmentHeadSize + moof_size + span.size + 8 + in_band.Size() >= capacity) {
    throw DashTransmuxingException("not enough buffer to generate segment");
  }

  // Video keeps the stored offsets: its init segment carries the edit
  // (InitEditMediaTime), which readers apply. ffmpeg adds the largest
  // negative offset of a run to every presentation time, so offsets moved
  // below 0 would present its first frame that much late. Audio inits
  // carry no edit: the media time comes off the offsets there (signed
  // offsets need a version 1 run).
  const int64_t media_time = c && (!video || InitEditMediaTime(track) == 0) ? track.edts.MediaTime() : 0;
  const uint32_t version = c && (stbl.ctts.version == 1 || media_time != 0) ? 1u : 0u;
  Fmp4MediaSegment segment(buffer, track.mdia.timescale, span.start_time, span.duration, span.number,
                           span.sample_count, video, c, version);
  uint8_t* payload = segment.Payload();
  const uint8_t* samples_end = payload + span.size;
  // Only the segment's first key frame gets the parameter sets.
  bool prefix_due = in_band.Size() > 0;
  uint32_t added = 0;

  Mp4SampleCursor<Source> cursor(track, span.cursor, span.first_sample, span.start_time);
  Mp4Sample sample;
  for (uint32_t i = 0; i < span.sample_count; ++i) {
    const uint64_t before = cursor.DecodeTime();
    if (!cursor.Next(sample)) throw InvalidFileformatMP4LoaderException();
    if (sample.size > uint64_t(samples_end + added - payload)) throw InvalidFileformatMP4LoaderException();
    const uint8_t* data = GetData(sample.position, sample.size);
    uint32_t size = sample.size;
    if (prefix_due && sample.sync) {
      prefix_due = false;
      if (!in_band.CarriedBy(data, sample.size)) {
        payload = in_band.Put(payload);
        added = in_band.Size();
        size += added;
      }
    }
    std::memcpy(payload, data, sample.size);
    payload += sample.size;
    segment.AddSample(uint32_t(cursor.DecodeTime() - before),
                      c ? uint32_t(SignedOffset(sample.composition_offset, stbl.ctts.version) - media_time) : 0, size);
  }
  if (payload != samples_end + added) throw InvalidFileformatMP4LoaderException();
  out_size = segment.Close();
}

namespace vod_detail {

template <class Source>
Mp4SegmentSpan ChunkSpan(const VodTrackSpan& track_span, const MP4Trak<Source>& track, uint32_t movie_timescale,
                         uint32_t n) {
  Mp4SegmentSpan span;
  span.duration = track_span.duration;
  span.size = track_span.size;
  span.first_sample = track_span.first_sample;
  span.sample_count = track_span.sample_count;
  span.start_time =
      track_span.first_decode_time + track.edts.EmptyInTrack(movie_timescale, track.mdia.timescale);
  span.cursor = track_span.cursor;
  span.number = n;
  return span;
}

}  // namespace vod_detail

template <class Source>
void BaseMP4Loader<Source>::MakeVideoFmp4Chunk(const VodPlaylistStructure& structure, uint32_t n, uint8_t* buffer,
                                               uint32_t capacity, uint32_t& out_size) const {
  out_size = 0;
  if (n >= structure.GetChunkCount() || structure.GetVideoIndex() < 0) throw HLSProcessorException();
  const auto* trak = moov_.GetVideoTrak(uint64_t(structure.GetVideoIndex()));
  if (trak == nullptr) throw DashTransmuxingException("wrong video trak id.");
  const Mp4SegmentSpan span = vod_detail::ChunkSpan(structure.GetChunks()[n].video, *trak, moov_.timescale, n);
  MakeMediaSegment(*trak, span, true, buffer, capacity, out_size, true);
}

template <class Source>
uint32_t BaseMP4Loader<Source>::GetFmp4ParameterSetsSize(const VodPlaylistStructure& structure) const {
  if (structure.GetVideoIndex() < 0) return 0;
  const auto* trak = moov_.GetVideoTrak(uint64_t(structure.GetVideoIndex()));
  return trak == nullptr ? 0 : vod_detail::InBandParameterSets(trak->Stsd()).Size();
}

template <class Source>
void BaseMP4Loader<Source>::MakeAudioFmp4Chunk(const VodPlaylistStructure& structure, uint32_t n, uint8_t* buffer,
                                               uint32_t capacity, uint32_t& out_size) const {
  out_size = 0;
  if (n >= structure.GetChunkCount() || structure.GetAudioIndex() < 0) throw HLSProcessorException();
  const auto* trak = moov_.GetAudioTrak(uint64_t(structure.GetAudioIndex()));
  if (trak == nullptr) throw DashTransmuxingException("wrong audio trak id.");
  const Mp4SegmentSpan span = vod_detail::ChunkSpan(structure.GetChunks()[n].audio, *trak, moov_.timescale, n);
  MakeMediaSegment(*trak, span, false, buffer, capacity, out_size, false);
}

template <class Source>
uint32_t BaseMP4Loader<Source>::MakeVideoInitSegment(uint64_t i, uint8_t* buffer, uint32_t capacity,
                                                     uint32_t& out_size) const {
  out_size = 0;
  const auto* trak = moov_.GetVideoTrak(i);
  if (trak == nullptr) throw DashTransmuxingException("wrong trak index");
  const MP4VisualSampleEntry& visual = trak->Stsd().visual;
  const uint8_t* config = nullptr;
  uint32_t length = 0;
  if (visual.codec == Mp4FourCC("avc1")) {
    config = visual.avcc.copy;
    length = visual.avcc.record_length;
  } else if (visual.codec == Mp4FourCC("hvc1")) {
    trak->Stsd().GetHevcConfig(config, length);
  } else if (visual.codec == Mp4FourCC("av01")) {
    const ByteSpan av1 = trak->Stsd().GetAv1Config();
    config = av1.data;
    length = av1.length;
  }
  if (config == nullptr) length = 0;
  const uint32_t edit = vod_detail::InitEditMediaTime(*trak);
  if (capacity < GetVideoInitSegmentSize(visual.codec, length, edit)) {
    throw DashTransmuxingException("too long video init segment");
  }
  out_size = BuildVideoInitSegment(buffer, capacity, trak->mdia.timescale, visual.width, visual.height, config, length,
                                   visual.codec, moov_.GetMatrix(), trak->GetMatrix(), edit);
  if (out_size == 0) throw DashTransmuxingException("too long video init segment");
  return out_size;
}

template <class Source>
uint32_t BaseMP4Loader<Source>::MakeAudioInitSegment(uint64_t i, uint8_t* buffer, uint32_t capacity,
                                                     uint32_t& out_size) const {
  out_size = 0;
  const auto* trak = moov_.GetAudioTrak(i);
  if (trak == nullptr) throw DashTransmuxingException("wrong trak index");
  const MP4Stsd& stsd = trak->Stsd();
  uint32_t type = Mp4FourCC("mp4a");
  if (stsd.mp3) {
    type = Mp4FourCC(".mp3");
  } else if (stsd.ac3) {
    type = Mp4FourCC("ac-3");
  } else if (stsd.eac3) {
    type = Mp4FourCC("ec-3");
  }
  const CodecInfo info = stsd.GetCodecInfo();
  const bool aac = type == Mp4FourCC("mp4a") && info.length > 0;
  const uint32_t length = aac ? info.length : 0;
  if (capacity < GetAudioInitSegmentSize(type, length)) throw DashTransmuxingException("too long audio init segment");
  out_size = BuildAudioInitSegment(buffer, capacity, trak->mdia.timescale, type, aac ? info.data : nullptr, length,
                                   stsd.GetAc3SampleRate(), uint8_t(stsd.GetAc3ChannelCode()));
  if (out_size == 0) throw DashTransmuxingException("too long audio init segment");
  return out_size;
}
