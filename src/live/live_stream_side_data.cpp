// What reaches a stream besides its frames: Icecast titles and raw ICY
// blocks, timed ID3, SCTE-35 sections (from sources, generators and
// operators), DVB subtitles, KLV, extra MPEG-TS descriptors and passthrough
// transport packets; and two outputs made from the frames: the thumbnails
// and the Icecast chunks.
//
// Everything runs on the feeding thread except the two operator hand-offs
// (QueueSpliceCommand, FillIcecastMetadata), which fill one slot under a
// small lock and then raise an atomic flag; the frame handlers pay one
// atomic exchange per flag when nothing waits.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/time_utils.h"
#include "core/live/http_live_manager.h"
#include "core/seams/hls_key_source.h"
#include "core/server/thumbnail_requests_queue.h"
#include "formats/bit_access.h"
#include "formats/isobmff_box.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "drm/drm_manager.h"
#include "live/fmp4_init_segments.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"

namespace {

// A source controls how many events it announces and how far ahead timed
// ones lie (33-bit times wait for hours): the lists stay this short.
constexpr size_t kMaxPendingSplices = 64;
constexpr uint32_t kSpliceHeaderSize = 14;
constexpr uint32_t kMaxMpegtsSpliceSection = 183;
constexpr uint32_t kGeneratedSpliceArea = 35;
constexpr uint32_t kIcecastMetadataArea = 8192;
constexpr uint32_t kMaxIcyText = 4080;
constexpr uint32_t kPatPmtSize = 2 * Mpeg2tsMux::kPacketSize;
constexpr uint32_t kMaxMp4Thumbnail = 64 * 1024 * 1024;
// Released MP4 thumbnails kept for reuse (one published, one being built).
constexpr size_t kSpareMp4Thumbnails = 2;
constexpr uint8_t kSubtitlingDescriptorTag = 0x59;
constexpr int kIcecastChunkAac = 4;
constexpr int kIcecastChunkMp3 = 5;
constexpr int kPassthroughChunkFormat = 3;
constexpr uint32_t kCodecAvc1 = Dash::ISOBMFF::FourCC("avc1");
constexpr uint32_t kCodecHvc1 = Dash::ISOBMFF::FourCC("hvc1");

using Utils::MulDiv;

uint32_t CompositionOffset(uint64_t pts, uint64_t dts) {
  if (pts <= dts) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(pts - dts, UINT32_MAX));
}

}  // namespace

std::string PassthroughBitrateText(uint64_t bytes, uint64_t ms) {
  if (ms == 0) return std::string();
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRIu64, MulDiv(bytes, 8000, ms));
  return text;
}

// ---- Operator requests ----

void LiveStreamInfo::QueueSpliceCommand(SpliceRequest request) {
  {
    std::lock_guard<std::mutex> guard(splice_mutex_);
    queued_splice_ = std::move(request);
  }
  splices_pending_.store(1, std::memory_order_release);
}

void LiveStreamInfo::ApplyPendingSplices() {
  // Runs for every frame: a plain load keeps the locked exchange (and its
  // cost) to the rare frame that has a splice waiting.
  if (splices_pending_.load(std::memory_order_relaxed) == 0) return;
  if (splices_pending_.exchange(0, std::memory_order_acq_rel) == 0) return;
  std::optional<SpliceRequest> request;
  {
    std::lock_guard<std::mutex> guard(splice_mutex_);
    request.swap(queued_splice_);
  }
  if (!request) return;
  if (request->out) ++splice_counter_;
  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t length =
      WriteSpliceInfoSection(section, sizeof(section), splice_counter_, request->out, request->immediate,
                             request->duration.TotalMs() * 90, request->immediate ? 0 : request->time);
  if (length == 0) {
    LogError("[SCTE35] failed to create splice info section for [%s/%s]", params_.app.c_str(),
             params_.stream.c_str());
    return;
  }
  ProcessScte35Section(section, length);
}

