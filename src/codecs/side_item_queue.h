#pragma once
// What a compressed packet carries beside its picture (caption payloads,
// timecodes) waits here under the packet's dts and pts until the decoder
// outputs the frame with that pts: packets arrive in decode order, frames
// leave in presentation order. One queue per kind of item and decoder; only
// the decoder's thread touches it.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "codecs/codec_frames.h"
#include "codecs/sei_timecode.h"

class BaseDecoder;

class SideItemQueue {
 public:
  // A decoder that stopped giving frames out must not let the queue grow:
  // reaching this many entries empties it.
  static constexpr size_t kMaxItems = 128;

  struct Entry {
    int64_t dts;
    int64_t pts;
    std::shared_ptr<void> item;
  };

  // Entries with a larger dts than the new one belong to a stream that
  // jumped back and go; the new entry lands after every entry whose pts is
  // not larger. Timestamps compare as unsigned, so an unset one sorts last.
  void Insert(const std::string& label, int64_t dts, int64_t pts, std::shared_ptr<void> item);
  // The item queued for exactly this pts; entries for smaller pts are
  // frames the decoder dropped and go. None leaves later entries alone.
  std::shared_ptr<void> TakeForPts(const std::string& label, int64_t pts);

  const std::deque<Entry>& GetEntries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;
};

// The frame's SMPTE 12M side data as a timecode: true with the slot filled,
// true and nothing for a drop-frame value, false for missing or malformed
// data. Above 30 frames per second the 12M frame count (which counts frame
// pairs) becomes the frame number, the field or A flag telling which frame
// of the pair this is.
bool ReadS12mTimecode(const AVFrameWrapperPtr& frame, TimecodeSlot* timecode);

// The instant joins the decoder's pending items as a kind-2 item, which the
// next delivered frame carries.
void PushSeiTimecodeItem(BaseDecoder& decoder, int64_t instant);
