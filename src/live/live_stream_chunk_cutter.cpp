// The MPEG-TS chunk buffers of a stream: opening them, audio PES and ADTS
// framing into them, the cut at time-slot boundaries with the chunk's
// PAT/PMT, program date, AES-128 and SCTE-35 markers, the hand-off to the
// HLS list and the MPEG-TS output, and the low-latency parts inside the
// chunk being built (MPEG-TS and packed audio).
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>

#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/cache/cache_item.h"
#include "core/live/http_live_manager.h"
#include "drm/drm_manager.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "live/live_stream_info.h"

namespace {

constexpr uint64_t kMaxDurationGap90k = 2700000;  // 30 s
constexpr uint32_t kPatPmtSize = 2 * Mpeg2tsMux::kPacketSize;
// ADTS frame_length is 13 bits, header included.
constexpr uint32_t kMaxAdtsFrame = 8191;
// split_chunk_on_ad_marker.
constexpr int32_t kSplitNone = 0;
constexpr int32_t kSplitTime = 1;
constexpr uint32_t kSplicesImmediate = 1;
constexpr uint32_t kSplicesTimed = 2;

const std::set<uint16_t> kNoKlvPids;

std::atomic<LiveStreamInfo::UtcClock> g_utc_clock{nullptr};

std::chrono::system_clock::time_point UtcNow() {
  const LiveStreamInfo::UtcClock clock = g_utc_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}
WallTime ToWallTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

std::chrono::system_clock::time_point ToSystemTime(WallTime t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// Chunks of the MPEG-TS output are ".mpeg2ts" in its list.
constexpr int kMpegtsOutputChunkFormat = 3;

// Holds the first 376 bytes for the PAT and PMT written at the chunk's
// close.
bool ReservePatPmt(SocketBuffer& buffer) {
  if (!buffer.Reserve(kPatPmtSize)) return false;
  std::memset(buffer.Data(), 0xFF, kPatPmtSize);
  buffer.SetSize(kPatPmtSize);
  return true;
}

// The ID3 timestamp tag and the current timed-ID3 bytes that open a
// packed-audio chunk or part.
bool WritePackedAudioHead(SocketBuffer& buffer, uint64_t time_90khz, const SocketBuffer& pending_id3) {
  if (!buffer.Reserve(kId3TimestampTagSize + static_cast<uint64_t>(pending_id3.Size()))) return false;
  uint8_t* tag = buffer.Data();
  const uint32_t written = WriteId3TimestampTag(tag);
  WriteId3TransportStreamTimestamp(tag + written, time_90khz);
  buffer.SetSize(kId3TimestampTagSize);
  return buffer.AppendBuffer(pending_id3);
}

// A stream waiting for its key has said so once (the key wait's lines):
// each chunk or part refused meanwhile is not news.
void LogEncryptionFailed(const char* what, const std::string& app, const std::string& stream) {
  (DrmManager::Instance().IsKeyPending(app, stream) ? LogVerbose : LogError)("hls %s encryption failed for [%s/%s]",
                                                                             what, app.c_str(), stream.c_str());
}

}  // namespace

void LiveStreamInfo::SetUtcClock(UtcClock clock) { g_utc_clock.store(clock, std::memory_order_relaxed); }

std::chrono::system_clock::time_point LiveStreamInfo::GetUtcNow() { return UtcNow(); }

void LiveStreamInfo::ResetPartStates() {
  hls_ts_part_.open = false;
  hls_ts_part_.encrypted.Clear();
  hls_ts_part_.standalone.Clear();
  hls_ts_part_.index = 0;
  hls_ts_part_.offset = 0;
  hls_audio_part_.open = false;
  hls_audio_part_.clear.Clear();
  hls_audio_part_.encrypted.Clear();
  hls_audio_part_.index = 0;
}

void LiveStreamInfo::AddPendingSplice(std::shared_ptr<SpliceCommand> command) {
  if (command) pending_splices_.push_back(std::move(command));
}

bool LiveStreamInfo::MpegtsCanMirrorHls() const {
  // Parts put parameter sets and tables into the HLS chunk, a reset gives it
  // counters of its own, Opus audio goes to the MPEG-TS output alone.
  return mpegts_enabled_ && IsHlsTsOn() && has_video_ && hls_part_duration_ == 0 && !reset_video_audio_cc_ &&
         audio_type_ != LiveCodec::kOpus && !MpegtsHasOwnTables() && cc_ts_video_ == cc_hls_video_ &&
         cc_ts_audio_ == cc_hls_audio_ && cc_ts_subtitle_ == cc_hls_subtitle_;
}

bool LiveStreamInfo::SeparateMpegtsChunk() {
  if (!mpegts_mirrors_hls_) return true;
  mpegts_mirrors_hls_ = false;
  cc_ts_video_ = cc_hls_video_;
  cc_ts_audio_ = cc_hls_audio_;
  cc_ts_subtitle_ = cc_hls_subtitle_;
  mpegts_chunk_buf_.Clear();
  if (mpegts_chunk_buf_.Append(hls_chunk_buf_.Data(), hls_chunk_buf_.Size())) return true;
  LogError("cannot allocate mpeg2ts chunk for [%s/%s], size=%u", params_.app.c_str(), params_.stream.c_str(),
           hls_chunk_buf_.Size());
  // The rest of the chunk still goes out, behind the tables' room.
  mpegts_chunk_buf_.Clear();
  ReservePatPmt(mpegts_chunk_buf_);
  return false;
}

bool LiveStreamInfo::ResetChunkBuffers() {
  bool ok = true;
  if (mpegts_mirrors_hls_) {
    // The chunk that ends was the HLS chunk's bytes, counters included.
    mpegts_mirrors_hls_ = false;
    cc_ts_video_ = cc_hls_video_;
    cc_ts_audio_ = cc_hls_audio_;
    cc_ts_subtitle_ = cc_hls_subtitle_;
  }
  if (IsHlsTsOn()) {
    hls_chunk_buf_.Clear();
    fmp4_segment_buf_.Clear();
    ResetPartStates();
    // Audio-only Opus has no HLS chunk at all.
    hls_chunk_header_size_ = 0;
    if (has_video_ || audio_type_ != LiveCodec::kOpus) {
      if (has_video_ || hls_mpegts_enabled_) {
        ok = ReservePatPmt(hls_chunk_buf_);
      } else {
        // A packed-audio chunk opens with the time of its first sample.
        ok = WritePackedAudioHead(hls_chunk_buf_, hls_chunk_start_90k_, pending_id3_);
      }
      if (ok) hls_chunk_header_size_ = hls_chunk_buf_.Size();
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
  // Both outputs hold the same bytes then: muxed and kept once.
  mpegts_mirrors_hls_ = ok && MpegtsCanMirrorHls() && hls_chunk_buf_.Size() == kPatPmtSize &&
                        mpegts_chunk_buf_.Size() == kPatPmtSize;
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
    hls_chunk_header_size_ = 0;
    if (!ReservePatPmt(hls_chunk_buf_)) {
      LogError("cannot allocate buffer for chunk");
      return false;
    }
    hls_chunk_header_size_ = kPatPmtSize;
  }
  video_started_ = true;
  has_video_ = true;
  has_video_flag_.store(true, std::memory_order_release);
  return true;
}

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
  // Audio the HLS chunk does not take ends its mirroring.
  if (!hls && !SeparateMpegtsChunk()) return false;
  const bool mpegts = WritesMpegtsChunk();
  const uint64_t room = 2ull * size + kPatPmtSize;
  const SocketBuffer* full = nullptr;
  if (hls && !hls_chunk_buf_.Reserve(hls_chunk_buf_.Size() + room)) {
    full = &hls_chunk_buf_;
  } else if (mpegts && !mpegts_chunk_buf_.Reserve(mpegts_chunk_buf_.Size() + room)) {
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
        if (!AddToHlsAudioPart(payload, size, pts_90khz)) return false;
      }
    }
    if (mpegts) {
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


void LiveStreamInfo::TakeDueSplices(SpliceCommandList& out, uint32_t flags, uint64_t time_90khz) {
  if (pending_splices_.empty() || flags == 0) return;
  auto keep = pending_splices_.begin();
  for (auto it = pending_splices_.begin(); it != pending_splices_.end(); ++it) {
    const auto* insert = dynamic_cast<const SpliceInsertCommand*>(it->get());
    const bool immediate = insert == nullptr || insert->IsSpliceImmediate();
    const bool due = immediate ? (flags & kSplicesImmediate) != 0
                               : (flags & kSplicesTimed) != 0 && insert->GetSpliceTime().AtOrAfter(time_90khz);
    if (due) {
      out.push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  pending_splices_.erase(keep, pending_splices_.end());
}

void LiveStreamInfo::WriteChunkPatPmt(const Mpeg2tsDescriptor* subtitle, bool scte35, const Mpeg2tsDescriptor* extra,
                                      const Mpeg2tsDescriptor* audio, const std::set<uint16_t>& klv_pids) {
  uint8_t audio_type = audio_started_ ? audio_type_ : 0;
  // Opus is announced only with its registration descriptor.
  if (audio_type == LiveCodec::kOpus && audio == nullptr) audio_type = 0;
  Mpeg2tsMux::WritePatPmt(video_started_ ? video_type_ : 0, audio_type, pat_pmt_, cc_psi_, scte35, subtitle,
                          klv_pids, extra, audio);
}

void LiveStreamInfo::WriteCutPatPmt() {
  const bool hls = IsHlsTsOn() && (has_video_ || hls_mpegts_enabled_) && hls_chunk_buf_.Size() > kPatPmtSize;
  const bool mpegts = mpegts_enabled_ && mpegts_chunk_buf_.Size() > kPatPmtSize;
  if (!hls && !mpegts) return;
  if (reset_pat_pmt_cc_) cc_psi_ = 0;
  try {
    if (hls) {
      if (hls_part_duration_ != 0 && hls_ts_part_.index > 0) {
        // The first part went out with its PAT/PMT: the chunk keeps the
        // same bytes, so its parts add up to it.
        std::memcpy(pat_pmt_, hls_chunk_buf_.Data(), kPatPmtSize);
      } else {
        WriteChunkPatPmt(subtitle_descriptor_.get(), false, nullptr, nullptr, kNoKlvPids);
        std::memcpy(hls_chunk_buf_.Data(), pat_pmt_, kPatPmtSize);
      }
    }
    if (mpegts) {
      // The KLV streams are the MPEG-TS output's own.
      if (!hls || scte35_present_ || chunk_extra_descriptor_ || audio_descriptor_ || !klv_pids_.empty()) {
        WriteChunkPatPmt(subtitle_descriptor_.get(), scte35_present_, chunk_extra_descriptor_.get(),
                         audio_descriptor_.get(), klv_pids_);
      }
      std::memcpy(mpegts_chunk_buf_.Data(), pat_pmt_, kPatPmtSize);
    }
  } catch (const BaseMPEG2TSException&) {
    LogError("[VM] cannot write PAT/PMT for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
  }
  cc_psi_ = static_cast<uint8_t>((cc_psi_ + 1) & 0x0F);
}

CacheItem* LiveStreamInfo::HandOffHlsChunk(uint64_t duration_ms, uint64_t pts_90khz, uint64_t dts_90khz,
                                           uint64_t pts_ms, bool want_clear_item) {
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  const double bitrate =
      duration_ms == 0 ? -1.0 : static_cast<double>(hls_chunk_buf_.Size()) * 8000.0 / static_cast<double>(duration_ms);
  bool encrypted = false;
  std::string key_line;
  if (!DrmManager::Instance().GetAes128KeyForStream(hls_chunk_buf_, fmp4_segment_buf_, hls_sequence_, encrypted,
                                                    params_.app, params_.stream, hls_chunk_start_, key_line)) {
    // Not listed; the part in progress goes with the buffer reset, the
    // parts already listed with the list.
    LogEncryptionFailed("chunk", params_.app, params_.stream);
    std::lock_guard<std::mutex> guard(mutex_);
    hls_list_.AbandonChunk();
    return nullptr;
  }
  LogDebug("add HLS chunk app='%s' stream='%s' duration=%llu.%llu start=%llu key='%s'", app, stream,
           static_cast<unsigned long long>(duration_ms / 1000), static_cast<unsigned long long>(duration_ms % 1000),
           static_cast<unsigned long long>(hls_chunk_start_), key_line.c_str());
  CloseHlsAudioPart(pts_90khz, pts_ms, true);
  // TS parts open and close at decode times: the last one ends where the
  // next chunk's first frame is decoded, not where it shows (a key frame
  // with B-frames shows later), so its DURATION is what it holds
  // (RFC 8216bis 4.4.4.9) and the parts add up to the chunk.
  CloseHlsMpegtsPart(dts_90khz, pts_ms, true);
  int format = 0;
  if (!has_video_ && !hls_mpegts_enabled_) format = audio_type_ == LiveCodec::kMp3 ? 2 : 1;
  const SocketBuffer& chunk = encrypted ? fmp4_segment_buf_ : hls_chunk_buf_;
  CacheItem* stored = nullptr;
  AddHlsChunkLocked(hls_chunk_start_, duration_ms / 1000, duration_ms % 1000, chunk.Data(), chunk.Size(), format,
                    bitrate, key_line, pts_ms, want_clear_item && !encrypted ? &stored : nullptr);
  NotifyHlsPublishers();
  return stored;
}

void LiveStreamInfo::TakeBreakStartDate(SpliceInsertCommand& cue_in) {
  if (!dated_cue_out_ || dated_cue_out_->event_id != cue_in.GetEventId()) return;
  cue_in.SetBreakStartDate(dated_cue_out_->date);
  dated_cue_out_.reset();
}

bool LiveStreamInfo::ProcessCutSplices(SpliceCommandList& collected, uint64_t duration_ms, uint64_t pts_90khz) {
  bool ok = true;
  if (cue_out_duration_ != 0) {
    cue_out_elapsed_ += duration_ms;
    if (cue_out_elapsed_ >= cue_out_duration_) {
      if (auto_splice_in_ && collected.empty()) {
        uint8_t section[35];
        const uint32_t length =
            WriteSpliceInfoSection(section, sizeof(section), splice_event_id_, false, true, 0, 0);
        if (length == 0) {
          LogError("[SCTE35] failed to create auto splice in marker for [%s/%s]", params_.app.c_str(),
                   params_.stream.c_str());
          ok = false;
        } else {
          auto cue_in = std::make_shared<SpliceInsertCommand>(splice_event_id_, kSpliceCueIn, section, length, 0,
                                                              false, true, Pts33(0));
          TakeBreakStartDate(*cue_in);
          chunk_splices_.push_back(std::move(cue_in));
          auto_cue_in_sent_ = true;
        }
      }
      splice_event_id_ = 0;
      cue_out_duration_ = 0;
      cue_out_elapsed_ = 0;
    } else if (splice_out_cont_ && collected.empty()) {
      auto continuation = SpliceOutContCommand::Create(cue_out_elapsed_, cue_out_duration_, pts_90khz);
      if (continuation) chunk_splices_.push_back(std::move(continuation));
    }
  }
  for (auto& command : collected) {
    auto* insert = dynamic_cast<SpliceInsertCommand*>(command.get());
    if (insert != nullptr && insert->GetCommandType() == kSpliceCueOut) {
      splice_flag_ = 0;
      splice_pts_ = insert->IsSpliceImmediate() ? Pts33(pts_90khz) : insert->GetSpliceTime();
      splice_event_id_ = insert->GetEventId();
      // Its tags ride on the chunk that starts now.
      if (hls_chunk_time_) {
        dated_cue_out_ = DatedCueOut{insert->GetEventId(), *hls_chunk_time_};
      } else {
        dated_cue_out_.reset();
      }
      cue_out_duration_ = insert->GetBreakDuration().TotalMs();
      cue_out_elapsed_ = 0;
      auto_cue_in_sent_ = false;
    } else if (insert != nullptr && insert->GetCommandType() == kSpliceCueIn) {
      if (auto_cue_in_sent_) {
        // The break was closed for it already.
        auto_cue_in_sent_ = false;
        continue;
      }
      const Pts33 time = insert->IsSpliceImmediate() ? Pts33(pts_90khz) : insert->GetSpliceTime();
      if (splice_flag_ == 0 && time.IsGreater(splice_pts_)) {
        insert->SetBreakDuration(static_cast<uint64_t>(time.Difference(splice_pts_)));
      }
      TakeBreakStartDate(*insert);
      splice_flag_ = 1;
      splice_pts_ = Pts33(0);
      splice_event_id_ = 0;
      cue_out_duration_ = 0;
      cue_out_elapsed_ = 0;
    }
    chunk_splices_.push_back(std::move(command));
  }
  collected.clear();
  return ok;
}

bool LiveStreamInfo::CloseHlsChunk(uint64_t decode_time, uint64_t presentation_time, uint32_t timescale,
                                   bool force) {
  if (chunk_duration_ == 0) return false;
  // No clock to convert from: the frame stays in the chunk, nothing is cut.
  if (timescale == 0) return true;
  const uint64_t pts_90k = Utils::TimescaleTo90kHz(presentation_time, timescale);
  const uint64_t pts_ms = Utils::TimescaleToMs(presentation_time, timescale);
  const uint64_t dts_90k = Utils::TimescaleTo90kHz(decode_time, timescale);
  const uint64_t slot = pts_ms / (static_cast<uint64_t>(chunk_duration_) * 1000);
  if (first_chunk_) {
    first_chunk_ = false;
    hls_slot_ = slot;
    hls_chunk_start_ = pts_ms;
    hls_chunk_start_90k_ = pts_90k;
    hls_duration_.Reset(dts_90k, pts_90k);
    if (init_hls_sequence_by_timestamp_) {
      std::lock_guard<std::mutex> guard(mutex_);
      hls_list_.SetInitialSequence(slot);
    }
    hls_sequence_ = hls_list_.GetNextSequence();
    // The packed-audio chunk was opened before its first time was known.
    if (!has_video_ && hls_enabled_ && hls_chunk_header_size_ >= kId3TimestampTagSize) {
      WriteId3TransportStreamTimestamp(hls_chunk_buf_.Data() + kId3TimestampTemplateSize, pts_90k);
    }
    hls_wall_clock_.SetVideoTimescale(90000);
    hls_chunk_time_ = ToSystemTime(hls_wall_clock_.MapVideo(ToWallTime(UtcNow()), pts_90k).wall_time);
  }

  SpliceCommandList collected;
  if (split_chunk_on_ad_marker_ == kSplitTime) {
    TakeDueSplices(collected, kSplicesTimed, pts_90k);
  } else if (split_chunk_on_ad_marker_ != kSplitNone) {
    TakeDueSplices(collected, kSplicesImmediate | kSplicesTimed, pts_90k);
  }
  // Any other slot cuts, a step back in time included.
  if (slot == hls_slot_ && !force && collected.empty()) return true;
  hls_slot_ = slot;
  if (hls_duration_.IsDiscontinuity()) {
    discontinuity_pending_ = true;
    pending_splices_.clear();
  }
  // Cues that do not cut ride on this cut.
  if (split_chunk_on_ad_marker_ == kSplitNone) {
    TakeDueSplices(collected, kSplicesImmediate | kSplicesTimed, pts_90k);
  } else if (split_chunk_on_ad_marker_ == kSplitTime) {
    TakeDueSplices(collected, kSplicesImmediate, pts_90k);
  }
  const uint64_t duration_ms = hls_duration_.GetDuration() / 90;

  // The next chunk's date; the one handed off now keeps its own. A step
  // back or a drift from the wall clock re-anchors: with parts, players are
  // told (their part dates would not follow otherwise).
  const WallClockResult next_date = hls_wall_clock_.MapVideo(ToWallTime(UtcNow()), pts_90k);
  if (next_date.changed && program_dates_ && hls_part_duration_ != 0) discontinuity_pending_ = true;

  // Tables of its own that came during the chunk: its bytes part here.
  if (mpegts_mirrors_hls_ && MpegtsHasOwnTables()) SeparateMpegtsChunk();
  WriteCutPatPmt();
  const bool to_mpegts = mpegts_enabled_ && params_.mpegts_output != nullptr;
  // The MPEG-TS output's chunk is the HLS chunk: kept once, in the item the
  // HLS list stored (when that holds the clear bytes).
  CacheItemRef hls_item;
  if (IsHlsTsOn() && hls_chunk_buf_.Size() > hls_chunk_header_size_) {
    hls_item.Reset(HandOffHlsChunk(duration_ms, pts_90k, dts_90k, pts_ms, to_mpegts && mpegts_mirrors_hls_));
  }
  // The HLS chunk stays clear (an encrypted copy goes to its list).
  const SocketBuffer& mpegts_chunk = mpegts_mirrors_hls_ ? hls_chunk_buf_ : mpegts_chunk_buf_;
  if (to_mpegts && mpegts_chunk.Size() > kPatPmtSize &&
      !(hls_item && params_.mpegts_output->AddSharedChunk(params_.app, params_.stream, hls_chunk_start_,
                                                          duration_ms / 1000, duration_ms % 1000, hls_item.Get()))) {
    params_.mpegts_output->AddChunk(params_.app, params_.stream, hls_chunk_start_, duration_ms / 1000,
                                    duration_ms % 1000, mpegts_chunk.Data(), mpegts_chunk.Size(),
                                    kMpegtsOutputChunkFormat);
  }

  hls_chunk_start_ = pts_ms;
  hls_chunk_start_90k_ = pts_90k;
  hls_duration_.Reset(dts_90k, pts_90k);
  ResetChunkBuffers();
  // The store numbers only the chunks it keeps: the next chunk (and its
  // parts, whose IV it is) takes the store's next number.
  hls_sequence_ = hls_list_.GetNextSequence();
  hls_chunk_time_ = ToSystemTime(next_date.wall_time);
  return ProcessCutSplices(collected, duration_ms, pts_90k);
}

// ---- Low-latency parts of MPEG-TS chunks ----

void LiveStreamInfo::OpenHlsMpegtsPart(uint64_t decode_time_90khz) {
  if (hls_part_duration_ == 0 || !IsHlsTsOn()) return;
  CloseHlsMpegtsPart(decode_time_90khz, 0, false);
  if (hls_ts_part_.open) return;
  hls_ts_part_.encrypted.Clear();
  hls_ts_part_.duration.Reset(decode_time_90khz, decode_time_90khz);
  hls_ts_part_.start = decode_time_90khz;
  // The first part starts at byte 0, with the PAT/PMT room.
  hls_ts_part_.offset = hls_ts_part_.index == 0 ? 0 : hls_chunk_buf_.Size();
  hls_ts_part_.open = true;
  hls_ts_part_.video_written = false;
  // Audio frames all stand alone; with video the part's first frame says.
  hls_ts_part_.independent = !has_video_;
}

void LiveStreamInfo::CloseHlsMpegtsPart(uint64_t time_90khz, uint64_t next_chunk_start, bool final_part) {
  if (!hls_ts_part_.open) return;
  hls_ts_part_.duration.Add(time_90khz, time_90khz, kMaxDurationGap90k);
  const uint64_t part_ms = hls_ts_part_.duration.GetDuration() / 90;
  if (part_ms < hls_part_duration_ && !final_part) return;
  hls_ts_part_.open = false;
  if (hls_chunk_buf_.Size() > hls_ts_part_.offset) {
    if (hls_ts_part_.index == 0 && !final_part && hls_chunk_buf_.Size() >= kPatPmtSize) {
      // At the chunk's close the cut has written the PAT/PMT already.
      try {
        WriteChunkPatPmt(subtitle_descriptor_.get(), false, nullptr, nullptr, kNoKlvPids);
        std::memcpy(hls_chunk_buf_.Data(), pat_pmt_, kPatPmtSize);
      } catch (const BaseMPEG2TSException&) {
        LogError("[VM] cannot write PAT/PMT for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
      }
    }
    const uint8_t* data = hls_chunk_buf_.Data() + hls_ts_part_.offset;
    uint32_t size = hls_chunk_buf_.Size() - hls_ts_part_.offset;
    if (hls_ts_part_.index > 0) PrefixPartPatPmt(data, size);
    bool encrypted = false;
    if (!DrmManager::Instance().GetAes128Key(data, size, hls_ts_part_.encrypted, hls_sequence_, encrypted,
                                             params_.app, params_.stream, hls_chunk_start_, part_key_line_)) {
      LogEncryptionFailed("mpegts part", params_.app, params_.stream);
    } else {
      LogDebug("add HLS mpegts part app='%s' stream='%s' duration=%llu.%llu start=%llu key='%s'",
               params_.app.c_str(), params_.stream.c_str(), static_cast<unsigned long long>(part_ms / 1000),
               static_cast<unsigned long long>(part_ms % 1000), static_cast<unsigned long long>(hls_ts_part_.start),
               part_key_line_.c_str());
      if (encrypted) {
        data = hls_ts_part_.encrypted.Data();
      }
      AddHlsPartLocked(hls_chunk_start_, part_ms / 1000, part_ms % 1000, data,
                       encrypted ? hls_ts_part_.encrypted.Size() : size, 3, next_chunk_start, final_part,
                       hls_ts_part_.independent);
    }
    ++hls_ts_part_.index;
  }
  if (final_part) hls_ts_part_.index = 0;
}

// A player joining the live stream at a part that is not its chunk's first
// finds no programme in media packets alone: such a part is listed with a
// PAT/PMT in front, the very packets the chunk's first part wrote at the
// start of the chunk (same tables, same continuity counter), so every part
// announces what the chunk does. The chunk keeps its bytes.
void LiveStreamInfo::PrefixPartPatPmt(const uint8_t*& data, uint32_t& size) {
  SocketBuffer& out = hls_ts_part_.standalone;
  out.Clear();
  if (hls_chunk_buf_.Size() < kPatPmtSize) return;
  if (!out.Reserve(static_cast<uint64_t>(kPatPmtSize) + size)) {
    // Listed as it is rather than lost: players that come from the chunk's
    // earlier parts still play it.
    LogError("cannot allocate hls mpegts part for [%s/%s], size=%u", params_.app.c_str(), params_.stream.c_str(),
             size);
    return;
  }
  out.Append(hls_chunk_buf_.Data(), kPatPmtSize);
  out.Append(data, size);
  data = out.Data();
  size = out.Size();
}

// ---- Low-latency parts of packed-audio chunks ----

bool LiveStreamInfo::AddToHlsAudioPart(const uint8_t* frame, uint32_t size, uint64_t pts_90khz) {
  if (hls_part_duration_ == 0 || has_video_) return true;
  CloseHlsAudioPart(pts_90khz, 0, false);
  if (!OpenHlsAudioPart(pts_90khz)) return false;
  if (!hls_audio_part_.clear.Append(frame, size)) {
    LogError("[AM] cannot allocate hls part for [%s/%s], used_size=%u, frame_size=%u, ts=%llu", params_.app.c_str(),
             params_.stream.c_str(), hls_audio_part_.clear.Size(), size, static_cast<unsigned long long>(pts_90khz));
    return false;
  }
  return true;
}

bool LiveStreamInfo::OpenHlsAudioPart(uint64_t pts_90khz) {
  if (hls_audio_part_.open) return true;
  hls_audio_part_.clear.Clear();
  hls_audio_part_.encrypted.Clear();
  if (!WritePackedAudioHead(hls_audio_part_.clear, pts_90khz, pending_id3_)) {
    LogError("cannot allocate buffer for audio part");
    return false;
  }
  hls_audio_part_.duration.Reset(pts_90khz, pts_90khz);
  hls_audio_part_.start = pts_90khz;
  hls_audio_part_.open = true;
  return true;
}

void LiveStreamInfo::CloseHlsAudioPart(uint64_t time_90khz, uint64_t next_chunk_start, bool final_part) {
  if (!hls_enabled_ || hls_part_duration_ == 0 || has_video_ || !hls_audio_part_.open) return;
  hls_audio_part_.duration.Add(time_90khz, time_90khz, kMaxDurationGap90k);
  const uint64_t part_ms = hls_audio_part_.duration.GetDuration() / 90;
  if (part_ms < hls_part_duration_ && !final_part) return;
  hls_audio_part_.open = false;
  bool encrypted = false;
  if (!DrmManager::Instance().GetAes128KeyForStream(hls_audio_part_.clear, hls_audio_part_.encrypted,
                                                    hls_sequence_, encrypted, params_.app, params_.stream,
                                                    hls_chunk_start_, part_key_line_)) {
    LogEncryptionFailed("audio part", params_.app, params_.stream);
  } else {
    LogDebug("add HLS part app='%s' stream='%s' duration=%llu.%llu start=%llu key='%s'", params_.app.c_str(),
             params_.stream.c_str(), static_cast<unsigned long long>(part_ms / 1000),
             static_cast<unsigned long long>(part_ms % 1000), static_cast<unsigned long long>(hls_audio_part_.start),
             part_key_line_.c_str());
    const SocketBuffer& part = encrypted ? hls_audio_part_.encrypted : hls_audio_part_.clear;
    AddHlsPartLocked(hls_chunk_start_, part_ms / 1000, part_ms % 1000, part.Data(), part.Size(),
                     audio_type_ == LiveCodec::kMp3 ? 2 : 1, next_chunk_start, final_part, true);
  }
  ++hls_audio_part_.index;
  if (final_part) hls_audio_part_.index = 0;
}
