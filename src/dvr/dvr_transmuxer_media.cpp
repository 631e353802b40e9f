// The kinds of DVR content a dvrtmux thread makes from stored segments: DASH
// manifests, MPEG-TS and packed-audio chunks of the HLS lists, and
// single-frame previews. Segments are read into the thread's reused buffers
// (DvrSegmentReader), held until the result has been made; every failure
// cancels the item (the sessions answer 404).
#include <memory>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "dvr/dvr_previews.h"
#include "dvr/dvr_segment_reader.h"
#include "dvr/dvr_transmuxer_thread.h"
#include "vod/dvr_ts_chunks.h"

namespace {

void SplitApp(const std::string& app_stream, std::string& app, std::string& stream) {
  const size_t slash = app_stream.find('/');
  app = app_stream.substr(0, slash);
  stream = slash == std::string::npos ? std::string() : app_stream.substr(slash + 1);
}

bool IsPresent(const DvrSegmentRef& ref) { return ref.file != nullptr && ref.size != 0; }


uint32_t AudioKind(uint32_t codec) {
  switch (codec) {
    case 1:
      return kAudioSegmentAac;
    case 2:
      return kAudioSegmentMp3;
    case 4:
      return kAudioSegmentEac3;
    default:
      return kAudioSegmentAc3;
  }
}

}  // namespace

void DvrTransmuxerThread::MakeDashManifest(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  std::string app;
  std::string stream;
  SplitApp(request->app_stream, app, stream);
  // Manifests carry no key: protected streams are served without waiting.
  const std::string path = "/" + request->app_stream + "/" + request->chunk_name;
  const std::string text = source_ == nullptr ? std::string() : source_->GetDashManifest(app, stream, path);
  if (text.empty()) {
    Cancel(item);
    return;
  }
  Fill(item, data_cache_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kCacheProtocolDash,
       kCacheGenerated | kCacheShortLived, "application/dash+xml");
}

void DvrTransmuxerThread::MakeMp4Preview(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  const std::string& name = request->chunk_name;
  // "dvr_v_p1_1200_thumbnail.mp4" previews the chunk "dvr_v_p1_1200.ts".
  const std::string chunk = name.substr(0, name.size() - 14) + ".ts";
  DvrHlsChunkSegments segments;
  if (source_ == nullptr || !source_->GetDvrSegmentsForHlsChunk(request->app_stream, chunk, segments) ||
      !IsPresent(segments.video_init) || !IsPresent(segments.video_segment)) {
    Cancel(item);
    return;
  }
  DvrSegmentReadScope scope(reader_);
  const uint8_t* init = reader_.Read(segments.video_init);
  const uint8_t* segment = init != nullptr ? reader_.Read(segments.video_segment) : nullptr;
  media_.Clear();
  if (segment == nullptr ||
      !CreateMp4Thumbnail(media_, init, segments.video_init.size, segment, segments.video_segment.size)) {
    Cancel(item);
    return;
  }
  Fill(item, data_cache_, media_.Data(), media_.Size(), kCacheProtocolHls, kCacheGenerated, "video/mp4");
}

void DvrTransmuxerThread::MakeFmp4Preview(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  // "dvr_v_p1_1200_thumbnail.fmp4" previews the stored "dvr_v_p1_1200.fmp4".
  std::string name = request->chunk_name;
  name.erase(name.size() - 15, 10);
  DvrSegmentRef ref;
  if (source_ == nullptr || !source_->GetSegmentByChunkName(request->app_stream, name, ref)) {
    Cancel(item);
    return;
  }
  DvrSegmentReadScope scope(reader_);
  const uint8_t* segment = reader_.Read(ref);
  media_.Clear();
  if (segment == nullptr || !CreateFmp4ThumbnailSegment(media_, segment, ref.size)) {
    Cancel(item);
    return;
  }
  // Protected like the stored segment it shows, under that segment's
  // number and period.
  ProcessDvrStreamRequest(item, request, ref, kCacheProtocolHls, media_.Data(), media_.Size());
}

void DvrTransmuxerThread::MakeHlsChunk(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  std::string app;
  std::string stream;
  SplitApp(request->app_stream, app, stream);
  // A key server that encrypts samples has no form for whole MPEG-TS
  // chunks: such streams play over fMP4 only.
  if (drm_ != nullptr && drm_->IsKeyServerProtected(app)) {
    Cancel(item);
    return;
  }
  DvrHlsChunkSegments segments;
  if (source_ == nullptr ||
      !source_->GetDvrSegmentsForHlsChunk(request->app_stream, request->chunk_name, segments)) {
    Cancel(item);
    return;
  }
  media_.Clear();
  const bool audio_chunk = !IsPresent(segments.video_init) || !IsPresent(segments.video_segment);
  bool made = false;
  {
    DvrSegmentReadScope scope(reader_);
    made = audio_chunk ? MakeAudioChunk(segments) : MakeVideoChunk(request, segments);
  }
  if (!made) {
    Cancel(item);
    return;
  }
  bool encrypted = false;
  encryption_.Clear();
  if (drm_ != nullptr && !drm_->GetAes128Key(media_.Data(), media_.Size(), encryption_,
                                             uint64_t{segments.sequence_number}, encrypted, app, "")) {
    Cancel(item);
    return;
  }
  const SocketBuffer& body = encrypted ? encryption_ : media_;
  Fill(item, data_cache_, body.Data(), body.Size(), kCacheProtocolHls, kCacheGenerated, "video/mpegts");
}

