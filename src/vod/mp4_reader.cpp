#include "vod/mp4_reader.h"

#include <algorithm>
#include <cstring>

#include "core/live/stream_timeline.h"

namespace {

constexpr uint32_t kAdtsHeader = 7;

}  // namespace

MP4Reader::MP4Reader(const MP4Loader* loader) : loader_(loader) {}

MP4Reader::~MP4Reader() = default;

bool MP4Reader::Init(uint32_t track_mask) {
  if (loader_ == nullptr) return false;
  const auto& moov = loader_->GetMoov();
  if ((track_mask & kTrackVideo) != 0) {
    const Trak* trak = moov.FirstVideoTrak();
    // Only AVC has a ring item form the readers make.
    if (trak != nullptr && trak->Stsd().visual.codec == Mp4FourCC("avc1") && trak->mdia.timescale != 0 &&
        trak->Stsd().visual.avcc.copy != nullptr) {
      video_.trak = trak;
      video_.timescale = trak->mdia.timescale;
      video_.cursor = std::make_unique<Cursor>(*trak);
      video_ended_ = false;
    }
  }
  if ((track_mask & kTrackAudio) != 0) {
    const Trak* trak = moov.FirstAudioTrak();
    if (trak != nullptr && trak->mdia.timescale != 0) {
      const MP4Stsd& stsd = trak->Stsd();
      if (stsd.aac && stsd.aac_object_type != 0) {
        audio_kind_ = ReaderSample::kAac;
      } else if (stsd.mp3) {
        audio_kind_ = ReaderSample::kMp3;
      }
      if (audio_kind_ != 0) {
        audio_.trak = trak;
        audio_.timescale = trak->mdia.timescale;
        audio_.cursor = std::make_unique<Cursor>(*trak);
        audio_ended_ = false;
      }
    }
  }
  return HasVideo() || HasAudio();
}

bool MP4Reader::Duration(const Trak& trak, uint64_t& duration) {
  duration = 0;
  try {
    Cursor cursor(trak);
    Mp4Sample sample;
    // Bounded by the track's sample count.
    while (cursor.Next(sample)) {
    }
    duration = cursor.DecodeTime();
  } catch (const BaseMP4LoaderException&) {
    return false;
  }
  return true;
}

bool MP4Reader::GetVideoDuration(uint64_t& duration, uint32_t& timescale) {
  if (!HasVideo()) return false;
  timescale = video_.timescale;
  return Duration(*video_.trak, duration);
}

bool MP4Reader::GetAudioDuration(uint64_t& duration, uint32_t& timescale) {
  if (!HasAudio()) return false;
  timescale = audio_.timescale;
  return Duration(*audio_.trak, duration);
}

bool MP4Reader::StartTime(const Track& track, uint64_t& time, uint32_t& timescale) const {
  time = 0;
  timescale = 1000;
  if (track.trak == nullptr || loader_->GetMoov().GetTimescale() == 0) return false;
  // The edit lists' moves may go below 0 (a media time past the first
  // decode time): both tracks are moved on by the larger media time, so
  // the starts stay at or above 0 and lie apart as the edit lists have it.
  const uint32_t movie_timescale = loader_->GetMoov().GetTimescale();
  int64_t bias = 0;
  for (const Track* opened : {&video_, &audio_}) {
    if (opened->trak == nullptr) continue;
    bias = std::max(bias, -opened->trak->edts.Shift90k(0, opened->trak->mdia.timescale));
  }
  time = uint64_t(std::max<int64_t>(0, track.trak->edts.Shift90k(movie_timescale, track.trak->mdia.timescale) + bias));
  timescale = 90000;
  return true;
}

bool MP4Reader::GetVideoStartTime(uint64_t& time, uint32_t& timescale) { return StartTime(video_, time, timescale); }

bool MP4Reader::GetAudioStartTime(uint64_t& time, uint32_t& timescale) { return StartTime(audio_, time, timescale); }

