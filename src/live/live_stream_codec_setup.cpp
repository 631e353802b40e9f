// The codec setters: what every ingest tells a stream about its codecs, and
// what that prepares for each output (ring headers, the generated
// onMetaData, the MPEG-TS video header, codec texts, init segments).
#include <algorithm>
#include <cstring>

#include "core/base/logger.h"
#include "drm/drm_manager.h"
#include "formats/aac_frames.h"
#include "formats/av1_config.h"
#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_sample_entries.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"

namespace {

using Dash::ISOBMFF::FourCC;

constexpr uint32_t kCodecMp4a = FourCC("mp4a");
constexpr uint32_t kCodecMp3 = FourCC(".mp3");
constexpr uint32_t kCodecAc3 = FourCC("ac-3");
constexpr uint32_t kCodecEac3 = FourCC("ec-3");
constexpr uint32_t kCodecAvc1 = FourCC("avc1");
constexpr uint32_t kCodecHvc1 = FourCC("hvc1");
constexpr uint32_t kCodecAv01 = FourCC("av01");


constexpr uint32_t kAvcHeaderMax = 16 * 1024;
constexpr uint32_t kHevcHeaderMax = 4 * 1024;
constexpr uint32_t kMetadataBufferSize = 1500;
// The esds box carries its descriptor lengths in one byte each: a longer
// AudioSpecificConfig cannot be described in an init segment.
constexpr uint32_t kMaxEsdsAudioConfig = 104;

uint16_t ToU16(uint64_t value) { return value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value); }

}  // namespace

void LiveStreamInfo::BeginAudioSetup(uint8_t code, int32_t kind, uint32_t timescale) {
  ring_->SetAudioTimescale(timescale);
  if (audio_type_ != code) {
    audio_queue_.Reset();
    output_started_ = false;
    audio_started_ = false;
  }
  audio_type_ = code;
  audio_queue_.Configure(interleaving_.max_queue_items, interleaving_.min_delay_ms, interleaving_.max_delay_ms, kind,
                         timescale);
  audio_timescale_ = timescale;
}

void LiveStreamInfo::BeginVideoSetup(uint8_t code, int32_t kind, uint32_t timescale) {
  ring_->SetVideoTimescale(timescale);
  if (video_type_ != code) {
    video_queue_.Reset();
    output_started_ = false;
    video_started_ = false;
  }
  video_type_ = code;
  video_queue_.Configure(interleaving_.max_queue_items, interleaving_.min_delay_ms, interleaving_.max_delay_ms, kind,
                         timescale);
}

void LiveStreamInfo::WriteGeneratedMetadata(uint64_t width, uint64_t height, uint8_t video_type,
                                            uint8_t audio_type) {
  uint8_t buffer[kMetadataBufferSize];
  uint8_t* cursor = buffer;
  if (!rtmp_write_on_metadata(cursor, buffer + sizeof(buffer), width, height, video_type, audio_type)) return;
  ring_->setMetadata(buffer, static_cast<uint32_t>(cursor - buffer), true);
}

void LiveStreamInfo::SetAudioCodecTexts(const std::string& text, bool for_list) {
  std::lock_guard<std::mutex> guard(mutex_);
  audio_codec_ = text;
  if (for_list) hls_list_.SetAudioCodec(text);
}

