#include "playlists/server_block_processor.h"

#include <sys/stat.h>

#include <algorithm>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "formats/av1_config.h"
#include "formats/hevc_config.h"
#include "formats/id3_tag.h"
#include "live/live_stream_info.h"
#include "playlists/file_block_reader.h"
#include "playlists/server_playlist_status.h"
#include "rtmp/amf0/amf0.h"

namespace {

constexpr uint32_t kTimescale = 90000;
constexpr int kMaxNextStreamDepth = 64;
constexpr size_t kAmfMetadataSize = 8192;

}  // namespace

ServerBlockProcessor::ServerBlockProcessor(LiveStreamManager* registry, ServerPlaylistStatus* status)
    : registry_(registry != nullptr ? registry : &LiveStreamManager::GetInstance()),
      status_(status != nullptr ? status : &ServerPlaylistStatus::Instance()) {}

ServerBlockProcessor::~ServerBlockProcessor() {
  CloseVod();
  ReleaseSources();
  if (output_info_) {
    UnregisterOutput();
    ResetOutputRecord();
  }
}

bool ServerBlockProcessor::SetOutputName(const std::string& app, const std::string& stream) {
  if (app.empty() || stream.empty()) return false;
  if (app_.empty() && stream_.empty()) {
    app_ = app;
    stream_ = stream;
    return true;
  }
  return app_ == app && stream_ == stream;
}

void ServerBlockProcessor::SetNextBlock(const ServerPlaylistBlock& block) {
  if (state_ == kIdle) {
    if (BlockHashText(block) != BlockHashText(current_block_)) {
      StartBlock(block);
      state_ = kChooseEntry;
    }
  } else if (IsBetweenOrInEntries()) {
    state_ = kEndBlock;
    if (next_block_.IsValid()) played_hashes_.insert(BlockHashText(next_block_));
    next_block_ = block;
  } else {
    state_ = kFailed;
  }
}

void ServerBlockProcessor::StopAfterCurrent() {
  if (state_ == kIdle) return;
  if (IsBetweenOrInEntries()) {
    state_ = kEndBlock;
    if (next_block_.IsValid()) played_hashes_.insert(BlockHashText(next_block_));
    next_block_.Clear();
  } else {
    state_ = kFailed;
  }
}

bool ServerBlockProcessor::TakePlayedHashes(std::set<std::string>& out) {
  if (played_hashes_.empty()) return false;
  out = std::move(played_hashes_);
  played_hashes_.clear();
  return true;
}

void ServerBlockProcessor::StartBlock(const ServerPlaylistBlock& block) {
  current_block_ = block;
  current_entry_ = 0;
  block_start_pos_ = iteration_start_pos_ = entry_start_pos_ = position_;
  block_total_duration_ = block.TotalDuration;
  block_duration_ = block.Duration;
  max_iterations_ = block.MaxIterations;
  iteration_ = 0;
  vod_played_in_pass_ = live_played_in_pass_ = pushed_in_pass_ = false;
  block_has_live_ = false;
  for (const ServerPlaylistStream& entry : block.Streams) {
    if (entry.Type != kPlaylistStreamLive) continue;
    block_has_live_ = true;
    // An unbounded live entry makes the block repeat without a limit.
    if (entry.Duration == 0 && entry.TotalDuration == 0) max_iterations_ = 0;
  }
  ClearDefaultFlags();
  ReleaseSources();
}

int64_t ServerBlockProcessor::Process(int64_t now) {
  next_stream_depth_ = 0;
  live_depth_ = 0;
  if (state_ == kIdle) {
    state_ = kFailed;
    return 0;
  }
  if (state_ == kFailed) return 0;
  int64_t wait = 10000;
  if (state_ == kChooseEntry) {
    wait = NextStream(now);
  } else {
    idle_since_ = 0;
    wait = PlayCurrent(now);
  }
  if (state_ == kIdle || state_ == kFailed) {
    CloseVod();
    ReleaseSources();
    ClearDefaultFlags();
  }
  return wait;
}

