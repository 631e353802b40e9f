#include "core/http/blocking_reload.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_stream_manager.h"
#include "core/http/live_chunk_names.h"

namespace {

// A parameter's number; false for a text that reads as 0 but is not "0".
bool ReadBlockingParameter(std::string_view text, int64_t& value) {
  value = ReadLeadingInt64(text);
  return value != 0 || text == "0";
}

}  // namespace

HlsSequencePartCondition::HlsSequencePartCondition(std::shared_ptr<HlsSequenceTracker> tracker,
                                                   int64_t wanted_sequence, int64_t wanted_part, int64_t timeout_ms,
                                                   std::chrono::steady_clock::time_point now)
    : tracker_(std::move(tracker)),
      wanted_sequence_(wanted_sequence),
      wanted_part_(wanted_part),
      deadline_(now + std::chrono::milliseconds(timeout_ms)) {}

HlsSequencePartCondition::~HlsSequencePartCondition() = default;

bool HlsSequencePartCondition::Check(std::chrono::steady_clock::time_point now) {
  if (tracker_->IsClosed()) {
    result_ = kClosed;
    return true;
  }
  const HlsSequenceTracker::Sequence sequence = tracker_->GetSequence();
  // A part past the final one of a complete segment is part 0 of the next
  // (RFC 8216bis 6.2.5.2): answered now, the player would ask again at once.
  const bool complete = sequence.current_part == -1 && (wanted_part_ == -1 || wanted_part_ <= sequence.last_part);
  if (sequence.media_sequence > wanted_sequence_ ||
      (sequence.media_sequence == wanted_sequence_ &&
       (complete || (wanted_part_ != -1 && sequence.current_part >= wanted_part_)))) {
    result_ = kReached;
    return true;
  }
  if (now >= deadline_) {
    result_ = kTimedOut;
    return true;
  }
  return false;
}

std::shared_ptr<WakeList> HlsSequencePartCondition::GetWakeList() const {
  return std::shared_ptr<WakeList>(tracker_, &tracker_->Waiters());
}

DashSegmentCondition::DashSegmentCondition(std::shared_ptr<ILiveStreamInfo> stream, bool video, Template kind,
                                           uint64_t value, int64_t timeout_ms,
                                           std::chrono::steady_clock::time_point now)
    : stream_(std::move(stream)),
      video_(video),
      kind_(kind),
      value_(value),
      deadline_(now + std::chrono::milliseconds(timeout_ms)) {}

DashSegmentCondition::~DashSegmentCondition() = default;

bool DashSegmentCondition::Check(std::chrono::steady_clock::time_point now) {
  const bool timed = kind_ == Template::kTime;
  const int64_t next = timed ? stream_->GetDashCuttingTime(video_) : stream_->GetDashNextNumber(video_);
  if (next < 0) {
    result_ = kClosed;
  } else if (timed ? static_cast<uint64_t>(next) != value_ : static_cast<uint64_t>(next) > value_) {
    result_ = kReached;
  } else if (now >= deadline_) {
    result_ = kTimedOut;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<DashSegmentCondition> CreateDashSegmentCondition(const LiveStreamManager& registry,
                                                                 std::string_view file,
                                                                 std::chrono::steady_clock::time_point now) {
  // "<v_ or a_><id>_<number or time>.m4s", each value all digits as the
  // server writes them (no leading zero).
  if (file.size() <= 6 || (file[0] != 'v' && file[0] != 'a') || file[1] != '_') return nullptr;
  const std::string_view middle = file.substr(2, file.size() - 6);
  const size_t cut = middle.find('_');
  if (cut == std::string_view::npos) return nullptr;
  uint64_t id = 0;
  uint64_t value = 0;
  const std::string_view id_text = middle.substr(0, cut);
  const std::string_view value_text = middle.substr(cut + 1);
  auto read = [](std::string_view text, uint64_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && (text[0] != '0' || text.size() == 1) && error == std::errc() &&
           end == text.data() + text.size();
  };
  if (!read(id_text, id) || !read(value_text, value) || id == 0 || id > UINT32_MAX) return nullptr;
  std::shared_ptr<ILiveStreamInfo> stream = registry.FindStreamByDashId(static_cast<uint32_t>(id));
  if (!stream) return nullptr;
  const bool video = file[0] == 'v';
  const int64_t timeout_ms = std::max<int64_t>(1, stream->GetSegmentSeconds()) * 3000;
  const int64_t cutting = stream->GetDashCuttingTime(video);
  if (cutting >= 0) {
    if (value != static_cast<uint64_t>(cutting)) return nullptr;
    return std::make_unique<DashSegmentCondition>(std::move(stream), video, DashSegmentCondition::Template::kTime,
                                                  value, timeout_ms, now);
  }
  const int64_t next = stream->GetDashNextNumber(video);
  if (next < 0 || value < static_cast<uint64_t>(next) || value - static_cast<uint64_t>(next) > 1) return nullptr;
  return std::make_unique<DashSegmentCondition>(std::move(stream), video, DashSegmentCondition::Template::kNumber,
                                                value, timeout_ms, now);
}

int64_t BlockingReloadTimeoutMs(const HlsSequenceTracker& tracker) {
  return static_cast<int64_t>(tracker.GetTargetDuration()) * 3000;
}

bool CreateBlockingReloadCondition(const std::shared_ptr<HlsSequenceTracker>& tracker, std::string_view sequence_text,
                                   std::string_view part_text, uint16_t& status, BlockingReloadSlot& slot,
                                   std::chrono::steady_clock::time_point now) {
  int64_t wanted_part = -1;
  if (sequence_text.empty()) return true;
  int64_t wanted_sequence = 0;
  if (!ReadBlockingParameter(sequence_text, wanted_sequence)) {
    status = 400;
    return false;
  }
  if (!part_text.empty() && !ReadBlockingParameter(part_text, wanted_part)) {
    status = 400;
    return false;
  }
  if (!tracker) return true;
  const HlsSequenceTracker::Sequence sequence = tracker->GetSequence();
  // Signed: the sum cannot overflow in practice, but a hostile msn near the
  // top must not wrap below it either.
  if (wanted_sequence > sequence.media_sequence && wanted_sequence - sequence.media_sequence > 2) {
    status = 400;
    return false;
  }
  // Unsigned on purpose: a negative part other than -1 counts as too far.
  if (wanted_part != -1 && wanted_sequence == sequence.media_sequence &&
      static_cast<uint64_t>(wanted_part) >
          static_cast<uint64_t>(sequence.last_part) + static_cast<uint64_t>(sequence.advance_part_limit)) {
    status = 400;
    return false;
  }
  auto condition = std::make_unique<HlsSequencePartCondition>(tracker, wanted_sequence, wanted_part,
                                                              BlockingReloadTimeoutMs(*tracker), now);
  if (condition->Check(now)) return true;
  slot = std::move(condition);
  return true;
}

bool CreateBlockingReloadCondition(const LiveStreamManager& registry, const std::string& app,
                                   const std::string& stream, std::string_view sequence_text,
                                   std::string_view part_text, bool video, uint16_t& status,
                                   BlockingReloadSlot& slot) {
  if (sequence_text.empty()) return true;
  return CreateBlockingReloadCondition(registry.GetChunkListSequenceTracker(app, stream, video), sequence_text,
                                       part_text, status, slot);
}