void LiveStreamInfo::BuildInitSegments(const InitSegmentInput& in, const std::string& codec_text) {
  const bool video = in.track == Track::kVideo;
  for (int output = 0; output < 2; ++output) {
    const bool dash = output == 0;
    if (dash ? !dash_enabled_ : (!hls_fmp4_enabled_ || IsHlsFmp4Refused() || in.codec == kCodecAv01)) continue;

    CencParamsRequest request;
    request.hls_fmp4 = dash ? 0 : 1;
    request.is_video = video;
    request.app = params_.app;
    request.stream = params_.stream;
    if (video) {
      request.width = in.width;
      request.height = in.height;
    }
    CencInitResult protection;
    DrmManager::Instance().GetCencInitParams(request, protection);
    if (!dash && RefuseHlsFmp4If(protection.unsupported)) continue;

    if (!protection.is_protected || !protection.params) {
      if (dash) {
        if (!video) {
          dash_list_.generate_audio_initialization_segment(in.timescale, in.codec, in.config, in.size, in.sample_rate,
                                                           in.channel_code);
        } else if (in.codec == kCodecAvc1) {
          dash_list_.generate_h264_initialization_segment(in.timescale, in.width, in.height, codec_text, in.config,
                                                          in.size);
        } else if (in.codec == kCodecHvc1) {
          dash_list_.generate_h265_initialization_segment(in.timescale, in.width, in.height, codec_text, in.config,
                                                          in.size);
        } else {
          dash_list_.generate_av1_initialization_segment(in.timescale, in.width, in.height, codec_text, in.config,
                                                         in.size);
        }
      } else if (!video) {
        fmp4_list_.generate_audio_initialization_segment(codec_text, in.timescale, in.codec, in.config, in.size,
                                                         in.sample_rate, in.channel_code);
      } else if (in.codec == kCodecAvc1) {
        fmp4_list_.generate_h264_initialization_segment(in.timescale, in.width, in.height, codec_text, in.config,
                                                        in.size);
      } else {
        fmp4_list_.generate_h265_initialization_segment(in.timescale, in.width, in.height, codec_text, in.config,
                                                        in.size);
      }
      continue;
    }

    const CencInitParams& params = *protection.params;
    Fmp4TrackFragmenter& fragmenter = dash ? dash_video_fragmenter_ : hls_video_fragmenter_;
    if (video) fragmenter.SetCodec(in.codec, params.scheme);
    if (protection.failed) {
      // The key comes later: keep what the init segment will be made of.
      if (dash) {
        if (video) {
          dash_list_.SetVideoCodecInfo(in.config, in.size);
        } else {
          dash_list_.SetAudioCodecInfo(in.codec, in.config, in.size, in.sample_rate, in.channel_code);
        }
      } else if (!video) {
        fmp4_list_.SetAudioCodecInfo(in.codec, in.config, in.size, in.sample_rate, in.channel_code);
      } else if (in.codec == kCodecAvc1) {
        hls_video_fragmenter_.SetAvcParameterSets(fmp4_list_.SetAvcVideoCodecInfo(in.config, in.size));
      } else {
        hls_video_fragmenter_.SetHevcParameterSets(fmp4_list_.SetHevcVideoCodecInfo(in.config, in.size));
      }
      continue;
    }

    if (dash) {
      if (!video) {
        dash_list_.generate_cenc_audio_initialization_segment(in.timescale, in.codec, in.config, in.size,
                                                              in.sample_rate, in.channel_code, params);
        NoteDashEncryption(false, params);
      } else {
        if (in.codec == kCodecAvc1) {
          dash_list_.generate_cenc_h264_initialization_segment(in.timescale, in.width, in.height, codec_text,
                                                               in.config, in.size, params);
        } else if (in.codec == kCodecHvc1) {
          dash_list_.generate_cenc_h265_initialization_segment(in.timescale, in.width, in.height, codec_text,
                                                               in.config, in.size, params);
        } else {
          dash_list_.generate_cenc_av1_initialization_segment(in.timescale, in.width, in.height, codec_text,
                                                              in.config, in.size, params);
        }
        NoteDashEncryption(true, params);
      }
    } else if (!video) {
      fmp4_list_.generate_cenc_audio_initialization_segment(codec_text, in.timescale, in.codec, in.config, in.size,
                                                            in.sample_rate, in.channel_code, params);
    } else if (in.codec == kCodecAvc1) {
      hls_video_fragmenter_.SetAvcParameterSets(fmp4_list_.generate_cenc_h264_initialization_segment(
          in.timescale, in.width, in.height, codec_text, in.config, in.size, params));
    } else {
      hls_video_fragmenter_.SetHevcParameterSets(fmp4_list_.generate_cenc_h265_initialization_segment(
          in.timescale, in.width, in.height, codec_text, in.config, in.size, params));
    }
  }
}