void LiveStreamInfo::FillIcecastMetadata(const std::string& title, const std::string& url) {
  uint8_t area[kIcecastMetadataArea];
  uint8_t* cursor = area;
  if (!rtmp_write_stream_title(cursor, area + sizeof(area), title, url)) {
    LogError("failed to fill icecast metadata for [%s/%s]", params_.app.c_str(), params_.stream.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(icecast_metadata_mutex_);
    pending_icecast_metadata_.assign(reinterpret_cast<const char*>(area), static_cast<size_t>(cursor - area));
  }
  icecast_metadata_pending_.store(1, std::memory_order_release);
}

std::string LiveStreamInfo::TakeIcecastMetadata() {
  if (icecast_metadata_pending_.load(std::memory_order_relaxed) == 0) return std::string();
  if (icecast_metadata_pending_.exchange(0, std::memory_order_acq_rel) == 0) return std::string();
  std::lock_guard<std::mutex> guard(icecast_metadata_mutex_);
  return std::exchange(pending_icecast_metadata_, std::string());
}

void LiveStreamInfo::ApplyPendingIcecastMetadata() {
  // Every audio frame asks; almost none finds a title waiting.
  if (icecast_metadata_pending_.load(std::memory_order_relaxed) == 0) return;
  const std::string body = TakeIcecastMetadata();
  if (!body.empty()) {
    SetIcecastMetadata(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  }
}

// ---- Icecast titles ----

namespace {

// Replaces the newest block when it applies at the same byte (two titles
// before any audio byte leave the second).
void QueueIcyBlock(std::vector<IcyMetadataBlock>& blocks, IcyMetadataBlock block) {
  if (blocks.empty() || blocks.back().position != block.position) {
    blocks.push_back(std::move(block));
  } else {
    blocks.back() = std::move(block);
  }
}

}  // namespace

void LiveStreamInfo::SetIcecastMetadata(const uint8_t* body, uint32_t size) {
  if (IsStopped() || body == nullptr || size == 0) return;
  need_metadata_ = false;
  ring_->setMetadata(body, size, false);
  if (!icecast_enabled_ || icecast_source_ || !icecast_title_.empty() || !icecast_metadata_enabled_) return;
  std::string title;
  std::string url;
  if (!rtmp_read_stream_title(body, size, title, url)) return;
  char text[kMaxIcyText + 1];
  int length = std::snprintf(text, sizeof(text), "StreamTitle='%s';StreamUrl='%s';", title.c_str(), url.c_str());
  if (length <= 0) return;
  if (length > static_cast<int>(kMaxIcyText)) length = static_cast<int>(kMaxIcyText);
  IcyMetadataBlock block;
  block.position = icecast_position_;
  block.text.assign(text, static_cast<size_t>(length));
  block.text.resize((block.text.size() + 15) / 16 * 16, '\0');
  QueueIcyBlock(icy_metadata_, std::move(block));
}

void LiveStreamInfo::SetIcyMetadata(const uint8_t* block, uint32_t length) {
  if (block == nullptr || length == 0 || length % 16 != 0 || length > kMaxIcyText) return;
  ring_->AddIcyMetadata(block, length);
  if (!icecast_enabled_ || icecast_source_ || !icecast_title_.empty() || !icecast_metadata_enabled_ ||
      params_.protocol != kLiveProtocolEncoder) {
    return;
  }
  if (params_.icecast_output != nullptr) {
    params_.icecast_output->SetIcyMetadata(params_.app, params_.stream, block, length, nullptr, true, false);
  }
  IcyMetadataBlock copy;
  copy.position = icecast_position_;
  copy.text.assign(reinterpret_cast<const char*>(block), length);
  QueueIcyBlock(icy_metadata_, std::move(copy));
}

void LiveStreamInfo::SetFixedStreamTitle(const std::string& title) {
  if (!icecast_registered_) icecast_title_ = title;
}

void LiveStreamInfo::SetIcecastMetadataEnabled(bool enabled) {
  if (icecast_registered_) return;
  icecast_metadata_enabled_ = enabled;
  if (!enabled) icy_metadata_.clear();
}

// ---- Timed ID3 ----

bool LiveStreamInfo::SetId3Metadata(const Id3Tag& tag) {
  if (IsStopped()) return false;
  pending_id3_.Clear();
  if (!tag.AppendTo(pending_id3_)) return false;
  ring_->SetId3Data(pending_id3_);
  return true;
}

bool LiveStreamInfo::PushId3Data(const SocketBuffer& tag) {
  pending_id3_.Clear();
  if (!pending_id3_.AppendBuffer(tag)) return false;
  ring_->SetId3Data(pending_id3_);
  return true;
}

// ---- SCTE-35 ----

namespace {

template <class List, class Erase>
void DropOldest(List& list, const char* what, const std::string& app, const std::string& stream, Erase erase) {
  while (list.size() >= kMaxPendingSplices) {
    LogError("[SCTE35] too many %s for [%s/%s], the oldest is dropped", what, app.c_str(), stream.c_str());
    erase(list);
  }
}

}  // namespace

bool LiveStreamInfo::ProcessScte35Section(const uint8_t* section, uint32_t length) {
  if (IsStopped()) return false;
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  BitReader reader(section, section != nullptr ? length : 0);
  uint32_t section_size = 0;
  uint64_t pts_adjustment = 0;
  uint8_t command_type = 0;
  // section_length is the source's claim: one beyond the bytes given would
  // be read (and copied) past them. Bytes after the section are not ours.
  if (!ReadSpliceInfoSectionHeader(reader, section_size, pts_adjustment, command_type) || section_size > length) {
    LogError("[SCTE35] failed to read splice info section for [%s/%s]", app, stream);
    return false;
  }

  if (command_type == kSpliceInsertCommandType) {
    BitReader body(section, section_size);
    uint32_t event_id = 0;
    bool cancel = false, out_of_network = false, immediate = false, auto_return = false;
    uint64_t pts_time = 0, duration = 0;
    if (!body.SkipBits(kSpliceHeaderSize * 8) ||
        !ParseSpliceInsert(body, event_id, cancel, out_of_network, immediate, pts_time, duration, auto_return)) {
      LogError("[SCTE35] failed to read splice insert command for [%s/%s]", app, stream);
      return false;
    }
    const uint32_t kind = out_of_network ? kSpliceCueOut : kSpliceCueIn;
    auto same_event = [&](const std::shared_ptr<SpliceCommand>& command) {
      const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
      return insert != nullptr && insert->GetEventId() == event_id && (cancel || insert->GetCommandType() == kind);
    };
    pending_splices_.erase(std::remove_if(pending_splices_.begin(), pending_splices_.end(), same_event),
                           pending_splices_.end());
    dash_pending_events_.remove_if([&](const DashSpliceEvent& event) {
      return !event.taken_by_video && !event.taken_by_audio && same_event(event.command);
    });
    const bool hls = hls_enabled_ || hls_mpegts_enabled_;
    const bool dash = dash_enabled_ && GetConfig().GetDashAdMarkerFormat() != 0;
    if (!cancel && (hls || dash)) {
      auto command = std::make_shared<SpliceInsertCommand>(event_id, kind, section, section_size, duration,
                                                           auto_return, immediate,
                                                           Pts33(immediate ? 0 : pts_time + pts_adjustment));
      if (GetLogLevel() >= kLogDebug) {
        std::ostringstream hex;
        Utils::WriteHex(hex, section, section_size);
        LogDebug("[SCTE35] splice_insert: event_id=%d oon=%d immediate=%d pts_adjustment=%llu pts=%llu "
                 "duration=%llu data=%s for [%s/%s]",
                 static_cast<int>(event_id), out_of_network ? 1 : 0, immediate ? 1 : 0,
                 static_cast<unsigned long long>(pts_adjustment), static_cast<unsigned long long>(pts_time),
                 static_cast<unsigned long long>(duration), hex.str().c_str(), app, stream);
      }
      if (hls) {
        DropOldest(pending_splices_, "pending splice commands", params_.app, params_.stream,
                   [](SpliceCommandList& list) { list.erase(list.begin()); });
        pending_splices_.push_back(command);
      }
      if (dash) {
        DropOldest(dash_pending_events_, "pending DASH splice events", params_.app, params_.stream,
                   [](DashSpliceEventList& list) { list.pop_front(); });
        // A cue-out and its cue-in carry one splice event id, and encoders
        // reuse ids from break to break: the EventStream numbers its own.
        command->SetDashEventId(++dash_event_serial_);
        DashSpliceEvent event;
        event.command = command;
        dash_pending_events_.push_back(std::move(event));
      }
    }
  } else {
    LogDebug("[SCTE35] unsupported splice command type=%d for [%s/%s]", command_type, app, stream);
  }

  ring_->AddSpliceInfo(section, section_size);
  if (!mpegts_enabled_) return true;
  if (section_size > kMaxMpegtsSpliceSection) {
    LogError("[SCTE35] max splice info size exceeded for [%s/%s], frame_size=%u", app, stream, section_size);
    return false;
  }
  // Packets of the MPEG-TS output alone.
  if (!SeparateMpegtsChunk()) return false;
  // Before the output opens its first chunk there is nothing to write into.
  if (mpegts_chunk_buf_.Size() < kPatPmtSize) return true;
  if (!mpegts_chunk_buf_.Reserve(static_cast<uint64_t>(mpegts_chunk_buf_.Size()) + Mpeg2tsMux::kPacketSize)) {
    LogError("[SCTE35] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
             mpegts_chunk_buf_.Size(), section_size);
    return false;
  }
  uint32_t position = mpegts_chunk_buf_.Size();
  try {
    Mpeg2tsMux::WriteSpliceInfo(mpegts_chunk_buf_.Data(), mpegts_chunk_buf_.Capacity(), position, section,
                                section_size, cc_scte35_, Mpeg2tsMux::kScte35Pid);
  } catch (const BaseMPEG2TSException&) {
    LogError("[SCTE35] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
             mpegts_chunk_buf_.Size(), section_size);
    return false;
  }
  mpegts_chunk_buf_.SetSize(position);
  scte35_present_ = true;
  return true;
}

bool LiveStreamInfo::InsertSpliceCommand(uint32_t cue_in, uint64_t duration_90khz) {
  if (IsStopped()) return false;
  if (cue_in == 0) ++splice_counter_;
  uint8_t section[kGeneratedSpliceArea];
  const uint32_t length =
      WriteSpliceInfoSection(section, sizeof(section), splice_counter_, cue_in == 0, true, duration_90khz, 0);
  if (length == 0) {
    LogError("[SCTE35] failed to create splice info section for [%s/%s]", params_.app.c_str(),
             params_.stream.c_str());
    return false;
  }
  return ProcessScte35Section(section, length);
}

// ---- DVB subtitles, KLV, descriptors ----

namespace {

// Room for a PES of size bytes in an open chunk buffer.
bool ReserveTsRoom(SocketBuffer& buffer, uint32_t size, uint32_t extra) {
  return buffer.Reserve(static_cast<uint64_t>(buffer.Size()) + 2ull * size + extra);
}

}  // namespace

bool LiveStreamInfo::OnDvbSubtitle(const std::shared_ptr<Mpeg2tsDescriptor>& descriptor, const uint8_t* payload,
                                   uint32_t size, uint64_t pts, uint64_t dts) {
  if (IsStopped()) return false;
  if (!descriptor || descriptor->Size() < 2 || descriptor->Data()[0] != kSubtitlingDescriptorTag ||
      descriptor->Data()[1] + 2u != descriptor->Size() || (payload == nullptr && size != 0)) {
    return false;
  }
  ring_->AddSubtitle(descriptor, payload, size, dts, CompositionOffset(pts, dts));
  if (!subtitle_descriptor_) {
    subtitle_descriptor_ = descriptor;
  } else if (subtitle_descriptor_->Differs(*descriptor)) {
    // The chunk's PMT announces the descriptor in force: the new one waits
    // for the next chunk.
    pending_subtitle_ = descriptor;
    return false;
  }
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  if (IsHlsTsOn() && (has_video_ || hls_mpegts_enabled_) && hls_chunk_buf_.Size() >= kPatPmtSize) {
    if (!ReserveTsRoom(hls_chunk_buf_, size, kPatPmtSize)) {
      LogError("[SUBTITLE] cannot allocate hls body for [%s/%s] used_size=%u frame_size=%u", app, stream,
               hls_chunk_buf_.Size(), size);
      return false;
    }
    uint32_t position = hls_chunk_buf_.Size();
    try {
      Mpeg2tsMux::WriteSubtitlePes(hls_chunk_buf_.Data(), hls_chunk_buf_.Capacity(), position, payload, size,
                                   cc_hls_subtitle_, Mpeg2tsMux::kSubtitlePid, pts, dts);
    } catch (const BaseMPEG2TSException&) {
      LogError("[SUBTITLE] cannot write hls body for [%s/%s] used_size=%u frame_size=%u", app, stream,
               hls_chunk_buf_.Size(), size);
      return false;
    }
    hls_chunk_buf_.SetSize(position);
  }
  if (WritesMpegtsChunk() && mpegts_chunk_buf_.Size() >= kPatPmtSize) {
    if (!ReserveTsRoom(mpegts_chunk_buf_, size, kPatPmtSize)) {
      LogError("[SUBTITLE] cannot allocate mpeg2ts body for [%s/%s] used_size=%u frame_size=%u", app, stream,
               mpegts_chunk_buf_.Size(), size);
      return false;
    }
    uint32_t position = mpegts_chunk_buf_.Size();
    try {
      Mpeg2tsMux::WriteSubtitlePes(mpegts_chunk_buf_.Data(), mpegts_chunk_buf_.Capacity(), position, payload, size,
                                   cc_ts_subtitle_, Mpeg2tsMux::kSubtitlePid, pts, dts);
    } catch (const BaseMPEG2TSException&) {
      LogError("[SUBTITLE] cannot write mpeg2ts body for [%s/%s] used_size=%u frame_size=%u", app, stream,
               mpegts_chunk_buf_.Size(), size);
      return false;
    }
    mpegts_chunk_buf_.SetSize(position);
  }
  return true;
}

bool LiveStreamInfo::OnKlv(uint8_t stream_id, const uint8_t* payload, uint32_t size, uint64_t pts, uint64_t dts) {
  if (IsStopped() || (payload == nullptr && size != 0)) return false;
  ring_->AddKlv(stream_id, payload, size, dts, CompositionOffset(pts, dts));
  if (!mpegts_enabled_ || max_forwarded_klv_ == 0) return true;
  auto found = klv_streams_.find(stream_id);
  if (found == klv_streams_.end()) {
    // Every forwarded id is one more PMT entry; a PMT past one packet cannot
    // be written, which would cost every later chunk. Ids beyond the limit
    // stay in the ring.
    if (klv_streams_.size() >= max_forwarded_klv_) return true;
    found = klv_streams_.emplace(stream_id, 0).first;
    klv_pids_.insert(static_cast<uint16_t>(Mpeg2tsMux::kKlvFirstPid + stream_id));
    klv_forwarded_.push_back(stream_id);
  }
  if (!SeparateMpegtsChunk()) return false;
  if (mpegts_chunk_buf_.Size() < kPatPmtSize) return true;
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  if (!ReserveTsRoom(mpegts_chunk_buf_, size, Mpeg2tsMux::kPacketSize)) {
    LogError("[KLV] cannot allocate buffer message body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
             mpegts_chunk_buf_.Size(), size);
    return false;
  }
  uint32_t position = mpegts_chunk_buf_.Size();
  try {
    Mpeg2tsMux::WriteKlvPes(mpegts_chunk_buf_.Data(), mpegts_chunk_buf_.Capacity(), position, payload, size,
                            found->second, static_cast<uint16_t>(Mpeg2tsMux::kKlvFirstPid + stream_id), pts, dts);
  } catch (const BaseMPEG2TSException&) {
    LogError("[KLV] cannot write mpeg2ts body for [%s/%s], used_size=%u, frame_size=%u", app, stream,
             mpegts_chunk_buf_.Size(), size);
    return false;
  }
  mpegts_chunk_buf_.SetSize(position);
  return true;
}

void LiveStreamInfo::SetMpeg2tsDescriptor(const std::shared_ptr<Mpeg2tsDescriptor>& descriptor) {
  if (IsStopped() || !descriptor) return;
  // Identity, not bytes: a source hands the same object while nothing
  // changed.
  if (descriptor == pending_extra_ || descriptor == chunk_extra_descriptor_) return;
  ring_->SetMpeg2tsDescriptor(descriptor);
  pending_extra_ = descriptor;
}

// ---- MPEG-TS passthrough ----

bool LiveStreamInfo::PushMpegtsPacket(std::chrono::steady_clock::time_point now, const uint8_t* packet) {
  if (IsStopped() || packet == nullptr) return false;
  if (!SeparateMpegtsChunk()) return false;
  SocketBuffer& buffer = mpegts_chunk_buf_;
  const auto window = std::chrono::seconds(chunk_duration_ == 0 ? 1 : chunk_duration_);
  const bool full = buffer.MaxSize() < Mpeg2tsMux::kPacketSize ||
                    buffer.Size() > buffer.MaxSize() - Mpeg2tsMux::kPacketSize;
  if (buffer.Size() > 0 && (now - passthrough_chunk_time_ >= window || full)) {
    ++passthrough_sequence_;
    if (params_.mpegts_output != nullptr) {
      params_.mpegts_output->AddChunk(params_.app, params_.stream, passthrough_sequence_, 0, 0, buffer.Data(),
                                      buffer.Size(), kPassthroughChunkFormat);
    }
    const int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - passthrough_chunk_time_).count();
    // A chunk filled within a millisecond has no rate to show: the previous
    // text stays.
    if (elapsed_ms > 0) {
      std::string text = PassthroughBitrateText(buffer.Size(), static_cast<uint64_t>(elapsed_ms));
      std::lock_guard<std::mutex> guard(mutex_);
      bandwidth_ = std::move(text);
    }
    buffer.Clear();
  }
  if (buffer.Size() == 0) passthrough_chunk_time_ = now;
  return buffer.Append(packet, Mpeg2tsMux::kPacketSize);
}

// ---- Icecast output chunks ----

void LiveStreamInfo::CutIcecastChunk(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  // A timescale of 0 would divide by zero: such a source counts in ms.
  const uint64_t timescale = audio_timescale_ != 0 ? audio_timescale_ : 1000;
  const uint64_t slot = timestamp / (static_cast<uint64_t>(icecast_chunk_duration_) * timescale);
  const bool title_mode = !icecast_title_.empty();
  auto keep_newest_block = [this] {
    if (icy_metadata_.empty()) return;
    if (icy_metadata_.size() > 1) icy_metadata_.erase(icy_metadata_.begin(), icy_metadata_.end() - 1);
    icy_metadata_.front().position = icecast_position_;
  };
  if (slot != icecast_slot_) {
    icecast_slot_ = slot;
    // Signed: a step back in time has no length, and counts as one second.
    const int64_t elapsed = static_cast<int64_t>(timestamp) - static_cast<int64_t>(icecast_chunk_start_);
    const uint64_t ticks = elapsed < 0 ? timescale : static_cast<uint64_t>(elapsed);
    const uint64_t duration_s = ticks / timescale;
    const uint64_t duration_ms = (ticks % timescale) * 1000 / timescale;
    if (icecast_buf_.Size() > 0 && params_.icecast_output != nullptr) {
      const int kind = audio_type_ == LiveCodec::kAac ? kIcecastChunkAac : kIcecastChunkMp3;
      IIcecastLiveOutput& output = *params_.icecast_output;
      if (title_mode) {
        output.AddChunkWithTitle(params_.app, params_.stream, icecast_chunk_start_, duration_s, duration_ms,
                                 icecast_buf_.Data(), icecast_buf_.Size(), kind, icy_list_);
      } else if (icecast_metadata_enabled_) {
        output.AddChunkWithMetadata(params_.app, params_.stream, icecast_chunk_start_, duration_s, duration_ms,
                                    icecast_buf_.Data(), icecast_buf_.Size(), kind, icy_metadata_,
                                    icecast_chunk_position_);
      } else {
        output.AddPlainChunk(params_.app, params_.stream, icecast_chunk_start_, duration_s, duration_ms,
                             icecast_buf_.Data(), icecast_buf_.Size(), kind);
      }
    }
    if (icecast_buf_.Size() > 0) {
      icy_list_.clear();
      // The newest title repeats at the next chunk's first byte.
      if (!title_mode && icecast_metadata_enabled_) keep_newest_block();
    }
    icecast_chunk_position_ = icecast_position_;
    icecast_chunk_start_ = timestamp;
    icecast_buf_.Clear();
  }
  const uint32_t offset = icecast_buf_.Size();
  if (AppendAudioFrame(frame, size, icecast_buf_)) {
    if (title_mode) icy_list_.emplace_back(icecast_position_, MulDiv(timestamp, 90000, timescale));
    if (params_.icecast_output != nullptr) {
      params_.icecast_output->AddOpenChunkAudio(params_.app, params_.stream, icecast_buf_.Data() + offset,
                                              icecast_buf_.Size() - offset, offset, icecast_chunk_position_,
                                              audio_type_ == LiveCodec::kAac ? kIcecastChunkAac : kIcecastChunkMp3,
                                              icy_metadata_);
    }
    icecast_position_ += static_cast<uint64_t>(size) + (audio_type_ == LiveCodec::kAac ? 7 : 0);
    return;
  }
  // The chunk is abandoned; listeners' byte positions carry on from its
  // first byte.
  icecast_position_ = icecast_chunk_position_;
  icecast_chunk_start_ = timestamp;
  icecast_buf_.Clear();
  if (title_mode) icy_list_.clear();
  keep_newest_block();
}

// ---- Thumbnails ----

LiveThumbnail LiveStreamInfo::GetThumbnail(int kind) const {
  if (kind == LiveThumbnailKind::kMp4) {
    std::lock_guard<std::mutex> guard(mp4_thumbnail_mutex_);
    return mp4_thumbnail_;
  }
  if (kind == LiveThumbnailKind::kJpeg) {
    std::lock_guard<std::mutex> guard(jpeg_thumbnail_mutex_);
    return jpeg_thumbnail_;
  }
  return nullptr;
}

void LiveStreamInfo::SetJpegThumbnail(LiveThumbnail jpeg) {
  // A picture asked for before the stream's application became protected
  // is not shown.
  if (jpeg != nullptr && thumbnails_refused_.load(std::memory_order_acquire)) jpeg.reset();
  const bool present = jpeg != nullptr;
  {
    std::lock_guard<std::mutex> guard(jpeg_thumbnail_mutex_);
    jpeg_thumbnail_.swap(jpeg);
  }
  has_jpeg_thumbnail_.store(present, std::memory_order_release);
}

void LiveStreamInfo::SetMp4Thumbnail(LiveThumbnail mp4) {
  const bool present = mp4 != nullptr;
  {
    std::lock_guard<std::mutex> guard(mp4_thumbnail_mutex_);
    mp4_thumbnail_.swap(mp4);
  }
  has_mp4_thumbnail_.store(present, std::memory_order_release);
}

bool LiveStreamInfo::ShouldTakeThumbnail(uint64_t timestamp) {
  const uint32_t interval = thumbnails_.mp4_interval != 0 ? thumbnails_.mp4_interval : thumbnails_.jpg_interval;
  if (interval == 0) return false;
  const uint64_t timescale = video_timescale_ != 0 ? video_timescale_ : 1000;
  const uint64_t slot = MulDiv(timestamp, 1000, timescale) / (static_cast<uint64_t>(interval) * 1000);
  const bool mp4_done = thumbnails_.mp4_interval == 0 || has_mp4_thumbnail_.load(std::memory_order_acquire);
  const bool jpg_done = thumbnails_.jpg_interval == 0 || has_jpeg_thumbnail_.load(std::memory_order_acquire);
  if (mp4_done && jpg_done && slot == thumbnail_slot_) return false;
  thumbnail_slot_ = slot;
  return true;
}

void LiveStreamInfo::TakeAvcThumbnail(uint64_t timestamp, const uint8_t* frame, uint32_t size) {
  TakeH26xThumbnail(kCodecAvc1, timestamp, frame, size);
}

void LiveStreamInfo::TakeHevcThumbnail(uint64_t timestamp, const uint8_t* frame, uint32_t size) {
  TakeH26xThumbnail(kCodecHvc1, timestamp, frame, size);
}

void LiveStreamInfo::RecheckThumbnails() {
  thumbnails_generation_ = ProtectionGeneration();
  if (thumbnails_.mp4_interval == 0 && thumbnails_.jpg_interval == 0) return;
  if (!DrmManager::Instance().RefusesOutput(params_.app, params_.stream, DrmManager::kOutputThumbnail, false)) return;
  // Protection added by a reload: the thumbnails would show its pictures
  // in the clear. None are made from now on and the last ones go, so that
  // their requests answer 404 as a protected stream's do.
  thumbnails_.mp4_interval = 0;
  thumbnails_.jpg_interval = 0;
  thumbnails_refused_.store(true, std::memory_order_release);
  SetMp4Thumbnail(nullptr);
  SetJpegThumbnail(nullptr);
  LogVerbose("live thumbnails of [%s/%s] ended: its application is protected now", params_.app.c_str(),
             params_.stream.c_str());
}

void LiveStreamInfo::TakeH26xThumbnail(uint32_t codec, uint64_t timestamp, const uint8_t* frame, uint32_t size) {
  if (thumbnails_generation_ != ProtectionGeneration()) RecheckThumbnails();
  if (frame == nullptr || size == 0 || !ShouldTakeThumbnail(timestamp)) return;
  const RtmpBufferItemPtr header = ring_->GetVideoSequenceHeader();
  if (!header || header->GetSize() <= 5) return;
  if (thumbnails_.mp4_interval != 0) {
    if (!mp4_pool_) {
      mp4_pool_ = std::make_shared<Mp4ThumbnailPool>();
      mp4_pool_->spare.reserve(kSpareMp4Thumbnails);
    }
    std::unique_ptr<LiveThumbnailImage> image;
    {
      std::lock_guard<std::mutex> guard(mp4_pool_->mutex);
      if (!mp4_pool_->spare.empty()) {
        image = std::move(mp4_pool_->spare.back());
        mp4_pool_->spare.pop_back();
      }
    }
    if (!image) image = std::make_unique<LiveThumbnailImage>();
    if (!BuildMp4Thumbnail(*image, header, codec, frame, size)) return;
    image->time = static_cast<int64_t>(std::time(nullptr));
    auto recycle = [pool = mp4_pool_](const LiveThumbnailImage* released) {
      std::unique_ptr<LiveThumbnailImage> owned(const_cast<LiveThumbnailImage*>(released));
      std::lock_guard<std::mutex> guard(pool->mutex);
      if (pool->spare.size() < kSpareMp4Thumbnails) pool->spare.push_back(std::move(owned));
    };
    try {
      SetMp4Thumbnail(LiveThumbnail(image.release(), recycle));
    } catch (const std::bad_alloc&) {
      // The image went back to the pool; the last thumbnail stays.
      LogError("cannot allocate mp4 thumbnail for [%s/%s], thumbnail size=%u", params_.app.c_str(),
               params_.stream.c_str(), size);
    }
  }
  RequestJpegThumbnail(header, frame, size);
}

namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void WriteBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// The payload (offset, size) of the first child box of that type in
// [begin, end); false when there is none or a size does not add up.
bool FindChildBox(const uint8_t* data, uint32_t begin, uint32_t end, const char* type, uint32_t& payload,
                  uint32_t& payload_end) {
  for (uint32_t at = begin; end - at >= 8;) {
    const uint32_t box = ReadBe32(data + at);
    if (box < 8 || box > end - at) return false;
    if (std::memcmp(data + at + 4, type, 4) == 0) {
      payload = at + 8;
      payload_end = at + box;
      return true;
    }
    at += box;
  }
  return false;
}

// Where a one-sample file's moov (moov_size bytes at moov) stores the
// sample size (the stsz default size, or its single entry); 0 when the
// layout is not the expected one.
uint32_t FindSampleSize(const uint8_t* moov, uint32_t moov_size, uint32_t frame_size) {
  uint32_t begin = 8;
  uint32_t end = moov_size;
  for (const char* type : {"trak", "mdia", "minf", "stbl", "stsz"}) {
    uint32_t payload = 0;
    uint32_t payload_end = 0;
    if (!FindChildBox(moov, begin, end, type, payload, payload_end)) return 0;
    begin = payload;
    end = payload_end;
  }
  // version and flags, sample_size, sample_count, entries
  if (end - begin < 12 || ReadBe32(moov + begin + 8) != 1) return 0;
  if (ReadBe32(moov + begin + 4) == frame_size) return begin + 4;
  if (end - begin >= 16 && ReadBe32(moov + begin + 4) == 0 && ReadBe32(moov + begin + 12) == frame_size) {
    return begin + 12;
  }
  return 0;
}

}  // namespace

