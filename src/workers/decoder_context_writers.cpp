#include "workers/decoder_context_writers.h"

#include "codecs/codec_libraries.h"

void BaseDecoderContextWriters::Add(const SourceSwitchSyncPtr& sync, const WriterList& writers) {
  if (sync == nullptr) return;
  WriterList dropped;  // released after the lock
  std::lock_guard<std::mutex> guard(*mutex_);
  if (writers.empty()) {
    auto found = pending_.find(sync);
    if (found != pending_.end()) {
      dropped.swap(found->second);
      pending_.erase(found);
    }
  } else {
    WriterList& list = pending_[sync];
    dropped.swap(list);
    list = writers;
  }
  changed_.store(true, std::memory_order_release);
}

bool BaseDecoderContextWriters::Refresh() {
  if (changed_.exchange(false, std::memory_order_acq_rel)) {
    std::lock_guard<std::mutex> guard(*mutex_);
    active_ = pending_;
  }
  return !active_.empty();
}

namespace {

// One subscriber's copy of frame with its own timestamp; null when the copy
// cannot be made (that subscriber misses the frame).
AVFrame* CloneRetimed(const AVFrame* frame, AVRational time_base, const std::shared_ptr<RtmpStreamBuffer>& input,
                      SourceSwitchSync& sync, bool video, AVRational& out_time_base) {
  AVFrame* copy = AvUtilApi().av_frame_clone(frame);
  if (copy == nullptr) return nullptr;
  out_time_base = time_base;
  if (video) {
    sync.UseVideoTimeBase(out_time_base);
    sync.ResyncVideo(input, frame->pts, time_base);
    copy->pts = sync.AdjustVideoTimestamp(frame->pts, time_base);
    sync.SetLastVideoTimestamp(copy->pts);
  } else {
    sync.UseAudioTimeBase(out_time_base);
    sync.ResyncAudio(input, frame->pts, time_base);
    copy->pts = sync.AdjustAudioTimestamp(frame->pts, time_base);
    sync.SetLastAudioTimestamp(copy->pts);
  }
  return copy;
}

}  // namespace

void AudioDecoderContextWriters::Distribute(const AVFrame* frame, AVRational time_base,
                                            const std::shared_ptr<RtmpStreamBuffer>& input) {
  for (const auto& [sync, writers] : active_) {
    AVRational out_time_base{};
    AVFrame* copy = CloneRetimed(frame, time_base, input, *sync, false, out_time_base);
    if (copy == nullptr) continue;
    auto wrapper = std::make_shared<AVFrameWrapper>(copy, out_time_base);
    for (const FrameWriterPtr& writer : writers) writer->Write(wrapper);
  }
}

void VideoDecoderContextWriters::Distribute(const AVFrame* frame, AVRational time_base, AVRational frame_duration,
                                            const std::shared_ptr<RtmpStreamBuffer>& input,
                                            const std::shared_ptr<void>& message) {
  for (const auto& [sync, writers] : active_) {
    AVRational out_time_base{};
    AVFrame* copy = CloneRetimed(frame, time_base, input, *sync, true, out_time_base);
    if (copy == nullptr) continue;
    auto wrapper = std::make_shared<AVFrameWrapper>(copy, out_time_base, frame_duration, message);
    for (const FrameWriterPtr& writer : writers) writer->Write(wrapper);
  }
}
