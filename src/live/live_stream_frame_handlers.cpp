// The frame handlers: one per codec, each spreading a frame over the
// stream's outputs (ring, thumbnails, DASH and fMP4 HLS, Icecast, and the
// HLS and continuous MPEG-TS chunk buffers).
#include <cinttypes>

#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "formats/aac_frames.h"
#include "formats/audio_frames.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/video_headers.h"
#include "live/live_stream_info.h"

namespace {

constexpr uint64_t kMaxDurationGap90k = 2700000;  // 30 s
constexpr uint8_t kAacRawTagHeader[2] = {0xAF, 0x01};
constexpr uint8_t kMp3TagHeader[1] = {0x2F};

using Utils::MulDiv;

}  // namespace

bool LiveStreamInfo::CheckTsTimescale(uint32_t timescale, const char* tag) {
  if (timescale != 0) return true;
  if (!timescale_zero_logged_) {
    timescale_zero_logged_ = true;
    LogError("%s timescale 0, frames not written to MPEG-TS for [%s/%s]", tag, params_.app.c_str(),
             params_.stream.c_str());
  }
  return false;
}

void LiveStreamInfo::TrackHlsDuration(uint64_t decode_time, uint64_t presentation_time, uint32_t timescale) {
  hls_duration_.Add(Utils::TimescaleTo90kHz(decode_time, timescale),
                    Utils::TimescaleTo90kHz(presentation_time, timescale), kMaxDurationGap90k);
}

void LiveStreamInfo::StartAudioOutput() {
  if (!output_started_) {
    output_started_ = true;
    // A chunk that video already opened keeps its frames: only a stream
    // without started video output opens its chunks on the first audio frame.
    if (!video_started_) ResetChunkBuffers();
  }
  audio_started_ = true;
}

void LiveStreamInfo::TakeDueDashVideoEvents(SpliceCommandList& out, uint64_t timestamp) {
  TakeDueDashEvents(dash_pending_events_, out, Utils::TimescaleTo90kHz(timestamp, video_timescale_), true);
}

void LiveStreamInfo::TakeDueDashAudioEvents(SpliceCommandList& out, uint64_t timestamp) {
  TakeDueDashEvents(dash_pending_events_, out, Utils::TimescaleTo90kHz(timestamp, audio_timescale_), false);
}

// ---- Audio ----