bool LiveStreamInfo::BuildMp4Thumbnail(LiveThumbnailImage& image, const RtmpBufferItemPtr& header, uint32_t codec,
                                       const uint8_t* frame, uint32_t size) {
  const char* app = params_.app.c_str();
  const char* stream = params_.stream.c_str();
  const uint32_t timescale = video_timescale_ != 0 ? video_timescale_ : 1000;
  const auto width = static_cast<uint16_t>(std::min<uint64_t>(width_, 0xFFFF));
  const auto height = static_cast<uint16_t>(std::min<uint64_t>(height_, 0xFFFF));
  Mp4ThumbnailTemplate& known = mp4_template_;
  const bool reuse = known.header == header && known.codec == codec && known.timescale == timescale &&
                     known.width == width && known.height == height && known.sample_size_at != 0;
  const uint8_t* config = header->GetData() + 5;
  const uint32_t config_size = header->GetSize() - 5;
  const uint64_t mp4_size = reuse ? known.ftyp.size() + 8ull + size + known.moov.size()
                                  : GetSingleFrameMp4Size(codec, config_size, size);
  bool reserved = mp4_size != 0 && mp4_size <= kMaxMp4Thumbnail;
  if (reserved) {
    try {
      image.bytes.resize(mp4_size);
    } catch (const std::bad_alloc&) {
      reserved = false;
    }
  }
  if (!reserved) {
    LogError("cannot allocate mp4 thumbnail for [%s/%s], thumbnail size=%u", app, stream,
             static_cast<uint32_t>(std::min<uint64_t>(mp4_size, UINT32_MAX)));
    return false;
  }
  uint8_t* out = image.bytes.data();
  if (reuse) {
    std::memcpy(out, known.ftyp.data(), known.ftyp.size());
    out += known.ftyp.size();
    WriteBe32(out, 8 + size);
    std::memcpy(out + 4, "mdat", 4);
    std::memcpy(out + 8, frame, size);
    out += 8 + size;
    std::memcpy(out, known.moov.data(), known.moov.size());
    WriteBe32(out + known.sample_size_at, size);
    return true;
  }
  const uint32_t written = BuildSingleFrameMp4(out, static_cast<uint32_t>(mp4_size), timescale, width, height,
                                               config, config_size, codec, frame, size);
  if (written == 0) {
    LogError("cannot build mp4 thumbnail for [%s/%s], thumbnail size=%u", app, stream,
             static_cast<uint32_t>(mp4_size));
    return false;
  }
  image.bytes.resize(written);
  // Keep the boxes around the frame when the file is laid out as ftyp,
  // mdat, moov.
  known = Mp4ThumbnailTemplate();
  const uint32_t ftyp = written >= 8 ? ReadBe32(out) : 0;
  if (ftyp >= 8 && written - ftyp >= 8 + size && ReadBe32(out + ftyp) == 8 + size &&
      std::memcmp(out + ftyp + 4, "mdat", 4) == 0) {
    const uint32_t moov_at = ftyp + 8 + size;
    const uint32_t moov_size = written - moov_at;
    if (moov_size >= 8 && ReadBe32(out + moov_at) == moov_size && std::memcmp(out + moov_at + 4, "moov", 4) == 0) {
      const uint32_t sample_size_at = FindSampleSize(out + moov_at, moov_size, size);
      if (sample_size_at != 0) {
        known.header = header;
        known.codec = codec;
        known.timescale = timescale;
        known.width = width;
        known.height = height;
        known.ftyp.assign(out, out + ftyp);
        known.moov.assign(out + moov_at, out + written);
        known.sample_size_at = sample_size_at;
      }
    }
  }
  return true;
}