// ---- Audio ----

bool LiveStreamInfo::SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale) {
  if (IsStopped()) return false;
  if (config == nullptr || size <= 1) {
    LogError("[AM] wrong codec_info_size %d", static_cast<int>(size));
    return false;
  }
  const uint8_t object_type = config[0] >> 3;
  const uint8_t sampling_index = static_cast<uint8_t>(((config[0] & 7) << 1) | (config[1] >> 7));
  const uint8_t channels = (config[1] >> 3) & 0x0F;
  if (sampling_index == 15) {
    // Kept out of the stream's AAC values: the previous setup goes on, and
    // its ADTS headers must not take an index that names no rate.
    LogError("[AM] wrong samplingFrequencyIndex %d", 15);
    return false;
  }
  aac_object_type_ = object_type;
  aac_profile_ = object_type == 5 ? 2 : object_type;
  aac_sampling_index_ = sampling_index;
  aac_channels_ = channels;
  const std::string text = "mp4a.40." + std::to_string(object_type);
  // FLV readers take AAC's rate and channels from the configuration; the
  // header carries the frames' tag byte, or players see a parameter change
  // at the first frame of a mono stream.
  const uint8_t tag_header[2] = {0xAF, 0x00};

  const uint8_t previous = audio_type_;
  BeginAudioSetup(LiveCodec::kAac, kInterleavedAac, timescale);
  if (need_metadata_ && previous != LiveCodec::kAac) {
    WriteGeneratedMetadata(width_, height_, video_type_, LiveCodec::kAac);
  }
  audio_descriptor_.reset();
  ring_->SetAacSequenceHeader(tag_header, config, size, object_type, sampling_index, channels);
  if (icecast_enabled_ && !icecast_registered_ && !icecast_source_) RegisterIcecastOutput(0);

  std::lock_guard<std::mutex> guard(mutex_);
  audio_codec_ = text;
  hls_list_.SetAudioCodec(text);
  if (size > kMaxEsdsAudioConfig) {
    if (dash_enabled_ || hls_fmp4_enabled_) {
      LogError("[AM] AudioSpecificConfig of %u bytes does not fit an init segment, no fMP4 audio for [%s/%s]", size,
               params_.app.c_str(), params_.stream.c_str());
    }
    return true;
  }
  InitSegmentInput input;
  input.track = Track::kAudio;
  input.codec = kCodecMp4a;
  input.config = config;
  input.size = size;
  input.sample_rate = 48000;
  input.channel_code = 4;
  input.timescale = timescale;
  BuildInitSegments(input, text);
  return true;
}

void LiveStreamInfo::SetAudioMp3(uint32_t sample_rate, uint32_t timescale) {
  if (IsStopped()) return;
  const uint8_t previous = audio_type_;
  BeginAudioSetup(LiveCodec::kMp3, kInterleavedMp3, timescale);
  ring_->SetAudioMp3(sample_rate);
  if (need_metadata_ && previous != LiveCodec::kMp3) {
    WriteGeneratedMetadata(width_, height_, video_type_, LiveCodec::kMp3);
  }
  audio_descriptor_.reset();
  if (icecast_enabled_ && !icecast_registered_ && !icecast_source_) RegisterIcecastOutput(0);

  // MPEG-TS and packed audio name MP3 "mp4a.40.34", as players expect
  // there; an fMP4 track names what its esds says.
  const std::string text = "mp4a.40.34";
  std::lock_guard<std::mutex> guard(mutex_);
  audio_codec_ = text;
  hls_list_.SetAudioCodec(text);
  InitSegmentInput input;
  input.codec = kCodecMp3;
  input.sample_rate = sample_rate;
  input.channel_code = 4;
  input.timescale = timescale;
  BuildInitSegments(input, Dash::ISOBMFF::Mp3CodecsText(sample_rate));
}