bool LiveStreamInfo::ProcessAudioAacMp3(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  ApplyPendingSplices();
  ApplyPendingIcecastMetadata();
  CountAudioBytes(size, timestamp);
  StartAudioOutput();
  const bool aac = audio_type_ == LiveCodec::kAac;
  if (audio_type_ == LiveCodec::kMp3 && (frame == nullptr || size < 3)) {
    LogError("[AM] wrong mp3 message size %d", static_cast<int>(size));
    return false;
  }

  if (audio_base_ts_ == UINT64_MAX) {
    audio_base_ts_ = timestamp;
  } else if (timestamp < audio_base_ts_) {
    audio_base_ts_ = 0;
  }
  if (dash_enabled_) OnDashAudio(frame, size, timestamp);
  if (hls_fmp4_enabled_) OnHlsFmp4Audio(frame, size, timestamp);
  if (icecast_enabled_ && !icecast_source_) CutIcecastChunk(frame, size, timestamp);
  if (aac) {
    ring_->AddAudioFrame(kAacRawTagHeader, sizeof(kAacRawTagHeader), frame, size, timestamp);
  } else {
    ring_->AddAudioFrame(kMp3TagHeader, sizeof(kMp3TagHeader), frame, size, timestamp);
  }
  if (!IsTsOutputOn()) return true;
  const uint32_t timescale = audio_timescale_;
  if (!CheckTsTimescale(timescale, "[AM]")) return true;

  // Where this frame would fall after the last one: only the MPEG-TS output
  // needs it (its divisions showed in the ingest profile with that output off).
  uint64_t expected = 0;
  uint64_t pes_time = 0;
  uint32_t rate = 0;
  uint32_t samples = 0;
  if (aac) {
    rate = AacSamplingFrequency(aac_sampling_index_);
    samples = 1024;
  } else if (audio_type_ == LiveCodec::kMp3) {
    MpegAudioFrameSamples(frame, size, rate, samples);
  }
  if (rate != 0 && samples != 0 && timescale != 0) {
    // A frame up to 2 units early counts as the next frame.
    const uint64_t count = MulDiv(timestamp - audio_base_ts_ + 2, rate, static_cast<uint64_t>(timescale) * samples);
    expected = audio_base_ts_ + MulDiv(count * samples, timescale, rate);
    pes_time = MulDiv(count, 90000ull * samples, rate) + MulDiv(audio_base_ts_, 90000, timescale);
  }

  const bool continuous = timestamp == expected || timestamp == expected + 1 || timestamp + 1 == expected;
  if (continuous) {
    if (audio_pes_frames_ == 0) audio_pes_pts_ = pes_time;
    if (audio_pes_frames_ > 2) return true;
    if (!AppendAudioFrame(frame, size, audio_pes_)) return false;
    if (++audio_pes_frames_ < 3) return true;
    // Three frames to a PES: less MPEG-TS overhead per frame.
    const bool written = WriteAudioPes(audio_pes_.Data(), audio_pes_.Size(), audio_pes_pts_);
    audio_pes_frames_ = 0;
    audio_pes_.Clear();
    return written;
  }
  // A gap or a jump: what was collected goes out at its own time, and
  // counting starts again from this frame.
  bool written = true;
  if (audio_pes_.Size() > 0) written = WriteAudioPes(audio_pes_.Data(), audio_pes_.Size(), audio_pes_pts_);
  audio_pes_.Clear();
  audio_pes_frames_ = 0;
  if (!written) return false;
  audio_pes_pts_ = MulDiv(timestamp, 90000, timescale);
  audio_base_ts_ = timestamp;
  if (!AppendAudioFrame(frame, size, audio_pes_)) return false;
  audio_pes_frames_ = 1;
  return true;
}

bool LiveStreamInfo::ProcessAudioSpeex(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  ring_->AddAudioFrame(nullptr, 0, frame, size, timestamp);
  return true;
}

bool LiveStreamInfo::ProcessAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag) {
  if (IsStopped()) return false;
  CountAudioBytes(size, timestamp);
  StartAudioOutput();
  ring_->AddAc3Frame(frame, size, timestamp, frame_flag);
  if (dash_enabled_) OnDashAudio(frame, size, timestamp);
  if (hls_fmp4_enabled_) OnHlsFmp4Audio(frame, size, timestamp);
  if (audio_timescale_ == 0) return true;
  return WriteAudioPes(frame, size, Utils::TimescaleTo90kHz(timestamp, audio_timescale_));
}

bool LiveStreamInfo::ProcessAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp,
                                      uint8_t frame_flag) {
  if (IsStopped()) return false;
  CountAudioBytes(size, timestamp);
  StartAudioOutput();
  ring_->AddEac3Frame(frame, size, timestamp, frame_flag);
  if (dash_enabled_) OnDashAudio(frame, size, timestamp);
  if (hls_fmp4_enabled_) OnHlsFmp4Audio(frame, size, timestamp);
  if (audio_timescale_ == 0) return true;
  return WriteAudioPes(frame, size, Utils::TimescaleTo90kHz(timestamp, audio_timescale_));
}

bool LiveStreamInfo::ProcessAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  ring_->AddG711Frame(frame, size, timestamp);
  return true;
}

