#include "live/hls_live_chunk_list.h"

#include <charconv>

#include "core/base/config.h"
#include "core/base/number_conversions.h"

namespace {

void AppendNumber(std::string& out, uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

}  // namespace

HlsLiveChunkList::HlsLiveChunkList(uint64_t chunk_count, uint32_t chunk_duration, uint32_t part_duration)
    : store_(chunk_count, GetConfig().GetLiveChunksFastCleanupEnabled(), 0),
      chunk_duration_(chunk_duration),
      part_duration_(part_duration),
      tracker_(std::make_shared<HlsSequenceTracker>(chunk_duration, part_duration)) {}

void HlsLiveChunkList::SetAudioCodec(const std::string& codec) {
  audio_codec_ = codec;
  text_valid_ = false;
}

void HlsLiveChunkList::SetVideoCodec(const std::string& codec) {
  video_codec_ = codec;
  text_valid_ = false;
}

void HlsLiveChunkList::SetAttribute(const std::string& name, const std::string& value) {
  attributes_[name] = value;
  text_valid_ = false;
}

std::string HlsLiveChunkList::GetAttribute(const std::string& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::string() : it->second;
}

void HlsLiveChunkList::SetInitialSequence(uint64_t sequence) {
  part_index_ = -1;
  store_.SetInitialSequence(sequence);
}

void HlsLiveChunkList::AddChunk(const std::string& app, const std::string& stream, uint64_t start,
                                uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                                int format, double bitrate, const std::string& key_uri, const ProgramDateTime& date,
                                const SpliceCommandList& commands, bool low_latency, uint64_t next_chunk_start) {
  const Config& config = GetConfig();
  const bool dated = low_latency || config.GetHlsAddProgramDateTime() || !config.GetAdvertisingUrl().empty();
  const uint64_t sequence = store_.GetNextSequence();
  const bool stored = store_.AddChunk(app, stream, start, duration_s, duration_ms, data, size, format, key_uri,
                                      dated ? date : ProgramDateTime(), commands, date);
  part_index_ = -1;
  if (!stored) {
    // The parts announced this chunk; it never comes, so they go, and the
    // next chunk takes its sequence.
    store_.DropNewestParts();
  } else if (low_latency) {
    tracker_->Publish(static_cast<int64_t>(sequence), -1);
    const HlsPartName hint = store_.SetPreloadHint(next_chunk_start, 0, format, false);
    tracker_->PublishNext(static_cast<int64_t>(sequence + 1), 0, hint);
  }
  if (bitrate != -1) {
    average_bandwidth_ = average_bandwidth_ == 0 ? bitrate : (average_bandwidth_ + bitrate) / 2;
    std::string text;
    AppendNumber(text, Utils::ClampToUnsigned(average_bandwidth_));
    SetAttribute("BANDWIDTH", text);
  }
}

void HlsLiveChunkList::AbandonChunk() {
  part_index_ = -1;
  store_.DropNewestParts();
}

void HlsLiveChunkList::AddPart(const std::string& app, const std::string& stream, uint64_t chunk_start,
                               uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                               int format, uint64_t next_chunk_start, bool final_part, bool independent) {
  ++part_index_;
  const uint64_t index = static_cast<uint64_t>(part_index_);
  if (!store_.AddPart(app, stream, chunk_start, index, duration_s, duration_ms, data, size, format, independent)) {
    return;
  }
  const uint64_t sequence = store_.GetNextSequence();
  tracker_->Publish(static_cast<int64_t>(sequence), part_index_);
  if (final_part) {
    const HlsPartName hint = store_.SetPreloadHint(next_chunk_start, 0, format, true);
    if (!hint.empty) tracker_->PublishNext(static_cast<int64_t>(sequence + 1), 0, hint);
  } else {
    const HlsPartName hint = store_.SetPreloadHint(chunk_start, index + 1, format, false);
    if (!hint.empty) tracker_->PublishNext(static_cast<int64_t>(sequence), part_index_ + 1, hint);
  }
}

std::string HlsLiveChunkList::GetStreamInfAttributes(uint64_t* bandwidth, const std::string& closed_captions) {
  const bool override_bandwidth = bandwidth != nullptr && *bandwidth != 0;
  // A given bandwidth or another caption group makes a text of its own; the
  // cached one serves the stream's own master.
  if (override_bandwidth || !text_valid_ || closed_captions != attribute_text_captions_) {
    std::string text;
    for (const auto& [name, value] : attributes_) {
      if (!text.empty()) text += ',';
      text += name;
      text += '=';
      if (name == "BANDWIDTH" && override_bandwidth) {
        AppendNumber(text, *bandwidth);
      } else {
        text += value;
      }
    }
    if (!video_codec_.empty() || !audio_codec_.empty()) {
      if (!text.empty()) text += ',';
      text += "CODECS=\"";
      text += video_codec_;
      if (!video_codec_.empty() && !audio_codec_.empty()) text += ',';
      text += audio_codec_;
      text += '"';
    }
    if (!closed_captions.empty()) {
      if (!text.empty()) text += ',';
      text += "CLOSED-CAPTIONS=\"";
      text += closed_captions;
      text += '"';
    } else if (GetConfig().GetHlsAddClosedCaptionNone()) {
      if (!text.empty()) text += ',';
      text += "CLOSED-CAPTIONS=NONE";
    }
    if (override_bandwidth) return text;
    attribute_text_ = std::move(text);
    attribute_text_captions_ = closed_captions;
    text_valid_ = true;
  }
  if (bandwidth != nullptr && *bandwidth == 0) *bandwidth = Utils::ClampToUnsigned(average_bandwidth_);
  return attribute_text_;
}

int HlsLiveChunkList::WriteChunklist(std::ostream& out, uint64_t& first_sequence, bool last_only) const {
  if (!store_.HasHadChunk()) return 2;
  store_.WriteChunklist(out, first_sequence, last_only);
  return 0;
}

int HlsLiveChunkList::WriteLowLatencyChunklist(std::ostream& out, std::string_view query) {
  if (!store_.HasHadChunk()) return 2;
  store_.WriteLowLatencyChunklist(out, query);
  return 0;
}

void HlsLiveChunkList::Close() {
  closed_.store(true, std::memory_order_release);
  tracker_->Close();
}