void ServerBlockProcessor::DropPending() {
  if (has_pending_) {
    UnrefPacket(&pending_);
    has_pending_ = false;
  }
}

void ServerBlockProcessor::CloseVod() {
  DropPending();
  if (!reader_) return;
  // The next item starts where the longer track of this file can be
  // followed without a decode time going back (see GetContinuation90k).
  position_ += static_cast<uint64_t>(reader_->GetContinuation90k());
  reader_.reset();
}

int64_t ServerBlockProcessor::NextStream(int64_t now) {
  if (++next_stream_depth_ > kMaxNextStreamDepth) return 0;
  const std::vector<ServerPlaylistStream>& entries = current_block_.Streams;
  if (state_ != kEndBlock) {
    for (;;) {
      for (; current_entry_ < entries.size(); ++current_entry_) {
        CloseVod();
        ReleaseSources();
        ClearDefaultFlags();
        entry_start_pos_ = position_;
        const ServerPlaylistStream& entry = entries[current_entry_];
        if (entry.Type == kPlaylistStreamVod) {
          OpenVodFile(entry.Source, entry.AudioStreamId, entry.VideoStreamId, entry.Start, entry.Duration,
                      entry.TotalDuration, entry.MaxIterations);
          if (!reader_) continue;
          vod_played_in_pass_ = true;
          current_source_ = entry.Source;
          TakeMetadata(entry.StreamTitle, entry.StreamUrl, entry.ResendMetadaInterval);
          state_ = kEntryStarting;
          ReportStatus(now);
          return PlayCurrent(now);
        }
        if (entry.Type == kPlaylistStreamLive) {
          current_source_ = entry.Source;
          std::string app, stream;
          if (!SplitStreamName(entry.Source, app, stream)) {
            state_ = kFailed;
            return 0;
          }
          ClearDefaultFlags();
          state_ = kEntryStarting;
          return PlayCurrent(now);
        }
      }
      CloseVod();
      if (!(vod_played_in_pass_ && pushed_in_pass_) && !live_played_in_pass_) {
        if (block_has_live_) {
          // The block waits for its live sources.
          current_entry_ = 0;
          CheckInactivity(now);
          return 1000;
        }
        break;
      }
      ++iteration_;
      current_entry_ = 0;
      iteration_start_pos_ = position_;
      vod_played_in_pass_ = live_played_in_pass_ = pushed_in_pass_ = false;
      if (max_iterations_ != 0 && iteration_ >= max_iterations_) break;
    }
  }
  played_hashes_.insert(BlockHashText(current_block_));
  current_block_.Clear();
  CloseVod();
  if (next_block_.IsValid()) {
    StartBlock(next_block_);
    next_block_.Clear();
    state_ = kChooseEntry;
    return NextStream(now);
  }
  state_ = kIdle;
  return 1000;
}

int64_t ServerBlockProcessor::PlayCurrent(int64_t now) {
  if (current_entry_ >= current_block_.Streams.size()) {
    // A block ending at its next boundary with its reader already closed.
    if (state_ == kEndBlock) return NextStream(now);
    state_ = kFailed;
    return 0;
  }
  const PlaylistStreamKind kind = current_block_.Streams[current_entry_].Type;
  if (kind == kPlaylistStreamVod) return PlayVod(now);
  if (kind == kPlaylistStreamLive) return PlayLive(now);
  state_ = kFailed;
  return 0;
}

void ServerBlockProcessor::OpenVodFile(const std::string& source, int32_t audio_id, int32_t video_id, int64_t start,
                                       int64_t duration, int64_t total_duration, int32_t iterations) {
  CloseVod();
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    LogError("ServerBlockProcessor: vod file url=[%s] doesn't exist", source.c_str());
    return;
  }
  auto reader = std::make_unique<FileBlockReader>(source, audio_id, video_id, start, duration, total_duration,
                                                   iterations);
  int audio = 0, video = 0;
  if (!reader->GetAudioCodecId(audio) || !reader->GetVideoCodecId(video) || (audio == 0 && video == 0)) return;
  audio_index_ = video_index_ = -1;
  audio_codec_ = video_codec_ = 0;
  if (audio != 0) {
    reader->GetAudioStreamIndex(audio_index_);
    audio_codec_ = audio;
  }
  if (video != 0) {
    reader->GetVideoStreamIndex(video_index_);
    video_codec_ = video;
  }
  reader_ = std::move(reader);
}