void LiveStreamInfo::SetAudioSpeex(uint32_t timescale) {
  if (IsStopped()) return;
  ring_->SetAudioTimescale(timescale);
  ring_->SetAudioSpeex();
  // Speex keeps the stream's audio code and output state.
  if (audio_queue_.IsConfigured() && audio_queue_.GetKind() != kInterleavedSpeex) audio_queue_.Reset();
  audio_queue_.Configure(interleaving_.max_queue_items, interleaving_.min_delay_ms, interleaving_.max_delay_ms,
                         kInterleavedSpeex, timescale);
  audio_timescale_ = timescale;
}

void LiveStreamInfo::SetAudioAc3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) {
  SetAudioAc3Family(false, sample_rate, channel_code, timescale);
}

void LiveStreamInfo::SetAudioEac3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) {
  SetAudioAc3Family(true, sample_rate, channel_code, timescale);
}

void LiveStreamInfo::SetAudioAc3Family(bool enhanced, uint32_t sample_rate, uint8_t channel_code,
                                       uint32_t timescale) {
  if (IsStopped()) return;
  BeginAudioSetup(enhanced ? LiveCodec::kEac3 : LiveCodec::kAc3, enhanced ? kInterleavedEac3 : kInterleavedAc3,
                  timescale);
  if (enhanced) {
    ring_->SetAudioEac3(sample_rate, channel_code);
  } else {
    ring_->SetAudioAc3(sample_rate, channel_code);
  }
  audio_descriptor_.reset();
  const std::string text = enhanced ? "ec-3" : "ac-3";
  std::lock_guard<std::mutex> guard(mutex_);
  audio_codec_ = text;
  hls_list_.SetAudioCodec(text);
  InitSegmentInput input;
  input.codec = enhanced ? kCodecEac3 : kCodecAc3;
  input.sample_rate = sample_rate;
  input.channel_code = channel_code;
  input.timescale = timescale;
  BuildInitSegments(input, text);
}

void LiveStreamInfo::SetAudioMulaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) {
  if (IsStopped()) return;
  BeginAudioSetup(LiveCodec::kMulaw, kInterleavedG711Mulaw, timescale);
  ring_->SetAudioMulaw(sample_rate, channels);
  audio_descriptor_.reset();
  SetAudioCodecTexts("pcm_mulaw", false);
}

void LiveStreamInfo::SetAudioAlaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) {
  if (IsStopped()) return;
  BeginAudioSetup(LiveCodec::kAlaw, kInterleavedG711Alaw, timescale);
  ring_->SetAudioAlaw(sample_rate, channels);
  audio_descriptor_.reset();
  SetAudioCodecTexts("pcm_alaw", false);
}

void LiveStreamInfo::SetAudioOpus(const uint8_t* head, uint32_t size, uint32_t timescale) {
  if (IsStopped()) return;
  BeginAudioSetup(LiveCodec::kOpus, kInterleavedOpus, timescale);
  ring_->SetOpusHeader(head, size);
  audio_descriptor_ = MakeOpusMpeg2tsDescriptor(head, size);
  SetAudioCodecTexts("opus", false);
}

// ---- Video ----

void LiveStreamInfo::EnsureDefaultAvcHeader() {
  if (mpeg2ts_avc_header_) return;
  mpeg2ts_avc_header_ = std::make_shared<Mpeg2tsVideoHeader>(kDefaultMpeg2tsAvcHeader, sizeof(kDefaultMpeg2tsAvcHeader),
                                                             mpeg2ts_avc_header_counter_++);
}

