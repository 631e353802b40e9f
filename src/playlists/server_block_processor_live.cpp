// Live entries of the block processor: finding the source (or its on-demand
// pull), the default stream while it is missing, reading its ring through
// the live queue and mapping the queue's epochs onto the output timeline.
#include <algorithm>
#include <string_view>

#include "core/base/logger.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "formats/id3_timestamp.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "playlists/server_block_processor.h"
#include "rtmp/amf0/amf0.h"

namespace {

constexpr uint32_t kTimescale = 90000;
constexpr int64_t kRetryNs = 1000000000;
// Items read from a ring in one step; the rest waits for the next one.
constexpr int kMaxItemsPerStep = 100000;

uint64_t To90k(uint64_t time, uint32_t timescale) {
  if (timescale == 0 || timescale == kTimescale) return time;
  return time / timescale * kTimescale + time % timescale * kTimescale / timescale;
}

bool IsAudioItem(RtmpBufferItemType type) { return type == RtmpBufferItemType::AudioFrame; }

}  // namespace

void ServerBlockProcessor::ClearDefaultFlags() {
  default_vod_ = false;
  default_live_ = false;
  last_main_retry_ = 0;
}

int64_t ServerBlockProcessor::EntryLimit() const {
  const ServerPlaylistStream* entry = CurrentEntry();
  if (entry == nullptr) return 0;
  int64_t limit = entry->Duration;
  if (entry->TotalDuration > 0) limit = limit > 0 ? std::min(limit, entry->TotalDuration) : entry->TotalDuration;
  return limit;
}

void ServerBlockProcessor::AcquireMainSource(const std::string& name) {
  ReleaseMainSource();
  std::string app, stream;
  if (!SplitStreamName(name, app, stream)) return;
  main_source_ = RtmpStreamBufferRegistry::Instance().Find(app, stream);
  main_pull_ = LivePullManager::Instance().RequestOnDemand(app, stream, main_source_);
  if (!main_source_) {
    // A pull may hand back a handle before its ring exists.
    ReleaseMainSource();
    return;
  }
  if (main_source_->IsRemoved()) {
    ReleaseMainSource();
    return;
  }
  // The next headers go to the output again, whoever gives them.
  last_aac_config_.clear();
  last_video_config_.clear();
  mp3_sample_rate_ = -1;
}

void ServerBlockProcessor::ReleaseMainSource() {
  if (main_source_ && reading_source_ == main_source_.get()) {
    // What the queue still holds of this ring is not wanted any more; the
    // timeline moves past what was played of it.
    live_queue_.Flush(queue_out_);
    queue_out_.clear();
    CloseEpoch();
    reading_source_ = nullptr;
  }
  main_source_.reset();
  if (main_pull_ != nullptr) {
    LivePullManager::Instance().ReleaseOnDemand(main_pull_);
    main_pull_ = nullptr;
  }
}

void ServerBlockProcessor::ReleaseDefaultSource() {
  if (default_source_ && reading_source_ == default_source_.get()) {
    live_queue_.Flush(queue_out_);
    queue_out_.clear();
    CloseEpoch();
    reading_source_ = nullptr;
  }
  default_source_.reset();
  if (default_pull_ != nullptr) {
    LivePullManager::Instance().ReleaseOnDemand(default_pull_);
    default_pull_ = nullptr;
  }
}

void ServerBlockProcessor::ReleaseSources() {
  ReleaseMainSource();
  ReleaseDefaultSource();
  if (reading_source_ != nullptr) {
    live_queue_.Flush(queue_out_);
    queue_out_.clear();
    CloseEpoch();
    reading_source_ = nullptr;
  }
}

