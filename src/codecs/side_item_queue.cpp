#include "codecs/side_item_queue.h"

#include <cinttypes>

#include "codecs/codec_adapters.h"
#include "core/base/logger.h"
#include "formats/bit_access.h"

namespace {

uint64_t Unsigned(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace

void SideItemQueue::Insert(const std::string& label, int64_t dts, int64_t pts, std::shared_ptr<void> item) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Unsigned(it->dts) > Unsigned(dts)) {
      LogInfo("backward gap detected, removed item with dts=%" PRId64 " pts=%" PRId64 " for [%s], dts=%" PRId64
              " pts=%" PRId64,
              it->dts, it->pts, label.c_str(), dts, pts);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() >= kMaxItems) {
    LogError("max items count %d exceeded, clear queue for [%s]", static_cast<int>(kMaxItems), label.c_str());
    entries_.clear();
  }
  auto position = entries_.begin();
  while (position != entries_.end() && Unsigned(position->pts) <= Unsigned(pts)) {
    if (position->pts == pts) LogInfo("multiple items with same pts=%" PRId64 " detected for [%s]", pts, label.c_str());
    ++position;
  }
  entries_.insert(position, Entry{dts, pts, std::move(item)});
}

std::shared_ptr<void> SideItemQueue::TakeForPts(const std::string& label, int64_t pts) {
  while (!entries_.empty() && Unsigned(entries_.front().pts) < Unsigned(pts)) {
    const Entry& front = entries_.front();
    LogVerbose("forward gap detected, removed item with dts=%" PRId64 " pts=%" PRId64 " for [%s] pts=%" PRId64,
               front.dts, front.pts, label.c_str(), pts);
    entries_.pop_front();
  }
  if (entries_.empty() || entries_.front().pts != pts) return nullptr;
  std::shared_ptr<void> item = std::move(entries_.front().item);
  entries_.pop_front();
  return item;
}

bool ReadS12mTimecode(const AVFrameWrapperPtr& frame, TimecodeSlot* timecode) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  const AVFrameSideData* side = nullptr;
  for (int i = 0; i < frame->frame->nb_side_data; ++i) {
    if (frame->frame->side_data[i]->type == AV_FRAME_DATA_S12M_TIMECODE) {
      side = frame->frame->side_data[i];
      break;
    }
  }
  if (side == nullptr || side->data == nullptr || side->size != 16) return false;
  BitReader reader(side->data, static_cast<uint32_t>(side->size));
  uint32_t count = 0;
  if (!reader.ReadU32LE(count) || count != 1) return false;
  // FFmpeg's 32-bit SMPTE 12-1 value, stored low byte first: reading the
  // bytes in order from their top bit gives these fields.
  bool flag_a = false, field = false, drop_frame = false;
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  if (!reader.ReadBool(flag_a) || !reader.SkipBits(1) || !reader.ReadBcd(6, hours) || !reader.SkipBits(1) ||
      !reader.ReadBcd(7, minutes) || !reader.ReadBool(field) || !reader.ReadBcd(7, seconds) ||
      !reader.SkipBits(1) || !reader.ReadBool(drop_frame) || !reader.ReadBcd(6, frames)) {
    return false;
  }
  if (drop_frame) return true;
  const AVRational duration = frame->frame_duration;
  // An unknown duration (0/0) would compare below anything.
  if (duration.num > 0 && duration.den > 0 && av_cmp_q(duration, AVRational{1, 30}) < 0) {
    frames = frames * 2 + ((flag_a || field) ? 1 : 0);
  }
  if (timecode != nullptr) *timecode = std::make_shared<SeiTimecode>(hours, minutes, seconds, frames);
  return true;
}

void PushSeiTimecodeItem(BaseDecoder& decoder, int64_t instant) {
  decoder.AddPendingItem(std::make_shared<SeiTimecodeItem>(instant));
}
