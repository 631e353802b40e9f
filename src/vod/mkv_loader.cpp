#include "vod/mkv_loader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "formats/mpeg2ts_mux.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_ts_writer.h"

namespace {

[[noreturn]] void Malformed() { throw InvalidFileformatMKVLoaderException(); }

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// An avcC record: codec string, NAL length size and the key-frame prefix
// (delimiter, then every SPS and PPS, each followed by a start code, as the
// MP4 path writes it). False when the record is cut short.
bool SetUpAvc(const std::string& record, MkvLoader::Track& track) {
  const uint8_t* p = Bytes(record);
  const size_t size = record.size();
  if (size < 7) return false;
  static constexpr uint8_t kAud[10] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01};
  track.prefix.assign(kAud, kAud + sizeof(kAud));
  track.nal_length_size = (p[4] & 3) + 1;
  size_t at = 5;
  for (int table = 0; table < 2; ++table) {
    if (at >= size) return false;
    const uint32_t count = table == 0 ? (p[at] & 0x1F) : p[at];
    ++at;
    for (uint32_t i = 0; i < count; ++i) {
      if (size - at < 2) return false;
      const size_t length = (size_t(p[at]) << 8) | p[at + 1];
      at += 2;
      if (length == 0 || size - at < length) return false;
      track.prefix.insert(track.prefix.end(), p + at, p + at + length);
      track.prefix.insert(track.prefix.end(), kStartCode, kStartCode + 4);
      at += length;
    }
  }
  track.codec = AvcCodecString(p[1], p[2], p[3]);
  track.stream_type = 27;
  return true;
}

bool SetUpHevc(const std::string& record, MkvLoader::Track& track) {
  const uint8_t* p = Bytes(record);
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(record.size(), UINT32_MAX));
  if (size < 23 || p[0] != 1) return false;
  std::vector<NalUnitView> vps, sps, pps;
  if (!ParseHvcC(p, size, vps, sps, pps)) return false;
  track.nal_length_size = (p[21] & 3) + 1;
  track.prefix.assign(kStartCode, kStartCode + 4);
  for (const auto* list : {&vps, &sps, &pps}) {
    for (const NalUnitView& unit : *list) {
      track.prefix.insert(track.prefix.end(), unit.data, unit.data + unit.size);
      track.prefix.insert(track.prefix.end(), kStartCode, kStartCode + 4);
    }
  }
  HevcGeneralProfile profile;
  profile.profile_space = p[1] >> 6;
  profile.tier_flag = (p[1] >> 5) & 1;
  profile.profile_idc = p[1] & 31;
  profile.profile_compatibility_flags = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
  profile.progressive_source_flag = p[6] >> 7;
  profile.interlaced_source_flag = (p[6] >> 6) & 1;
  profile.non_packed_constraint_flag = (p[6] >> 5) & 1;
  profile.frame_only_constraint_flag = (p[6] >> 4) & 1;
  profile.constraint_bits = (uint64_t(p[6] & 15) << 40) | (uint64_t(p[7]) << 32) | (uint64_t(p[8]) << 24) |
                            (uint64_t(p[9]) << 16) | (uint64_t(p[10]) << 8) | p[11];
  profile.level_idc = p[12];
  track.codec = MakeHevcCodecString(profile);
  track.stream_type = 36;
  return true;
}

// The AudioSpecificConfig's object type, frequency index and channels; an
// explicit frequency (index 15) has no ADTS form.
bool SetUpAac(const std::string& config, MkvLoader::Track& track) {
  if (config.size() < 2) return false;
  const uint8_t* p = Bytes(config);
  track.object_type = p[0] >> 3;
  track.frequency_index = ((p[0] & 7) << 1) | (p[1] >> 7);
  track.channels = (p[1] >> 3) & 15;
  if (track.object_type == 31 || track.frequency_index > 12) return false;
  track.codec = "mp4a.40." + std::to_string(track.object_type == 0 ? 2 : track.object_type);
  track.stream_type = 15;
  return true;
}