void LiveStreamInfo::ReplaceVideoHeader(const uint8_t* bytes, uint32_t size, uint8_t nal_length_size) {
  if (mpeg2ts_avc_header_ && mpeg2ts_avc_header_->Equals(bytes, size, nal_length_size)) return;
  // A new version makes the next key frame open a new chunk with a
  // discontinuity.
  mpeg2ts_avc_header_ =
      std::make_shared<Mpeg2tsVideoHeader>(bytes, size, mpeg2ts_avc_header_counter_++, nal_length_size);
}

bool LiveStreamInfo::ParseAvcRecord(const uint8_t* record, uint32_t size, SocketBuffer& header, uint32_t& width,
                                    uint32_t& height, uint32_t& frame_rate_num, uint32_t& frame_rate_den,
                                    bool& progressive) {
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  if (size < 6) {
    LogError("[VM] wrong message size %d, [%s/%s]", static_cast<int>(size), app, stream);
    return false;
  }
  if (record[0] != 1) {
    LogError("[VM] not supported AVC configuration %d, [%s/%s]", record[0], app, stream);
    return false;
  }
  const int nal_length_size = (record[4] & 3) + 1;
  if (nal_length_size == 3) {
    LogError("[VM] NALU unit size not supported %d, [%s/%s]", nal_length_size, app, stream);
    return false;
  }
  uint32_t position = 5;
  for (int table = 0; table < 2; ++table) {
    // SPS first (5-bit count), then PPS (8-bit count).
    if (position >= size) {
      LogError("[VM] wrong message size %d, [%s/%s]", static_cast<int>(size), app, stream);
      return false;
    }
    const uint32_t count = table == 0 ? (record[position] & 0x1F) : record[position];
    ++position;
    for (uint32_t i = 0; i < count; ++i) {
      if (size - position < 2) {
        LogError("[VM] wrong message size %d, [%s/%s]", static_cast<int>(size), app, stream);
        return false;
      }
      const uint32_t length = (static_cast<uint32_t>(record[position]) << 8) | record[position + 1];
      position += 2;
      if (size - position < length) {
        LogError("[VM] wrong message size %d, [%s/%s]", static_cast<int>(size), app, stream);
        return false;
      }
      const uint8_t* unit = record + position;
      position += length;
      if (table == 0) {
        AvcSpsInfo info;
        if (ParseAvcSps(unit, length, info)) {
          width = std::max(width, info.width);
          height = std::max(height, info.height);
          if (frame_rate_den == 0 && info.num_units_in_tick != 0 && info.time_scale != 0) {
            frame_rate_num = info.time_scale / 2;
            frame_rate_den = info.num_units_in_tick;
          }
          progressive = progressive && info.frame_mbs_only_flag;
        }
      }
      if (!header.Append(unit, length) || !header.Append(kAnnexBStartCode, sizeof(kAnnexBStartCode))) {
        LogError("[VM] cannot allocate memory for mpeg2ts_avc_header [%s/%s]", app, stream);
        return false;
      }
    }
  }
  return true;
}