void LiveStreamInfo::RequestJpegThumbnail(const RtmpBufferItemPtr& sequence_header, const uint8_t* frame,
                                          uint32_t size) {
  if (thumbnails_.jpg_interval == 0) return;
  const std::shared_ptr<ThumbnailRequestsQueue>& queue = params_.thumbnail_queue;
  // Closed until the transcoder serves it: nothing is copied before then.
  if (!queue || !queue->IsEnabled()) return;
  if (!sequence_header || sequence_header->GetSize() <= 5 || frame == nullptr || size == 0) return;
  auto request = std::make_shared<ThumbnailRequest>();
  request->app = params_.app;
  request->stream = params_.stream;
  request->codec = video_type_;
  if (thumbnails_.jpg_width != 0 || thumbnails_.jpg_height != 0) {
    request->width = thumbnails_.jpg_width;
    request->height = thumbnails_.jpg_height;
  }
  request->config_size = sequence_header->GetSize() - 5;
  request->config = std::make_shared<uint8_t[]>(request->config_size);
  std::memcpy(request->config.get(), sequence_header->GetData() + 5, request->config_size);
  request->frame_size = size;
  request->frame = std::make_shared<uint8_t[]>(size);
  std::memcpy(request->frame.get(), frame, size);
  // A full queue drops the request: the next interval asks again.
  queue->Push(std::move(request));
}