void SetUp(const MkvTrackEntry& entry, MkvLoader::Track& track) {
  track.number = entry.track_number;
  const std::string& id = entry.codec_id;
  if (entry.type == 1) {
    if (id == "V_MPEG4/ISO/AVC") track.served = SetUpAvc(entry.codec_private, track);
    if (id == "V_MPEGH/ISO/HEVC") track.served = SetUpHevc(entry.codec_private, track);
    track.width = static_cast<uint16_t>(std::min<uint64_t>(entry.video.pixel_width, UINT16_MAX));
    track.height = static_cast<uint16_t>(std::min<uint64_t>(entry.video.pixel_height, UINT16_MAX));
  } else if (id == "A_AAC") {
    track.served = SetUpAac(entry.codec_private, track);
  } else if (id == "A_MPEG/L3") {
    track.codec = "mp4a.40.34";
    track.stream_type = 3;
    track.served = true;
  }
}

// Nanoseconds in 90 kHz ticks, signed.
int64_t Ticks90k(__int128 nanoseconds) { return static_cast<int64_t>(nanoseconds * 9 / 100000); }

// Frames of a track in block order with their presentation times (signed,
// before the common shift) in decode (video) or presentation (audio).
void CollectFrames(const MkvFile& file, MkvLoader::Track& track, bool video, std::vector<int64_t>& presentation,
                   std::vector<int64_t>& decode) {
  const __int128 scale = file.segment.info.timecode_scale;
  for (const MkvCluster& cluster : file.segment.clusters) {
    for (const MkvSimpleBlock& block : cluster.blocks) {
      if (block.track_number != track.number || block.frame_size == 0) continue;
      if (block.frame_size > UINT32_MAX) Malformed();
      MkvLoader::Frame frame;
      frame.position = block.start + block.frame_offset;
      frame.size = static_cast<uint32_t>(block.frame_size);
      frame.key = block.IsKey() || !video;
      track.frames.push_back(frame);
      presentation.push_back(Ticks90k((__int128(cluster.timecode) + block.SignedTimecode()) * scale));
    }
  }
  decode = presentation;
  if (!video) return;
  std::sort(decode.begin(), decode.end());
  int64_t delay = 0;
  for (size_t i = 0; i < decode.size(); ++i) delay = std::max(delay, decode[i] - presentation[i]);
  for (int64_t& time : decode) time -= delay;
}

void FinishFrames(MkvLoader::Track& track, const std::vector<int64_t>& presentation,
                  const std::vector<int64_t>& decode, int64_t shift) {
  std::vector<MkvLoader::Frame>& frames = track.frames;
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].presentation = static_cast<uint64_t>(std::max<int64_t>(presentation[i] + shift, 0));
    frames[i].decode = static_cast<uint64_t>(std::max<int64_t>(decode[i] + shift, 0));
  }
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    frames[i].duration = frames[i + 1].decode > frames[i].decode ? frames[i + 1].decode - frames[i].decode : 0;
  }
  // The last frame lasts as long as the one before it.
  if (frames.size() > 1) frames.back().duration = frames[frames.size() - 2].duration;
}

void AddToSpan(VodTrackSpan& span, const MkvLoader::Frame& frame, uint32_t index) {
  if (span.sample_count == 0) {
    span.first_sample = index;
    span.first_decode_time = frame.decode;
    span.low = frame.position;
  }
  span.low = std::min(span.low, frame.position);
  span.high = std::max(span.high, frame.position + frame.size);
  ++span.sample_count;
  span.size += frame.size;
  span.duration = frame.decode + frame.duration - span.first_decode_time;
}

// An access unit whose NAL lengths are not 4 bytes, rewritten with 4.
const uint8_t* FourByteLengths(const uint8_t* unit, uint32_t size, uint32_t length_size,
                               std::vector<uint8_t>& scratch, uint32_t& out_size) {
  scratch.clear();
  uint32_t position = 0;
  while (position < size) {
    if (size - position < length_size) Malformed();
    uint32_t length = 0;
    for (uint32_t i = 0; i < length_size; ++i) length = (length << 8) | unit[position + i];
    position += length_size;
    if (length > size - position) Malformed();
    const uint8_t header[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    scratch.insert(scratch.end(), header, header + 4);
    scratch.insert(scratch.end(), unit + position, unit + position + length);
    position += length;
  }
  if (scratch.size() > UINT32_MAX) Malformed();
  out_size = static_cast<uint32_t>(scratch.size());
  return scratch.data();
}

}  // namespace

