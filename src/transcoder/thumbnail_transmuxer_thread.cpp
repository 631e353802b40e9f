#include "transcoder/thumbnail_transmuxer_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_video_decoder.h"
#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/server/thumbnail_requests_queue.h"
#include "transcoder/dvr_thumbnail_walk.h"
#include "transcoder/thumbnail_encoder.h"
#include "vod/mp4_loader.h"

namespace {

constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeH265 = 0x24;
constexpr int kNoQueuePollMs = 100;

// A decoder named after the stream whose only output is a new encoder.
std::unique_ptr<FFmpegVideoDecoder> MakeDecoder(AVCodecID codec_id, const ThumbnailRequest& request,
                                                const uint8_t* config, uint32_t config_size,
                                                std::shared_ptr<ThumbnailEncoder>& encoder) {
  auto decoder = std::make_unique<FFmpegVideoDecoder>(codec_id, -1);
  decoder->SetDecoderConfig(config, config_size);
  decoder->SetName(request.app + "/" + request.stream);
  encoder = std::make_shared<ThumbnailEncoder>(AV_CODEC_ID_MJPEG, static_cast<int32_t>(request.width),
                                               static_cast<int32_t>(request.height));
  decoder->SetOutputs({encoder});
  return decoder;
}

// Sends one access unit and drains the decoder, so that its picture (if it
// has one) reaches the encoder. The packet only points at the bytes:
// libavcodec copies them into its own padded buffer.
bool DecodeAccessUnit(FFmpegVideoDecoder& decoder, const uint8_t* data, uint32_t size) {
  auto packet = std::make_shared<AVPacketWrapper>();
  InitEmptyPacket(packet->Get());
  packet->Get()->data = const_cast<uint8_t*>(data);
  packet->Get()->size = static_cast<int>(size);
  if (!decoder.WritePacket(packet)) return false;
  auto drain = std::make_shared<AVPacketWrapper>();
  InitEmptyPacket(drain->Get());
  return decoder.WritePacket(drain);
}

bool MakeDvrThumbnailFromSegments(const ThumbnailRequest& request) {
  std::unique_ptr<MappedRegion> init =
      MapFileRegion(request.init_path, MapLength(request.init_size), MapOffset(request.init_offset));
  if (!init) return false;
  std::unique_ptr<MappedRegion> segment =
      MapFileRegion(request.segment_path, MapLength(request.segment_size), MapOffset(request.segment_offset));
  if (!segment) return false;
  // A length of 0 maps to the end of the file; only the named range counts.
  const uint64_t segment_size = request.segment_size != 0 ? std::min(request.segment_size, segment->Size())
                                                          : segment->Size();
  const uint64_t init_size = request.init_size != 0 ? std::min(request.init_size, init->Size()) : init->Size();

  MP4Loader media;
  media.LoadSegment(MemoryMP4Source(segment->Data(), segment_size));
  MP4Loader movie;
  movie.LoadInit(MemoryMP4Source(init->Data(), init_size));
  DvrThumbnailCodec codec;
  if (!FindDvrThumbnailCodec(movie, codec)) return false;
  std::shared_ptr<ThumbnailEncoder> encoder;
  std::unique_ptr<FFmpegVideoDecoder> decoder =
      MakeDecoder(codec.codec_id, request, codec.config, codec.config_size, encoder);

  return WalkDvrSamples(media, [&](const uint8_t* data, uint32_t size) {
    if (!DecodeAccessUnit(*decoder, data, size)) return DvrSampleStep::kFail;
    const std::shared_ptr<AVPacket> jpeg = encoder->GetPacket();
    if (!jpeg || jpeg->data == nullptr || jpeg->size <= 0) return DvrSampleStep::kNext;
    auto result = std::make_shared<ThumbnailResult>();
    result->period = request.period;
    result->start_time = request.start_time;
    // A copy: the writer may keep it beyond the codec libraries' life.
    result->jpg_size = static_cast<uint32_t>(jpeg->size);
    result->jpg = std::make_shared<uint8_t[]>(result->jpg_size);
    std::memcpy(result->jpg.get(), jpeg->data, result->jpg_size);
    // A full result queue drops the picture: the writer is behind.
    if (request.dvr_results) request.dvr_results->Push(std::move(result));
    return DvrSampleStep::kDone;
  });
}

}  // namespace

ThumbnailTransmuxerThread::ThumbnailTransmuxerThread(Server* server, std::string name)
    : BaseTranscoderThread(server, std::move(name)),
      queue_(server != nullptr ? server->GetThumbnailQueue() : nullptr) {}

