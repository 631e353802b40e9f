// The advertisement insertion of RTMPSender: the states that choose the
// next item while advertising is on, the session's stream time, the breaks
// of its schedule, and the waits for contents still loading.
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/avc_config.h"
#include "formats/bit_access.h"
#include "formats/scte35.h"
#include "rtmp/rtmp_sender.h"

namespace {

bool IsVideoFrame(RtmpBufferItemType type) {
  const uint32_t code = static_cast<uint32_t>(type);
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::AvcInterFrame ||
         (code >= static_cast<uint32_t>(RtmpBufferItemType::HevcInterFrame) &&
          code <= static_cast<uint32_t>(RtmpBufferItemType::Vp9InterFrame));
}

bool IsAudioFrame(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AudioFrame || type == RtmpBufferItemType::Ac3Frame ||
         type == RtmpBufferItemType::Eac3Frame || type == RtmpBufferItemType::G711Frame;
}

bool IsKeyFrame(const RtmpBufferItem& item) { return item.GetSize() != 0 && IsVideoKeyFrameItem(item.GetType()); }

uint64_t Ms(uint64_t value, uint32_t timescale) { return timescale == 1000 ? value : RescaleTime(value, 1000, timescale); }

// The content metadata is built in an area of this size.
constexpr size_t kContentMetadataArea = 1500;
// FLV video tag header in front of an AVC decoder configuration record.
constexpr uint32_t kVideoTagHeaderSize = 5;
// A video sequence header no longer than this holds no usable record.
constexpr uint32_t kShortestVideoHeaderItem = 10;
// Seconds of stream time and UTC each request for breaks looks ahead.
constexpr uint64_t kRequestWindowSeconds = 6;
// MPEG-TS stream types of the content audio named in its metadata.
constexpr uint8_t kStreamTypeAac = 15;
constexpr uint8_t kStreamTypeMp3 = 4;
// 33-bit PTS arithmetic of SCTE-35 splice times.
constexpr uint64_t kPtsMask = (uint64_t(1) << 33) - 1;

// AMF0 writing into a fixed area; every write checks the room left.
class Amf0Area {
 public:
  Amf0Area(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  bool Bytes(const void* bytes, size_t length) {
    if (!ok_ || capacity_ - size_ < length) return ok_ = false;
    std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
  }
  bool U8(uint8_t value) { return Bytes(&value, 1); }
  bool Name(const char* text) {
    const size_t size = std::strlen(text);
    const uint8_t length[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    return Bytes(length, 2) && Bytes(text, size);
  }
  bool String(const char* text) { return U8(0x02) && Name(text); }
  bool Number(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    uint8_t bytes[9] = {0x00};
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return Bytes(bytes, sizeof(bytes));
  }
  bool NumberMember(const char* name, double value) { return Name(name) && Number(value); }
  bool StringMember(const char* name, const char* value) { return Name(name) && String(value); }
  bool ok() const { return ok_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t capacity_;
  size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace

// ---- Stream time ----

void RTMPSender::UpdateStreamTime(uint64_t timestamp, uint32_t timescale) {
  RtmpAdPlayback& ad = adPlayback;
  const uint64_t ms = Ms(timestamp, timescale);
  if (!ad.streamTimeStarted) {
    ad.streamTimeStarted = true;
  } else if (ms > ad.lastLiveTime) {
    ad.streamTime += ms - ad.lastLiveTime;
  }
  ad.lastLiveTime = ms;
}

uint64_t RTMPSender::ToStreamTime(uint64_t timestamp, uint32_t timescale) const {
  const RtmpAdPlayback& ad = adPlayback;
  const uint64_t t = Ms(timestamp, timescale);
  // A time more than 30 s behind the last live one, or before the session's
  // start, is taken as now.
  if (t + 30000 >= ad.lastLiveTime && t + ad.streamTime >= ad.lastLiveTime) {
    return t + ad.streamTime - ad.lastLiveTime;
  }
  return ad.streamTime;
}

void RTMPSender::NoteVideoWritten(const RtmpBufferItem& item) {
  // Content items are stamped in ms, live ones in the stream's timescale.
  const uint32_t timescale = currentKind == kContentMedia ? 1000 : buffer->GetVideoTimescale();
  const uint64_t at = ToStreamTime(item.GetTimestamp() + item.GetCompositionOffset(), timescale);
  if (at > adPlayback.lastVideoTime) adPlayback.lastVideoTime = at;
}

// ---- Live items ----

void RTMPSender::TrackLiveItem(const RtmpBufferItemPtr& item) {
  RtmpAdPlayback& ad = adPlayback;
  const RtmpBufferItemType type = item->GetType();
  if (IsVideoFrame(type)) {
    if (IsKeyFrame(*item)) ad.lastLiveKeyFrame = item;
    if (!ad.streamTimeStarted || !buffer->HasAudio()) {
      UpdateStreamTime(item->GetTimestamp(), buffer->GetVideoTimescale());
    }
  } else if (IsAudioFrame(type)) {
    UpdateStreamTime(item->GetTimestamp(), buffer->GetAudioTimescale());
  } else if (type == RtmpBufferItemType::SpliceInfo) {
    TrackSplice(*item);
  }
}

void RTMPSender::TrackSplice(const RtmpBufferItem& item) {
  BitReader reader(item.GetData(), item.GetSize());
  uint32_t section_size = 0;
  uint64_t pts_adjustment = 0;
  uint8_t command_type = 0;
  uint32_t event_id = 0;
  bool cancel = false;
  bool out_of_network = false;
  bool immediate = false;
  uint64_t pts_time = 0;
  uint64_t duration = 0;
  bool auto_return = false;
  if (!ReadSpliceInfoSectionHeader(reader, section_size, pts_adjustment, command_type) || section_size > item.GetSize()) {
    LogError("[SCTE35] failed to read splice info section, client: %d", socket);
    return;
  }
  if (command_type != kSpliceInsertCommandType) return;
  if (!ParseSpliceInsert(reader, event_id, cancel, out_of_network, immediate, pts_time, duration, auto_return)) {
    LogError("[SCTE35] failed to read splice info section, client: %d", socket);
    return;
  }
  if (cancel) {
    adPlayback.scheduled->RemoveSpliceEvents(static_cast<int>(event_id));
    return;
  }
  if (!out_of_network) return;
  const uint64_t stream_time =
      immediate ? adPlayback.streamTime : ToStreamTime((pts_time + pts_adjustment) & kPtsMask, 90000);
  LogDebug("s=%d: splice_out_point, event_id=%d, stream_time=%lld", socket, static_cast<int>(event_id),
           static_cast<long long>(stream_time));
  adPlayback.scheduled->AddSpliceContents(static_cast<int>(event_id), stream_time / 1000);
}

bool RTMPSender::IsSpliceIn(const RtmpBufferItem& item) const {
  if (item.GetType() != RtmpBufferItemType::SpliceInfo) return false;
  SpliceCommandList commands;
  uint32_t section_size = 0;
  if (!ParseSpliceInfoSection(commands, section_size, item.GetData(), item.GetSize(), resolvedApp, stream, 0)) {
    return false;
  }
  for (const std::shared_ptr<SpliceCommand>& command : commands) {
    if (command != nullptr && command->GetCommandType() == kSpliceCueIn) return true;
  }
  return false;
}

RTMPSender::Choice RTMPSender::ReadLiveItem(RtmpBufferItemPtr& item, bool& result) {
  switch (SelectNextItem(item)) {
    case kRingItem: return Choice::kAgain;
    case kRingOverrun: result = OnRingOverrun(); return Choice::kReturn;
    default:
      sendState = kIdle;
      result = ArmRead();
      return Choice::kReturn;
  }
}

// ---- Breaks ----

bool RTMPSender::RequestContents(int64_t now, uint64_t streamTimeMs) {
  RtmpAdPlayback& ad = adPlayback;
  ad.current.reset();
  const uint64_t s = streamTimeMs / 1000;
  const uint64_t unix_now = now > 0 ? static_cast<uint64_t>(now) : 0;
  if (s >= ad.nextRequestTime) {
    LogDebug("s=%d, request contents %lld %lld", socket, static_cast<long long>(ad.nextRequestTime),
             static_cast<long long>(s + kRequestWindowSeconds));
    if (ad.wallClockWindowEnd == 0) ad.wallClockWindowEnd = unix_now;
    const uint64_t base = unix_now > s ? unix_now - s : 0;
    ad.scheduled->AddScheduledContents(ad.nextRequestTime, s + kRequestWindowSeconds, ad.wallClockWindowEnd,
                                       unix_now + kRequestWindowSeconds, base);
    ad.nextRequestTime = s + kRequestWindowSeconds;
    ad.wallClockWindowEnd = unix_now + kRequestWindowSeconds;
  }
  uint64_t first = 0;
  if (!ad.scheduled->GetFirstTime(first)) return false;
  if (first > streamTimeMs / 1000 || first * 1000 > streamTimeMs) return false;
  auto content = std::make_unique<RtmpAdContent>();
  if (!ad.scheduled->TakeFirst(*buffer, content->due) || !content->due.content) return false;
  ad.current = std::move(content);
  const IAdvertisingInlineContent& taken = *ad.current->due.content;
  LogVerbose("s=%d stream='%s/%s' play new content id='%s' uri='%s' stream_time=%llu", socket, app.c_str(),
             stream.c_str(), taken.GetId().c_str(), taken.GetUri().c_str(),
             static_cast<unsigned long long>(streamTimeMs));
  return true;
}

bool RTMPSender::MakeContentMetadata(BaseReader& reader, RtmpBufferItemPtr& item) {
  item.reset();
  uint8_t area[kContentMetadataArea];
  Amf0Area out(area, sizeof(area));
  out.String("onMetaData");
  out.U8(0x03);
  RtmpBufferItemPtr header;
  if (reader.GetVideoSequenceHeader(header) && header && header->GetType() == RtmpBufferItemType::AvcSequenceHeader) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (header->GetSize() <= kShortestVideoHeaderItem) {
      LogError("[VM] wrong message size %d", static_cast<int>(header->GetSize()));
    } else if (ParseAvcDecoderConfig(header->GetData() + kVideoTagHeaderSize,
                                     header->GetSize() - kVideoTagHeaderSize, width, height, nullptr) &&
               width != 0 && height != 0) {
      // A record whose SPS does not parse reads as 0 x 0: no size then.
      out.NumberMember("width", width);
      out.NumberMember("height", height);
      out.StringMember("videocodecid", "avc1");
    }
  }
  const uint8_t audio = reader.GetAudioStreamType();
  if (audio == kStreamTypeAac) {
    out.StringMember("audiocodecid", "mp4a");
  } else if (audio == kStreamTypeMp3) {
    out.StringMember("audiocodecid", ".mp3");
  }
  const uint8_t end[3] = {0x00, 0x00, 0x09};
  out.Bytes(end, sizeof(end));
  if (!out.ok()) return false;
  item = RtmpBufferItem::MakeData(area, static_cast<uint32_t>(out.size()), RtmpBufferItemType::Metadata, 0);
  return item != nullptr;
}

// ---- The states ----

RTMPSender::Choice RTMPSender::ChooseAdItem(int64_t now, bool& result) {
  RtmpAdPlayback& ad = adPlayback;
  if (heldItem) {
    // A frame whose sequence header just went out.
    currentItem = std::move(heldItem);
    return Choice::kWrite;
  }
  switch (ad.state) {
    case RtmpAdPlayback::kLive: return ChooseLiveAdItem(now, result);
    case RtmpAdPlayback::kContentDue: {
      RtmpBufferItemPtr item;
      if (ReadLiveItem(item, result) == Choice::kReturn) return Choice::kReturn;
      TrackLiveItem(item);
      if (IsAudioFrame(item->GetType())) {
        ad.anchor = RationalTime(item->GetTimestamp(), buffer->GetAudioTimescale());
        ad.state = RtmpAdPlayback::kStartContent;
      }
      return Choice::kAgain;
    }
    case RtmpAdPlayback::kContentPlaying: {
      RtmpBufferItemPtr item;
      if (ReadLiveItem(item, result) == Choice::kReturn) return Choice::kReturn;
      TrackLiveItem(item);
      const RtmpBufferItemType type = item->GetType();
      if (IsVideoFrame(type)) {
        if (!buffer->HasAudio()) ad.state = RtmpAdPlayback::kNextContentItem;
      } else if (IsAudioFrame(type)) {
        ad.state = RtmpAdPlayback::kNextContentItem;
      } else if (ad.current && ad.current->due.scte35 && IsSpliceIn(*item)) {
        ad.scheduled->RemoveExpiredSpliceEvents(ad.streamTime, 1000);
        ad.state = RtmpAdPlayback::kContentEnd;
      }
      // Everything else of the live stream waits for the content's end: a
      // live onMetaData now would announce the live picture over the ad's.
      return Choice::kAgain;
    }
    case RtmpAdPlayback::kStartContent: return StartContent(result);
    case RtmpAdPlayback::kVideoHeader: {
      ad.state = RtmpAdPlayback::kAudioHeader;
      RtmpBufferItemPtr header;
      if (ad.current->reader->GetVideoSequenceHeader(header) && header && header->GetSize() > 0) {
        // At the video track's start on the live timeline: a header stamped
        // with the content's own time would take the player's clock back.
        videoHeaderTimestamp = static_cast<uint32_t>(ad.current->videoOffset);
        currentItem = std::move(header);
        currentKind = kContentVideoHeader;
        return Choice::kWrite;
      }
      return Choice::kAgain;
    }
    case RtmpAdPlayback::kAudioHeader: {
      ad.state = RtmpAdPlayback::kNextContentItem;
      RtmpBufferItemPtr header;
      if (ad.current->reader->GetAudioSequenceHeader(header) && header && header->GetSize() > 0) {
        audioHeaderTimestamp = static_cast<uint32_t>(ad.current->audioOffset);
        currentItem = std::move(header);
        currentKind = kContentAudioHeader;
        return Choice::kWrite;
      }
      return Choice::kAgain;
    }
    case RtmpAdPlayback::kNextContentItem: return NextContentItem(result);
    case RtmpAdPlayback::kContentEnd:
      EndContent();
      return Choice::kAgain;
    case RtmpAdPlayback::kContentSkipped:
      ad.state = RequestContents(now, ad.streamTime) ? RtmpAdPlayback::kStartContent : RtmpAdPlayback::kLive;
      return Choice::kAgain;
    default:
      LogDebug("s=%d, unknown ad_state=%d", socket, ad.state);
      result = false;
      return Choice::kReturn;
  }
}

RTMPSender::Choice RTMPSender::ChooseLiveAdItem(int64_t now, bool& result) {
  RtmpAdPlayback& ad = adPlayback;
  RtmpBufferItemPtr item;
  if (deferredLiveItem) {
    item = std::move(deferredLiveItem);
  } else {
    if (ReadLiveItem(item, result) == Choice::kReturn) return Choice::kReturn;
    TrackLiveItem(item);
    const RtmpBufferItemType type = item->GetType();
    const bool key_setting =
        GetConfig().GetAdvertisingRtmpWaitKeyFrameToInsertAd() && buffer->HasVideo();
    if (IsVideoFrame(type)) {
      const uint32_t timescale = buffer->GetVideoTimescale();
      bool ignore_key_setting = false;
      if (ad.skipLiveVideo) {
        // Live video the content's own video already covered.
        if (ToStreamTime(item->GetTimestamp(), timescale) <= ad.skipLimit) return Choice::kAgain;
        ad.skipLiveVideo = false;
        ignore_key_setting = true;
      }
      if (ignore_key_setting || !key_setting || IsKeyFrame(*item)) {
        const uint64_t presentation = item->GetTimestamp() + item->GetCompositionOffset();
        if (RequestContents(now, ToStreamTime(presentation, timescale))) {
          if (buffer->HasAudio()) {
            ad.state = RtmpAdPlayback::kContentDue;
          } else {
            ad.anchor = RationalTime(presentation, timescale);
            ad.state = RtmpAdPlayback::kStartContent;
          }
          return Choice::kAgain;
        }
      }
    } else if (IsAudioFrame(type) && !key_setting) {
      if (RequestContents(now, ad.streamTime)) {
        ad.anchor = RationalTime(item->GetTimestamp(), buffer->GetAudioTimescale());
        ad.state = RtmpAdPlayback::kStartContent;
        return Choice::kAgain;
      }
    }
    if (!metadataOffered) {
      metadataOffered = true;
      RtmpBufferItemPtr metadata = buffer->GetMetadata();
      if (metadata && static_cast<int64_t>(metadata->GetSequence()) > lastMetadataSequence &&
          item->GetType() != RtmpBufferItemType::Metadata) {
        deferredLiveItem = std::move(item);
        currentItem = std::move(metadata);
        return Choice::kWrite;
      }
    }
  }
  if (ad.resendKeyFrame && ad.lastLiveKeyFrame && IsVideoInterFrameItem(item->GetType())) {
    const RtmpBufferItem& key = *ad.lastLiveKeyFrame;
    RtmpBufferItemPtr copy = RtmpBufferItem::Make(
        key.GetData(), key.GetHeaderSize(), key.GetPayload(), key.GetPayloadSize(), item->GetTimestamp(),
        item->GetTimestampMs64(), key.GetCompositionOffset(), key.GetType(), item->GetSequence(),
        RtmpBufferItem::kFrameTail);
    if (copy) {
      LogDebug("s=%d, send last key frame %lld", socket, static_cast<long long>(item->GetTimestampMs64()));
      resentKeyFrame = copy.get();
      item = std::move(copy);
    }
  }
  const RtmpBufferItem* taken = item.get();
  if (!TakeItem(std::move(item), true)) {
    if (taken == resentKeyFrame) resentKeyFrame = nullptr;
    return Choice::kAgain;
  }
  return Choice::kWrite;
}

RTMPSender::Choice RTMPSender::StartContent(bool& result) {
  RtmpAdPlayback& ad = adPlayback;
  if (!ad.current) {
    ad.state = RtmpAdPlayback::kLive;
    return Choice::kAgain;
  }
  RtmpAdContent& content = *ad.current;
  const IAdvertisingInlineContent& source = *content.due.content;
  if (!source.IsLoaded()) {
    LogError("s=%d, failed to load cache item for content %s", socket, source.GetId().c_str());
    // A wait cut short by a pause is started afresh.
    StopWaiting();
    if (!source.IsFile() && !source.GetUri().empty() && content.due.wait >= 1 && observerProxy != nullptr &&
        observerProxy->AddContentObserver(source.GetId(), this)) {
      LogDebug("s=%d, waiting %d sec for content %s", socket, content.due.wait, source.GetId().c_str());
      content.observed = true;
      ad.contentTimer = observerProxy->AddTimer(this, content.due.wait);
      sendState = kAdLoading;
      result = ArmRead();
      return Choice::kReturn;
    }
    result = SkipOrStop();
    return result ? Choice::kAgain : Choice::kReturn;
  }

  const bool video = buffer->HasVideo();
  const bool audio = buffer->HasAudio();
  if (!video && !audio) {
    result = false;
    return Choice::kReturn;
  }
  const uint32_t mask = video && audio ? 3 : video ? 1 : 2;
  if (!content.reader) content.reader = source.CreateReader(mask);
  if (!content.reader) {
    LogError(video && !audio ? "s=%d, top on advertising content error %s" : "s=%d, stop on advertising content error %s",
             socket, source.GetId().c_str());
    result = false;
    return Choice::kReturn;
  }
  BaseReader& reader = *content.reader;
  const uint64_t anchor = ad.anchor.ValueIn(1000);
  if (video && audio) {
    reader.SetVideoTimescale(1000);
    reader.SetAudioTimescale(1000);
    uint64_t sv = 0;
    uint64_t sa = 0;
    uint32_t video_scale = 1000;
    uint32_t audio_scale = 1000;
    if (reader.GetVideoStartTime(sv, video_scale) && reader.GetAudioStartTime(sa, audio_scale)) {
      sv = Ms(sv, video_scale);
      sa = Ms(sa, audio_scale);
    } else {
      sv = 0;
      sa = 0;
    }
    // The track that starts first in the content starts at the anchor; the
    // other keeps its delay. The content waits for a later live audio frame
    // while its first video would land before video already written.
    if (sv < sa) {
      const uint64_t d = sa - sv;
      if (ad.streamTime < d + ad.lastVideoTime) {
        ad.state = RtmpAdPlayback::kContentDue;
        return Choice::kAgain;
      }
      content.videoOffset = anchor;
      content.audioOffset = anchor + d;
    } else {
      const uint64_t d = sv - sa;
      if (d + ad.streamTime < ad.lastVideoTime) {
        ad.state = RtmpAdPlayback::kContentDue;
        return Choice::kAgain;
      }
      content.audioOffset = anchor;
      content.videoOffset = anchor + d;
    }
    reader.SetVideoTimeOffset(content.videoOffset, 1000);
    reader.SetAudioTimeOffset(content.audioOffset, 1000);
    content.startTime = ToStreamTime(content.audioOffset, 1000);
    LogDebug("s=%d, %s content start, start_time=%lld, initial_video_timestamp=%lld, initial_audio_timestamp=%lld",
             socket, source.GetId().c_str(), static_cast<long long>(content.startTime),
             static_cast<long long>(content.videoOffset), static_cast<long long>(content.audioOffset));
  } else if (video) {
    reader.SetVideoTimescale(1000);
    content.videoOffset = anchor;
    reader.SetVideoTimeOffset(anchor, 1000);
    content.startTime = ToStreamTime(anchor, 1000);
    LogDebug("s=%d, %s content start, video only, start_time=%lld, initial_video_timestamp=%lld", socket,
             source.GetId().c_str(), static_cast<long long>(content.startTime), static_cast<long long>(anchor));
  } else {
    reader.SetAudioTimescale(1000);
    content.audioOffset = anchor;
    reader.SetAudioTimeOffset(anchor, 1000);
    content.startTime = ToStreamTime(anchor, 1000);
    LogDebug("s=%d, %s content start, audio only, start_time=%lld, initial_audio_timestamp=%lld", socket,
             source.GetId().c_str(), static_cast<long long>(content.startTime), static_cast<long long>(anchor));
  }
  RtmpBufferItemPtr metadata;
  ad.state = RtmpAdPlayback::kVideoHeader;
  if (!MakeContentMetadata(reader, metadata)) return Choice::kAgain;
  currentItem = std::move(metadata);
  currentKind = kContentMetadata;
  return Choice::kWrite;
}

RTMPSender::Choice RTMPSender::NextContentItem(bool& result) {
  RtmpAdPlayback& ad = adPlayback;
  RtmpAdContent& content = *ad.current;
  BaseReader& reader = *content.reader;
  const uint64_t position = RescaleTime(reader.GetPosition(), 1000, 90000);
  const uint64_t played = ad.streamTime > content.startTime ? ad.streamTime - content.startTime : 0;
  if (position >= played) {
    // Ahead of the live stream: the next live audio frame lets more out.
    ad.state = RtmpAdPlayback::kContentPlaying;
    return Choice::kAgain;
  }
  bool end = false;
  RtmpBufferItemPtr item;
  if (!reader.ReadNextItem(end, item, false)) {
    LogError("s=%d, failed to read advertising content %s", socket, content.due.content->GetId().c_str());
    result = false;
    return Choice::kReturn;
  }
  if (end || !item) {
    ad.state = RtmpAdPlayback::kContentEnd;
    return Choice::kAgain;
  }
  if (IsVideoFrame(item->GetType())) {
    ad.skipLiveVideo = true;
    ad.skipLimit = RescaleTime(reader.GetPosition(), 1000, 90000) + content.startTime;
  }
  if (!TakeItem(std::move(item), false)) return Choice::kAgain;
  currentKind = kContentMedia;
  if (content.due.logger_info && !content.due.logger_info->flag.load()) playRecord = content.due.logger_info;
  return Choice::kWrite;
}

void RTMPSender::EndContent() {
  RtmpAdPlayback& ad = adPlayback;
  if (ad.current) {
    const uint64_t position =
        ad.current->reader ? RescaleTime(ad.current->reader->GetPosition(), 1000, 90000) : 0;
    LogDebug("s=%d, stream_time=%lld %s content end, content_time=%lld", socket, static_cast<long long>(ad.streamTime),
             ad.current->due.content->GetId().c_str(), static_cast<long long>(position));
  }
  ad.current.reset();
  waitForKeyFrame = true;
  // Live metadata and sequence headers go out again.
  lastMetadataSequence = -1;
  lastVideoHeaderSequence = -1;
  lastAudioHeaderSequence = -1;
  metadataOffered = false;
  ad.resendKeyFrame = ad.lastLiveKeyFrame != nullptr;
  ad.state = RtmpAdPlayback::kLive;
}

bool RTMPSender::SkipOrStop() {
  RtmpAdPlayback& ad = adPlayback;
  const std::string& id = ad.current->due.content->GetId();
  if (ad.current->due.stop_on_error) {
    LogError("s=%d, stop on advertising content error %s", socket, id.c_str());
    return false;
  }
  LogError("s=%d, skip advertising content %s", socket, id.c_str());
  ad.state = RtmpAdPlayback::kContentSkipped;
  return true;
}

// ---- Waits ----

void RTMPSender::StopWaiting() {
  RtmpAdPlayback& ad = adPlayback;
  if (observerProxy == nullptr) return;
  if (ad.current && ad.current->observed) {
    observerProxy->RemoveContentObserver(ad.current->due.content->GetId(), this);
    ad.current->observed = false;
  }
  if (ad.contentTimer != RtmpAdPlayback::kNoTimer) {
    observerProxy->RemoveTimer(ad.contentTimer);
    ad.contentTimer = RtmpAdPlayback::kNoTimer;
  }
}

void RTMPSender::ResumeAfterWait(int64_t now) {
  sendState = kIdle;
  bool alive = ArmWrite() && Process(now);
  ReportTraffic();
  if (!alive) Shutdown();
}

void RTMPSender::OnContentLoaded(const std::string& content_id, int64_t now) {
  RtmpAdPlayback& ad = adPlayback;
  if (sendState != kAdLoading || !ad.current || !ad.current->observed ||
      ad.current->due.content->GetId() != content_id) {
    LogDebug("s=%d, content %s loaded, not waited for", socket, content_id.c_str());
    return;
  }
  if (!ad.current->due.content->IsLoaded()) return;
  LogDebug("s=%d, %s content loaded", socket, content_id.c_str());
  StopWaiting();
  ResumeAfterWait(now);
}

void RTMPSender::OnContentTimer(uint64_t timer_id, int64_t now) {
  RtmpAdPlayback& ad = adPlayback;
  if (sendState != kAdLoading || !ad.current || timer_id != ad.contentTimer) {
    LogDebug("s=%d, timer %llu expired, not waited for", socket, static_cast<unsigned long long>(timer_id));
    return;
  }
  // The timer has fired: only the registration is left.
  ad.contentTimer = RtmpAdPlayback::kNoTimer;
  StopWaiting();
  const std::string& id = ad.current->due.content->GetId();
  if (ad.current->due.stop_on_error) {
    LogError("s=%d, timer expired, stop on advertising content error %s", socket, id.c_str());
    Shutdown();
    return;
  }
  LogDebug("s=%d, timer expired, skip advertising content %s", socket, id.c_str());
  ad.state = RtmpAdPlayback::kContentSkipped;
  ResumeAfterWait(now);
}