bool LiveStreamInfo::ProcessAudioOpus(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  ring_->AddOpusFrame(frame, size, timestamp);
  if (!mpegts_enabled_) return true;
  CountAudioBytes(size, timestamp);
  StartAudioOutput();
  if (audio_timescale_ == 0) return true;
  // One Opus access unit (ETSI TS 102 366 control header): prefix 0x3FF
  // without trim or extension, the size as a run of 0xFF bytes and a rest.
  audio_pes_.Clear();
  audio_pes_frames_ = 0;
  bool built = audio_pes_.Reserve(2 + size / 255 + 1 + static_cast<uint64_t>(size)) &&
               audio_pes_.AppendUInt16BE(0x7FE0);
  uint32_t remaining = size;
  while (built && remaining > 254) {
    built = audio_pes_.AppendUInt8(0xFF);
    remaining -= 255;
  }
  built = built && audio_pes_.AppendUInt8(static_cast<uint8_t>(remaining)) && audio_pes_.Append(frame, size);
  if (!built) {
    LogError("[AM] audio_buffer too small. %s/%s", params_.app.c_str(), params_.stream.c_str());
    audio_pes_.Clear();
    return false;
  }
  const bool written =
      WriteAudioPes(audio_pes_.Data(), audio_pes_.Size(), Utils::TimescaleTo90kHz(timestamp, audio_timescale_));
  audio_pes_.Clear();
  return written;
}

// ---- Video ----

const uint8_t* LiveStreamInfo::ToFourByteLengths(const uint8_t* frame, uint32_t size, uint8_t nal_length_size,
                                                 uint32_t& out_size) {
  nal_scratch_.Clear();
  uint32_t position = 0;
  while (position < size) {
    if (size - position < nal_length_size) return nullptr;
    uint32_t length = 0;
    for (uint8_t i = 0; i < nal_length_size; ++i) length = (length << 8) | frame[position + i];
    position += nal_length_size;
    if (size - position < length) return nullptr;
    if (!nal_scratch_.AppendUInt32BE(length) || !nal_scratch_.Append(frame + position, length)) return nullptr;
    position += length;
  }
  out_size = nal_scratch_.Size();
  return nal_scratch_.Data();
}

bool LiveStreamInfo::WriteVideoPes(bool hevc, const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                   uint32_t composition_offset, bool key, const Mpeg2tsVideoHeader* header) {
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  // Without a header (a setup that failed early) key frames still open with
  // a delimiter (H.264) or a start code (H.265).
  const uint8_t* prefix = hevc ? kAnnexBStartCode : kDefaultMpeg2tsAvcHeader;
  uint32_t prefix_size = hevc ? sizeof(kAnnexBStartCode) : sizeof(kDefaultMpeg2tsAvcHeader);
  if (header != nullptr) {
    prefix = header->Data();
    prefix_size = header->Size();
  }
  if (header != nullptr && header->NalLengthSize() != 4) {
    frame = ToFourByteLengths(frame, size, header->NalLengthSize(), size);
    if (frame == nullptr) {
      LogError("[VM] wrong NAL unit lengths in frame for [%s/%s], ts=%" PRIu64, app, stream, decode_time);
      return false;
    }
  }
  const uint32_t frame_size = size + prefix_size;
  for (const TsOutput& output : VideoTsOutputs()) {
    if (!output.on) continue;
    SocketBuffer& buffer = *output.buffer;
    if (!buffer.Reserve(buffer.Size() + 2ull * frame_size + Mpeg2tsMux::kPacketSize)) {
      if (hevc) {
        LogError("[VM] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
                 buffer.Size(), frame_size);
      } else {
        LogError("[VM] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u, ts=%llu", app,
                 stream, buffer.Size(), frame_size, static_cast<unsigned long long>(decode_time));
      }
      return false;
    }
    // A player may fetch a low-latency part alone: its first access unit
    // carries the parameter sets, as a key frame does, so that the part
    // can be transmuxed without the parts before it.
    bool part_head = false;
    if (output.buffer == &hls_chunk_buf_) {
      OpenHlsMpegtsPart(Utils::TimescaleTo90kHz(decode_time, video_timescale_));
      part_head = hls_ts_part_.open && !hls_ts_part_.video_written;
    }
    uint32_t position = buffer.Size();
    try {
      if (hevc) {
        Mpeg2tsMux::WriteHevcPes(buffer.Data(), buffer.Capacity(), position, frame, size, *output.counter,
                                 Mpeg2tsMux::kVideoPid, key, decode_time, composition_offset, video_timescale_, prefix,
                                 prefix_size, part_head);
      } else {
        Mpeg2tsMux::WriteAvcPes(buffer.Data(), buffer.Capacity(), position, frame, size, *output.counter,
                                Mpeg2tsMux::kVideoPid, key, decode_time, composition_offset, video_timescale_, prefix,
                                prefix_size, part_head);
      }
    } catch (const BufferTooSmallMPEG2TSException& e) {
      if (hevc) {
        LogError("[VM] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
                 buffer.Size(), frame_size);
      } else {
        LogError("[VM] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u (%u < %u)", app, stream,
                 buffer.Size(), frame_size, e.available, e.needed);
      }
      return false;
    } catch (const BaseMPEG2TSException&) {
      // Nothing to write (an empty or delimiter-only access unit): the other
      // outputs have the frame, and the chunk simply goes without it.
      if (GetLogLevel() >= kLogDebug) {
        LogDebug("[VM] empty access unit not written to mpeg2ts for [%s/%s], ts=%llu", app, stream,
                 static_cast<unsigned long long>(decode_time));
      }
      return true;
    }
    buffer.SetSize(position);
    if (part_head) {
      hls_ts_part_.video_written = true;
      hls_ts_part_.independent = key;
    }
  }
  return true;
}

