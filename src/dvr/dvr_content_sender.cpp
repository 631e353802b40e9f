#include "dvr/dvr_content_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/base/access_log_entry.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_status.h"
#include "core/net/peer_socket.h"
#include "formats/aac_frames.h"
#include "formats/audio_frames.h"
#include "formats/isobmff_box.h"
#include "formats/time_window.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_archive_cleanup_session.h"
#include "dvr/dvr_manager.h"

namespace {

constexpr uint8_t kCodecAac = 15;
constexpr uint8_t kCodecMp3 = 4;
constexpr uint8_t kCodecAc3 = 129;

using ull = unsigned long long;
using ll = long long;

class ManagerExportSource final : public IDvrExportSource {
 public:
  bool GetSegmentsInRange(const std::string& stream, uint64_t start, uint64_t end, std::vector<DvrExportSpan>& video,
                          std::vector<DvrExportSpan>& audio) override {
    return DvrManager::Instance().CreateContentSender(stream, start, end, video, audio);
  }
  bool GetSegment(DvrSegmentRef& out, const std::string& stream, uint32_t kind, uint32_t period,
                  uint64_t start) override {
    return DvrManager::Instance().GetSegment(out, stream, kind, period, start);
  }
};

}  // namespace

std::shared_ptr<IDvrExportSource> MakeDvrManagerExportSource() { return std::make_shared<ManagerExportSource>(); }


namespace {

// True when the top-level boxes in head lead to an 'mdat' whose header lies
// in head and which ends the segment: the loader then reads nothing beyond.
bool HeadReachesMdat(const std::vector<uint8_t>& head, uint64_t total) {
  auto u32 = [&head](uint64_t at) {
    return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) | head[at + 3];
  };
  uint64_t pos = 0;
  for (int boxes = 0; boxes < 1000 && pos + 8 <= head.size(); ++boxes) {
    uint64_t size = u32(pos);
    uint64_t header = 8;
    if (size == 1) {
      if (pos + 16 > head.size()) return false;
      size = (uint64_t(u32(pos + 8)) << 32) | u32(pos + 12);
      header = 16;
    } else if (size == 0) {
      size = total - pos;
    }
    if (size < header || size > total - pos) return false;
    if (u32(pos + 4) == IsobmffFile::Code("mdat")) return pos + 16 <= head.size() && pos + size == total;
    pos += size;
  }
  return false;
}

}  // namespace

DvrExportMapping::~DvrExportMapping() {
  if (fd >= 0) close(fd);
}