bool ServerBlockProcessor::RegisterOutput() {
  if (output_info_) return true;
  LiveStreamInfoPtr info = registry_->registerStream(app_, stream_, 6, true, false, "", "", "");
  std::shared_ptr<LiveStreamInfo> live = AsLiveStreamInfo(info);
  if (!info || !live) {
    if (info) registry_->unregisterStream(info);
    return false;
  }
  output_info_ = std::move(info);
  output_ = std::move(live);
  raw_metadata_.clear();
  return true;
}

void ServerBlockProcessor::UnregisterOutput() {
  if (output_info_) registry_->unregisterStream(output_info_);
  status_->Remove(OutputName());
}

void ServerBlockProcessor::ResetOutputRecord() {
  output_info_.reset();
  output_.reset();
  last_aac_config_.clear();
  last_video_config_.clear();
  mp3_sample_rate_ = -1;
  position_ = 0;
  DropPending();
  pace_steady_ = pace_dts_ = 0;
  last_audio_dts_ = last_video_dts_ = 0;
  has_last_dts_[0] = has_last_dts_[1] = false;
  audio_index_ = video_index_ = -1;
  audio_codec_ = video_codec_ = 0;
}

bool ServerBlockProcessor::CheckInactivity(int64_t now) {
  if (!output_info_) return false;
  if (inactivity_timeout_ == 0) return true;
  if (idle_since_ == 0) {
    idle_since_ = now;
    return true;
  }
  if (now < idle_since_ + inactivity_timeout_ * 1000000000) return true;
  UnregisterOutput();
  ResetOutputRecord();
  raw_metadata_.clear();
  idle_since_ = 0;
  return false;
}

void ServerBlockProcessor::ReportStatus(int64_t now) {
  ServerPlaylistStatusEntry entry;
  entry.reportTime = now;
  entry.block_id = current_block_.Id;
  if (current_entry_ < current_block_.Streams.size()) {
    const ServerPlaylistStream& stream = current_block_.Streams[current_entry_];
    entry.main_stream = stream.Source;
    entry.main_stream_type = stream.Type == kPlaylistStreamVod ? "vod" : "live";
  }
  if (default_vod_ || default_live_) {
    entry.default_stream = current_block_.DefaultStream.Source;
    entry.default_stream_type = current_block_.DefaultStream.Type == kPlaylistStreamVod ? "vod" : "live";
  }
  status_->Update(OutputName(), std::move(entry));
}