bool LiveStreamInfo::ProcessVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                     uint32_t composition_offset, int frame_type,
                                     const Mpeg2tsVideoHeaderPtr& header) {
  return ProcessVideoH26x(false, nullptr, frame, size, decode_time, composition_offset, frame_type, header);
}

bool LiveStreamInfo::ProcessVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                      uint32_t composition_offset, int frame_type,
                                      const Mpeg2tsVideoHeaderPtr& header) {
  return ProcessVideoH26x(true, nullptr, frame, size, decode_time, composition_offset, frame_type, header);
}

bool LiveStreamInfo::ProcessVideoH26x(bool hevc, FrameBuilder* built, const uint8_t* frame, uint32_t size,
                                      uint64_t decode_time, uint32_t composition_offset, int frame_type,
                                      const Mpeg2tsVideoHeaderPtr& header) {
  if (IsStopped() || video_type_ != (hevc ? LiveCodec::kHevc : LiveCodec::kAvc)) return false;
  ApplyPendingSplices();
  const uint64_t presentation_time = decode_time + composition_offset;
  const bool key = frame_type == 1;
  CountVideoBytes(size, decode_time);
  // A builder's block may become the ring item, leaving the builder empty:
  // every output below then reads the frame from the item, which stored
  // keeps alive whatever the ring does meanwhile.
  RtmpBufferItemPtr stored;
  if (built != nullptr) {
    stored = hevc ? ring_->AddHevcFrame(*built, decode_time, composition_offset, frame_type)
                  : ring_->AddAvcFrame(*built, decode_time, composition_offset, frame_type);
    if (stored) frame = stored->GetPayload();
  } else if (hevc) {
    ring_->AddHevcFrame(frame, size, decode_time, composition_offset, frame_type);
  } else {
    ring_->AddAvcFrame(frame, size, decode_time, composition_offset, frame_type);
  }
  if (key) {
    if (hevc) {
      TakeHevcThumbnail(decode_time, frame, size);
    } else {
      TakeAvcThumbnail(decode_time, frame, size);
    }
  }
  if (dash_enabled_) OnDashVideo(frame, size, decode_time, composition_offset, key);
  if (hls_fmp4_enabled_) OnHlsFmp4Video(frame, size, decode_time, composition_offset, key);
  if (!IsTsOutputOn()) return true;
  if (!CheckTsTimescale(video_timescale_, "[VM]")) return true;

  TrackHlsDuration(decode_time, presentation_time, video_timescale_);
  if (key) {
    // New parameter sets open a new chunk, marked as a discontinuity.
    bool header_changed = false;
    if (header && header->Version() != mpeg2ts_avc_header_version_seen_) {
      discontinuity_pending_ = true;
      mpeg2ts_avc_header_version_seen_ = header->Version();
      header_changed = true;
    }
    if (!CloseHlsChunk(decode_time, presentation_time, video_timescale_, header_changed)) return false;
  }
  return WriteVideoPes(hevc, frame, size, decode_time, composition_offset, key, header.get());
}

