#include "programs/ndi/ndi_senders.h"

#include <memory>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "programs/ndi/ndi_sender_pacing.h"
#include "workers/named_pipe_reader.h"
#include "workers/pipe_messages.h"

namespace {

constexpr int kConnectMs = 1000;
constexpr uint32_t kVideoStep = 1u << 20;
constexpr uint32_t kAudioStep = 1u << 10;
constexpr uint32_t kBufferMax = 16u << 20;
constexpr AVRational kTicks{1, 10000000};

struct SenderStart {
  NdiHandle sender = nullptr;
  std::string announced;
};

// The server's connection and the NDI sender; false (logged) when either
// fails.
bool StartSender(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, NamedPipeReader& pipe,
                 SenderStart& out) {
  if (!pipe.Open()) {
    LogError("failed listen sender_pipe, id=%d", id);
    return false;
  }
  LogDebug("sender pipe connected, id=%d", id);
  NdiSenderSettings settings;
  settings.ndi_name = ndi_name.c_str();
  out.sender = table->send_create(&settings);
  if (out.sender == nullptr) {
    LogError("failed to create ndi sender, id=%d", id);
    return false;
  }
  const NdiSource* source = table->send_get_source_name(out.sender);
  out.announced = source != nullptr && source->ndi_name != nullptr ? source->ndi_name : ndi_name;
  return true;
}

// The next message's body limit and type. kSkip for a 0 length; kEnd when
// the pipe failed (logged with the mode's own texts).
enum class Next { kMessage, kSkip, kEnd };

Next ReadNext(NamedPipeReader& pipe, uint8_t& type, const std::string& suffix) {
  uint64_t length = 0;
  if (!pipe.ReadValue64(length)) {
    LogError("failed to read msg size%s", suffix.c_str());
    return Next::kEnd;
  }
  if (length == 0) return Next::kSkip;
  if (!pipe.ReadU8(type)) {
    LogError("failed to read msg type%s", suffix.c_str());
    return Next::kEnd;
  }
  pipe.BeginBody(length - 1);
  return Next::kMessage;
}

std::string Suffix(int32_t id, const std::string& name) {
  return ", id=" + std::to_string(id) + ", ndi_name=\"" + name + "\"";
}

struct FrameDeleter {
  void operator()(AVFrame* frame) const { AvUtilApi().av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

}  // namespace

int RunNdiSender(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, NamedPipeReader& pipe,
                 std::atomic<bool>* stop) {
  SenderStart start;
  if (!StartSender(table, id, ndi_name, pipe, start)) return 1;
  const std::string suffix = Suffix(id, start.announced);
  const char* tail = suffix.c_str();
  LogInfo("ndi sender created, id=%d, ndi_name=\"%s\"", id, start.announced.c_str());
  SocketBuffer storage(kVideoStep, kBufferMax);
  while (!stop->load()) {
    uint8_t type = 0;
    const Next next = ReadNext(pipe, type, suffix);
    if (next == Next::kEnd) break;
    if (next == Next::kSkip) continue;
    if (type == static_cast<uint8_t>(PipeMessageType::VideoFrame)) {
      FramePtr frame(AvUtilApi().av_frame_alloc());
      if (!frame) {
        LogError("failed to alloc video frame%s", tail);
        break;
      }
      AVRational time_base{}, duration{};
      uint8_t key = 0;
      if (!pipe.ReadVideoFrame(frame.get(), time_base, duration, key, &storage)) {
        LogError("failed to read video frame%s", tail);
        break;
      }
      NdiVideoFrame video;
      const NdiVideoMapResult mapped = MapNdiVideoFrame(frame.get(), duration, true, video);
      if (mapped == NdiVideoMapResult::kBottomFieldFirst) {
        LogError("ndi only supports tff interlaced frames, add fieldorder=tff into video pipeline%s", tail);
        break;
      }
      if (mapped != NdiVideoMapResult::kOk) {
        LogError("unsupported video format=%d, add format=bgra|uyvy422|nv12|yuv420p into video pipeline%s",
                 frame->format, tail);
        break;
      }
      table->send_video(start.sender, &video);
    } else if (type == static_cast<uint8_t>(PipeMessageType::AudioFrame)) {
      FramePtr frame(AvUtilApi().av_frame_alloc());
      if (!frame) {
        LogError("failed to alloc audio frame%s", tail);
        break;
      }
      AVRational time_base{};
      if (!pipe.ReadAudioFrame(frame.get(), time_base, &storage)) {
        LogError("failed to read audio frame%s", tail);
        break;
      }
      NdiAudioFrameSent audio;
      if (!MapNdiAudioFrame(frame.get(), audio)) {
        LogError("unsupported audio format=%d, add aformat|sample_fmts=fltp into audio pipeline%s", frame->format,
                 tail);
        break;
      }
      table->send_audio(start.sender, &audio);
    } else if (type == static_cast<uint8_t>(PipeMessageType::SeiTimePoint)) {
      uint64_t ignored = 0;
      if (!pipe.ReadValue64(ignored)) {
        LogError("failed to read sei timecode%s", tail);
        break;
      }
    } else {
      LogError("unsupported msg, type=%d%s", type, tail);
      break;
    }
    if (!pipe.SkipBody()) break;
  }
  table->send_destroy(start.sender);
  return 0;
}

int RunNdiSenderCbr(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, NamedPipeReader& pipe,
                    std::atomic<bool>* stop) {
  SenderStart start;
  if (!StartSender(table, id, ndi_name, pipe, start)) return 1;
  const char* announced = start.announced.c_str();
  LogInfo("start ndi sender threads, id=%d, ndi_name=\"%s\"", id, announced);
  NDIVideoSenderThread video_thread(table, start.sender, id, start.announced, stop);
  NDIAudioSenderThread audio_thread(table, start.sender, id, start.announced, stop);
  if (!video_thread.Start() || !audio_thread.Start()) {
    LogInfo("failed to start ndi sender threads, id=%d, ndi_name=\"%s\"", id, announced);
    stop->store(true);
  }
  uint64_t video_position = 0;
  uint64_t audio_position = 0;
  const auto& api = AvUtilApi();
  while (!stop->load()) {
    uint8_t type = 0;
    const Next next = ReadNext(pipe, type, std::string());
    if (next == Next::kEnd) break;
    if (next == Next::kSkip) continue;
    if (type == static_cast<uint8_t>(PipeMessageType::VideoFrame)) {
      AVFrame* raw = api.av_frame_alloc();
      if (raw == nullptr) {
        LogError("failed to alloc video frame");
        break;
      }
      AVRational time_base{}, duration{};
      uint8_t key = 0;
      if (!pipe.ReadVideoFrameToBuffer(raw, time_base, duration, key)) {
        api.av_frame_free(&raw);
        LogError("failed to read video frame");
        break;
      }
      auto frame = std::make_shared<AVFrameWrapper>(raw, time_base, duration, nullptr);
      video_thread.Push(frame, video_position);
      if (duration.num > 0 && duration.den > 0) video_position += api.av_rescale_q(1, duration, AVRational{1, 1000});
    } else if (type == static_cast<uint8_t>(PipeMessageType::AudioFrame)) {
      AVFrame* raw = api.av_frame_alloc();
      if (raw == nullptr) {
        LogError("failed to alloc audio frame");
        break;
      }
      AVRational time_base{};
      if (!pipe.ReadAudioFrameToBuffer(raw, time_base)) {
        api.av_frame_free(&raw);
        LogError("failed to read audio frame");
        break;
      }
      auto frame = std::make_shared<AVFrameWrapper>(raw, time_base);
      if (raw->format != AV_SAMPLE_FMT_FLTP) {
        LogError("unsupported audio format=%d, add aformat|sample_fmts=fltp into audio pipeline", raw->format);
        break;
      }
      audio_thread.Push(frame, audio_position);
      if (raw->sample_rate > 0) {
        audio_position += api.av_rescale_q(raw->nb_samples, AVRational{1, raw->sample_rate}, AVRational{1, 1000});
      }
    } else if (type == static_cast<uint8_t>(PipeMessageType::SeiTimePoint)) {
      uint64_t ignored = 0;
      if (!pipe.ReadValue64(ignored)) {
        LogError("failed to read sei timecode");
        break;
      }
    } else {
      LogError("unsupported msg, type=%d", type);
      break;
    }
    if (!pipe.SkipBody()) break;
  }
  LogInfo("stop ndi sender threads, id=%d, ndi_name=\"%s\"", id, announced);
  stop->store(true);
  video_thread.Join();
  audio_thread.Join();
  table->send_destroy(start.sender);
  return 0;
}

int RunNdiSenderSeiTimecode(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name,
                            NamedPipeReader& pipe, std::atomic<bool>* stop) {
  SenderStart start;
  if (!StartSender(table, id, ndi_name, pipe, start)) return 1;
  const std::string suffix = Suffix(id, start.announced);
  const char* tail = suffix.c_str();
  const char* configured = ndi_name.c_str();
  LogInfo("ndi sender created, id=%d, ndi_name=\"%s\"", id, start.announced.c_str());
  NDISenderSeiTimecodeThread output(table, start.sender, id, ndi_name, stop);
  if (!output.Start()) {
    LogInfo("failed to start ndi sender threads, id=%d, ndi_name=\"%s\"", id, configured);
    stop->store(true);
  }
  SeiTimecodeAnchor anchor;
  const auto& api = AvUtilApi();
  while (!stop->load()) {
    uint8_t type = 0;
    const Next next = ReadNext(pipe, type, suffix);
    if (next == Next::kEnd) break;
    if (next == Next::kSkip) continue;
    if (type == static_cast<uint8_t>(PipeMessageType::SeiTimePoint)) {
      uint64_t time_point = 0;
      if (!pipe.ReadValue64(time_point)) {
        LogError("failed to read sei timecode%s", tail);
        break;
      }
      anchor.timecode = static_cast<int64_t>(time_point);
      anchor.pts = SeiTimecodeAnchor::kUnsetPts;
    } else if (type == static_cast<uint8_t>(PipeMessageType::VideoFrame)) {
      FramePtr frame(api.av_frame_alloc());
      if (!frame) {
        LogError("failed to alloc video frame%s", tail);
        break;
      }
      auto storage = std::make_shared<SocketBuffer>(kVideoStep, kBufferMax);
      AVRational time_base{}, duration{};
      uint8_t key = 0;
      if (!pipe.ReadVideoFrame(frame.get(), time_base, duration, key, storage.get())) {
        LogError("failed to read video frame%s", tail);
        break;
      }
      if (!pipe.SkipBody()) break;
      if (anchor.timecode == 0) {
        LogDebug("skip video frame till first video frame with sei timecode, id=%d, ndi_name=\"%s\"", id, configured);
        continue;
      }
      // Frame times move to the timecode's 100-ns units, so audio and video
      // of any time base meet at one anchor.
      const int64_t pts =
          time_base.den > 0 && time_base.num > 0 ? api.av_rescale_q(frame->pts, time_base, kTicks) : frame->pts;
      int64_t system_time = 0;
      if (anchor.pts == SeiTimecodeAnchor::kUnsetPts) {
        anchor.pts = pts;
        system_time = anchor.timecode;
      } else if (!anchor.SystemTimeFor(pts, system_time)) {
        LogError("failed to get system timecode for video pts=%lld, last_video_pts=%lld, id=%d, ndi_name=\"%s\"",
                 static_cast<long long>(pts), static_cast<long long>(anchor.pts), id, configured);
        continue;
      }
      NdiVideoFrame video;
      const NdiVideoMapResult mapped = MapNdiVideoFrame(frame.get(), duration, true, video);
      if (mapped == NdiVideoMapResult::kBottomFieldFirst) {
        LogError("ndi only supports tff interlaced frames, add fieldorder=tff into video pipeline%s", tail);
        break;
      }
      if (mapped != NdiVideoMapResult::kOk) {
        LogError("unsupported video format=%d, add format=bgra|uyvy422|nv12|yuv420p into video pipeline%s",
                 frame->format, tail);
        break;
      }
      output.EnqueueVideoFrame(video, storage, system_time);
      continue;
    } else if (type == static_cast<uint8_t>(PipeMessageType::AudioFrame)) {
      FramePtr frame(api.av_frame_alloc());
      if (!frame) {
        LogError("failed to alloc audio frame%s", tail);
        break;
      }
      auto storage = std::make_shared<SocketBuffer>(kAudioStep, kBufferMax);
      AVRational time_base{};
      if (!pipe.ReadAudioFrame(frame.get(), time_base, storage.get())) {
        LogError("failed to read audio frame%s", tail);
        break;
      }
      if (!pipe.SkipBody()) break;
      NdiAudioFrameSent audio;
      if (!MapNdiAudioFrame(frame.get(), audio)) {
        LogError("unsupported audio format=%d, add aformat|sample_fmts=fltp into audio pipeline%s", frame->format,
                 tail);
        break;
      }
      if (anchor.timecode == 0 || anchor.pts == SeiTimecodeAnchor::kUnsetPts) {
        LogDebug("skip audio frame till first video frame with sei timecode, id=%d, ndi_name=\"%s\"", id, configured);
        continue;
      }
      const int64_t pts =
          time_base.den > 0 && time_base.num > 0 ? api.av_rescale_q(frame->pts, time_base, kTicks) : frame->pts;
      int64_t system_time = 0;
      if (!anchor.SystemTimeFor(pts, system_time)) {
        LogError("failed to get system timecode for audio pts=%lld, last_video_pts=%lld, id=%d, ndi_name=\"%s\"",
                 static_cast<long long>(pts), static_cast<long long>(anchor.pts), id, configured);
        continue;
      }
      output.EnqueueAudioFrame(audio, storage, system_time);
      continue;
    } else {
      LogError("unsupported msg, type=%d%s", type, tail);
      break;
    }
    if (!pipe.SkipBody()) break;
  }
  stop->store(true);
  output.Join();
  table->send_destroy(start.sender);
  return 0;
}
