#include "codecs/codec_frames.h"

#include "codecs/codec_libraries.h"

AVPacketWrapper::AVPacketWrapper() : packet_() { InitPacket(&packet_, 0); }

AVPacketWrapper::~AVPacketWrapper() { UnrefPacket(&packet_); }

AVFrameWrapper::AVFrameWrapper(AVFrame* owned, AVRational base, AVRational duration, std::shared_ptr<void> keep)
    : frame(owned), time_base(base), frame_duration(duration), keep_alive(std::move(keep)) {}

AVFrameWrapper::AVFrameWrapper(AVFrame* owned, AVRational base)
    : frame(owned), time_base(base), frame_duration(AVRational{0, 0}) {}

AVFrameWrapper::~AVFrameWrapper() {
  // A frame exists only while FFmpeg is loaded; the check keeps records
  // built without one (tests, empty placeholders) harmless.
  if (frame != nullptr && AvUtilApi().av_frame_free != nullptr) AvUtilApi().av_frame_free(&frame);
}

int64_t FindSeiTimecodeItem(const AVFrameWrapper& frame) {
  for (const BaseForwardItemPtr& item : frame.forward_items) {
    if (item == nullptr || item->kind != kForwardItemSeiTimecode) continue;
    // Only this record carries kind 2; a foreign one is passed over.
    if (const auto* timecode = dynamic_cast<const SeiTimecodeItem*>(item.get())) return timecode->time;
  }
  return kNoSeiTimecode;
}