bool DvrTransmuxerThread::MakeAudioChunk(const DvrHlsChunkSegments& segments) {
  if (segments.audio_segments.size() != 1 || !IsPresent(segments.audio_init)) return false;
  const uint8_t* init = nullptr;
  if (segments.audio_codec == 1) {
    init = reader_.Read(segments.audio_init);
    if (init == nullptr) return false;
  }
  const DvrSegmentRef& ref = segments.audio_segments.front().segment;
  const uint8_t* segment = reader_.Read(ref);
  if (segment == nullptr) return false;
  AudioSegmentRef audio;
  audio.segment_data = segment;
  audio.segment_size = ref.size;
  audio.codec = AudioKind(segments.audio_codec);
  if (init != nullptr) {
    audio.init_data = init;
    audio.init_size = segments.audio_init.size;
  }
  if (ref.id3_size > 0) {
    const uint8_t* id3 = reader_.Read(*ref.file, ref.id3_offset, ref.id3_size);
    if (id3 == nullptr) return false;
    audio.id3_data = id3;
    audio.id3_size = ref.id3_size;
  }
  return MakeFmp4PackedAudioChunk(media_, audio);
}

bool DvrTransmuxerThread::MakeVideoChunk(const DvrTransmuxerRequestPtr& request, const DvrHlsChunkSegments& segments) {
  const uint8_t* init = reader_.Read(segments.video_init);
  if (init == nullptr) return false;
  const uint8_t* segment = reader_.Read(segments.video_segment);
  if (segment == nullptr) return false;
  VideoSegmentRef video;
  video.segment_data = segment;
  video.segment_size = segments.video_segment.size;
  video.psi_continuity_counter = segments.table_counter;
  video.video_continuity_counter = segments.video_counter;
  video.init_data = init;
  video.init_size = segments.video_init.size;

  // Subtitles are an extra: one whose file is gone is left out.
  std::vector<SubtitleSegmentRef> subtitles;
  for (const DvrSegmentRef& ref : segments.subtitle_segments) {
    const uint8_t* blob = ref.size <= UINT32_MAX ? reader_.Read(ref) : nullptr;
    if (blob == nullptr) continue;
    subtitles.push_back({blob, static_cast<uint32_t>(ref.size)});
  }

  if (segments.audio_segments.empty() || !IsPresent(segments.audio_init)) {
    switch (segments.video_codec) {
      case 1:
        return MakeAvcTsChunk(media_, video, segments.subtitle_descriptor, subtitles);
      case 2:
        return MakeHevcTsChunk(media_, video, segments.subtitle_descriptor, subtitles);
      case 3:
        return MakeMpeg2VideoTsChunk(media_, video, segments.subtitle_descriptor, subtitles);
      default:
        return false;
    }
  }
  const uint8_t* audio_init = nullptr;
  if (segments.audio_codec == 1) {
    audio_init = reader_.Read(segments.audio_init);
    if (audio_init == nullptr) return false;
  }
  std::vector<AudioSegmentRef> audio;
  audio.reserve(segments.audio_segments.size());
  for (const DvrHlsChunkAudio& entry : segments.audio_segments) {
    const uint8_t* bytes = reader_.Read(entry.segment);
    if (bytes == nullptr) return false;
    AudioSegmentRef ref;
    ref.segment_data = bytes;
    ref.segment_size = entry.segment.size;
    ref.audio_continuity_counter = entry.counter;
    ref.codec = AudioKind(segments.audio_codec);
    if (audio_init != nullptr) {
      ref.init_data = audio_init;
      ref.init_size = segments.audio_init.size;
    }
    audio.push_back(ref);
  }
  bool made = false;
  switch (segments.video_codec) {
    case 1:
      made = MakeAvcAudioTsChunk(media_, video, audio, segments.subtitle_descriptor, subtitles);
      break;
    case 2:
      made = MakeHevcAudioTsChunk(media_, video, audio, segments.subtitle_descriptor, subtitles);
      break;
    case 3:
      made = MakeMpeg2VideoAudioTsChunk(media_, video, audio, segments.subtitle_descriptor, subtitles);
      break;
    default:
      break;
  }
  if (!made) LogError("failed to generate chunk key='%s'", request->cache_item_key.c_str());
  return made;
}