ThumbnailTransmuxerThread::~ThumbnailTransmuxerThread() = default;

int ThumbnailTransmuxerThread::Run() {
  std::unique_ptr<ServerExitWaker> exit_waker;
  if (queue_ && GetServer() != nullptr) {
    exit_waker = GetServer()->AddExitWaker([queue = queue_.get()] { queue->WakeWaiters(); });
  }
  int idle_wait = kIdleBackoffMs;
  while (!ShouldEnd()) {
    int handled = 0;
    while (queue_) {
      std::shared_ptr<ThumbnailRequest> request = queue_->Pop();
      if (!request || ShouldEnd()) break;
      ++handled;
      Handle(*request);
    }
    // Busy: look again at once; just idle: back off by a millisecond per
    // round; then sleep until woken.
    if (handled > 0) {
      idle_wait = -1;
    } else if (idle_wait < kIdleBackoffMs) {
      ++idle_wait;
    } else {
      idle_wait = idle_wait_ms_;
    }
    if (idle_wait < 0) continue;
    if (queue_) {
      queue_->WaitForItem(std::chrono::milliseconds(idle_wait), [this] { return ShouldEnd(); });
    } else {
      // Nothing to wait on but the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(idle_wait, kNoQueuePollMs)));
    }
  }
  LogDebug("exit requested");
  return 0;
}

void ThumbnailTransmuxerThread::OnStopRequested() {
  if (queue_) queue_->WakeWaiters();
}

void ThumbnailTransmuxerThread::Handle(const ThumbnailRequest& request) {
  if (request.codec != 0) {
    if (!MakeLiveThumbnail(request)) {
      LogError("failed to create jpg thumbnail for stream='%s/%s'", request.app.c_str(), request.stream.c_str());
    }
    return;
  }
  if (!MakeDvrThumbnail(request)) {
    LogError("failed to create jpg thumbnail for stream='%s/%s' init seg f=%s of=%llu sz=%llu video seg f=%s "
             "of=%llu sz=%llu",
             request.app.c_str(), request.stream.c_str(), request.init_path.c_str(),
             static_cast<unsigned long long>(request.init_offset), static_cast<unsigned long long>(request.init_size),
             request.segment_path.c_str(), static_cast<unsigned long long>(request.segment_offset),
             static_cast<unsigned long long>(request.segment_size));
  }
}

bool ThumbnailTransmuxerThread::MakeLiveThumbnail(const ThumbnailRequest& request) {
  LiveThumbnail image = EncodeLiveThumbnail(request);
  if (!image) return false;
  // No live stream of that name any more: the registry drops it.
  LiveStreamManager::GetInstance().SetJpegThumbnail(request.app, request.stream, std::move(image));
  return true;
}

LiveThumbnail ThumbnailTransmuxerThread::EncodeLiveThumbnail(const ThumbnailRequest& request) {
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  if (request.codec == kStreamTypeH264) {
    codec_id = AV_CODEC_ID_H264;
  } else if (request.codec == kStreamTypeH265) {
    codec_id = AV_CODEC_ID_HEVC;
  } else {
    return nullptr;
  }
  if (!request.config || request.config_size == 0 || !request.frame || request.frame_size == 0 ||
      request.frame_size > INT32_MAX) {
    return nullptr;
  }
  std::shared_ptr<ThumbnailEncoder> encoder;
  std::unique_ptr<FFmpegVideoDecoder> decoder =
      MakeDecoder(codec_id, request, request.config.get(), request.config_size, encoder);
  if (!DecodeAccessUnit(*decoder, request.frame.get(), request.frame_size)) return nullptr;
  const std::shared_ptr<AVPacket> jpeg = encoder->GetPacket();
  if (!jpeg || jpeg->data == nullptr || jpeg->size <= 0) return nullptr;
  if (static_cast<size_t>(jpeg->size) > kMaxLiveJpegThumbnail) return nullptr;
  auto image = std::make_shared<LiveThumbnailImage>();
  image->bytes.assign(jpeg->data, jpeg->data + jpeg->size);
  image->time = static_cast<int64_t>(std::time(nullptr));
  return image;
}

bool ThumbnailTransmuxerThread::MakeDvrThumbnail(const ThumbnailRequest& request) {
  try {
    return MakeDvrThumbnailFromSegments(request);
  } catch (const BaseMP4LoaderException&) {
    LogError("BaseMP4LoaderException caught while creating jpg thumbnail for stream='%s/%s'", request.app.c_str(),
             request.stream.c_str());
    return false;
  }
}
