#include "programs/ndi/ndi_pipe_writer.h"

#include <algorithm>
#include <memory>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "workers/pipe_messages.h"

namespace {

constexpr AVRational kNdiTimeBase{1, 10000000};
constexpr AVRational kVideoTimeBase{1, 90000};
// 100 ms at 90 kHz: a source step up to this is absorbed.
constexpr int64_t kVideoJump = 9000;
constexpr int kMaxAudioChannels = 8;

bool SameRational(AVRational a, AVRational b) {
  return static_cast<int64_t>(a.num) * b.den == static_cast<int64_t>(b.num) * a.den && (a.den != 0) == (b.den != 0);
}

char FourCCChar(uint32_t fourcc, int index) { return static_cast<char>((fourcc >> (8 * index)) & 0xff); }

}  // namespace

NDIPipeWriter::NDIPipeWriter(int32_t id) : NamedPipeWriter(NdiFramePipeName(id)) {}
NDIPipeWriter::NDIPipeWriter(std::string name) : NamedPipeWriter(std::move(name)) {}
NDIPipeWriter::~NDIPipeWriter() = default;

bool NDIPipeWriter::WriteVideoFrame(const NdiVideoFrame& video) {
  const auto& api = AvUtilApi();
  AVFrame* frame = api.av_frame_alloc();
  if (frame == nullptr) return false;
  const AVRational duration{video.frame_rate_d, video.frame_rate_n};
  auto wrapper = std::make_shared<AVFrameWrapper>(frame, kVideoTimeBase, duration, nullptr);
  const int64_t t = api.av_rescale_q(video.timestamp, kNdiTimeBase, kVideoTimeBase);
  int64_t pts = t;
  if (video.width >= 1 && video.height >= 1) {
    if (!SameRational(duration, last_frame_duration_)) {
      last_frame_duration_ = duration;
      video_pts_ = t;
    } else if (t < last_video_source_time_) {
      video_pts_ = t;
    } else {
      const int64_t step =
          video.frame_rate_n > 0 && video.frame_rate_d > 0 ? api.av_rescale_q(1, duration, kVideoTimeBase) : 0;
      video_pts_ = t > video_pts_ + step + kVideoJump ? t : video_pts_ + step;
    }
    pts = video_pts_;
  }
  last_video_source_time_ = t;
  frame->pts = pts;
  frame->width = video.width;
  frame->height = video.height;
  if (video.fourcc == kNdiFourCCBgra) {
    frame->format = kPipePixBgra;
  } else if (video.fourcc == kNdiFourCCUyvy) {
    frame->format = kPipePixUyvy422;
  } else {
    LogError("unsupported ndi video format: %c%c%c%c", FourCCChar(video.fourcc, 0), FourCCChar(video.fourcc, 1),
             FourCCChar(video.fourcc, 2), FourCCChar(video.fourcc, 3));
    return false;
  }
  frame->data[0] = video.data;
  frame->linesize[0] = video.line_stride;
  if (video.frame_format_type == kNdiFieldsInterleaved) {
    frame->interlaced_frame = 1;
    frame->top_field_first = 1;
  }
  const int64_t second = pts / 90000;
  const bool key = second != last_second_;
  last_second_ = second;
  return NamedPipeWriter::WriteVideoFrame(wrapper, key, pts);
}

bool NDIPipeWriter::WriteAudioFrame(const NdiAudioFrameReceived& audio) {
  if (audio.fourcc != kNdiFourCCFltp) {
    LogError("unsupported ndi audio format: %c%c%c%c\n", FourCCChar(audio.fourcc, 0), FourCCChar(audio.fourcc, 1),
             FourCCChar(audio.fourcc, 2), FourCCChar(audio.fourcc, 3));
    return false;
  }
  const auto& api = AvUtilApi();
  const int32_t rate = audio.sample_rate;
  if (rate <= 0) {
    LogError("unsupported ndi audio sample rate=%d", rate);
    return false;
  }
  const AVRational time_base{1, rate};
  const int64_t t = api.av_rescale_q(audio.timestamp, kNdiTimeBase, time_base);
  if (rate != last_sample_rate_) {
    last_sample_rate_ = rate;
    audio_pts_ = t;
  } else if (t >= last_audio_source_time_) {
    const int64_t next = audio_pts_ + last_sample_count_;
    audio_pts_ = next + api.av_rescale_q(100, AVRational{1, 1000}, time_base) >= t ? next : t;
  } else {
    audio_pts_ = t;
  }
  last_audio_source_time_ = t;
  last_sample_count_ = audio.samples;
  AVFrame* frame = api.av_frame_alloc();
  if (frame == nullptr) return false;
  auto wrapper = std::make_shared<AVFrameWrapper>(frame, time_base);
  frame->pts = audio_pts_;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = rate;
  frame->nb_samples = audio.samples;
  const int channels = std::clamp(audio.channels, 0, kMaxAudioChannels);
  if (api.av_channel_layout_default != nullptr) {
    api.av_channel_layout_default(&frame->ch_layout, channels);
  } else {
    frame->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
    frame->ch_layout.nb_channels = channels;
    frame->ch_layout.u.mask = static_cast<uint64_t>(api.av_get_default_channel_layout(channels));
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  frame->channel_layout = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
  frame->channels = channels;
#pragma GCC diagnostic pop
  frame->linesize[0] = audio.channel_stride;
  for (int i = 0; i < channels; ++i) {
    frame->data[i] = audio.data != nullptr ? audio.data + static_cast<ptrdiff_t>(i) * audio.channel_stride : nullptr;
  }
  return NamedPipeWriter::WriteAudioFrame(wrapper, audio_pts_);
}

bool NDIPipeWriter::WriteNoneFrame() { return WriteNoFrame(); }