int64_t ServerBlockProcessor::StartVodEntry() {
  if (!RegisterOutput()) {
    state_ = kFailed;
    return 0;
  }
  const char* url = current_source_.c_str();
  if (audio_codec_ == AV_CODEC_ID_AAC) {
    std::vector<uint8_t> config;
    reader_->GetAudioConfig(config);
    if (config != last_aac_config_) {
      if (!output_->SetAudioAac(config.data(), static_cast<uint32_t>(config.size()), kTimescale)) {
        state_ = kFailed;
        LogError("ServerBlockProcessor: failed to set aac header for vod file url=[%s]", url);
        return 0;
      }
      last_aac_config_ = std::move(config);
    }
    mp3_sample_rate_ = -1;
  } else if (audio_codec_ == AV_CODEC_ID_MP3) {
    int rate = 0;
    if (!reader_->GetAudioSampleRate(rate) || rate <= 0) rate = 48000;
    if (rate != mp3_sample_rate_) {
      output_->SetAudioMp3(static_cast<uint32_t>(rate), kTimescale);
      mp3_sample_rate_ = rate;
    }
    last_aac_config_.clear();
  } else if (audio_codec_ != 0) {
    state_ = kFailed;
    return 0;
  }
  if (audio_codec_ != 0) {
    if (metadata_.title.empty()) metadata_.title = reader_->GetTitle();
    SendId3Metadata();
    metadata_.lastSent = 0;
  }
  if (video_codec_ != 0) {
    std::vector<uint8_t> config;
    reader_->GetVideoConfig(config);
    if (config.empty()) {
      state_ = kFailed;
      LogError("ServerBlockProcessor: failed to read video extradata for vod file url=[%s]", url);
      return 0;
    }
    if (config != last_video_config_) {
      const uint32_t size = static_cast<uint32_t>(config.size());
      if (video_codec_ == AV_CODEC_ID_H264) {
        if (!output_->SetVideoAvc(config.data(), size, kTimescale)) {
          state_ = kFailed;
          LogError("ServerBlockProcessor: failed to set avc video header for vod file url=[%s]", url);
          return 0;
        }
      } else if (video_codec_ == AV_CODEC_ID_HEVC) {
        NalUnitList vps, sps, pps;
        if (!ParseHvcCParameterSets(config.data(), size, vps, sps, pps)) {
          state_ = kFailed;
          LogError("ServerBlockProcessor: failed to parse hevc video extradata for vod file url=[%s]", url);
          return 0;
        }
        if (!output_->SetVideoHevc(vps, sps, pps, kTimescale)) {
          state_ = kFailed;
          LogError("ServerBlockProcessor: failed to set hevc video header for vod file url=[%s]", url);
          return 0;
        }
      } else if (video_codec_ == AV_CODEC_ID_AV1) {
        Av1SequenceHeaderInfo info;
        if (!ParseAv1CodecConfigurationRecord(config.data(), size, info)) {
          state_ = kFailed;
          LogError("ServerBlockProcessor: failed to build av1 video header from vod file url=[%s]", url);
          return 0;
        }
        if (!output_->SetVideoAv1(config.data(), size, kTimescale)) {
          state_ = kFailed;
          LogError("ServerBlockProcessor: failed to set av1 video header for vod file url=[%s]", url);
          return 0;
        }
      } else {
        state_ = kFailed;
        return 0;
      }
      last_video_config_ = std::move(config);
    }
  }
  state_ = kPlaying;
  return 1;
}

