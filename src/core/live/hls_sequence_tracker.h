#pragma once
// How far a low-latency HLS list has come, for the HTTP requests that wait
// for a future playlist or part (blocking reloads). The packager of a
// stream writes it under the stream's lock; HTTP workers read it without
// any lock. Each group of fields is published between two increments of its
// version (odd while the writer is inside), so a reader that sees the same
// even version before and after its reads has a consistent group.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/wake_list.h"

// The file name of a live chunk or low-latency part, field by field: a plain
// record, copied by value.
struct HlsPartName {
  // kind: 0 MPEG-TS, 1 AAC, 2 MP3, 3 fMP4 video, 4 fMP4 audio.
  HlsPartName() = default;
  HlsPartName(int32_t kind, bool with_index, int32_t stream_index, uint64_t first, uint64_t second,
              uint64_t third, bool empty = false)
      : kind(kind),
        with_index(with_index),
        stream_index(stream_index),
        first(first),
        second(second),
        third(third),
        empty(empty) {}

  // "l_", "v_" (3) or "a_" (4), the index and "_" when with_index, then
  // first_second_third and the extension; empty for an unset name.
  std::string ToString() const;
  void AppendTo(std::string& out) const;
  bool operator==(const HlsPartName& other) const;

  int32_t kind = 0;
  bool with_index = false;
  int32_t stream_index = 0;
  uint64_t first = 0;   // the chunk start the packager chose
  uint64_t second = 0;  // sequence of the chunk the part belongs to
  uint64_t third = 0;   // the part's index in it
  bool empty = true;
};

// The same fields, each atomic, so a reader never sees a torn number.
class AtomicHlsPartName {
 public:
  void Store(const HlsPartName& name);
  HlsPartName Load() const;

 private:
  std::atomic<int32_t> kind_{0};
  std::atomic<uint8_t> with_index_{0};
  std::atomic<int32_t> stream_index_{0};
  std::atomic<uint64_t> first_{0};
  std::atomic<uint64_t> second_{0};
  std::atomic<uint64_t> third_{0};
  std::atomic<uint8_t> empty_{1};
};

class HlsSequenceTracker {
 public:
  // chunk_duration: seconds (the wait limit is three of them);
  // part_duration: milliseconds.
  HlsSequenceTracker(uint64_t chunk_duration, uint32_t part_duration);
  HlsSequenceTracker(const HlsSequenceTracker&) = delete;
  HlsSequenceTracker& operator=(const HlsSequenceTracker&) = delete;

  struct Sequence {
    int64_t media_sequence = 0;
    int64_t current_part = -1;  // -1: that chunk is complete
    int64_t last_part = -1;     // newest part of any chunk
    int64_t advance_part_limit = 3;
  };
  struct NextPart {
    int64_t next_media_sequence = 0;
    int64_t next_part = -1;
    HlsPartName next_part_name;
  };

  // ---- Writer (one thread at a time: the stream's lock). ----
  // part -1: the chunk is complete (last_part keeps its value).
  void Publish(int64_t sequence, int64_t part);
  void PublishNext(int64_t sequence, int64_t part, const HlsPartName& name);
  // Waiting requests stop waiting; never undone.
  void Close();

  // The threads woken by Publish and Close (workers holding requests that
  // wait on this list); each adds itself once, not once per request.
  WakeList& Waiters() { return waiters_; }

  // ---- Readers (any thread). ----
  Sequence GetSequence() const;
  NextPart GetNextPart() const;
  bool IsClosed() const { return closed_.load(); }
  int64_t GetAdvancePartLimit() const { return advance_part_limit_; }
  int32_t GetTargetDuration() const { return target_duration_; }

 private:
  std::atomic<int64_t> media_sequence_{0};
  std::atomic<int64_t> current_part_{-1};
  std::atomic<int64_t> last_part_{-1};
  std::atomic<int64_t> sequence_version_{0};
  std::atomic<int64_t> next_media_sequence_{0};
  std::atomic<int64_t> next_part_{-1};
  AtomicHlsPartName next_part_name_;
  std::atomic<int64_t> next_part_version_{0};
  std::atomic<bool> closed_{false};
  WakeList waiters_;
  const int64_t advance_part_limit_;
  const int32_t target_duration_;
};