int64_t ServerBlockProcessor::StartDefaultStream(int64_t now) {
  const ServerPlaylistDefaultStream& fallback = current_block_.DefaultStream;
  if (!fallback.IsValid()) {
    state_ = kChooseEntry;
    ++current_entry_;
    return NextStream(now);
  }
  if (fallback.Type == kPlaylistStreamVod) {
    OpenVodFile(fallback.Source, fallback.AudioStreamId, fallback.VideoStreamId, fallback.Start, 0, 0, 0);
    if (!reader_) {
      state_ = kChooseEntry;
      ++current_entry_;
      return NextStream(now);
    }
    live_played_in_pass_ = true;
    default_vod_ = true;
    default_live_ = false;
    state_ = kEntryStarting;
    last_main_retry_ = now;
    current_source_ = fallback.Source;
    TakeMetadata(fallback.StreamTitle, fallback.StreamUrl, fallback.ResendMetadaInterval);
    pace_steady_ = pace_dts_ = 0;
    ReportStatus(now);
    return PlayVod(now);
  }
  if (fallback.Type != kPlaylistStreamLive) {
    state_ = kFailed;
    return 0;
  }
  AcquireMainSource(fallback.Source);
  if (!main_source_) {
    state_ = kChooseEntry;
    ++current_entry_;
    return NextStream(now);
  }
  ReleaseDefaultSource();
  default_source_ = std::move(main_source_);
  default_pull_ = main_pull_;
  main_pull_ = nullptr;
  live_played_in_pass_ = true;
  default_live_ = true;
  default_vod_ = false;
  state_ = kPlaying;
  last_main_retry_ = now;
  current_source_ = fallback.Source;
  TakeMetadata(fallback.StreamTitle, fallback.StreamUrl, fallback.ResendMetadaInterval);
  ReportStatus(now);
  return PlayLive(now);
}

int64_t ServerBlockProcessor::PlayLive(int64_t now) {
  if (live_depth_ >= kMaxLiveDepth) {
    ReleaseSources();
    state_ = kFailed;
    return 0;
  }
  ++live_depth_;
  const int64_t wait = PlayLiveStep(now);
  --live_depth_;
  return wait;
}

int64_t ServerBlockProcessor::PlayLiveStep(int64_t now) {
  const ServerPlaylistStream* entry = CurrentEntry();
  if (entry == nullptr) {
    if (state_ == kEndBlock) return NextStream(now);
    state_ = kFailed;
    return 0;
  }
  if (!default_vod_ && !default_live_) {
    if (state_ == kEntryStarting) {
      ReleaseSources();
      AcquireMainSource(entry->Source);
      if (!main_source_) return StartDefaultStream(now);
      current_source_ = entry->Source;
      TakeMetadata(entry->StreamTitle, entry->StreamUrl, entry->ResendMetadaInterval);
      live_played_in_pass_ = true;
      state_ = kPlaying;
      ReportStatus(now);
    } else if (state_ == kMainBack) {
      current_source_ = entry->Source;
      TakeMetadata(entry->StreamTitle, entry->StreamUrl, entry->ResendMetadaInterval);
      ReleaseDefaultSource();
      state_ = kPlaying;
      ReportStatus(now);
    }
  } else {
    if (!main_source_ && state_ != kEndBlock && now - last_main_retry_ >= kRetryNs) {
      last_main_retry_ = now;
      AcquireMainSource(entry->Source);
      if (main_source_) state_ = kMainBack;
    }
    // The file switches at its next boundary.
    if (default_vod_) return PlayVod(now);
  }
  RtmpStreamBufferPtr src = default_live_ ? default_source_ : main_source_;
  if (!src) {
    ReleaseSources();
    state_ = kFailed;
    return 0;
  }
  if (src->IsRemoved()) {
    // Its publisher left.
    if (!output_info_) {
      ReleaseSources();
      if (default_live_) {
        state_ = kChooseEntry;
        ++current_entry_;
        return NextStream(now);
      }
      return StartDefaultStream(now);
    }
    if (!ReadLive(src, now, true)) {
      ReleaseSources();
      state_ = kFailed;
      return 0;
    }
    if (state_ == kMainBack) {
      ReleaseDefaultSource();
      default_live_ = false;
      return PlayLive(now);
    }
    if (state_ == kEndBlock || state_ == kChooseEntry) {
      ReleaseSources();
      return NextStream(now);
    }
    ReleaseSources();
    default_live_ = false;
    AcquireMainSource(entry->Source);
    if (!main_source_) return StartDefaultStream(now);
    current_source_ = entry->Source;
    TakeMetadata(entry->StreamTitle, entry->StreamUrl, entry->ResendMetadaInterval);
    state_ = kPlaying;
    ReportStatus(now);
    src = main_source_;
  }
  if (!RegisterOutput()) {
    ReleaseSources();
    state_ = kFailed;
    return 0;
  }
  int64_t wait = 20;
  if (!ReadLive(src, now, false)) {
    ReleaseSources();
    state_ = kFailed;
    LogError("ServerBlockProcessor: live source [%s] overran, stream=[%s/%s]", current_source_.c_str(), app_.c_str(),
             stream_.c_str());
    return 0;
  }
  if (source_ended_) {
    if (state_ == kMainBack) {
      ReleaseDefaultSource();
      default_live_ = false;
      return PlayLive(now);
    }
    if (state_ == kEndBlock || state_ == kChooseEntry) {
      ReleaseSources();
      return NextStream(now);
    }
  }
  return wait;
}

