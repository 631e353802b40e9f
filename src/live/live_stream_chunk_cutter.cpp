// The MPEG-TS chunk buffers of a stream: opening them, audio PES and ADTS
// framing into them, and the cut at time-slot boundaries.
//
// The chunk list does not keep chunks yet: a closed chunk is dropped and the
// buffers start the next one, so they never grow past one chunk. Parts,
// program dates, encryption and splice markers come with the list.
#include <cstring>

#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "live/live_stream_info.h"

namespace {

constexpr uint64_t kMaxDurationGap90k = 2700000;  // 30 s
constexpr uint32_t kPatPmtSize = 2 * Mpeg2tsMux::kPacketSize;
// ADTS frame_length is 13 bits, header included.
constexpr uint32_t kMaxAdtsFrame = 8191;

// Holds the first 376 bytes for the PAT and PMT written at the chunk's
// close.
bool ReservePatPmt(SocketBuffer& buffer) {
  if (!buffer.Reserve(kPatPmtSize)) return false;
  std::memset(buffer.Data(), 0xFF, kPatPmtSize);
  buffer.SetSize(kPatPmtSize);
  return true;
}

}  // namespace

bool LiveStreamInfo::ResetChunkBuffers() {
  bool ok = true;
  if (IsHlsTsOn()) {
    hls_chunk_buf_.Clear();
    fmp4_segment_buf_.Clear();
    ResetPartStates();
    // Audio-only Opus has no HLS chunk at all.
    if (has_video_ || audio_type_ != LiveCodec::kOpus) {
      if (has_video_ || hls_mpegts_enabled_) {
        ok = ReservePatPmt(hls_chunk_buf_);
      } else if (hls_chunk_buf_.Reserve(kId3TimestampTagSize + static_cast<uint64_t>(pending_id3_.Size()))) {
        // A packed-audio chunk opens with the time of its first sample.
        uint8_t* tag = hls_chunk_buf_.Data();
        const uint32_t written = WriteId3TimestampTag(tag);
        WriteId3TransportStreamTimestamp(tag + written, hls_chunk_start_90k_);
        hls_chunk_buf_.SetSize(kId3TimestampTagSize);
        ok = hls_chunk_buf_.AppendBuffer(pending_id3_);
      } else {
        ok = false;
      }
      if (!ok) LogError("cannot allocate buffer for chunk");
    }
  }
  if (mpegts_enabled_) {
    mpegts_chunk_buf_.Clear();
    if (!ReservePatPmt(mpegts_chunk_buf_)) {
      LogError("cannot allocate buffer for chunk");
      ok = false;
    }
    if (pending_extra_) chunk_extra_descriptor_ = std::move(pending_extra_);
  }
  if (pending_subtitle_) subtitle_descriptor_ = std::move(pending_subtitle_);
  if (reset_video_audio_cc_) {
    cc_hls_video_ = 0;
    cc_hls_audio_ = 0;
  }
  return ok;
}

bool LiveStreamInfo::StartVideoOutput() {
  if (video_started_) return true;
  if (!output_started_) {
    output_started_ = true;
    if (!ResetChunkBuffers()) return false;
  }
  if (!has_video_ && hls_enabled_ && hls_chunk_buf_.Size() > 0) {
    // The packed-audio chunk in progress cannot become a transport stream:
    // it is dropped and the next chunk starts with video.
    hls_chunk_buf_.Clear();
    ResetPartStates();
    if (!ReservePatPmt(hls_chunk_buf_)) {
      LogError("cannot allocate buffer for chunk");
      return false;
    }
  }
  video_started_ = true;
  has_video_ = true;
  return true;
}

void LiveStreamInfo::OpenHlsMpegtsPart(uint64_t) {}

bool LiveStreamInfo::AppendAudioFrame(const uint8_t* frame, uint32_t size, SocketBuffer& buffer) {
  const bool adts = audio_type_ == LiveCodec::kAac;
  const uint64_t length = static_cast<uint64_t>(size) + (adts ? 7 : 0);
  if (adts && length > kMaxAdtsFrame) {
    LogError("[AM] AAC frame of %u bytes too large for ADTS for [%s/%s]", size, params_.app.c_str(),
             params_.stream.c_str());
    return false;
  }
  if ((size > 0 && frame == nullptr) || !buffer.Reserve(buffer.Size() + length)) {
    LogError("[AM] audio_buffer too small. %s/%s", params_.app.c_str(), params_.stream.c_str());
    return false;
  }
  if (adts) {
    const uint8_t header[7] = {
        0xFF,
        0xF1,
        static_cast<uint8_t>(((aac_profile_ - 1) << 6) | ((aac_sampling_index_ << 2) & 0x3C) |
                             ((aac_channels_ >> 2) & 1)),
        static_cast<uint8_t>(((aac_channels_ & 3) << 6) | (length >> 11)),
        static_cast<uint8_t>((length >> 3) & 0xFF),
        static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
        0xFC,
    };
    buffer.Append(header, sizeof(header));
  }
  buffer.Append(frame, size);
  return true;
}