std::shared_ptr<DvrExportMapping> MapDvrExportSegment(const DvrSegmentRef& ref, bool with_media) {
  if (!ref.file || ref.size == 0) return nullptr;
  auto mapping = std::make_shared<DvrExportMapping>();
  mapping->ref = ref;
  mapping->size = ref.size;
  mapping->fd = open(ref.file->GetPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (mapping->fd < 0) return nullptr;
  if (!with_media) {
    mapping->head.resize(static_cast<size_t>(std::min(ref.size, DvrExportMapping::kHeadBytes)));
    size_t got = 0;
    for (int reads = 0; reads < 64 && got < mapping->head.size(); ++reads) {
      const ssize_t n = pread(mapping->fd, mapping->head.data() + got, mapping->head.size() - got,
                              static_cast<off_t>(ref.offset + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < mapping->head.size()) return nullptr;  // the file ends inside the segment
    if (mapping->HasMedia() || HeadReachesMdat(mapping->head, ref.size)) return mapping;
    mapping->head.clear();
  }
  auto region = MapFileRegion(ref.file->GetPath(), MapLength(ref.size), MapOffset(ref.offset));
  if (!region || region->Size() < ref.size) return nullptr;
  mapping->region = std::move(region);
  return mapping;
}

bool ParseExportTime(const std::string& text, uint64_t* value) {
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

DvrContentSender::DvrContentSender(OS::ISelector& selector, std::shared_ptr<PeerSocket> socket, std::string stream,
                                   std::string url, std::shared_ptr<AccessLogEntry> log_entry,
                                   std::shared_ptr<IDvrExportSource> source)
    : BaseSession(&selector),
      socket_(std::move(socket)),
      stream_(std::move(stream)),
      url_(std::move(url)),
      log_entry_(std::move(log_entry)),
      source_(source ? std::move(source) : MakeDvrManagerExportSource()),
      buffer_(kBufferSize, kBufferSize) {
  if (!socket_) throw FatalSessionErrorException();
  AddSocket(*socket_, OS::kEventConnClosed);
  const std::string start_text = GetUrlParameter(url_, "start");
  const std::string end_text = GetUrlParameter(url_, "end");
  const bool times_valid = ParseExportTime(start_text, &start_) && ParseExportTime(end_text, &end_);
  if (!buffer_.Reserve(kBufferSize)) {
    LogError("failed to alloc buffer stream='%s' utc_start=%llu utc_end=%llu", stream_.c_str(), ull(start_), ull(end_));
    RemoveSocket(*socket_);
    throw FatalSessionErrorException();
  }
  if (!times_valid) {
    // A typo must not turn into an export from the archive's first second.
    LogError("invalid export range stream='%s' start='%s' end='%s'", stream_.c_str(), start_text.c_str(),
             end_text.c_str());
    SendErrorReply(400, "start and end are Unix seconds: start='" + start_text + "' end='" + end_text + "'");
    return;
  }
  // Told apart from "no such archive", which the management thread answers.
  const std::string outside = "the archive '" + stream_ + "' has nothing recorded from start=" +
                              std::to_string(start_) + " to end=" + std::to_string(end_) +
                              " (outside its timeline: /manage/dvr_status/" + stream_ + "?timeline=true lists it)";
  if (!source_->GetSegmentsInRange(stream_, start_, end_, video_, audio_)) {
    LogError("failed to get dvr segments for stream='%s' utc_start=%llu utc_end=%llu", stream_.c_str(), ull(start_),
             ull(end_));
    SendErrorReply(404, outside);
    return;
  }
  if (!video_.empty()) last_video_period_ = video_.front().period;
  if (!audio_.empty()) last_audio_period_ = audio_.front().period;
  if (!video_.empty()) {
    state_ = kCollectVideo;
  } else if (!audio_.empty()) {
    state_ = kCollectAudioOnly;
  } else {
    LogVerbose("no segments to export for '%s' start=%llu end=%llu", stream_.c_str(), ull(start_), ull(end_));
    SendErrorReply(404, outside);
  }
}

DvrContentSender::~DvrContentSender() {
  if (socket_) RemoveSocket(*socket_);
  if (log_entry_) log_entry_->Finish();
}

void DvrContentSender::Finish() {
  if (socket_) socket_->Shutdown();
  state_ = kFinished;
}

void DvrContentSender::Abort(const char* message) {
  if (message != nullptr) {
    LogError("%s stream=%s utc_start=%lld utc_end=%lld", message, stream_.c_str(), ll(start_), ll(end_));
  }
  Finish();
}

bool DvrContentSender::SendHeader(uint16_t status, uint64_t content_length, const char* content_type) {
  if (log_entry_) log_entry_->SetStatus(status);
  std::string header;
  header.reserve(256);
  header.append("HTTP/1.1 ").append(HttpStatusText(status)).append("\r\n");
  header.append("Date: ").append(FormatHttpDate(std::time(nullptr))).append("\r\n");
  header.append("Server: ").append(GetServerName()).append("\r\n");
  header.append("Cache-Control: no-cache\r\n");
  header.append("Access-Control-Allow-Origin: *\r\n");
  if (content_length != 0) header.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
  if (content_type != nullptr && *content_type != '\0') {
    header.append("Content-Type: ").append(content_type).append("\r\n");
  }
  header.append("Connection: close\r\n\r\n");
  return buffer_.AppendString(header);
}

void DvrContentSender::SendErrorReply(uint16_t status, const std::string& message) {
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    Finish();
    return;
  }
  const std::string body =
      message.empty() ? std::string() : "{\"status\": \"Failed\"," + JsonStringField("message", message) + "}";
  if (!SendHeader(status, body.size(), body.empty() ? "" : "application/json") ||
      (!body.empty() && !buffer_.AppendString(body)) || !SendPendingBuffer()) {
    Finish();
    return;
  }
  state_ = kFinished;
}

bool DvrContentSender::SendPendingBuffer() {
  const uint32_t before = buffer_.Position();
  if (!SendBuffer(*socket_, buffer_)) return false;
  if (log_entry_) log_entry_->AddBytesSent(buffer_.Position() - before);
  return true;
}

void DvrContentSender::OnSocketEvent(int fd, uint32_t events, int64_t /*now*/) {
  if (!socket_ || fd != socket_->GetDescriptor()) {
    LogError("event=%d for unknown s=%d", static_cast<int>(events), fd);
    return;
  }
  if ((events & (OS::kEventConnClosed | OS::kEventConnHup | OS::kEventError)) != 0) {
    Finish();
    return;
  }
  const bool writable = socket_->IsTls() ? (events & (OS::kEventIn | OS::kEventOut)) != 0 && !socket_->IsReadPending()
                                         : (events & OS::kEventOut) != 0;
  if (writable) OnWritable();
}

void DvrContentSender::ProcessPendingWork() {
  if (state_ == kCollectVideo) {
    CollectVideoStep();
  } else if (state_ == kCollectAudioOnly) {
    CollectAudioOnlyStep();
  }
}

// --- descriptions -------------------------------------------------------

bool DvrContentSender::LookUpVideoDescription(uint32_t period) {
  DvrSegmentRef ref;
  if (!source_->GetSegment(ref, stream_, kDvrVideoInit, period, 0)) return false;
  auto mapping = MapDvrExportSegment(ref, true);
  if (!mapping) return false;
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(mapping->Data(), mapping->Size()));
  const auto* trak = loader.GetMoov().FirstVideoTrak();
  if (trak == nullptr) return false;
  const MP4Stsd& stsd = trak->Stsd();
  VideoCodecInfo info;
  info.type = stsd.visual.codec;
  if (info.type == 0) return false;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (info.type == Mp4FourCC("avc1")) {
    data = stsd.visual.avcc.copy;
    length = stsd.visual.avcc.record_length;
  } else if (info.type == Mp4FourCC("hvc1")) {
    stsd.GetHevcConfig(data, length);
  }
  if (data == nullptr) length = 0;
  if (length > 0) {
    std::shared_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::memcpy(copy.get(), data, length);
    info.config = copy;
  }
  info.length = length;
  info.width = stsd.visual.width;
  info.height = stsd.visual.height;
  for (const auto& [index, known] : video_descriptions_) {
    if (known.type == info.type && known.length == info.length &&
        (info.length == 0 || std::memcmp(known.config.get(), info.config.get(), info.length) == 0)) {
      video_period_index_[period] = index;
      return true;
    }
  }
  const uint16_t index = ++video_description_count_;
  video_descriptions_[index] = std::move(info);
  video_period_index_[period] = index;
  return true;
}

bool DvrContentSender::LookUpAudioDescription(uint32_t period) {
  DvrSegmentRef ref;
  if (!source_->GetSegment(ref, stream_, kDvrAudioInit, period, 0)) return false;
  auto mapping = MapDvrExportSegment(ref, true);
  if (!mapping) return false;
  AudioCodecInfo info;
  if (mapping->Size() == 3 && std::memcmp(mapping->Data(), "MP3", 3) == 0) {
    info.codec = kCodecMp3;
  } else if (mapping->Size() == 3 && std::memcmp(mapping->Data(), "AC3", 3) == 0) {
    info.codec = kCodecAc3;
  } else {
    MP4Loader loader;
    loader.LoadInit(MemoryMP4Source(mapping->Data(), mapping->Size()));
    const auto* trak = loader.GetMoov().FirstAudioTrak();
    if (trak == nullptr) return false;
    const MP4Stsd& stsd = trak->Stsd();
    if (stsd.ac3) {
      info.codec = kCodecAc3;
    } else if (stsd.aac && stsd.codec_info.length > 0) {
      info.codec = kCodecAac;
      info.length = std::min<uint32_t>(stsd.codec_info.length, sizeof(info.config));
      std::memcpy(info.config, stsd.codec_info.data, info.length);
    } else {
      return false;
    }
  }
  for (const auto& [index, known] : audio_descriptions_) {
    if (known.codec == info.codec && known.length == info.length &&
        (info.length == 0 || std::memcmp(known.config, info.config, info.length) == 0)) {
      audio_period_index_[period] = index;
      return true;
    }
  }
  const uint16_t index = ++audio_description_count_;
  audio_descriptions_[index] = info;
  audio_period_index_[period] = index;
  return true;
}

uint16_t DvrContentSender::VideoIndexOf(uint32_t period) const {
  const auto it = video_period_index_.find(period);
  return it != video_period_index_.end() ? it->second : 1;
}

uint16_t DvrContentSender::AudioIndexOf(uint32_t period) const {
  const auto it = audio_period_index_.find(period);
  return it != audio_period_index_.end() ? it->second : 1;
}

bool DvrContentSender::InitSilence() {
  const auto first = audio_descriptions_.find(1);
  if (first == audio_descriptions_.end()) return false;
  const AudioCodecInfo& info = first->second;
  std::span<const uint8_t> frame;
  uint32_t duration = 0;
  if (info.codec == kCodecAac) {
    if (info.length < 2) return false;
    const uint32_t index = ((info.config[0] & 7u) << 1) | (info.config[1] >> 7);
    uint32_t rate = AacSamplingFrequency(index);
    if (index >= 13) rate = 48000;
    if (rate == 0) return false;
    frame = GetAacSilenceFrame((info.config[1] >> 3) & 15u);
    duration = static_cast<uint32_t>(audio_timescale_ * 1024u / rate);
  } else if (info.codec == kCodecMp3) {
    frame = GetMp3SilenceFrame();
    uint32_t frame_size = 0, ticks = 0;
    if (frame.data() == nullptr ||
        !MpegAudioParseFrame(frame.data(), static_cast<uint32_t>(frame.size()), frame_size, ticks)) {
      return false;
    }
    duration = static_cast<uint32_t>(ticks * audio_timescale_ / 90000u);
  } else {
    return false;
  }
  if (frame.data() == nullptr || frame.empty() || duration == 0) return false;
  silence_ = frame.data();
  silence_size_ = static_cast<uint32_t>(frame.size());
  silence_duration_ = duration;
  silence_index_ = 1;
  return true;
}

uint64_t DvrContentSender::CountSilentFrames(uint64_t t, uint64_t video_start, uint64_t video_before, bool sending) {
  const uint64_t a = audio_timescale_;
  const uint64_t v = video_timescale_;
  const uint64_t m = silence_duration_;
  if (v == 0 || m == 0) return 0;
  // A sample a rounding step before its window must not wrap round.
  const uint64_t base = a * video_before / v + t;
  const uint64_t shift = video_start * a / v;
  const uint64_t target = base > shift ? base - shift : 0;
  if (audio_duration_ == 0) {
    lead_ = target;
    const uint64_t n = lead_ / m;
    lead_ %= m;
    if (sending && audio_trak_) audio_trak_->SetEmptyEdit(v * lead_ / a);
    return n;
  }
  if (target >= lead_ + audio_duration_ + m) return (target - lead_ - audio_duration_) / m;
  return 0;
}

void DvrContentSender::DropAudio() {
  audio_loader_.reset();
  audio_segment_.reset();
  audio_index_ = 0;
  audio_first_ = false;
}

bool DvrContentSender::GetSpanSegment(DvrSegmentRef& ref, uint32_t type, const DvrExportSpan& span) {
  if (source_->GetSegment(ref, stream_, type, span.period, span.start_time)) return true;
  LogError("failed to get %s segment period=%d start_time=%lld stream=%s utc_start=%lld utc_end=%lld",
           type == kDvrVideoSegment ? "video" : "audio", static_cast<int>(span.period), ll(span.start_time), stream_.c_str(),
           ll(start_), ll(end_));
  return false;
}

int DvrContentSender::LoadAudioSegment(const DvrExportSpan& span, bool collecting) {
  DvrSegmentRef ref;
  if (!GetSpanSegment(ref, kDvrAudioSegment, span)) {
    if (collecting) Finish();
    return collecting ? 2 : 1;
  }
  if (collecting && (audio_description_count_ == 0 || span.period != last_audio_period_)) {
    last_audio_period_ = span.period;
    if (!LookUpAudioDescription(span.period)) {
      LogError("failed to get audio codec info, period=%d stream=%s utc_start=%lld utc_end=%lld",
               static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
      Finish();
      return 2;
    }
    if (audio_descriptions_[AudioIndexOf(span.period)].codec == kCodecAc3) {
      // There is no silent AC-3 frame and no AC-3 sample entry here: an
      // export would be a broken file sent as 200.
      LogError("cannot export audio codec AC-3 (codec %d) period=%d stream=%s utc_start=%lld utc_end=%lld",
               static_cast<int>(kCodecAc3), static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
      SendErrorReply(500);
      return 2;
    }
  }
  auto mapping = MapDvrExportSegment(ref, !collecting && socket_->IsTls());
  if (!mapping) {
    Finish();
    return 2;
  }
  auto loader = std::make_unique<MP4Loader>();
  loader->LoadSegment(MemoryMP4Source(mapping->Data(), mapping->Size()));
  const uint32_t timescale = loader->GetSidx().timescale;
  if (collecting) {
    if (audio_timescale_ == 0) {
      audio_timescale_ = timescale;
      if (!InitSilence()) {
        Abort("failed init silence sample,");
        return 2;
      }
    } else if (timescale != audio_timescale_) {
      LogError("audio timescale changed, period=%d stream=%s utc_start=%lld utc_end=%lld",
               static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
      Finish();
      return 2;
    }
  }
  audio_offset_ = loader->GetMdat().payload_offset;
  audio_time_ = loader->GetSidx().earliest_presentation_time;
  audio_index_ = 0;
  audio_first_ = true;
  audio_segment_ = std::move(mapping);
  audio_loader_ = std::move(loader);
  return 0;
}

// --- collecting pass ----------------------------------------------------

void DvrContentSender::CollectVideoStep() {
  try {
    for (uint32_t n = 0; n < kSegmentsPerStep; ++n) {
      if (video_cursor_ >= video_.size()) {
        BuildVideoHeader();
        return;
      }
      if (!CollectVideoSegment(video_[video_cursor_])) return;
      ++video_cursor_;
    }
  } catch (const BaseMP4LoaderException&) {
    Abort("BaseMP4LoaderException caught while parse video segments");
  } catch (...) {
    Abort("unknown exception caught while parse video segments");
  }
}

bool DvrContentSender::CollectVideoSegment(const DvrExportSpan& span) {
  DvrSegmentRef ref;
  if (!GetSpanSegment(ref, kDvrVideoSegment, span)) {
    Finish();
    return false;
  }
  if (video_description_count_ == 0 || span.period != last_video_period_) {
    last_video_period_ = span.period;
    if (!LookUpVideoDescription(span.period)) {
      LogError("failed to get video codec info period=%d stream=%s utc_start=%lld utc_end=%lld",
               static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
      Finish();
      return false;
    }
    previous_video_end_ = 0;
  }
  auto mapping = MapDvrExportSegment(ref, false);
  if (!mapping) {
    Finish();
    return false;
  }
  MP4Loader loader;
  loader.LoadSegment(MemoryMP4Source(mapping->Data(), mapping->Size()));
  const uint32_t timescale = loader.GetSidx().timescale;
  if (video_timescale_ == 0) {
    video_timescale_ = timescale;
  } else if (timescale != video_timescale_) {
    LogError("video timescale changed, period=%d stream=%s utc_start=%lld utc_end=%lld", static_cast<int>(span.period),
             stream_.c_str(), ll(start_), ll(end_));
    Finish();
    return false;
  }
  const uint64_t video_start = loader.GetSidx().earliest_presentation_time;
  if (video_start < previous_video_end_) {
    LogError(
        "overlapped video segment period=%d start_time=%d time=%lld period=%d stream=%s utc_start=%lld utc_end=%lld",
        static_cast<int>(span.period), static_cast<int>(span.start_time),
        ll((previous_video_end_ - video_start) * 1000 / video_timescale_), static_cast<int>(span.period),
        stream_.c_str(), ll(start_), ll(end_));
  }
  const auto& run = loader.GetMoof().traf.run;
  uint64_t duration = 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < run.sample_count; ++i) {
    uint32_t sample_duration = 0, size = 0, offset = 0;
    run.GetEntry(i, sample_duration, size, offset);
    duration += sample_duration;
    bytes += size;
  }
  const MP4Mdat& mdat = loader.GetMdat();
  if (mdat.payload_offset + bytes > mapping->Size()) throw InvalidFileformatMP4LoaderException();
  previous_video_end_ = video_start + duration;
  if (duration > 0 && !CollectAudioFor(span.period, video_start, video_start + duration - 1, video_duration_)) {
    return false;
  }
  video_bytes_ += mdat.cursor.GetSize() - mdat.cursor.GetHeaderSize();
  video_samples_ += run.sample_count;
  video_duration_ += duration;
  ++video_chunks_;
  return true;
}

bool DvrContentSender::CollectAudioFor(uint32_t period, uint64_t video_start, uint64_t video_last,
                                       uint64_t video_before) {
  while (audio_cursor_ < audio_.size()) {
    const DvrExportSpan& span = audio_[audio_cursor_];
    if (span.period < period) {
      DropAudio();
      ++audio_cursor_;
      continue;
    }
    if (span.period > period) break;
    if (!audio_loader_ && LoadAudioSegment(span, true) != 0) return false;
    const auto& run = audio_loader_->GetMoof().traf.run;
    uint32_t taken = 0;
    while (audio_index_ < run.sample_count) {
      uint32_t duration = 0, size = 0, offset = 0;
      run.GetEntry(audio_index_, duration, size, offset);
      const int where = CompareToTimeWindow(audio_time_, audio_timescale_, video_start, video_last, video_timescale_);
      if (where > 0) break;
      if (audio_offset_ + size > audio_segment_->Size()) throw InvalidFileformatMP4LoaderException();
      if (where == 0) {
        if (audio_first_) {
          audio_first_ = false;
          const uint64_t n = CountSilentFrames(audio_time_, video_start, video_before, false);
          if (n > 0) {
            audio_bytes_ += n * silence_size_;
            audio_duration_ += n * silence_duration_;
            audio_samples_ += static_cast<uint32_t>(n);
            ++audio_chunks_;
          }
        }
        audio_bytes_ += size;
        ++audio_samples_;
        audio_duration_ += duration;
        ++taken;
      }
      audio_offset_ += size;
      audio_time_ += duration;
      ++audio_index_;
    }
    if (taken > 0) ++audio_chunks_;
    if (audio_index_ < run.sample_count) break;
    DropAudio();
    ++audio_cursor_;
  }
  return true;
}

void DvrContentSender::CollectAudioOnlyStep() {
  try {
    for (uint32_t n = 0; n < kSegmentsPerStep; ++n) {
      if (audio_cursor_ >= audio_.size()) {
        BuildAudioOnlyHeader();
        return;
      }
      const DvrExportSpan& span = audio_[audio_cursor_];
      DvrSegmentRef ref;
      if (!GetSpanSegment(ref, kDvrAudioSegment, span)) {
        Finish();
        return;
      }
      if (audio_description_count_ == 0 || span.period != last_audio_period_) {
        last_audio_period_ = span.period;
        if (!LookUpAudioDescription(span.period)) {
          LogError("failed to get audio codec info, period=%d stream=%s utc_start=%lld utc_end=%lld",
                   static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
          Finish();
          return;
        }
        if (audio_descriptions_[AudioIndexOf(span.period)].codec == kCodecAc3) {
          LogError("cannot export audio codec AC-3 (codec %d) period=%d stream=%s utc_start=%lld utc_end=%lld",
                   static_cast<int>(kCodecAc3), static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
          SendErrorReply(500);
          return;
        }
      }
      auto mapping = MapDvrExportSegment(ref, false);
      if (!mapping) {
        Finish();
        return;
      }
      MP4Loader loader;
      loader.LoadSegment(MemoryMP4Source(mapping->Data(), mapping->Size()));
      const uint32_t timescale = loader.GetSidx().timescale;
      if (audio_timescale_ == 0) {
        audio_timescale_ = timescale;
      } else if (timescale != audio_timescale_) {
        LogError("audio timescale changed period=%d stream=%s utc_start=%lld utc_end=%lld",
                 static_cast<int>(span.period), stream_.c_str(), ll(start_), ll(end_));
        Finish();
        return;
      }
      const auto& run = loader.GetMoof().traf.run;
      uint64_t bytes = 0;
      for (uint32_t i = 0; i < run.sample_count; ++i) {
        uint32_t duration = 0, size = 0, offset = 0;
        run.GetEntry(i, duration, size, offset);
        bytes += size;
      }
      if (loader.GetMdat().payload_offset + bytes > mapping->Size()) throw InvalidFileformatMP4LoaderException();
      audio_bytes_ += bytes;
      audio_samples_ += run.sample_count;
      ++audio_cursor_;
    }
  } catch (const BaseMP4LoaderException&) {
    Abort("BaseMP4LoaderException caught while parse audio segments");
  } catch (...) {
    Abort("unknown exception caught while parse audio segments");
  }
}

bool DvrContentSender::AppendFileStart() {
  const uint32_t brands[2] = {Dash::ISOBMFF::FourCC("isom"), Dash::ISOBMFF::FourCC("avc1")};
  Dash::ISOBMFF::Ftyp ftyp(Dash::ISOBMFF::FourCC("isom"), brands, 2);
  uint8_t start[40];
  const uint32_t n = ftyp.Write(start);
  if (n != 24) return false;
  IsobmffFile::WriteU32(start + 24, 1);
  IsobmffFile::WriteU32(start + 28, IsobmffFile::Code("mdat"));
  IsobmffFile::WriteU64(start + 32, mdat_end_ - 24);
  if (!buffer_.Append(start, sizeof(start))) return false;
  produced_ = 40;
  header_sent_ = true;
  return true;
}

void DvrContentSender::BuildVideoHeader() {
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    Finish();
    return;
  }
  if (video_description_count_ == 0) {
    SendErrorReply(500);
    return;
  }
  video_cursor_ = 0;
  audio_cursor_ = 0;
  video_duration_ = 0;
  audio_duration_ = 0;
  lead_ = 0;
  DropAudio();
  mdat_end_ = 40 + video_bytes_ + audio_bytes_;
  moov_ = std::make_shared<MoovBuilder>(video_timescale_);
  const VideoCodecInfo& first = video_descriptions_[1];
  video_trak_ = moov_->AddVideoTrak(video_timescale_, first.width, first.height);
  for (const auto& [index, info] : video_descriptions_) {
    video_trak_->AddSampleEntry(index, info.width, info.height, info.type, info.config, info.length);
  }
  const char* kind = nullptr;
  if (video_bytes_ != 0 && audio_bytes_ != 0) {
    if (audio_description_count_ == 0) {
      SendErrorReply(500);
      return;
    }
    audio_trak_ = moov_->AddAudioTrak(audio_timescale_);
    for (const auto& [index, info] : audio_descriptions_) {
      audio_trak_->AddSampleEntry(index, info.codec, info.config, info.length);
    }
    // The 20 bytes of a later empty edit and the 8 of the 'free' header.
    length_ = mdat_end_ + moov_->GetSize() + VideoTrak::EstimateTableSize(video_chunks_, video_samples_) +
              AudioTrak::EstimateTableSize(audio_chunks_, audio_samples_) + 28;
    mixed_ = true;
    kind = "mixed";
  } else if (video_bytes_ == 0) {
    SendErrorReply(404);
    return;
  } else {
    length_ = mdat_end_ + moov_->GetSize() + VideoTrak::EstimateTableSize(video_chunks_, video_samples_) + 8;
    kind = "video only";
  }
  if (!SendHeader(200, length_, "video/mp4") || !AppendFileStart()) {
    LogError("failed to prepare %s mp4 header, stream=%s utc_start=%lld utc_end=%lld", kind, stream_.c_str(),
             ll(start_), ll(end_));
    Finish();
    return;
  }
  state_ = mixed_ ? kSendVideo : kSendVideoOnly;
  if (!SendPendingBuffer()) {
    LogError("failed to send %s mp4 header, stream=%s utc_start=%lld utc_end=%lld", kind, stream_.c_str(), ll(start_),
             ll(end_));
    Finish();
  }
}

void DvrContentSender::BuildAudioOnlyHeader() {
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    Finish();
    return;
  }
  if (audio_description_count_ == 0) {
    SendErrorReply(500);
    return;
  }
  if (audio_bytes_ == 0) {
    SendErrorReply(404);
    return;
  }
  audio_cursor_ = 0;
  audio_duration_ = 0;
  mdat_end_ = 40 + audio_bytes_;
  moov_ = std::make_shared<MoovBuilder>(audio_timescale_);
  audio_trak_ = moov_->AddAudioTrak(audio_timescale_);
  for (const auto& [index, info] : audio_descriptions_) {
    audio_trak_->AddSampleEntry(index, info.codec, info.config, info.length);
  }
  length_ = mdat_end_ + moov_->GetSize() + AudioTrak::EstimateTableSize(audio_.size(), audio_samples_) + 8;
  if (!SendHeader(200, length_, "audio/mp4") || !AppendFileStart()) {
    LogError("failed to prepare audio only mp4 header, stream=%s utc_start=%lld utc_end=%lld", stream_.c_str(),
             ll(start_), ll(end_));
    Finish();
    return;
  }
  state_ = kSendAudioOnly;
  if (!SendPendingBuffer()) {
    LogError("failed to send audio only mp4 header, stream=%s utc_start=%lld utc_end=%lld", stream_.c_str(),
             ll(start_), ll(end_));
    Finish();
  }
}

// --- sending pass -------------------------------------------------------

void DvrContentSender::OnWritable() {
  // Several steps per writable event while the socket takes everything:
  // an event per 128 KiB would cost a selector round each. The bound keeps
  // a fast reader from holding the thread.
  for (int round = 0; round < kStepsPerEvent; ++round) {
    if (pending_.segment) {
      if (!ContinuePendingRange()) {
        Finish();
        return;
      }
      if (pending_.segment) return;
      continue;
    }
    if (buffer_.Position() < buffer_.Size()) {
      if (!SendPendingBuffer()) {
        Finish();
        return;
      }
      if (buffer_.Position() < buffer_.Size()) return;
      continue;
    }
    buffer_.Clear();
    if (fill_ > 0) {
      FillStep();
      continue;
    }
    switch (state_) {
      case kSendVideo:
      case kSendVideoOnly:
        VideoStep();
        break;
      case kSendAudio:
        AudioStep();
        break;
      case kSendAudioOnly:
        AudioOnlyStep();
        break;
      case kSendMoov:
        MoovStep();
        break;
      default:
        Finish();
        return;
    }
    if (state_ == kFinished) return;
  }
}

bool DvrContentSender::SendSegmentRange(std::shared_ptr<DvrExportMapping> segment, uint64_t offset, uint64_t size) {
  if (produced_ + size > mdat_end_) {
    // More media than the collecting pass counted: the announced sizes
    // would be wrong.
    LogError("export would pass the counted media bytes produced=%llu size=%llu mdat_end=%llu stream=%s", ull(produced_),
             ull(size), ull(mdat_end_), stream_.c_str());
    return false;
  }
  pending_ = PendingRange();
  pending_.segment = std::move(segment);
  pending_.offset = offset;
  pending_.remaining = size;
  produced_ += size;
  return ContinuePendingRange();
}

bool DvrContentSender::ContinuePendingRange() {
  for (int round = 0; round < kSendsPerStep && pending_.segment; ++round) {
    int status = kIoDone;
    int sent = 0;
    const DvrExportMapping& segment = *pending_.segment;
    if (!socket_->IsTls() && segment.fd >= 0) {
      int64_t position = static_cast<int64_t>(segment.ref.offset + pending_.offset);
      sent = SendFileRange(*socket_, segment.fd, position, pending_.remaining, status);
    } else if (segment.HasMedia()) {
      // TLS encrypts in user space anyway: from the mapping.
      const uint64_t count = std::min<uint64_t>(pending_.remaining, kBufferSize);
      sent = Send(*socket_, segment.Data() + pending_.offset, static_cast<size_t>(count), status);
    } else {
      return false;
    }
    if (status == kIoRetry) return true;
    if (status != kIoDone || sent <= 0) return false;
    if (log_entry_) log_entry_->AddBytesSent(static_cast<uint32_t>(sent));
    pending_.offset += static_cast<uint64_t>(sent);
    pending_.remaining -= std::min<uint64_t>(pending_.remaining, static_cast<uint64_t>(sent));
    if (pending_.remaining == 0) pending_ = PendingRange();
  }
  return true;
}

void DvrContentSender::VideoStep() {
  const bool mixed = state_ == kSendVideo;
  try {
    while (video_cursor_ < video_.size()) {
      const DvrExportSpan& span = video_[video_cursor_];
      DvrSegmentRef ref;
      if (!GetSpanSegment(ref, kDvrVideoSegment, span)) {
        ++video_cursor_;
        continue;
      }
      auto mapping = MapDvrExportSegment(ref, socket_->IsTls());
      if (!mapping) {
        Finish();
        return;
      }
      MP4Loader loader;
      loader.LoadSegment(MemoryMP4Source(mapping->Data(), mapping->Size()));
      current_start_ = current_end_ = loader.GetSidx().earliest_presentation_time;
      video_before_ = video_duration_;
      current_video_period_ = span.period;
      const auto& run = loader.GetMoof().traf.run;
      if (run.sample_count > 0) video_trak_->AddChunk(produced_, run.sample_count, VideoIndexOf(span.period));
      uint64_t bytes = 0;
      for (uint32_t i = 0; i < run.sample_count; ++i) {
        uint32_t duration = 0, size = 0, offset = 0;
        run.GetEntry(i, duration, size, offset);
        if (mixed && video_duration_ == 0) video_trak_->SetMediaTime(offset);
        video_trak_->AddSample(size, duration, static_cast<int32_t>(offset), i == 0);
        bytes += size;
        current_end_ += duration;
        video_duration_ += duration;
      }
      const uint64_t payload = loader.GetMdat().payload_offset;
      if (payload + bytes > mapping->Size()) throw InvalidFileformatMP4LoaderException();
      if (bytes == 0) {
        ++video_cursor_;
        continue;
      }
      if (!mixed) ++video_cursor_;
      if (!SendSegmentRange(mapping, payload, bytes)) {
        LogError(
            "failed to send video segment period=%d start_time=%lld offset=%d size=%d stream=%s utc_start=%lld "
            "utc_end=%lld",
            static_cast<int>(span.period), ll(span.start_time), static_cast<int>(payload), static_cast<int>(bytes),
            stream_.c_str(), ll(start_), ll(end_));
        Finish();
        return;
      }
      if (mixed) state_ = kSendAudio;
      return;
    }
    EndOfMedia();
  } catch (const BaseMP4LoaderException&) {
    Abort(mixed ? "BaseMP4LoaderException caught while send mixed video segment,"
                : "BaseMP4LoaderException caught while send video only segment,");
  } catch (...) {
    Abort(mixed ? "unknown exception caught while send mixed video segment,"
                : "unknown exception caught while send video only segment,");
  }
}

void DvrContentSender::AudioStep() {
  try {
    const uint64_t video_start = current_start_;
    const uint64_t video_last = current_end_ > current_start_ ? current_end_ - 1 : current_start_;
    while (current_end_ > current_start_ && audio_cursor_ < audio_.size()) {
      const DvrExportSpan& span = audio_[audio_cursor_];
      if (span.period < current_video_period_) {
        DropAudio();
        ++audio_cursor_;
        continue;
      }
      if (span.period > current_video_period_) break;
      if (!audio_loader_) {
        const int loaded = LoadAudioSegment(span, false);
        if (loaded == 1) {
          ++audio_cursor_;
          continue;
        }
        if (loaded == 2) return;
      }
      const auto& run = audio_loader_->GetMoof().traf.run;
      uint32_t taken = 0;
      uint64_t chunk_start = 0;
      uint64_t chunk_bytes = 0;
      while (audio_index_ < run.sample_count) {
        uint32_t duration = 0, size = 0, offset = 0;
        run.GetEntry(audio_index_, duration, size, offset);
        const int where = CompareToTimeWindow(audio_time_, audio_timescale_, video_start, video_last, video_timescale_);
        if (where > 0) break;
        if (audio_offset_ + size > audio_segment_->Size()) throw InvalidFileformatMP4LoaderException();
        if (where < 0) {
          audio_offset_ += size;
          audio_time_ += duration;
          ++audio_index_;
          continue;
        }
        if (audio_first_) {
          audio_first_ = false;
          const uint64_t n = CountSilentFrames(audio_time_, current_start_, video_before_, true);
          if (n > 0) {
            const uint64_t chunk_offset = produced_;
            if (produced_ + n * silence_size_ > mdat_end_) {
              LogError("export would pass the counted media bytes with %llu silent frames stream=%s", ull(n),
                       stream_.c_str());
              Finish();
              return;
            }
            for (uint64_t k = 0; k < n; ++k) {
              if (!buffer_.Append(silence_, silence_size_)) {
                LogError("failed to add silence sample=%d/%u period=%u stream=%s utc_start=%llu utc_end=%llu",
                         static_cast<int>(k), static_cast<unsigned>(n), current_video_period_, stream_.c_str(),
                         ull(start_), ull(end_));
                Finish();
                return;
              }
              audio_trak_->AddSample(silence_size_, silence_duration_);
              produced_ += silence_size_;
              audio_duration_ += silence_duration_;
            }
            audio_trak_->AddChunk(chunk_offset, static_cast<uint32_t>(n), silence_index_);
            if (!SendPendingBuffer()) {
              LogError("failed to send silence sample, period=%d stream=%s utc_start=%lld utc_end=%lld",
                       static_cast<int>(current_video_period_), stream_.c_str(), ll(start_), ll(end_));
              Finish();
            }
            return;
          }
        }
        if (taken == 0) chunk_start = audio_offset_;
        chunk_bytes += size;
        audio_trak_->AddSample(size, duration);
        audio_offset_ += size;
        audio_time_ += duration;
        audio_duration_ += duration;
        ++audio_index_;
        ++taken;
      }
      if (taken == 0) {
        if (audio_index_ < run.sample_count) break;
        DropAudio();
        ++audio_cursor_;
        continue;
      }
      audio_trak_->AddChunk(produced_, taken, AudioIndexOf(span.period));
      auto segment = audio_segment_;
      const uint32_t period = span.period;
      const uint64_t start_time = span.start_time;
      if (audio_index_ >= run.sample_count) {
        DropAudio();
        ++audio_cursor_;
      }
      if (!SendSegmentRange(segment, chunk_start, chunk_bytes)) {
        LogError(
            "failed to send audio segment period=%d start_time=%lld offset=%d size=%d stream=%s utc_start=%lld "
            "utc_end=%lld",
            static_cast<int>(period), ll(start_time), static_cast<int>(chunk_start), static_cast<int>(chunk_bytes),
            stream_.c_str(), ll(start_), ll(end_));
        Finish();
      }
      return;
    }
    ++video_cursor_;
    state_ = kSendVideo;
    VideoStep();
  } catch (const BaseMP4LoaderException&) {
    Abort("BaseMP4LoaderException caught while send mixed audio segment,");
  } catch (...) {
    Abort("unknown exception caught while send mixed audio segment,");
  }
}

void DvrContentSender::AudioOnlyStep() {
  try {
    while (audio_cursor_ < audio_.size()) {
      const DvrExportSpan& span = audio_[audio_cursor_];
      DvrSegmentRef ref;
      if (!GetSpanSegment(ref, kDvrAudioSegment, span)) {
        ++audio_cursor_;
        continue;
      }
      auto mapping = MapDvrExportSegment(ref, socket_->IsTls());
      if (!mapping) {
        Finish();
        return;
      }
      MP4Loader loader;
      loader.LoadSegment(MemoryMP4Source(mapping->Data(), mapping->Size()));
      const auto& run = loader.GetMoof().traf.run;
      if (run.sample_count > 0) audio_trak_->AddChunk(produced_, run.sample_count, AudioIndexOf(span.period));
      uint64_t bytes = 0;
      for (uint32_t i = 0; i < run.sample_count; ++i) {
        uint32_t duration = 0, size = 0, offset = 0;
        run.GetEntry(i, duration, size, offset);
        audio_trak_->AddSample(size, duration);
        bytes += size;
        audio_duration_ += duration;
      }
      const uint64_t payload = loader.GetMdat().payload_offset;
      if (payload + bytes > mapping->Size()) throw InvalidFileformatMP4LoaderException();
      ++audio_cursor_;
      if (bytes == 0) continue;
      if (!SendSegmentRange(mapping, payload, bytes)) {
        LogError(
            "failed to send audio segment period=%d start_time=%lld offset=%d size=%d stream=%s utc_start=%lld "
            "utc_end=%lld",
            static_cast<int>(span.period), ll(span.start_time), static_cast<int>(payload), static_cast<int>(bytes),
            stream_.c_str(), ll(start_), ll(end_));
        Finish();
      }
      return;
    }
    EndOfMedia();
  } catch (const BaseMP4LoaderException&) {
    Abort("BaseMP4LoaderException caught while send audio only segment,");
  } catch (...) {
    Abort("unknown exception caught while send audio only segment,");
  }
}

void DvrContentSender::EndOfMedia() {
  const bool audio_only = state_ == kSendAudioOnly;
  if (audio_only) {
    moov_->SetDuration(audio_duration_);
    audio_trak_->SetDurations(audio_duration_, audio_duration_);
  } else {
    moov_->SetDuration(video_duration_);
    video_trak_->SetDuration(video_duration_);
    if (mixed_ && audio_trak_ && audio_timescale_ != 0) {
      audio_trak_->SetDurations(uint64_t(video_timescale_) * audio_duration_ / audio_timescale_, audio_duration_);
    }
  }
  state_ = kSendMoov;
  if (produced_ < mdat_end_) {
    fill_ = mdat_end_ - produced_;
    if (!audio_only) {
      LogDebug(mixed_ ? "added %d extra bytes into mixed mdat stream=%s utc_start=%lld utc_end=%lld"
                      : "added %d extra bytes into video only mdat stream=%s utc_start=%lld utc_end=%lld",
               static_cast<int>(fill_), stream_.c_str(), ll(start_), ll(end_));
    }
    FillStep();
    return;
  }
  MoovStep();
}

void DvrContentSender::FillStep() {
  static const auto kFill = [] {
    std::vector<uint8_t> bytes(65536, 0xFF);
    return bytes;
  }();
  uint64_t n = std::min<uint64_t>(fill_, buffer_.MaxSize() - buffer_.Size());
  const uint64_t total = n;
  while (n > 0) {
    const uint64_t piece = std::min<uint64_t>(n, kFill.size());
    if (!buffer_.Append(kFill.data(), piece)) {
      Finish();
      return;
    }
    n -= piece;
  }
  produced_ += total;
  fill_ -= total;
  if (!SendPendingBuffer()) {
    LogError("failed to send mixed mdat remainder stream=%s utc_start=%lld utc_end=%lld", stream_.c_str(), ll(start_),
             ll(end_));
    Finish();
  }
}

void DvrContentSender::MoovStep() {
  if (!buffer_.Reserve(kBufferSize)) {
    Finish();
    return;
  }
  const uint32_t n = moov_->Write(buffer_.Data() + buffer_.Size(), kBufferSize - buffer_.Size());
  if (n > 0) {
    if (produced_ + n > length_) {
      LogError("mp4 moov passes the announced length produced=%llu moov=%u length=%llu stream=%s", ull(produced_), n,
               ull(length_), stream_.c_str());
      Finish();
      return;
    }
    buffer_.SetSize(buffer_.Size() + n);
    produced_ += n;
    if (!SendPendingBuffer()) {
      LogError("failed to send mixed moov stream=%s utc_start=%lld utc_end=%lld", stream_.c_str(), ll(start_),
               ll(end_));
      Finish();
    }
    return;
  }
  if (produced_ < length_) {
    FreeStep();
    return;
  }
  Finish();
}

void DvrContentSender::FreeStep() {
  const uint64_t size = length_ - produced_;
  if (size < 8 || size > 0xFFFFFFFFull) {
    LogError("no room for the free box size=%llu stream=%s utc_start=%lld utc_end=%lld", ull(size), stream_.c_str(),
             ll(start_), ll(end_));
    Finish();
    return;
  }
  LogDebug("send free size=%d stream=%s utc_start=%lld utc_end=%lld", static_cast<int>(size), stream_.c_str(),
           ll(start_), ll(end_));
  if (!buffer_.AppendUInt32BE(static_cast<uint32_t>(size)) || !buffer_.AppendUInt32BE(IsobmffFile::Code("free"))) {
    Finish();
    return;
  }
  produced_ += 8;
  fill_ = size - 8;
  state_ = kSendFree;
  if (!SendPendingBuffer()) {
    LogError("failed to send free size=%d stream=%s utc_start=%lld utc_end=%lld", static_cast<int>(size),
             stream_.c_str(), ll(start_), ll(end_));
    Finish();
  }
}

std::shared_ptr<DvrManagementRequestProcessor> MakeDvrExportOrCleanupSession(OS::ISelector& selector,
                                                                             const DvrManagementRequest& request) {
  if (request.type == DvrManagementRequest::kExportMp4) {
    return std::make_shared<DvrContentSender>(selector, request.socket, request.stream, request.target,
                                              request.log_entry);
  }
  return MakeDvrManagementSession(selector, request);
}