bool LiveStreamInfo::SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale) {
  if (IsStopped()) return false;
  BeginVideoSetup(LiveCodec::kAvc, kInterleavedAvc, timescale);
  if (IsTsOutputOn() && !StartVideoOutput()) return false;

  SocketBuffer header(kAvcHeaderMax, kAvcHeaderMax);
  if (!header.Append(kDefaultMpeg2tsAvcHeader, sizeof(kDefaultMpeg2tsAvcHeader))) {
    LogError("[VM] cannot allocate memory for mpeg2ts_avc_header [%s/%s]", params_.app.c_str(),
             params_.stream.c_str());
    return false;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate_num = 0;
  uint32_t frame_rate_den = 0;
  bool progressive = true;
  if (record == nullptr ||
      !ParseAvcRecord(record, size, header, width, height, frame_rate_num, frame_rate_den, progressive)) {
    if (record == nullptr) {
      LogError("[VM] wrong message size %d, [%s/%s]", 0, params_.app.c_str(), params_.stream.c_str());
    }
    EnsureDefaultAvcHeader();
    return false;
  }
  if (width != 0 && height != 0 && (width != width_ || height != height_)) {
    SetResolutionAndBitrates(width, height, 0, 0);
  }
  if (need_metadata_) WriteGeneratedMetadata(width_, height_, video_type_, audio_type_);
  ring_->SetAvcSequenceHeader(record, size, header.Data(), header.Size());
  ReplaceVideoHeader(header.Data(), header.Size(), static_cast<uint8_t>((record[4] & 3) + 1));

  const std::string codec = AvcCodecString(record[1], record[2], record[3]);
  std::lock_guard<std::mutex> guard(mutex_);
  video_codec_ = codec;
  hls_list_.SetVideoCodec(codec);
  video_timescale_ = timescale;
  InitSegmentInput input;
  input.track = Track::kVideo;
  input.codec = kCodecAvc1;
  input.config = record;
  input.size = size;
  input.timescale = timescale;
  input.width = ToU16(width_);
  input.height = ToU16(height_);
  if (dash_enabled_) {
    if (frame_rate_num != 0 && frame_rate_den != 0) dash_list_.SetFrameRate(frame_rate_num, frame_rate_den);
    dash_list_.SetProgressive(progressive ? 1 : 0);
  }
  BuildInitSegments(input, video_codec_);
  return true;
}

bool LiveStreamInfo::SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps,
                                  uint32_t timescale) {
  if (IsStopped()) return false;
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  if (vps.empty() || sps.empty() || pps.empty()) {
    LogError("[VM] set_video_codec_hevc function, vps/sps/pps empty for [%s/%s]", app, stream);
    return false;
  }
  BeginVideoSetup(LiveCodec::kHevc, kInterleavedHevc, timescale);
  has_video_ = true;
  has_video_flag_.store(true, std::memory_order_release);
  if (IsTsOutputOn() && !StartVideoOutput()) return false;

  SocketBuffer header(kHevcHeaderMax, kHevcHeaderMax);
  for (const NalUnitList* list : {&vps, &sps, &pps}) {
    for (const NalUnitBuffer& unit : *list) {
      if (!header.Append(kAnnexBStartCode, sizeof(kAnnexBStartCode)) || !header.Append(unit.Data(), unit.Size())) {
        LogError("[VM] cannot allocate memory for mpeg2ts_avc_header");
        return false;
      }
    }
  }
  if (!header.Append(kAnnexBStartCode, sizeof(kAnnexBStartCode))) {
    LogError("[VM] cannot allocate memory for mpeg2ts_avc_header");
    return false;
  }

  HevcSpsInfo info;
  if (!ParseHevcSps(sps[0].Data(), sps[0].Size(), info)) {
    LogError("[VM] set_video_codec_hevc function, get_h265_sps_info call failed for [%s/%s]", app, stream);
    return false;
  }
  if (info.width != 0 && info.height != 0 && (info.width != width_ || info.height != height_)) {
    SetResolutionAndBitrates(info.width, info.height, 0, 0);
  }
  SocketBuffer record(2048, 4096);
  if (!info.WriteHvcC(record, vps, sps, pps)) {
    LogError("[VM] set_video_codec_hevc function failed, buildHEVCDecoderConfigurationRecord call failed for [%s/%s]",
             app, stream);
    return false;
  }
  if (need_metadata_) WriteGeneratedMetadata(info.width, info.height, LiveCodec::kHevc, audio_type_);
  auto sets = std::make_unique<HevcParameterSets>();
  sets->vps = vps;
  sets->sps = sps;
  sets->pps = pps;
  ring_->SetHevcSequenceHeader(std::move(sets), record.Data(), record.Size(), header.Data(), header.Size());
  ReplaceVideoHeader(header.Data(), header.Size(), 4);

  std::lock_guard<std::mutex> guard(mutex_);
  video_codec_ = info.codec_string;
  hls_list_.SetVideoCodec(info.codec_string);
  video_timescale_ = timescale;
  InitSegmentInput input;
  input.track = Track::kVideo;
  input.codec = kCodecHvc1;
  input.config = record.Data();
  input.size = record.Size();
  input.timescale = timescale;
  input.width = ToU16(info.width);
  input.height = ToU16(info.height);
  BuildInitSegments(input, video_codec_);
  return true;
}