void ServerBlockProcessor::HandleMetadataBody(const uint8_t* body, uint32_t size, int64_t now) {
  if (!output_) return;
  std::string title, url;
  if (rtmp_read_stream_title(body, size, title, url)) {
    SetMetadataText(std::string(reinterpret_cast<const char*>(body), size), title, url, now);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(body), size);
  if (text == raw_metadata_) return;
  raw_metadata_.assign(text);
  output_->SetIcecastMetadata(body, size);
}

bool ServerBlockProcessor::ReadLive(const RtmpStreamBufferPtr& src, int64_t now, bool final_read) {
  if (src.get() != reading_source_) {
    if (reading_source_ != nullptr || live_queue_.HeldItemCount() > 0) {
      live_queue_.Flush(queue_out_);
      queue_out_.clear();
    }
    CloseEpoch();
    reading_source_ = src.get();
    metadata_seq_ = video_header_seq_ = audio_header_seq_ = cursor_ = -1;
    wait_for_key_ = true;
    key_seen_ = false;
    source_ended_ = false;
    epochs_.Reset();
    if (final_read || state_ == kMainBack || state_ == kEndBlock) return true;
    live_queue_.init(current_block_.AudioExistsHint, current_block_.VideoExistsHint, current_block_.Skip);
    SendId3Metadata();
    metadata_.lastSent = 0;
  }
  if (metadata_seq_ == -1 && output_) {
    RtmpBufferItemPtr metadata = src->GetMetadata();
    if (metadata) {
      metadata_seq_ = static_cast<int64_t>(metadata->GetSequence());
      if (metadata->GetSize() > 0) HandleMetadataBody(metadata->GetData(), metadata->GetSize(), now);
    }
  }
  RtmpBufferItemPtr item;
  for (int read = 0; read < kMaxItemsPerStep; ++read) {
    if (cursor_ == -1) {
      if (src->Next(cursor_, item, 0) != kRingItem || !item) {
        cursor_ = -1;
        return true;
      }
    } else {
      if (!key_seen_ && (state_ == kMainBack || state_ == kEndBlock)) {
        item.reset();
        break;
      }
      const int result = src->NextChecked(cursor_, item);
      if (result == kRingNothingNew) {
        if (final_read) {
          source_ended_ = true;
          OutputItems(*src, nullptr);
        }
        return true;
      }
      if (result != kRingItem || !item) {
        OutputItems(*src, nullptr);
        return false;
      }
    }
    const RtmpBufferItemType type = item->GetType();
    const int64_t sequence = static_cast<int64_t>(item->GetSequence());
    switch (type) {
      case RtmpBufferItemType::Metadata:
        if (sequence > metadata_seq_) {
          if (output_) HandleMetadataBody(item->GetData(), item->GetSize(), now);
          metadata_seq_ = sequence;
        }
        continue;
      case RtmpBufferItemType::AacSequenceHeader:
        if (sequence == audio_header_seq_) continue;
        audio_header_seq_ = sequence;
        break;
      case RtmpBufferItemType::AvcSequenceHeader:
      case RtmpBufferItemType::HevcSequenceHeader:
      case RtmpBufferItemType::Av1SequenceHeader:
        if (sequence == video_header_seq_) continue;
        video_header_seq_ = sequence;
        break;
      case RtmpBufferItemType::AvcKeyFrame:
      case RtmpBufferItemType::HevcKeyFrame:
      case RtmpBufferItemType::Av1KeyFrame:
        if (output_) ResendCheck(now);
        key_seen_ = true;
        wait_for_key_ = false;
        if (state_ == kMainBack || state_ == kEndBlock) {
          // The switch happens on a key frame: this one is the next
          // source's to give.
          source_ended_ = true;
          OutputItems(*src, nullptr);
          return true;
        }
        if (video_header_seq_ == -1) {
          RtmpBufferItemPtr header = src->GetVideoSequenceHeader();
          if (header) {
            video_header_seq_ = static_cast<int64_t>(header->GetSequence());
            if (!OutputItems(*src, header)) {
              source_ended_ = true;
              return true;
            }
          }
        }
        break;
      case RtmpBufferItemType::AvcInterFrame:
      case RtmpBufferItemType::HevcInterFrame:
      case RtmpBufferItemType::Av1InterFrame:
        if (wait_for_key_) continue;
        break;
      case RtmpBufferItemType::AudioFrame:
        if (output_) ResendCheck(now);
        if (audio_header_seq_ == -1) {
          RtmpBufferItemPtr header = src->GetAudioSequenceHeader();
          if (header) {
            audio_header_seq_ = static_cast<int64_t>(header->GetSequence());
            if (!OutputItems(*src, header)) {
              source_ended_ = true;
              return true;
            }
          }
        }
        break;
      case RtmpBufferItemType::IcyMetadata: {
        const std::string_view text(reinterpret_cast<const char*>(item->GetPayload()), item->GetPayloadSize());
        std::string title, url;
        ParseIcyMetadataField(text, "StreamTitle='", title);
        ParseIcyMetadataField(text, "StreamUrl='", url);
        metadata_.title = std::move(title);
        metadata_.url = std::move(url);
        if (output_) {
          SendId3Metadata();
          SendAmfMetadata(now);
        }
        continue;
      }
      default:
        continue;
    }
    if (!OutputItems(*src, item)) {
      source_ended_ = true;
      return true;
    }
  }
  if (!item) {
    // Left to switch sources: what may go out of this one goes now.
    source_ended_ = true;
    OutputItems(*src, nullptr);
  }
  return true;
}