void MkvLoader::Load(const uint8_t* data, uint64_t size) {
  file_ = MkvFile();
  video_.clear();
  audio_.clear();
  file_.Load(data, size);
  const MkvTracks& tracks = file_.segment.tracks;
  video_.resize(tracks.video_tracks.size());
  audio_.resize(tracks.audio_tracks.size());
  std::vector<std::vector<int64_t>> presentation(video_.size() + audio_.size());
  std::vector<std::vector<int64_t>> decode(presentation.size());
  int64_t lowest = 0;
  size_t k = 0;
  for (size_t i = 0; i < video_.size() + audio_.size(); ++i, ++k) {
    const bool video = i < video_.size();
    Track& track = video ? video_[i] : audio_[i - video_.size()];
    SetUp(video ? tracks.video_tracks[i] : tracks.audio_tracks[i - video_.size()], track);
    if (!track.served) continue;
    CollectFrames(file_, track, video, presentation[k], decode[k]);
    for (int64_t time : decode[k]) lowest = std::min(lowest, time);
    for (int64_t time : presentation[k]) lowest = std::min(lowest, time);
  }
  k = 0;
  for (size_t i = 0; i < video_.size() + audio_.size(); ++i, ++k) {
    Track& track = i < video_.size() ? video_[i] : audio_[i - video_.size()];
    if (track.served) FinishFrames(track, presentation[k], decode[k], -lowest);
  }
}

const MkvLoader::Track* MkvLoader::GetVideo(int32_t index) const {
  if (index < 0 || size_t(index) >= video_.size() || !video_[size_t(index)].served) return nullptr;
  return &video_[size_t(index)];
}

const MkvLoader::Track* MkvLoader::GetAudio(int32_t index) const {
  if (index < 0 || size_t(index) >= audio_.size() || !audio_[size_t(index)].served) return nullptr;
  return &audio_[size_t(index)];
}

bool MkvLoader::HasVideoTrack(int32_t index) const { return GetVideo(index) != nullptr; }
bool MkvLoader::HasAudioTrack(int32_t index) const { return GetAudio(index) != nullptr; }

bool MkvLoader::BuildPlaylist(VodPlaylistStructure& structure, uint32_t chunk_seconds, int32_t video_index,
                              int32_t audio_index) const {
  structure.Clear();
  if (video_index > 0 && !HasVideoTrack(video_index)) return false;
  if (audio_index > 0 && !HasAudioTrack(audio_index)) return false;
  const Track* video = GetVideo(video_index);
  const Track* audio = GetAudio(audio_index);
  structure.video_index_ = video != nullptr ? video_index : -1;
  structure.audio_index_ = audio != nullptr ? audio_index : -1;
  if (video != nullptr) {
    structure.width_ = video->width;
    structure.height_ = video->height;
    structure.video_stream_type_ = video->stream_type;
    structure.video_codec_ = video->codec;
  }
  if (audio != nullptr) structure.audio_codec_ = audio->codec;
  const Track* driver = video != nullptr ? video : audio;
  if (driver == nullptr) return true;

  const uint64_t limit = uint64_t(std::clamp<uint32_t>(chunk_seconds == 0 ? 1 : chunk_seconds, 1, 50)) * 90000;
  std::vector<VodChunk>& chunks = structure.chunks_;
  VodTrackSpan VodChunk::*member = driver == video ? &VodChunk::video : &VodChunk::audio;
  for (size_t i = 0; i < driver->frames.size(); ++i) {
    const Frame& frame = driver->frames[i];
    // A video track that does not open on a key frame still starts a chunk.
    const bool cut = chunks.empty() || (frame.key && frame.decode >= uint64_t(chunks.back().start) + limit);
    if (cut) {
      VodChunk chunk;
      chunk.start = int64_t(frame.decode);
      chunks.push_back(chunk);
    }
    AddToSpan(chunks.back().*member, frame, static_cast<uint32_t>(i));
  }
  for (VodChunk& chunk : chunks) chunk.duration = (chunk.*member).duration;

  if (video != nullptr && audio != nullptr && !chunks.empty()) {
    // Audio joins the video chunk of its time.
    size_t k = 0;
    for (size_t i = 0; i < audio->frames.size(); ++i) {
      const Frame& frame = audio->frames[i];
      while (k + 1 < chunks.size() && frame.decode >= uint64_t(chunks[k + 1].start)) ++k;
      AddToSpan(chunks[k].audio, frame, static_cast<uint32_t>(i));
    }
  }
  for (const VodChunk& chunk : chunks) {
    if (chunk.duration == 0) continue;
    const uint64_t bits = (chunk.video.size + chunk.audio.size) * 8;
    structure.bandwidth_ = std::max(structure.bandwidth_, bits * 90000 / chunk.duration);
  }
  return true;
}