int64_t ServerBlockProcessor::PlayVod(int64_t now) {
  if (!reader_) return NextStream(now);
  if (state_ == kEntryStarting && StartVodEntry() <= 0) return 0;
  for (int handed = 0; handed < kMaxPacketsPerStep; ++handed) {
    if (!has_pending_) {
      if (!reader_->ReadPacket(&pending_)) {
        state_ = kFailed;
        LogError("ServerBlockProcessor: readPacket failed for vod file url=[%s]", current_source_.c_str());
        return 0;
      }
      has_pending_ = true;
    }
    if (pending_.data == nullptr) {
      // The file's allotted play is over.
      DropPending();
      if (state_ != kEndBlock) {
        CloseVod();
        if (block_total_duration_ > 0 &&
            static_cast<int64_t>((position_ - block_start_pos_) / 90) >= block_total_duration_) {
          state_ = kEndBlock;
        } else if (block_duration_ > 0 &&
                   static_cast<int64_t>((position_ - iteration_start_pos_) / 90) >= block_duration_) {
          state_ = kChooseEntry;
          current_entry_ = current_block_.Streams.size();
        } else {
          state_ = kChooseEntry;
          ++current_entry_;
        }
      }
      return NextStream(now);
    }
    const int64_t dts_ticks = std::max<int64_t>(reader_->PacketDts90k(&pending_), 0);
    const int64_t pts_ticks = std::max<int64_t>(reader_->PacketPts90k(&pending_), dts_ticks);
    const bool is_video = pending_.stream_index == video_index_ && video_index_ >= 0;
    // A file laid out unlike the one before it may reach back behind what
    // the output already has: audio that would is dropped (at most the
    // head of the file), video moves the whole file later.
    uint64_t& last_dts = is_video ? last_video_dts_ : last_audio_dts_;
    if (has_last_dts_[is_video ? 1 : 0] && position_ + static_cast<uint64_t>(dts_ticks) <= last_dts) {
      if (!is_video) {
        DropPending();
        continue;
      }
      position_ = last_dts + 1 - static_cast<uint64_t>(dts_ticks);
    }
    const uint64_t dts = position_ + static_cast<uint64_t>(dts_ticks);
    const uint64_t pts = position_ + static_cast<uint64_t>(pts_ticks);
    const bool boundary = video_index_ < 0 || (is_video && (pending_.flags & AV_PKT_FLAG_KEY) != 0);
    if (boundary) {
      if (state_ == kMainBack) {
        // The live source is back: it takes over at this boundary.
        default_vod_ = false;
        CloseVod();
        return PlayLive(now);
      }
      if (state_ == kEndBlock) return NextStream(now);
      if (block_total_duration_ > 0 && static_cast<int64_t>((pts - block_start_pos_) / 90) >= block_total_duration_) {
        state_ = kEndBlock;
        return NextStream(now);
      }
      if (block_duration_ > 0 && static_cast<int64_t>((pts - iteration_start_pos_) / 90) >= block_duration_) {
        state_ = kChooseEntry;
        current_entry_ = current_block_.Streams.size();
        return NextStream(now);
      }
      // A file playing for a live entry also ends with that entry's limit.
      const int64_t limit = default_vod_ ? EntryLimit() : 0;
      if (limit > 0 && static_cast<int64_t>((pts - entry_start_pos_) / 90) >= limit) {
        state_ = kChooseEntry;
        ++current_entry_;
        return NextStream(now);
      }
    }
    // Pacing on the decode time against the monotonic clock. The tracks of
    // a file interleave, so a packet may come a little behind the anchor:
    // it is simply due. Re-anchoring on it would move the anchor later at
    // every such step and slow the output down over time; a real step back
    // of two seconds or more is caught by the reset below.
    const int64_t dts_signed = static_cast<int64_t>(dts);
    if (pace_steady_ == 0 || now < pace_steady_) {
      pace_steady_ = now;
      pace_dts_ = dts_signed;
    }
    const int64_t elapsed = (now - pace_steady_) * 9 / 100000;
    const int64_t diff = dts_signed - pace_dts_;
    if ((diff - elapsed) / 90000 >= 2 || (elapsed - diff) / 90000 >= 2) {
      pace_steady_ = now;
      pace_dts_ = dts_signed;
      metadata_.lastSent = 0;
      LogError("ServerBlockProcessor: dts/steady delta is reset for vod file url=[%s]", current_source_.c_str());
      return 20;
    }
    // The wait runs to the packet's own time, not to its lead, so the next
    // wake again takes everything due shortly after it. Rounded up: a wait
    // rounded down to 0 would have the thread step again at once, spinning
    // through the last part of every millisecond.
    if (elapsed + kPaceLeadMs * 90 < diff) return (diff - elapsed + 89) / 90;
    if (!PushPacket(now, dts, pts)) return 0;
    last_dts = dts;
    has_last_dts_[is_video ? 1 : 0] = true;
  }
  // Too many packets due at once: the thread gets its turn first.
  return 0;
}