bool MP4Reader::GetVideoSequenceHeader(RtmpBufferItemPtr& item) {
  item.reset();
  if (!HasVideo()) return false;
  const MP4AvcC& avcc = video_.trak->Stsd().visual.avcc;
  static constexpr uint8_t kHeader[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
  item = RtmpBufferItem::Make(kHeader, 5, avcc.copy, avcc.record_length, 0, 0, 0,
                              RtmpBufferItemType::AvcSequenceHeader, 0, 0);
  return item != nullptr;
}

bool MP4Reader::GetAudioSequenceHeader(RtmpBufferItemPtr& item) {
  item.reset();
  if (!HasAudio()) return false;
  if (audio_kind_ == ReaderSample::kMp3) return true;
  const MP4Stsd& stsd = audio_.trak->Stsd();
  const uint8_t channels = stsd.aac_channel_configuration == 8 ? 7 : stsd.aac_channel_configuration;
  item = MakeAacSequenceHeader(stsd.aac_object_type, stsd.aac_frequency_index, channels);
  return item != nullptr;
}

uint8_t MP4Reader::GetAudioStreamType() {
  if (audio_kind_ == ReaderSample::kAac) return 15;
  return audio_kind_ == ReaderSample::kMp3 ? 4 : 0;
}

bool MP4Reader::ReadTrack(Track& track, bool& end, ReaderSample& sample) {
  end = false;
  if (track.cursor == nullptr) return false;
  Mp4Sample found;
  try {
    if (!track.cursor->Next(found)) {
      end = true;
      return true;
    }
    sample = ReaderSample();
    sample.data = loader_->GetData(found.position, found.size);
  } catch (const BaseMP4LoaderException&) {
    return false;
  }
  sample.size = found.size;
  sample.time = found.decode_time;
  // A version 1 table may hold negative offsets; the ring keeps only
  // non-negative ones.
  sample.composition_offset = found.composition_offset;
  if (track.cursor->CttsVersion() == 1 && int32_t(found.composition_offset) < 0) sample.composition_offset = 0;
  const uint64_t next = track.cursor->DecodeTime();
  sample.duration = next > found.decode_time ? uint32_t(next - found.decode_time) : 0;
  sample.timescale = track.timescale;
  sample.time_90k = RescaleTime(found.decode_time, 90000, track.timescale);
  sample.duration_90k = uint32_t(RescaleTime(sample.duration, 90000, track.timescale));
  sample.key = found.sync;
  return true;
}

bool MP4Reader::ReadVideoSample(bool& end, ReaderSample& sample, bool prefix_parameter_sets) {
  if (!ReadTrack(video_, end, sample)) return false;
  if (end) return true;
  sample.kind = ReaderSample::kAvc;
  if (prefix_parameter_sets && sample.key) {
    const MP4AvcC& avcc = video_.trak->Stsd().visual.avcc;
    sample.parameter_sets = avcc.copy;
    sample.parameter_sets_size = avcc.record_length;
  }
  return true;
}

bool MP4Reader::ReadAudioSample(bool& end, ReaderSample& sample) {
  if (!ReadTrack(audio_, end, sample)) return false;
  if (end) return true;
  sample.kind = audio_kind_;
  if (audio_kind_ != ReaderSample::kAac) return true;
  // The ring's AAC items are cut from ADTS frames: give the raw frame the
  // header of its track.
  const uint64_t frame_size = uint64_t(sample.size) + kAdtsHeader;
  if (frame_size > 0x1FFF) return false;
  const MP4Stsd& stsd = audio_.trak->Stsd();
  const uint8_t profile = uint8_t((stsd.aac_object_type - 1) & 3);
  const uint8_t channels = stsd.aac_channel_configuration == 8 ? 7 : stsd.aac_channel_configuration;
  adts_frame_.resize(frame_size);
  uint8_t* h = adts_frame_.data();
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  h[2] = uint8_t((profile << 6) | ((stsd.aac_frequency_index & 0x0F) << 2) | ((channels >> 2) & 1));
  h[3] = uint8_t(((channels & 3) << 6) | ((frame_size >> 11) & 3));
  h[4] = uint8_t((frame_size >> 3) & 0xFF);
  h[5] = uint8_t(((frame_size & 7) << 5) | 0x1F);
  h[6] = 0xFC;  // buffer fullness all ones, one raw data block
  if (sample.size != 0) std::memcpy(h + kAdtsHeader, sample.data, sample.size);
  sample.data = adts_frame_.data();
  sample.size = uint32_t(frame_size);
  return true;
}