void MkvLoader::MakeMpegtsChunk(const VodPlaylistStructure& structure, uint32_t n, bool mpegts_for_audio,
                                uint8_t* buffer, uint32_t capacity, uint32_t& out_size) const {
  out_size = 0;
  if (n >= structure.GetChunkCount()) throw HLSProcessorException();
  const VodChunk& chunk = structure.GetChunks()[n];
  const Track* video = GetVideo(structure.GetVideoIndex());
  const Track* audio = GetAudio(structure.GetAudioIndex());
  if (video == nullptr && audio == nullptr) throw HLSProcessorException();
  const VodTrackSpan no_span;
  const VodTrackSpan& vspan = video != nullptr ? chunk.video : no_span;
  const VodTrackSpan& aspan = audio != nullptr ? chunk.audio : no_span;
  // Spans come from a structure built on this file (the playlist cache
  // keys on its size and time); one that does not fit is not served.
  if ((video != nullptr && uint64_t(vspan.first_sample) + vspan.sample_count > video->frames.size()) ||
      (audio != nullptr && uint64_t(aspan.first_sample) + aspan.sample_count > audio->frames.size())) {
    throw HLSProcessorException();
  }
  const uint8_t* data = file_.data;
  const bool adts = audio != nullptr && audio->stream_type == 15;
  uint8_t header[7];
  const auto audio_header = [&](const Frame& frame) {
    if (!adts) return;
    if (frame.size > 8191 - 7) Malformed();
    MakeAdtsHeader(audio->object_type, audio->frequency_index, audio->channels, frame.size, header);
  };

  VodTsChunkWriter writer(buffer, capacity);
  if (video == nullptr && !mpegts_for_audio) {
    writer.StartPackedAudio(uint64_t(chunk.start));
    for (uint32_t i = 0; i < aspan.sample_count; ++i) {
      const Frame& frame = audio->frames[aspan.first_sample + i];
      audio_header(frame);
      writer.AppendPacked(header, adts ? 7 : 0, data + frame.position, frame.size);
    }
    out_size = writer.Size();
    return;
  }

  writer.Start(video != nullptr ? video->stream_type : 0, audio != nullptr ? audio->stream_type : 0);
  std::vector<uint8_t> scratch;
  uint32_t vi = 0;
  uint32_t ai = 0;
  while (vi < vspan.sample_count || ai < aspan.sample_count) {
    const Frame* vframe = vi < vspan.sample_count ? &video->frames[vspan.first_sample + vi] : nullptr;
    const Frame* aframe = ai < aspan.sample_count ? &audio->frames[aspan.first_sample + ai] : nullptr;
    if (vframe != nullptr && (aframe == nullptr || vframe->decode <= aframe->decode)) {
      const uint8_t* unit = data + vframe->position;
      uint32_t size = vframe->size;
      if (video->nal_length_size != 4) unit = FourByteLengths(unit, size, video->nal_length_size, scratch, size);
      const int64_t offset = int64_t(vframe->presentation) - int64_t(vframe->decode);
      writer.WriteVideo(unit, size, vframe->key, vframe->decode, offset, video->prefix);
      ++vi;
    } else {
      audio_header(*aframe);
      writer.WriteAudio(data + aframe->position, aframe->size, aframe->decode, video == nullptr,
                        adts ? header : nullptr, adts ? 7 : 0);
      ++ai;
    }
  }
  out_size = writer.Size();
}