bool ServerBlockProcessor::OutputItems(RtmpStreamBuffer& src, const RtmpBufferItemPtr& item) {
  const bool flushing = !item;
  if (flushing) {
    live_queue_.Flush(queue_out_);
  } else {
    live_queue_.Push(item, queue_out_);
  }
  for (const LiveQueueOutputItem& element : queue_out_) {
    if (!OutputOne(src, element, flushing)) {
      queue_out_.clear();
      return false;
    }
  }
  queue_out_.clear();
  if (flushing) CloseEpoch();
  return true;
}

bool ServerBlockProcessor::OutputOne(RtmpStreamBuffer& src, const LiveQueueOutputItem& element, bool flushing) {
  if (!output_) return true;
  const RtmpBufferItem& item = *element.item;
  const RtmpBufferItemType type = item.GetType();
  const uint8_t* data = item.GetData();
  const uint32_t size = item.GetSize();
  switch (type) {
    case RtmpBufferItemType::AvcSequenceHeader:
      if (size > 5) output_->SetVideoAvc(data + 5, size - 5, kTimescale);
      last_video_config_.clear();
      return true;
    case RtmpBufferItemType::HevcSequenceHeader:
      if (const HevcParameterSets* sets = item.GetCodecParameters()) {
        output_->SetVideoHevc(sets->vps, sets->sps, sets->pps, kTimescale);
      }
      last_video_config_.clear();
      return true;
    case RtmpBufferItemType::Av1SequenceHeader:
      if (item.GetPayloadSize() > 0) output_->SetVideoAv1(item.GetPayload(), item.GetPayloadSize(), kTimescale);
      last_video_config_.clear();
      return true;
    case RtmpBufferItemType::AacSequenceHeader:
      if (size > 2) output_->SetAudioAac(data + 2, size - 2, kTimescale);
      audio_codec_ = AV_CODEC_ID_AAC;
      last_aac_config_.clear();
      mp3_sample_rate_ = -1;
      return true;
    default:
      break;
  }
  const bool audio = IsAudioItem(type);
  if (audio && src.IsAudioMp3()) {
    uint32_t rate = 0, channels = 0;
    src.GetAudioFormat(rate, channels);
    if (audio_codec_ != AV_CODEC_ID_MP3 || static_cast<int32_t>(rate) != mp3_sample_rate_) {
      output_->SetAudioMp3(rate, kTimescale);
      audio_codec_ = AV_CODEC_ID_MP3;
      mp3_sample_rate_ = static_cast<int32_t>(rate);
      last_aac_config_.clear();
    }
  }
  const uint32_t timescale = audio ? src.GetAudioTimescale() : src.GetVideoTimescale();
  const uint64_t ts = To90k(item.GetTimestamp(), timescale);
  const uint64_t pts = ts + To90k(item.GetCompositionOffset(), timescale);
  uint64_t a = 0, b = 0;
  epochs_.Map(element.epoch, audio, ts, pts, position_, a, b);
  const bool key = IsLiveQueueVideoKeyFrame(type);
  if (state_ != kEndBlock && state_ != kMainBack && (!key_seen_ || key)) {
    int32_t next = -1;
    if (block_total_duration_ > 0 && static_cast<int64_t>((b - block_start_pos_) / 90) >= block_total_duration_) {
      next = kEndBlock;
    } else if (block_duration_ > 0 &&
               static_cast<int64_t>((b - iteration_start_pos_) / 90) >= block_duration_) {
      next = kChooseEntry;
      current_entry_ = current_block_.Streams.size();
    } else {
      const int64_t limit = EntryLimit();
      if (limit > 0 && static_cast<int64_t>((b - entry_start_pos_) / 90) >= limit) {
        next = kChooseEntry;
        ++current_entry_;
      }
    }
    if (next != -1) {
      CloseEpoch();
      // What the queue still holds is past the limit.
      if (!flushing) {
        ServerPlaylistLiveQueue::Output dropped;
        live_queue_.Flush(dropped);
      }
      state_ = next;
      return false;
    }
  }
  // The output never takes a decode time that goes back on a track (a
  // source stepping back within an epoch): audio that would is dropped,
  // video moves the timeline on by one frame interval.
  uint64_t& last_dts = audio ? last_audio_dts_ : last_video_dts_;
  bool& has_last = has_last_dts_[audio ? 0 : 1];
  if (has_last && a <= last_dts) {
    if (audio) return true;
    const uint64_t shift = last_dts + 1 - a;
    position_ += shift;
    a += shift;
    b += shift;
  }
  if (audio) {
    const uint32_t header = src.IsAudioAac() ? 2 : 1;
    if (size > header) output_->PushAudio(data + header, size - header, a);
  } else if (type == RtmpBufferItemType::HevcKeyFrame || type == RtmpBufferItemType::HevcInterFrame) {
    output_->PushVideoHevc(item.GetPayload(), item.GetPayloadSize(), a, static_cast<uint32_t>(b - a), key ? 1 : 0);
  } else if (type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::AvcInterFrame) {
    if (size > 5) output_->PushVideoAvc(data + 5, size - 5, a, static_cast<uint32_t>(b - a), key ? 1 : 0);
  } else if (type == RtmpBufferItemType::Av1KeyFrame || type == RtmpBufferItemType::Av1InterFrame) {
    output_->PushVideoAv1(item.GetPayload(), item.GetPayloadSize(), a, key ? 1 : 0);
  } else {
    return true;
  }
  last_dts = a;
  has_last = true;
  pushed_in_pass_ = true;
  return true;
}