bool ServerBlockProcessor::PushPacket(int64_t now, uint64_t dts, uint64_t pts) {
  const uint8_t* data = pending_.data;
  const uint32_t size = static_cast<uint32_t>(pending_.size);
  const int index = pending_.stream_index;
  bool ok = true;
  if (index == audio_index_ && audio_index_ >= 0) {
    ResendCheck(now);
    if (!output_->PushAudio(data, size, pts)) {
      state_ = kFailed;
      LogError("ServerBlockProcessor: processAudioMessage failed for vod file [%s], stream=[%s/%s]",
               current_source_.c_str(), app_.c_str(), stream_.c_str());
      ok = false;
    }
  } else if (index == video_index_ && video_index_ >= 0) {
    const uint8_t key = (pending_.flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
    const uint32_t offset = static_cast<uint32_t>(pts - dts);
    if (video_codec_ == AV_CODEC_ID_AV1) {
      if (!output_->PushVideoAv1(data, size, dts, key)) {
        state_ = kFailed;
        LogError("ServerBlockProcessor: processVideoMessageAV1 failed for vod file [%s], stream=[%s/%s]",
                 current_source_.c_str(), app_.c_str(), stream_.c_str());
        ok = false;
      }
    } else {
      const bool pushed = video_codec_ == AV_CODEC_ID_HEVC ? output_->PushVideoHevc(data, size, dts, offset, key)
                                                           : output_->PushVideoAvc(data, size, dts, offset, key);
      if (!pushed) {
        state_ = kFailed;
        LogError("ServerBlockProcessor: processVideoMessage failed for vod file [%s], stream=[%s/%s]",
                 current_source_.c_str(), app_.c_str(), stream_.c_str());
        ok = false;
      }
    }
  }
  if (ok) pushed_in_pass_ = true;
  DropPending();
  return ok;
}

void ServerBlockProcessor::TakeMetadata(const std::string& title, const std::string& url, int64_t resend_interval) {
  metadata_.title = title;
  metadata_.url = url;
  metadata_.resendInterval = resend_interval;
}

void ServerBlockProcessor::ResendCheck(int64_t now) {
  const std::string body = output_->TakeIcecastMetadata();
  if (!body.empty()) {
    std::string title, url;
    if (rtmp_read_stream_title(reinterpret_cast<const uint8_t*>(body.data()), body.size(), title, url)) {
      SetMetadataText(body, title, url, now);
    }
    return;
  }
  if (metadata_.title.empty() && metadata_.url.empty() && !metadata_.lastSentNonEmpty) return;
  if (metadata_.lastSent != 0 && now - metadata_.lastSent < metadata_.resendInterval * 1000000000) return;
  SendAmfMetadata(now);
}

void ServerBlockProcessor::SendAmfMetadata(int64_t now) {
  uint8_t buffer[kAmfMetadataSize];
  uint8_t* cursor = buffer;
  if (!rtmp_write_stream_title(cursor, buffer + sizeof(buffer), metadata_.title, metadata_.url)) {
    // Too long to send: the title and URL give way to an empty body.
    metadata_.title.clear();
    metadata_.url.clear();
    cursor = buffer;
    if (!rtmp_write_stream_title(cursor, buffer + sizeof(buffer), metadata_.title, metadata_.url)) return;
  }
  output_->SetIcecastMetadata(buffer, static_cast<uint32_t>(cursor - buffer));
  metadata_.lastSentNonEmpty = !metadata_.title.empty() || !metadata_.url.empty();
  metadata_.lastSent = now;
}

void ServerBlockProcessor::SetMetadataText(const std::string& body, const std::string& title, const std::string& url,
                                           int64_t now) {
  metadata_.title = title;
  metadata_.url = url;
  SendId3Metadata();
  output_->SetIcecastMetadata(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  metadata_.lastSentNonEmpty = !title.empty() || !url.empty();
  metadata_.lastSent = now;
}

void ServerBlockProcessor::SendId3Metadata() {
  if (!output_) return;
  Id3Tag tag;
  if (!metadata_.title.empty() || !metadata_.url.empty()) {
    tag.SetTitle(metadata_.title);
    if (!metadata_.url.empty()) tag.SetArtworkUrl640(metadata_.url);
  } else if (metadata_.lastSentNonEmpty) {
    // One space blanks the title downstream.
    tag.SetTitle(" ");
  } else {
    return;
  }
  output_->SetId3Metadata(tag);
}