bool LiveStreamInfo::WriteAudioPes(const uint8_t* payload, uint32_t size, uint64_t pts_90khz) {
  if (!IsTsOutputOn()) return true;
  if (!has_video_) {
    // Without video every audio PES may cut the chunk.
    hls_duration_.Add(pts_90khz, pts_90khz, kMaxDurationGap90k);
    if (!CloseHlsChunk(pts_90khz, pts_90khz, 90000, false)) return false;
  }
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  const bool hls = IsHlsTsOn() && audio_type_ != LiveCodec::kOpus;
  const uint64_t room = 2ull * size + kPatPmtSize;
  const SocketBuffer* full = nullptr;
  if (hls && !hls_chunk_buf_.Reserve(hls_chunk_buf_.Size() + room)) {
    full = &hls_chunk_buf_;
  } else if (mpegts_enabled_ && !mpegts_chunk_buf_.Reserve(mpegts_chunk_buf_.Size() + room)) {
    full = &mpegts_chunk_buf_;
  }
  if (full != nullptr) {
    LogError("[AM] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u, ts=%llu", app,
             stream, full->Size(), size, static_cast<unsigned long long>(pts_90khz));
    return false;
  }
  SocketBuffer* current = nullptr;
  try {
    if (hls) {
      current = &hls_chunk_buf_;
      if (has_video_ || hls_mpegts_enabled_) {
        if (!has_video_) OpenHlsMpegtsPart(pts_90khz);
        uint32_t position = hls_chunk_buf_.Size();
        // Audio alone carries the clock: the PCR rides on the audio PID.
        Mpeg2tsMux::WritePes(hls_chunk_buf_.Data(), hls_chunk_buf_.Capacity(), position, payload, size, cc_hls_audio_,
                             Mpeg2tsMux::kAudioPid, false, true, !has_video_, pts_90khz, pts_90khz);
        hls_chunk_buf_.SetSize(position);
      } else {
        // Packed audio: the raw frames follow the chunk's ID3 tag.
        hls_chunk_buf_.Append(payload, size);
      }
    }
    if (mpegts_enabled_) {
      current = &mpegts_chunk_buf_;
      uint32_t position = mpegts_chunk_buf_.Size();
      Mpeg2tsMux::WritePes(mpegts_chunk_buf_.Data(), mpegts_chunk_buf_.Capacity(), position, payload, size,
                           cc_ts_audio_, Mpeg2tsMux::kAudioPid, false, true, !has_video_, pts_90khz, pts_90khz);
      mpegts_chunk_buf_.SetSize(position);
    }
  } catch (const BaseMPEG2TSException&) {
    LogError("[AM] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
             current != nullptr ? current->Size() : 0, size);
    return false;
  }
  return true;
}

bool LiveStreamInfo::CloseHlsChunk(uint64_t decode_time, uint64_t presentation_time, uint32_t timescale,
                                   bool force) {
  if (chunk_duration_ == 0) return false;
  const uint64_t pts_90k = Utils::TimescaleTo90kHz(presentation_time, timescale);
  const uint64_t pts_ms = Utils::TimescaleToMs(presentation_time, timescale);
  const uint64_t slot = pts_ms / (static_cast<uint64_t>(chunk_duration_) * 1000);
  if (first_chunk_) {
    first_chunk_ = false;
    hls_slot_ = slot;
    hls_chunk_start_ = pts_ms;
    hls_chunk_start_90k_ = pts_90k;
    hls_duration_.Reset(Utils::TimescaleTo90kHz(decode_time, timescale), pts_90k);
  }
  // Any other slot cuts, a step back in time included.
  if (slot == hls_slot_ && !force) return true;
  hls_slot_ = slot;
  // The chunk is not listed yet: it is dropped, and the next one starts
  // here.
  hls_chunk_start_ = pts_ms;
  hls_chunk_start_90k_ = pts_90k;
  hls_duration_.Reset(Utils::TimescaleTo90kHz(decode_time, timescale), pts_90k);
  ResetChunkBuffers();
  return true;
}