bool LiveStreamInfo::WriteMpeg2VideoPes(const uint8_t* frame, uint32_t size, uint64_t cut_time, uint64_t dts,
                                        uint64_t pts, bool key) {
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  for (const TsOutput& output : VideoTsOutputs()) {
    if (!output.on) continue;
    SocketBuffer& buffer = *output.buffer;
    if (!buffer.Reserve(buffer.Size() + 2ull * size + Mpeg2tsMux::kPacketSize)) {
      LogError("[VM] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
               buffer.Size(), size);
      return false;
    }
    bool part_head = false;
    if (output.buffer == &hls_chunk_buf_) {
      OpenHlsMpegtsPart(cut_time);
      part_head = hls_ts_part_.open && !hls_ts_part_.video_written;
    }
    uint32_t position = buffer.Size();
    try {
      Mpeg2tsMux::WritePes(buffer.Data(), buffer.Capacity(), position, frame, size, *output.counter,
                           Mpeg2tsMux::kVideoPid, true, key, true, pts, dts);
    } catch (const BaseMPEG2TSException&) {
      LogError("[VM] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u", app, stream, buffer.Size(),
               size);
      return false;
    }
    buffer.SetSize(position);
    if (part_head) {
      hls_ts_part_.video_written = true;
      hls_ts_part_.independent = key;
    }
  }
  return true;
}

bool LiveStreamInfo::ProcessVideoMpeg2(const uint8_t* frame, uint32_t size, uint64_t cut_time, uint64_t dts,
                                       uint64_t pts, int frame_type) {
  if (IsStopped() || video_type_ == LiveCodec::kNone) return false;
  const bool key = frame_type == 1;
  if (video_type_ == LiveCodec::kMpeg2Video) {
    if (ring_->IsMpeg2VideoItemsEnabled()) {
      if (ring_->GetVideoTimescale() != 90000) ring_->SetVideoTimescale(90000);
      const uint32_t offset = pts > dts && pts - dts <= UINT32_MAX ? static_cast<uint32_t>(pts - dts) : 0;
      ring_->AddMpeg2VideoFrame(frame, size, dts, offset, key ? 1 : 0);
    } else {
      ring_->SetVideoMpeg2();
    }
  }
  CountVideoBytes(size, cut_time);
  if (!IsTsOutputOn()) return true;
  TrackHlsDuration(cut_time, cut_time, 90000);
  if (key && !CloseHlsChunk(cut_time, cut_time, 90000, false)) return false;
  return WriteMpeg2VideoPes(frame, size, cut_time, dts, pts, key);
}

bool LiveStreamInfo::ProcessVideoVp6(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type) {
  if (IsStopped() || video_type_ != LiveCodec::kVp6) return false;
  ring_->AddVp6Frame(frame, size, timestamp, frame_type);
  return true;
}

bool LiveStreamInfo::ProcessVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type) {
  if (IsStopped() || video_type_ != LiveCodec::kVp8) return false;
  CountVideoBytes(size, timestamp);
  ring_->AddVp8Frame(frame, size, timestamp, frame_type == 1);
  return true;
}

bool LiveStreamInfo::ProcessVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type) {
  if (IsStopped() || video_type_ != LiveCodec::kVp9) return false;
  CountVideoBytes(size, timestamp);
  if (frame_type == 1 && !vp9_resolution_known_) {
    // Read once, at the first key frame, whether or not it parses.
    vp9_resolution_known_ = true;
    VpxFrameInfo info;
    if (frame != nullptr && ParseVp9FrameHeader(frame, size, info)) {
      std::lock_guard<std::mutex> guard(mutex_);
      resolution_ = std::to_string(info.first_a) + "x" + std::to_string(info.first_b);
      video_codec_ = "vp9";
    }
  }
  ring_->AddVp9Frame(frame, size, timestamp, frame_type == 1);
  return true;
}

bool LiveStreamInfo::ProcessVideoAv1(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type) {
  if (IsStopped() || video_type_ != LiveCodec::kAv1) return false;
  CountVideoBytes(size, timestamp);
  ring_->AddAv1Frame(frame, size, timestamp, frame_type);
  if (dash_enabled_) OnDashVideo(frame, size, timestamp, 0, frame_type == 1);
  return true;
}