bool LiveStreamInfo::SetVideoVp6(uint32_t timescale) {
  if (IsStopped()) return false;
  BeginVideoSetup(LiveCodec::kVp6, kInterleavedVp6, timescale);
  ring_->SetVideoVp6();
  video_timescale_ = timescale;
  return !need_metadata_;
}

bool LiveStreamInfo::SetVideoVp8(uint32_t timescale) {
  if (IsStopped()) return false;
  BeginVideoSetup(LiveCodec::kVp8, kInterleavedVp8, timescale);
  ring_->SetVideoVp8();
  video_timescale_ = timescale;
  return true;
}

bool LiveStreamInfo::SetVideoVp9(uint32_t timescale) {
  if (IsStopped()) return false;
  BeginVideoSetup(LiveCodec::kVp9, kInterleavedVp9, timescale);
  ring_->SetVideoVp9();
  video_timescale_ = timescale;
  return true;
}

bool LiveStreamInfo::SetVideoAv1(const uint8_t* record, uint32_t size, uint32_t timescale) {
  if (IsStopped()) return false;
  ring_->SetVideoTimescale(timescale);
  if (video_type_ != LiveCodec::kAv1) {
    video_queue_.Reset();
    output_started_ = false;
    video_started_ = false;
  }
  video_queue_.Configure(interleaving_.max_queue_items, interleaving_.min_delay_ms, interleaving_.max_delay_ms,
                         kInterleavedAv1, timescale);
  Av1SequenceHeaderInfo info;
  if (record == nullptr || !ParseAv1CodecConfigurationRecord(record, size, info)) return false;
  if (info.max_frame_width != 0 && info.max_frame_height != 0 && (info.max_frame_width != width_ || info.max_frame_height != height_)) {
    SetResolutionAndBitrates(info.max_frame_width, info.max_frame_height, 0, 0);
  }
  if (need_metadata_ && video_type_ != LiveCodec::kAv1) {
    WriteGeneratedMetadata(info.max_frame_width, info.max_frame_height, LiveCodec::kAv1, audio_type_);
  }
  video_type_ = LiveCodec::kAv1;
  ring_->SetAv1SequenceHeader(record, size);

  std::lock_guard<std::mutex> guard(mutex_);
  video_codec_ = Av1CodecString(info);
  video_timescale_ = timescale;
  InitSegmentInput input;
  input.track = Track::kVideo;
  input.codec = kCodecAv01;
  input.config = record;
  input.size = size;
  input.timescale = timescale;
  input.width = ToU16(info.max_frame_width);
  input.height = ToU16(info.max_frame_height);
  BuildInitSegments(input, video_codec_);
  return true;
}

bool LiveStreamInfo::SetVideoMpeg2(uint8_t stream_type) {
  if (IsStopped()) return false;
  if (stream_type != video_type_) {
    video_queue_.Reset();
    video_started_ = false;
    output_started_ = false;
  }
  video_type_ = stream_type;
  if (stream_type == LiveCodec::kMpeg2Video) {
    std::lock_guard<std::mutex> guard(mutex_);
    video_codec_ = "mpeg2video";
  }
  video_queue_.Configure(interleaving_.max_queue_items, interleaving_.min_delay_ms, interleaving_.max_delay_ms,
                         kInterleavedMpeg2Video, 90000);
  video_timescale_ = 90000;
  if (IsTsOutputOn()) return StartVideoOutput();
  return true;
}
