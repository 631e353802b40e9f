#include "core/live/hls_sequence_tracker.h"

#include <charconv>

#include "core/base/hls_fmp4_names.h"

namespace {

void AppendNumber(std::string& out, uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

void AppendSigned(std::string& out, int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

}  // namespace

void HlsPartName::AppendTo(std::string& out) const {
  if (empty) return;
  out += kind == 3 ? "v_" : kind == 4 ? "a_" : "l_";
  if (with_index) {
    AppendSigned(out, stream_index);
    out += '_';
  }
  AppendNumber(out, first);
  out += '_';
  AppendNumber(out, second);
  out += '_';
  AppendNumber(out, third);
  switch (kind) {
    case 0:
      out += ".ts";
      break;
    case 1:
      out += ".aac";
      break;
    case 2:
      out += ".mp3";
      break;
    default:
      out += kHlsFmp4Extension;
      break;
  }
}

std::string HlsPartName::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

bool HlsPartName::operator==(const HlsPartName& other) const {
  return kind == other.kind && with_index == other.with_index && stream_index == other.stream_index &&
         first == other.first && second == other.second && third == other.third && empty == other.empty;
}

void AtomicHlsPartName::Store(const HlsPartName& name) {
  kind_.store(name.kind);
  with_index_.store(name.with_index ? 1 : 0);
  stream_index_.store(name.stream_index);
  first_.store(name.first);
  second_.store(name.second);
  third_.store(name.third);
  empty_.store(name.empty ? 1 : 0);
}

HlsPartName AtomicHlsPartName::Load() const {
  return HlsPartName(kind_.load(), with_index_.load() != 0, stream_index_.load(), first_.load(), second_.load(),
                     third_.load(), empty_.load() != 0);
}

HlsSequenceTracker::HlsSequenceTracker(uint64_t chunk_duration, uint32_t part_duration)
    : advance_part_limit_(part_duration >= 1 && part_duration <= 999 ? 3000 / part_duration : 3),
      target_duration_(static_cast<int32_t>(chunk_duration > INT32_MAX ? INT32_MAX : chunk_duration)) {}

void HlsSequenceTracker::Publish(int64_t sequence, int64_t part) {
  sequence_version_.fetch_add(1);
  media_sequence_.store(sequence);
  current_part_.store(part);
  if (part != -1) last_part_.store(part);
  sequence_version_.fetch_add(1);
  waiters_.WakeAll();
}

void HlsSequenceTracker::PublishNext(int64_t sequence, int64_t part, const HlsPartName& name) {
  next_part_version_.fetch_add(1);
  next_media_sequence_.store(sequence);
  next_part_.store(part);
  next_part_name_.Store(name);
  next_part_version_.fetch_add(1);
}

void HlsSequenceTracker::Close() {
  closed_.store(true);
  waiters_.WakeAll();
}

HlsSequenceTracker::Sequence HlsSequenceTracker::GetSequence() const {
  Sequence out;
  out.advance_part_limit = advance_part_limit_;
  for (;;) {
    const int64_t before = sequence_version_.load();
    if ((before & 1) != 0) continue;
    out.media_sequence = media_sequence_.load();
    out.current_part = current_part_.load();
    out.last_part = last_part_.load();
    if (sequence_version_.load() == before) return out;
  }
}

HlsSequenceTracker::NextPart HlsSequenceTracker::GetNextPart() const {
  NextPart out;
  for (;;) {
    const int64_t before = next_part_version_.load();
    if ((before & 1) != 0) continue;
    out.next_media_sequence = next_media_sequence_.load();
    out.next_part = next_part_.load();
    out.next_part_name = next_part_name_.Load();
    if (next_part_version_.load() == before) return out;
  }
}
