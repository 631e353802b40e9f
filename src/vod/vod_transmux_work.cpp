#include "vod/vod_transmux_work.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/language_table.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/base/string_utils.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/vod_local_paths.h"
#include "core/http/vod_services.h"
#include "core/seams/media_fragment_requests.h"
#include "core/seams/url_mapping.h"
#include "core/server/server.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg_audio_loader.h"
#include "vod/dash_vod_manifest.h"
#include "vod/vod_audio_files.h"
#include "vod/vod_chunk_names.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_ts_writer.h"

using Utils::EndsWith;
using Utils::StartsWith;

namespace {

// How far ahead of a missing fragment a remote source is fetched.
constexpr uint64_t kSourceReadAheadBytes = 16 * 1024 * 1024;
constexpr int kProtocolHls = kCacheProtocolHls;
constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

// The file pages of a chunk's samples, mapped before the chunk is made.
void PrefaultChunk(const TransmuxedMP4File& file, const VodChunk& chunk) {
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (const VodTrackSpan* span : {&chunk.video, &chunk.audio}) {
    if (span->sample_count == 0) continue;
    low = std::min(low, span->low);
    high = std::max(high, span->high);
  }
  if (high <= low || high > file.mapping.size) return;
  PrefaultRange(file.mapping.view + low, high - low, false);
}

// The file bytes a chunk's samples lie in: [low, high), empty without
// samples.
void ChunkSpan(const VodChunk& chunk, uint64_t& low, uint64_t& high) {
  low = UINT64_MAX;
  high = 0;
  for (const VodTrackSpan* span : {&chunk.video, &chunk.audio}) {
    if (span->sample_count == 0) continue;
    low = std::min(low, span->low);
    high = std::max(high, span->high);
  }
}

// At most how many bytes an fMP4 chunk of span takes: styp and sidx, moof
// with a 12-byte run entry per sample and the first sample's flags, mdat;
// the maker wants one byte of room past the end. parameter_sets: what a
// video chunk's first key frame may gain (its sample entry's SPS and PPS).
uint64_t Fmp4ChunkBound(const VodTrackSpan& span, uint64_t parameter_sets) {
  return 76 + 92 + 12ull * span.sample_count + 8 + span.size + parameter_sets + 1;
}

std::string DirectoryOf(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

}  // namespace

// One request while it runs: the request and its target's reference.
struct VodTransmuxWork::Job {
  const TransmuxerRequestPtr& request;
  const TransmuxerRequest& r;
  CacheItemRef target;
  // The target has RAM of its own already (PrepareTarget): publishing fits
  // it to the body rather than allocating.
  bool prepared = false;
};

VodTransmuxWork::VodTransmuxWork(TransmuxerThread& thread, PlaylistsCache* playlists, IFileMapper* mapper)
    : thread_(thread),
      playlists_(playlists),
      own_mapper_(mapper == nullptr ? std::make_unique<FileMapper>() : nullptr),
      mapper_(mapper == nullptr ? own_mapper_.get() : mapper),
      files_(mapper_) {}

VodTransmuxWork::~VodTransmuxWork() { files_.CloseIdle(0); }

std::unique_ptr<ITransmuxFileWork> MakeVodTransmuxWork(TransmuxerThread& thread, PlaylistsCache* playlists) {
  return std::make_unique<VodTransmuxWork>(thread, playlists);
}

void VodTransmuxWork::Cancel(Job& job, uint32_t reason) {
  if (CacheItem* item = job.target.Get()) {
    try {
      item->SetCanceled(reason);
    } catch (const std::exception&) {
    }
  }
  job.target.Reset();
}

void VodTransmuxWork::Publish(Job& job, const uint8_t* data, uint64_t size, int protocol, const char* content_type) {
  CacheItem* item = job.target.Get();
  if (item == nullptr) return;
  DataCache* cache = thread_.GetDataCache();
  const bool stored = job.prepared ? cache->ResizeItemData(item, size)
                                   : cache->AllocateItemData(item, size, protocol, CacheItemKind::Vod, kCacheGenerated,
                                                             0, kDefaultCacheGranularity);
  if (!stored) {
    Cancel(job, 1);
    return;
  }
  item->SetContentType(content_type);
  item->SetBeingDownloaded();
  // A body made in the item itself is there already.
  if (data != item->Data()) {
    if (!item->HasRecycledData()) PrefaultRange(item->Data(), size, true);
    std::memcpy(item->Data(), data, size);
  }
  item->SetSize(size);
  item->SetReady();
  job.target.Reset();
}

uint8_t* VodTransmuxWork::PrepareTarget(Job& job, uint64_t bound) {
  CacheItem* item = job.target.Get();
  if (item == nullptr || job.prepared || bound == 0 || bound > thread_.OutputBufferSize()) return nullptr;
  // RAM only: where the cache would rather put the chunk on disk, or has
  // no free room, it goes the usual way.
  if (!thread_.GetDataCache()->AllocateItemData(item, bound, kProtocolHls, CacheItemKind::Vod,
                                                kCacheGenerated | kCacheRamOnly, 0, kDefaultCacheGranularity)) {
    return nullptr;
  }
  job.prepared = true;
  // Set up in one call rather than fault by fault (a recycled buffer's
  // pages are set up already).
  if (!item->HasRecycledData()) PrefaultRange(item->Data(), bound, true);
  return item->Data();
}

template <class Make>
const uint8_t* VodTransmuxWork::MakeChunk(Job& job, uint64_t bound, uint32_t& size, Make&& make) {
  if (uint8_t* own = PrepareTarget(job, bound)) {
    try {
      make(own, static_cast<uint32_t>(bound), size);
      return own;
    } catch (...) {
      // Past the bound, or a fault the second making below reports as
      // it always did.
      LogDebug("chunk key='%s' did not fit its %llu bytes in place, made again", job.r.cache_item_key.c_str(),
               static_cast<unsigned long long>(bound));
    }
  }
  uint8_t* buffer = thread_.OutputBuffer();
  size = 0;
  make(buffer, thread_.OutputBufferSize(), size);
  return buffer;
}

void VodTransmuxWork::PublishText(Job& job, const std::string& text) {
  LogDebug("generated playlist:\n%s", text.c_str());
  Publish(job, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kProtocolHls, kPlaylistType);
}

bool VodTransmuxWork::EncryptChunk(Job& job, uint64_t chunk_number, const uint8_t*& data, uint32_t& size,
                                   const char* refusal) {
  IVodDrm* drm = thread_.GetDrm();
  if (drm == nullptr) return true;
  bool encrypted = false;
  SocketBuffer& output = thread_.EncryptionBuffer();
  if (!drm->GetAes128Key(data, size, output, chunk_number, encrypted, job.r.app, std::string())) {
    if (refusal != nullptr) LogError(refusal, job.r.app.c_str(), job.r.stream.c_str());
    Cancel(job, 0);
    return false;
  }
  if (encrypted) {
    data = output.Data();
    size = output.Size();
  }
  return true;
}

void VodTransmuxWork::ProcessRequest(const TransmuxerRequestPtr& request) {
  const TransmuxerRequest& r = *request;
  LogDebug("[TmxT::PR] f='%s' ck=%d chunk='%s' key='%s'", r.file.c_str(), r.file_is_cache_key ? 1 : 0,
           r.chunk_name.c_str(), r.cache_item_key.c_str());
  CacheItem* target = thread_.GetDataCache()->Find(r.cache_item_key);
  if (target == nullptr) {
    LogError("cache item not found key='%s'", r.cache_item_key.c_str());
    return;
  }
  Job job{request, r, CacheItemRef(target)};
  if (EndsWith(r.file, ".mp3") || EndsWith(r.file, ".aac")) {
    ProcessAudioFileRequest(job, EndsWith(r.file, ".aac"));
    return;
  }
  if (EndsWith(r.file, ".mkv")) {
    ProcessMkvRequest(job);
    return;
  }
  ProcessMp4Guarded(job);
}

void VodTransmuxWork::ProcessMkvRequest(Job& job) {
  const TransmuxerRequest& r = job.r;
  // Remote storage hands MP4 files by fragments; Matroska is served from
  // local files only.
  if (r.file_is_cache_key) return Cancel(job, 0);
  TransmuxedMP4File* file = nullptr;
  if (files_.OpenMkv(r.file, thread_.GetClock()->Now(), file) != 0) {
    LogError("failed to open and map mkv file='%s'", r.file.c_str());
    return Cancel(job, 0);
  }
  if (file->modification_time != 0) job.target.Get()->SetLastModified(file->modification_time);
  const char* path = r.file.c_str();
  const char* chunk = r.chunk_name.c_str();
  try {
    ProcessMkv(job, *file);
  } catch (const BufferTooSmallMPEG2TSException& e) {
    LogError("buffer is too small to generate file='%s' chunk='%s' size=%u requested=%u", path, chunk, e.available,
             e.needed);
    Cancel(job, 1);
  } catch (const BufferTooSmallMPEGAudioLoaderException&) {
    LogError("buffer is too small to generate file='%s' chunk='%s'", path, chunk);
    Cancel(job, 1);
  } catch (const HLSProcessorException&) {
    LogError("HLSProcessorException caught while processing file='%s' chunk='%s'", path, chunk);
    Cancel(job, 2);
  } catch (const BaseMPEG2TSException&) {
    LogError("BaseMPEG2TSException caught while processing file='%s' chunk='%s'", path, chunk);
    Cancel(job, 2);
  } catch (const InvalidFileformatMKVLoaderException&) {
    LogError("InvalidFileformatMKVLoaderException caught while processing file='%s' chunk='%s'", path, chunk);
    Cancel(job, 2);
  } catch (const BaseMKVLoaderException&) {
    LogError("BaseMKVLoaderException caught while processing file='%s' chunk_name='%s'", path, chunk);
    Cancel(job, 2);
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing file='%s' cache_item_key='%s' what()='%s'", path,
             r.cache_item_key.c_str(), e.what());
    Cancel(job, 2);
  } catch (...) {
    LogError("unknown exception caught while processing file='%s'", path);
    Cancel(job, 2);
  }
}

void VodTransmuxWork::ProcessMkv(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  VodPlaylistStructure structure;
  if (name == "playlist.m3u8" || name == "chunk.m3u8") {
    if (!GetMkvPlaylistStructure(r.file, file, r.video_index, r.audio_index, false, false, structure)) {
      LogError("file='%s' invalid video_index=%d or audio_index=%d", r.file.c_str(), r.video_index, r.audio_index);
      return Cancel(job, 0);
    }
    std::ostringstream out;
    if (name == "playlist.m3u8") {
      structure.WriteMasterPlaylist(out);
    } else {
      IVodDrm* drm = thread_.GetDrm();
      structure.WriteChunklist(out, r.chunk_prefix, drm != nullptr ? drm->GetHlsKeyUrl(r.app) : std::string());
    }
    return PublishText(job, out.str());
  }
  uint32_t n = 0;
  int32_t video_track = -1;
  int32_t audio_track = -1;
  bool parsed = false;
  if (!EndsWith(name, ".ts")) {
    parsed = false;
  } else if (StartsWith(name, "a_")) {
    parsed = ParseTrackMpegtsChunkName(name, n, audio_track);
  } else if (StartsWith(name, "v_")) {
    parsed = ParseTrackMpegtsChunkName(name, n, video_track);
  } else {
    parsed = ParseMpegtsChunkName(name, n, video_track, audio_track);
  }
  if (!parsed) {
    LogError("invalid video chunk requested name='%s'", name.c_str());
    return Cancel(job, 0);
  }
  if (!GetMkvPlaylistStructure(r.file, file, video_track, audio_track, StartsWith(name, "v_"),
                               StartsWith(name, "a_"), structure) ||
      (structure.GetVideoIndex() < 0 && structure.GetAudioIndex() < 0)) {
    LogError("file='%s' invalid video_index=%d or audio_index=%d", r.file.c_str(), video_track, audio_track);
    return Cancel(job, 0);
  }
  uint8_t* buffer = thread_.OutputBuffer();
  uint32_t size = 0;
  file.mkv_loader->MakeMpegtsChunk(structure, n, GetConfig().GetMpegtsForAudioVod(), buffer,
                                   thread_.OutputBufferSize(), size);
  const uint8_t* body = buffer;
  if (!EncryptChunk(job, n, body, size, nullptr)) return;
  Publish(job, body, size, kProtocolHls, "video/mpegts");
}

bool VodTransmuxWork::GetMkvPlaylistStructure(const std::string& key, const TransmuxedMP4File& file,
                                              int32_t video_index, int32_t audio_index, bool video_only,
                                              bool audio_only, VodPlaylistStructure& out) {
  if (audio_only) video_index = -1;
  if (video_only) audio_index = -1;
  const int64_t now = thread_.GetClock()->Now();
  const uint64_t size = file.mapping.size;
  if (playlists_ != nullptr &&
      playlists_->Find(key, file.structure_time, size, video_index, audio_index, now, out)) {
    LogDebug("cached pl for f='%s' t=%llu", key.c_str(), static_cast<unsigned long long>(file.modification_time));
    return true;
  }
  if (!file.mkv_loader->BuildPlaylist(out, static_cast<uint32_t>(GetConfig().GetVodChunkDuration()), video_index,
                                      audio_index)) {
    return false;
  }
  if (playlists_ != nullptr) playlists_->Store(key, file.structure_time, size, video_index, audio_index, now, out);
  return true;
}

void VodTransmuxWork::ProcessMp4Guarded(Job& job) {
  const TransmuxerRequest& r = job.r;
  const char* file = r.file.c_str();
  const char* chunk = r.chunk_name.c_str();
  try {
    ProcessMp4(job);
  } catch (const LoadNextChunkException& e) {
    // Only a remote source read by fragments raises it: its missing
    // fragment is fetched and the request runs again once it is there.
    LogDebug("LoadNextChunkException item key='%s' index=%d", file, static_cast<int>(e.fragment));
    if (!WaitForSourceFragment(job, r.file, e.fragment)) Cancel(job, 0);
  } catch (const BufferTooSmallMPEG2TSException& e) {
    LogError("buffer is too small to generate file='%s' chunk='%s' size=%u requested=%u", file, chunk, e.available,
             e.needed);
    Cancel(job, 1);
  } catch (const BaseMP4LoaderException&) {
    LogError("BaseMP4LoaderException caught while processing file='%s' chunk='%s'", file, chunk);
    Cancel(job, 2);
  } catch (const BaseMPEG2TSException&) {
    LogError("BaseMPEG2TSException caught while processing file='%s' chunk='%s'", file, chunk);
    Cancel(job, 2);
  } catch (const BaseMPEGAudioLoaderException&) {
    LogError("BufferTooSmallMP3LoaderException caught while processing file='%s' chunk='%s'", file, chunk);
    Cancel(job, 2);
  } catch (const DashTransmuxingException& e) {
    LogError("DashTransmuxingException caught while processing file='%s' chunk_name='%s' msg='%s'", file, chunk,
             e.message.c_str());
    Cancel(job, e.missing_segment ? 0 : 2);
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing file='%s' cache_item_key='%s' what()='%s'", file,
             r.cache_item_key.c_str(), e.what());
    Cancel(job, 2);
  } catch (...) {
    LogError("unknown exception caught while processing file='%s'", file);
    Cancel(job, 2);
  }
}

void VodTransmuxWork::ProcessMp4(Job& job) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  if (r.smil_info) {
    std::string text;
    const int built = BuildSmilDashManifest(job, text);
    if (built == 2) return;
    if (built != 0) return Cancel(job, 0);
    return Publish(job, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kCacheProtocolDash,
                   "application/dash+xml");
  }
  if (EndsWith(name, "subtitle.m3u8") || EndsWith(name, "subtitle_fmp4.m3u8") || EndsWith(name, ".webvtt")) {
    return ProcessSubtitles(job);
  }
  TransmuxedMP4File* file = nullptr;
  std::unique_ptr<TransmuxedMP4File> remote;
  if (r.file_is_cache_key) {
    const int opened = OpenRemoteMp4File(job, r.file, remote);
    if (opened == 2) return;
    if (opened != 0) return Cancel(job, 2);
    file = remote.get();
  } else if (files_.Open(r.file, thread_.GetClock()->Now(), file) != 0) {
    Cancel(job, 2);
    return;
  }
  if (file->modification_time != 0) job.target.Get()->SetLastModified(file->modification_time);

  if (name == "playlist_fmp4.m3u8") return MakeFmp4MasterPlaylist(job, *file);
  if (name == "audio.m3u8" || name == "video.m3u8") return MakeFmp4MediaPlaylist(job, *file, name == "video.m3u8");
  if (name == "playlist.m3u8" || name == "chunk.m3u8" || name == "audiochunk.m3u8" || name == "videochunk.m3u8") {
    return MakeMpegtsList(job, *file);
  }
  // fMP4 names end ".mp4", or ".fmp4" as lists of earlier versions named
  // them.
  const bool video_init = name == "video.mp4" || name == "video.fmp4";
  if (video_init || name == "audio.mp4" || name == "audio.fmp4") return MakeInitSegment(job, *file, video_init);
  if (StartsWith(name, "v_") && EndsWithHlsFmp4Extension(name)) return MakeFmp4Chunk(job, *file, true);
  if (StartsWith(name, "a_") && EndsWithHlsFmp4Extension(name)) return MakeFmp4Chunk(job, *file, false);
  if (EndsWith(name, ".ts")) return MakeMpegtsChunk(job, *file);
  if (name == "manifest.mpd" || name == "manifest_number.mpd") return MakeDashManifest(job, *file);
  if (EndsWith(name, ".m4s") || EndsWith(name, ".m4a") || EndsWith(name, ".m4v")) return MakeDashSegment(job, *file);
  LogError("invalid request to transmux chunk_name='%s'", name.c_str());
  Cancel(job, 0);
}

int VodTransmuxWork::OpenRemoteMp4File(Job& job, const std::string& key, std::unique_ptr<TransmuxedMP4File>& out) {
  CacheItem* found = thread_.GetDataCache()->Find(key);
  if (found == nullptr) {
    LogError("vod cache item not found key='%s'", key.c_str());
    return 1;
  }
  CacheItemRef item(found);
  // Nothing to read until the first fragment arrived; a BeingDownloaded
  // item has fragments but none yet marked, and its data is no block.
  const auto waiting = [&] {
    const CacheItemState state = item->GetState();
    return state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded;
  };
  if (waiting()) {
    if (!thread_.WaitForCacheItem(key, job.request, 0)) return 1;
    // It may have moved on before the observer was in place.
    if (!waiting()) thread_.OnCacheItemUpdated(key);
    return 2;
  }
  auto file = std::make_unique<TransmuxedMP4File>();
  file->last_used = thread_.GetClock()->Now();
  file->modification_time = item->GetCachedTime();
  file->structure_time = static_cast<uint64_t>(item->GetCachedTime()) * 1000000000ull;
  if (item->IsFragmented()) {
    file->availability = std::make_unique<FragmentAvailability>(item.Get());
    file->fragmented_loader = std::make_unique<FragmentedMP4Loader>();
    file->fragmented_loader->LoadInit(FragmentedMP4File(item.Get(), file->availability.get()));
  } else if (item->GetState() == CacheItemState::Ready && item->Data() != nullptr) {
    file->loader.LoadInit(MemoryMP4Source(item->Data(), item->GetCapacity()));
  } else {
    LogError("vod cache item key='%s' state=%d cannot be read", key.c_str(), static_cast<int>(item->GetState()));
    return 1;
  }
  file->source = std::move(item);
  out = std::move(file);
  return 0;
}

void VodTransmuxWork::ReadAheadNextChunk(const Job& job, uint32_t n, uint32_t count) {
  const TransmuxerRequest& r = job.r;
  if (!r.file_is_cache_key || r.read_ahead || r.ads_enabled || n + 1 >= count) return;
  const std::string directory = DirectoryOf(r.cache_item_key);
  const std::string& name = r.chunk_name;
  if (directory.empty() || r.cache_item_key.size() != directory.size() + 1 + name.size() ||
      r.cache_item_key.compare(directory.size() + 1, name.size(), name) != 0) {
    return;
  }
  const std::string next_name = NextVodChunkName(name);
  if (next_name.empty()) return;
  const std::string key = directory + "/" + next_name;
  DataCache* cache = thread_.GetDataCache();
  CacheItem* item = nullptr;
  const int reserved = cache->GetOrReserve(key, &item, false);
  CacheItemRef held(item);
  if (reserved != 2 || item == nullptr) return;
  auto next = std::make_shared<TransmuxerRequest>(r);
  next->chunk_name = next_name;
  next->cache_item_key = key;
  next->read_ahead = true;
  TransmuxerQueue* queue = thread_.GetServer()->GetTransmuxQueue();
  if (queue == nullptr || !queue->Push(std::move(next))) {
    try {
      item->SetCanceled(0);
    } catch (const std::exception&) {
    }
    return;
  }
  LogDebug("reading ahead chunk='%s' key='%s'", next_name.c_str(), key.c_str());
}

bool VodTransmuxWork::AwaitChunkFragments(Job& job, const TransmuxedMP4File& file,
                                          const VodPlaylistStructure& structure, uint32_t n) {
  const TransmuxerRequest& r = job.r;
  CacheItem* item = file.source.Get();
  if (!r.file_is_cache_key || !file.fragmented_loader || item == nullptr || !item->IsFragmented()) return false;
  const uint64_t granularity = item->GetGranularity();
  const uint32_t count = item->GetFragmentsCount();
  const std::vector<VodChunk>& chunks = structure.GetChunks();
  if (granularity == 0 || count == 0 || n >= chunks.size()) return false;
  // Fragments [first, last] of chunk i; false for a span the loader itself
  // must judge (none, or past the end).
  const auto fragments_of = [&](size_t i, uint32_t& first, uint32_t& last) {
    uint64_t low = 0;
    uint64_t high = 0;
    ChunkSpan(chunks[i], low, high);
    if (high <= low || high > item->GetCapacity()) return false;
    first = static_cast<uint32_t>(std::min<uint64_t>(low / granularity, count - 1));
    last = static_cast<uint32_t>(std::min<uint64_t>((high - 1) / granularity, count - 1));
    return true;
  };
  const OriginSettings settings{r.s3_credentials.access_key_id, r.s3_credentials.secret_access_key,
                                r.s3_credentials.region, r.s3_credentials.signature_version};
  // 0 refused, 1 there, 2 on its way; the manager takes over the reference
  // handed with a request it keeps.
  const auto ask = [&](uint32_t f) {
    if (item->IsFragmentAvailable(f)) return 1;
    item->AddReference();
    const int requested = RequestMediaFragment(item, f, r.origin_is_https, settings, false);
    if (requested != 2) item->Release();
    return requested;
  };
  const auto missing_in = [&](uint32_t first, uint32_t last) {
    uint32_t missing = 0;
    for (uint32_t f = first; f <= last; ++f) missing += item->IsFragmentAvailable(f) ? 0 : 1;
    return missing;
  };

  uint32_t first = 0;
  uint32_t last = 0;
  const bool spanned = fragments_of(n, first, last);
  const uint32_t missing = spanned ? missing_in(first, last) : 0;
  if (missing > 0) {
    LogDebug("chunk=%u of item key='%s' needs fragments %u-%u missing=%u", n, r.file.c_str(), first, last, missing);
    for (uint32_t f = first; f <= last; ++f) {
      if (ask(f) == 0) {
        Cancel(job, 0);
        return true;
      }
    }
  }
  uint32_t next_first = 0;
  uint32_t next_last = 0;
  if (n + 1 < chunks.size() && fragments_of(n + 1, next_first, next_last)) {
    for (uint32_t f = std::max(next_first, spanned ? last + 1 : 0); f <= next_last; ++f) {
      if (ask(f) == 0) break;
    }
  }
  if (missing == 0) return false;
  if (!thread_.WaitForCacheFragments(r.file, job.request, first, last)) {
    Cancel(job, 0);
    return true;
  }
  // Parked after asking: what arrived in between would wake nobody.
  if (missing_in(first, last) == 0) thread_.OnCacheItemUpdated(r.file);
  job.target.Reset();
  return true;
}

bool VodTransmuxWork::WaitForSourceFragment(Job& job, const std::string& key, uint64_t fragment) {
  const TransmuxerRequest& r = job.r;
  if (!r.file_is_cache_key || fragment > UINT32_MAX) return false;
  CacheItem* found = thread_.GetDataCache()->Find(key);
  if (found == nullptr) return false;
  CacheItemRef item(found);
  const uint32_t index = static_cast<uint32_t>(fragment);
  // Parked first, so that an arrival right after the request is not missed.
  if (!thread_.WaitForCacheItem(key, job.request, index)) return false;
  const OriginSettings settings{r.s3_credentials.access_key_id, r.s3_credentials.secret_access_key,
                                r.s3_credentials.region, r.s3_credentials.signature_version};
  // The manager takes over the reference handed with the request.
  item->AddReference();
  const int requested = RequestMediaFragment(item.Get(), index, r.origin_is_https, settings, false);
  if (requested != 2) item->Release();
  // Refused: the target is canceled; the parked copy then finds no target
  // when it runs again.
  if (requested == 0) return false;
  // A chunk reads on through the following fragments: asking for them now
  // lets their downloads run while this one is built again, instead of one
  // round trip per fragment after each rebuild.
  const uint64_t granularity = std::max<uint64_t>(item->GetGranularity(), 1);
  const uint32_t ahead = static_cast<uint32_t>(std::max<uint64_t>(kSourceReadAheadBytes / granularity, 1));
  const uint32_t count = item->GetFragmentsCount();
  for (uint32_t next = index + 1; next < count && next - index <= ahead; ++next) {
    if (item->IsFragmentAvailable(next)) continue;
    item->AddReference();
    const int queued = RequestMediaFragment(item.Get(), next, r.origin_is_https, settings, false);
    if (queued != 2) item->Release();
    if (queued == 0) break;
  }
  // Already there: the parked request is woken now.
  if (requested == 1) thread_.OnCacheItemUpdated(key);
  return true;
}

const SubtitleTrack* VodTransmuxWork::GetCompanionSubtitles(Job& job, int kind,
                                                           const VodPlaylistStructure* structure) {
  TransmuxedSubtitlesFile* subtitles = nullptr;
  if (!subtitles_.OpenLocalSubtitlesFile(job.r.file, true, thread_.GetClock()->Now(), subtitles)) return nullptr;
  if (!job.r.ads_enabled) return &subtitles->GetChunks(kSubtitleKindPlain, nullptr);
  return &subtitles->GetChunks(kind, structure);
}

const SubtitleTrack* VodTransmuxWork::GetAlignedSubtitleChunks(Job& job, TransmuxedSubtitlesFile& subtitles,
                                                               int kind) {
  const TransmuxerRequest& r = job.r;
  // A subtitles file served on its own (or a remote one) has no media
  // chunks to follow.
  if (r.file_is_cache_key || IsSubtitlesFileName(r.file)) return &subtitles.GetChunks(kind, nullptr);
  TransmuxedMP4File* file = nullptr;
  if (files_.Open(r.file, thread_.GetClock()->Now(), file) != 0) return nullptr;
  VodPlaylistStructure structure;
  if (kind == kSubtitleKindMpegts) {
    if (!GetMp4PlaylistStructure(r.file, *file, r.video_index, r.audio_index, false, false, structure)) {
      return nullptr;
    }
  } else {
    bool has_video = false;
    bool has_audio = false;
    GetTrackPresence(*file, r.video_index, r.audio_index, has_video, has_audio);
    if (!has_video && !has_audio) return nullptr;
    if (!GetMp4PlaylistStructure(r.file, *file, r.video_index, r.audio_index, has_video, !has_video, structure)) {
      return nullptr;
    }
  }
  return &subtitles.GetChunks(kind, &structure);
}

void VodTransmuxWork::ProcessSubtitles(Job& job) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  const bool chunk = EndsWith(name, ".webvtt");
  const bool fmp4_list = EndsWith(name, "subtitle_fmp4.m3u8");
  uint32_t n = 0;
  std::string language;
  int kind = kSubtitleKindPlain;
  if (chunk) {
    if (!ParseSubtitleChunkName(name, n, language, kind)) {
      LogDebug("invalid subtitles chunk requested name='%s'", name.c_str());
      return Cancel(job, 0);
    }
  } else {
    language = name.substr(0, name.size() - (fmp4_list ? 18 : 13));
    kind = fmp4_list ? kSubtitleKindFmp4 : r.ads_enabled ? kSubtitleKindMpegts : kSubtitleKindPlain;
  }
  // The default language is kept under the empty code; a code the table
  // does not know falls back to it.
  if (!language.empty() &&
      (!IsKnownLanguageCode(language) || language == GetConfig().GetVodSubtitleDefaultLanguageId())) {
    language.clear();
  }
  TransmuxedSubtitlesFile* subtitles = nullptr;
  const int64_t now = thread_.GetClock()->Now();
  if (r.file_is_cache_key) {
    if (fmp4_list) {
      LogDebug("invalid fmp4 subtitles list request for remote cache item [%s]", r.file.c_str());
      return Cancel(job, 0);
    }
    if (!subtitles_.OpenRemoteSubtitlesFile(*thread_.GetDataCache(), r.file, now, subtitles)) {
      LogDebug("failed to get subtitles cache item for [%s]", r.file.c_str());
      return Cancel(job, 0);
    }
  } else if (!subtitles_.OpenLocalSubtitlesFile(r.file, false, now, subtitles)) {
    LogDebug("failed to get subtitles file for [%s]", r.file.c_str());
    return Cancel(job, 0);
  }
  const SubtitleTrack* track = kind == kSubtitleKindFmp4     ? GetFmp4SubtitleChunks(job, *subtitles)
                               : kind == kSubtitleKindMpegts ? GetMpegtsSubtitleChunks(job, *subtitles)
                                                             : &subtitles->GetChunks(kind, nullptr);
  if (track == nullptr) return Cancel(job, 0);
  if (subtitles->modification_time != 0) job.target.Get()->SetLastModified(subtitles->modification_time);
  std::ostringstream out;
  if (!chunk) {
    if (fmp4_list && subtitles->chunks_follow_audio) job.target.Get()->SetSyncedToFmp4AudioChunks(true);
    track->WritePlaylist(language, r.chunk_prefix, out, kind);
    const std::string text = out.str();
    LogDebug("generated subtitlelist:\n%s", text.c_str());
    return Publish(job, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kProtocolHls, kPlaylistType);
  }
  if (!track->WriteChunk(language, n, out, kind)) {
    LogError("invalid subtitle chunk request(%s)'", name.c_str());
    return Cancel(job, 0);
  }
  const std::string text = out.str();
  Publish(job, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kProtocolHls, "text/plain");
}

bool VodTransmuxWork::GetMp4PlaylistStructure(const std::string& key, const TransmuxedMP4File& file,
                                              int32_t video_index, int32_t audio_index, bool no_audio, bool no_video,
                                              VodPlaylistStructure& out) {
  if (no_video) video_index = -1;
  if (no_audio) audio_index = -1;
  const int64_t now = thread_.GetClock()->Now();
  const uint64_t size = file.mapping.size;
  if (playlists_ != nullptr &&
      playlists_->Find(key, file.structure_time, size, video_index, audio_index, now, out)) {
    LogDebug("cached pl for f='%s' t=%llu", key.c_str(), static_cast<unsigned long long>(file.modification_time));
    return true;
  }
  if (!file.WithLoader([&](auto& l) { return l.BuildPlaylist(out, static_cast<uint32_t>(GetConfig().GetVodChunkDuration()), video_index,
                                 audio_index); })) {
    return false;
  }
  if (playlists_ != nullptr) playlists_->Store(key, file.structure_time, size, video_index, audio_index, now, out);
  return true;
}

void VodTransmuxWork::GetTrackPresence(const TransmuxedMP4File& file, int32_t video_index, int32_t audio_index,
                                       bool& has_video, bool& has_audio) const {
  has_video = file.WithLoader([&](auto& l) { return l.HasVideoTrack(video_index); });
  has_audio = file.WithLoader([&](auto& l) { return l.HasAudioTrack(audio_index); });
}

void VodTransmuxWork::MakeFmp4MasterPlaylist(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  bool has_video = false;
  bool has_audio = false;
  GetTrackPresence(file, r.video_index, r.audio_index, has_video, has_audio);
  if (!has_video && !has_audio) {
    LogError("file='%s' invalid video_index=%d audio_index=%d", r.file.c_str(), r.video_index, r.audio_index);
    return Cancel(job, 0);
  }
  VodPlaylistStructure video;
  VodPlaylistStructure audio;
  if (has_video && !GetMp4PlaylistStructure(r.file, file, r.video_index, r.audio_index, true, false, video)) {
    LogError("file='%s' invalid video_index=%d", r.file.c_str(), r.video_index);
    return Cancel(job, 0);
  }
  if (has_audio && !GetMp4PlaylistStructure(r.file, file, r.video_index, r.audio_index, false, true, audio)) {
    LogError("file='%s' invalid audio_index=%d", r.file.c_str(), r.audio_index);
    return Cancel(job, 0);
  }
  const SubtitleTrack* subtitles =
      GetCompanionSubtitles(job, kSubtitleKindFmp4, has_video ? &video : &audio);
  std::ostringstream out;
  if (has_video && has_audio) {
    VodPlaylistStructure::WriteFmp4MasterPlaylist(video, out, audio, r.ads_enabled, subtitles);
  } else if (has_video) {
    VodPlaylistStructure::WriteFmp4VideoMasterPlaylist(video, out, r.ads_enabled, subtitles);
  } else {
    VodPlaylistStructure::WriteFmp4AudioMasterPlaylist(audio, out, r.ads_enabled, subtitles);
  }
  PublishText(job, out.str());
}

void VodTransmuxWork::MakeFmp4MediaPlaylist(Job& job, TransmuxedMP4File& file, bool video) {
  const TransmuxerRequest& r = job.r;
  if (!thread_.WaitForDrmKeys(job.request, job.target.Get())) {
    job.target.Reset();
    return;
  }
  VodPlaylistStructure structure;
  if (!GetMp4PlaylistStructure(r.file, file, r.video_index, r.audio_index, video, !video, structure) ||
      (video ? structure.GetVideoIndex() : structure.GetAudioIndex()) < 0) {
    LogError("file='%s' invalid video_index=%d or audio_index=%d", r.file.c_str(), r.video_index, r.audio_index);
    return Cancel(job, 0);
  }
  if (video) {
    uint16_t width = 0;
    uint16_t height = 0;
    structure.GetVideoDimensions(width, height);
    job.target.Get()->SetWidth(width);
    job.target.Get()->SetHeight(height);
  }
  std::string key_text;
  bool cpix = false;
  IVodDrm* drm = thread_.GetDrm();
  if (drm != nullptr && drm->IsCpixProtected(r.app, r.stream, key_text)) {
    if (key_text.empty()) return Cancel(job, 0);
    cpix = true;
  } else {
    key_text = drm != nullptr ? drm->GetHlsKeyUrl(r.app) : std::string();
  }
  std::ostringstream out;
  if (video) {
    VodPlaylistStructure::WriteFmp4VideoChunklist(structure, out, r.chunk_prefix, cpix, key_text);
  } else {
    VodPlaylistStructure::WriteFmp4AudioChunklist(structure, out, r.chunk_prefix, cpix, key_text);
  }
  PublishText(job, out.str());
}

void VodTransmuxWork::MakeMpegtsList(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  VodPlaylistStructure structure;
  if (!GetMp4PlaylistStructure(r.file, file, r.video_index, r.audio_index, name == "videochunk.m3u8",
                               name == "audiochunk.m3u8", structure) ||
      (structure.GetVideoIndex() < 0 && structure.GetAudioIndex() < 0)) {
    LogError("file='%s' invalid video_index=%d or audio_index=%d", r.file.c_str(), r.video_index, r.audio_index);
    return Cancel(job, 0);
  }
  std::ostringstream out;
  if (name == "playlist.m3u8") {
    structure.WriteMasterPlaylist(out, GetCompanionSubtitles(job, kSubtitleKindMpegts, &structure));
  } else {
    IVodDrm* drm = thread_.GetDrm();
    structure.WriteChunklist(out, r.chunk_prefix, drm != nullptr ? drm->GetHlsKeyUrl(r.app) : std::string());
    uint16_t width = 0;
    uint16_t height = 0;
    structure.GetVideoDimensions(width, height);
    job.target.Get()->SetWidth(width);
    job.target.Get()->SetHeight(height);
  }
  PublishText(job, out.str());
}

void VodTransmuxWork::MakeInitSegment(Job& job, TransmuxedMP4File& file, bool video) {
  const TransmuxerRequest& r = job.r;
  const int32_t index = video ? r.video_index : r.audio_index;
  if (index < 0) {
    LogError("invalid request to transmux chunk_name='%s'", r.chunk_name.c_str());
    return Cancel(job, 0);
  }
  uint32_t size = 0;
  uint8_t* buffer = thread_.OutputBuffer();
  if (video) {
    file.WithLoader([&](auto& l) { return l.MakeVideoInitSegment(uint64_t(index), buffer, thread_.OutputBufferSize(), size); });
  } else {
    file.WithLoader([&](auto& l) { return l.MakeAudioInitSegment(uint64_t(index), buffer, thread_.OutputBufferSize(), size); });
  }
  const char* type = video ? "video/mp4" : "audio/mp4";
  IVodDrm* drm = thread_.GetDrm();
  if (drm != nullptr && drm->IsKeyServerProtected(r.app)) {
    auto encrypted = drm->EncryptCencChunk(r.app, r.stream, buffer, size, video ? kVodCencVideoInit : kVodCencAudioInit,
                                           nullptr, 0, true, 0);
    if (!encrypted) {
      LogError(video ? "failed to encrypt cenc VOD video init fmp4 segment for [%s/%s]"
                     : "failed to encrypt cenc VOD audio init fmp4 segment for [%s/%s]",
               r.app.c_str(), r.stream.c_str());
      return Cancel(job, 0);
    }
    return Publish(job, encrypted->data(), encrypted->size(), kProtocolHls, type);
  }
  Publish(job, buffer, size, kProtocolHls, type);
}

bool VodTransmuxWork::GetCencVideoInit(Job& job, CacheItemRef& init) {
  const TransmuxerRequest& r = job.r;
  DataCache* cache = thread_.GetDataCache();
  // The key a viewer's own request for the init section makes: one item.
  const std::string key = DirectoryOf(r.cache_item_key) + "/video_cenc.mp4_" + std::to_string(r.video_index) + "_" +
                          std::to_string(r.audio_index);
  CacheItem* item = nullptr;
  const int result = cache->GetOrReserve(key, &item, false);
  if (result == 0 || item == nullptr) {
    LogError("failed to get fmp4 video init segment for [%s/%s]", r.app.c_str(), r.stream.c_str());
    Cancel(job, 0);
    return false;
  }
  init.Reset(item);
  if (result == 2) {
    // This request made the reservation: the init segment gets a request
    // of its own, and this one waits for it.
    auto cancel_init = [&init]() {
      try {
        init.Get()->SetCanceled(0);
      } catch (const std::exception&) {
      }
      init.Reset();
    };
    if (!thread_.WaitForCacheItem(key, job.request, -1)) {
      cancel_init();
      Cancel(job, 0);
      return false;
    }
    if (!thread_.GetServer()->PushTransmuxRequest(r.file, r.file_is_cache_key, "video.mp4", key, r.video_index,
                                                  r.audio_index, r.chunk_prefix, r.smil_info, r.origin_is_https,
                                                  r.s3_credentials, r.app, r.stream, false)) {
      LogError("failed to request fmp4 video init segment for[%s / %s]", r.app.c_str(), r.stream.c_str());
      thread_.ForgetCacheWaiters(key);
      // Nobody would ever make the reserved init segment: later chunks
      // would wait on it for ever.
      cancel_init();
      Cancel(job, 0);
      return false;
    }
    init.Reset();
    job.target.Reset();
    return false;
  }
  CacheItemState state = item->GetState();
  if (state == CacheItemState::Ready) return true;
  if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) {
    if (!thread_.WaitForCacheItem(key, job.request, -1)) {
      Cancel(job, 0);
      return false;
    }
    state = item->GetState();
    if (state != CacheItemState::Ready) {
      job.target.Reset();
      return false;
    }
    thread_.ForgetCacheWaiters(key);
    return true;
  }
  LogError("failed to get fmp4 video init segment for [%s/%s]", r.app.c_str(), r.stream.c_str());
  Cancel(job, 0);
  return false;
}

void VodTransmuxWork::MakeFmp4Chunk(Job& job, TransmuxedMP4File& file, bool video) {
  const TransmuxerRequest& r = job.r;
  if (!thread_.WaitForDrmKeys(job.request, job.target.Get())) {
    job.target.Reset();
    return;
  }
  IVodDrm* drm = thread_.GetDrm();
  const bool key_server = drm != nullptr && drm->IsKeyServerProtected(r.app);
  CacheItemRef init;
  if (video && key_server && !GetCencVideoInit(job, init)) return;

  uint32_t n = 0;
  int32_t track = 0;
  if (!(video ? ParseVideoFmp4ChunkName(r.chunk_name, n, track) : ParseAudioFmp4ChunkName(r.chunk_name, n, track))) {
    LogError("invalid video chunk requested name='%s'", r.chunk_name.c_str());
    return Cancel(job, 0);
  }
  VodPlaylistStructure structure;
  if (!GetMp4PlaylistStructure(r.file, file, track, track, video, !video, structure) ||
      (video ? structure.GetVideoIndex() : structure.GetAudioIndex()) < 0) {
    if (video) {
      LogError("file='%s' invalid video_index=%d", r.file.c_str(), r.video_index);
    } else {
      LogError("file='%s' invalid audio_index=%d", r.file.c_str(), track);
    }
    return Cancel(job, 0);
  }
  if (n >= structure.GetChunkCount()) {
    // A chunk past the file's last one cannot exist; one asked for ahead of
    // a viewer at the end of the file is no fault.
    if (r.read_ahead) return Cancel(job, 0);
    LogError("invalid video chunk requested name='%s'", r.chunk_name.c_str());
    return Cancel(job, 0);
  }
  PrefaultChunk(file, structure.GetChunks()[n]);
  if (AwaitChunkFragments(job, file, structure, n)) return;
  uint32_t size = 0;
  auto make = [&](uint8_t* out, uint32_t capacity, uint32_t& made) {
    if (video) {
      file.WithLoader([&](auto& l) { return l.MakeVideoFmp4Chunk(structure, n, out, capacity, made); });
    } else {
      file.WithLoader([&](auto& l) { return l.MakeAudioFmp4Chunk(structure, n, out, capacity, made); });
    }
  };
  const VodChunk& chunk = structure.GetChunks()[n];
  // CENC makes a new body of the clear one: that is made in the thread's
  // buffer (bound 0).
  uint64_t bound = 0;
  if (!key_server) {
    uint32_t parameter_sets = 0;
    if (video) file.WithLoader([&](auto& l) { parameter_sets = l.GetFmp4ParameterSetsSize(structure); });
    bound = Fmp4ChunkBound(video ? chunk.video : chunk.audio, parameter_sets);
  }
  const uint8_t* buffer = MakeChunk(job, bound, size, make);
  const char* type = video ? "video/mp4" : "audio/mp4";
  if (key_server) {
    int codec = 0;
    if (video) codec = structure.GetVideoStreamType() == 27 ? 1 : structure.GetVideoStreamType() == 36 ? 2 : 0;
    const uint8_t* init_data = video && init.Get() != nullptr ? init.Get()->Data() : nullptr;
    const uint32_t init_size = video && init.Get() != nullptr ? static_cast<uint32_t>(init.Get()->GetSize()) : 0;
    auto encrypted = drm->EncryptCencChunk(r.app, r.stream, buffer, size, video ? kVodCencVideoMedia : kVodCencAudioMedia,
                                           init_data, init_size, true, codec);
    if (!encrypted) {
      LogError(video ? "failed encrypt cenc VOD video fmp4 segment for [%s/%s]"
                     : "failed encrypt cenc VOD audio fmp4 segment for [%s/%s]",
               r.app.c_str(), r.stream.c_str());
      return Cancel(job, 0);
    }
    return Publish(job, encrypted->data(), encrypted->size(), kProtocolHls, type);
  }
  const uint8_t* body = buffer;
  if (!EncryptChunk(job, n, body, size,
                    video ? "failed to encrypt aes128 VOD video fmp4 segment for [%s/%s]"
                          : "failed to encrypt aes128 VOD audio fmp4 segment for [%s/%s]")) {
    return;
  }
  Publish(job, body, size, kProtocolHls, type);
  ReadAheadNextChunk(job, n, static_cast<uint32_t>(structure.GetChunkCount()));
}

void VodTransmuxWork::MakeMpegtsChunk(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  uint32_t n = 0;
  int32_t video_track = 0;
  int32_t audio_track = 0;
  bool no_video = false;
  bool no_audio = false;
  bool parsed = false;
  if (StartsWith(name, "a_")) {
    parsed = ParseTrackMpegtsChunkName(name, n, audio_track);
    no_video = true;
  } else if (StartsWith(name, "v_")) {
    parsed = ParseTrackMpegtsChunkName(name, n, video_track);
    no_audio = true;
  } else {
    parsed = ParseMpegtsChunkName(name, n, video_track, audio_track);
  }
  if (!parsed) {
    LogError("invalid video chunk requested name='%s'", name.c_str());
    return Cancel(job, 0);
  }
  VodPlaylistStructure structure;
  if (!GetMp4PlaylistStructure(r.file, file, video_track, audio_track, no_audio, no_video, structure) ||
      (structure.GetVideoIndex() < 0 && structure.GetAudioIndex() < 0)) {
    LogError("file='%s' invalid video_index=%d or audio_index=%d", r.file.c_str(), video_track, audio_track);
    return Cancel(job, 0);
  }
  if (n >= structure.GetChunkCount()) {
    if (r.read_ahead) return Cancel(job, 0);
    LogError("invalid video chunk requested name='%s'", name.c_str());
    return Cancel(job, 0);
  }
  PrefaultChunk(file, structure.GetChunks()[n]);
  if (AwaitChunkFragments(job, file, structure, n)) return;
  const bool mpegts_for_audio = GetConfig().GetMpegtsForAudioVod();
  const VodChunk& chunk = structure.GetChunks()[n];
  const uint64_t frames = (structure.GetVideoIndex() >= 0 ? chunk.video.sample_count : 0) +
                          (structure.GetAudioIndex() >= 0 ? chunk.audio.sample_count : 0);
  const uint64_t payload = (structure.GetVideoIndex() >= 0 ? chunk.video.size : 0) +
                           (structure.GetAudioIndex() >= 0 ? chunk.audio.size : 0);
  const bool packed = structure.GetVideoIndex() < 0 && !mpegts_for_audio;
  uint32_t size = 0;
  const uint8_t* body = MakeChunk(
      job, packed ? VodTsChunkWriter::PackedSizeBound(frames, payload) : VodTsChunkWriter::SizeBound(frames, payload),
      size, [&](uint8_t* out, uint32_t capacity, uint32_t& made) {
        file.WithLoader(
            [&](auto& l) { return l.MakeMpegtsChunk(structure, n, mpegts_for_audio, out, capacity, made); });
      });
  if (!EncryptChunk(job, n, body, size, nullptr)) return;
  Publish(job, body, size, kProtocolHls, "video/mpegts");
  ReadAheadNextChunk(job, n, static_cast<uint32_t>(structure.GetChunkCount()));
}

void VodTransmuxWork::ProcessAudioFileRequest(Job& job, bool is_aac) {
  const TransmuxerRequest& r = job.r;
  const char* path = r.file.c_str();
  DataCache* cache = thread_.GetDataCache();
  CacheItemRef source;
  MappedFile mapping;
  struct Unmapper {
    IFileMapper* mapper;
    MappedFile& mapping;
    ~Unmapper() { mapper->Unmap(mapping); }
  } unmapper{mapper_, mapping};
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t file_time = 0;
  int64_t modification_time = 0;
  if (r.file_is_cache_key) {
    CacheItem* item = cache->Find(r.file);
    if (item == nullptr) {
      LogError("item key='%s' is not found for transmuxing", path);
      return Cancel(job, 0);
    }
    source.Reset(item);
    if (item->GetState() != CacheItemState::Ready || item->IsFragmented()) {
      LogError("item key='%s' state=%d is not ready for transmuxing", path, static_cast<int>(item->GetState()));
      source.Reset();
      return Cancel(job, 0);
    }
    data = item->Data();
    size = item->GetCapacity();
    modification_time = item->GetLastModified();
    file_time = static_cast<uint64_t>(modification_time);
  } else {
    mapper_->Map(path, mapping);
    if (!mapping.IsMapped()) {
      LogError("failed to open and map audio file='%s'", path);
      return Cancel(job, 0);
    }
    data = mapping.view;
    size = mapping.size;
    FileIdentity identity;
    if (StatFileIdentity(mapping.file, identity)) {
      file_time = static_cast<uint64_t>(identity.mtime_ns);
      modification_time = identity.mtime_ns / 1000000000;
      // The mapping is this request's own; a size that differs already
      // would make reads past the new end fault.
      if (identity.size != size) {
        LogError("failed to open and map audio file='%s'", path);
        return Cancel(job, 0);
      }
    }
  }
  std::unique_ptr<BaseMpegAudioLoader> loader;
  if (is_aac) {
    loader = std::make_unique<AACLoader>(data, size);
  } else {
    loader = std::make_unique<MP3Loader>(data, size);
  }
  if (modification_time != 0) job.target.Get()->SetLastModified(modification_time);
  const std::string& name = r.chunk_name;
  try {
    if (name == "manifest.mpd" || name == "manifest_number.mpd" || EndsWith(name, ".m4s") || EndsWith(name, ".m4a")) {
      return MakeAudioFileDash(job, *loader);
    }
    VodPlaylistStructure structure;
    const int64_t now = thread_.GetClock()->Now();
    if (playlists_ != nullptr && playlists_->Find(r.file, file_time, size, 0, 0, now, structure)) {
      LogDebug("using cached playlist structure for f='%s' cached=%llu", path,
               static_cast<unsigned long long>(modification_time));
    } else {
      BuildPlaylist(*loader, structure, static_cast<uint32_t>(GetConfig().GetVodChunkDuration()));
      if (playlists_ != nullptr) playlists_->Store(r.file, file_time, size, 0, 0, now, structure);
    }
    if (name == "playlist.m3u8" || name == "chunk.m3u8") {
      std::ostringstream out;
      if (name == "playlist.m3u8") {
        structure.WriteMasterPlaylist(out);
      } else {
        IVodDrm* drm = thread_.GetDrm();
        structure.WriteChunklist(out, r.chunk_prefix, drm != nullptr ? drm->GetHlsKeyUrl(r.app) : std::string());
      }
      return PublishText(job, out.str());
    }
    uint32_t n = 0;
    if (!ParseAudioChunkName(name, n)) {
      LogError("invalid audio chunk requested name='%s'", name.c_str());
      return Cancel(job, 0);
    }
    uint8_t* buffer = thread_.OutputBuffer();
    uint32_t written = 0;
    if (GetConfig().GetMpegtsForAudioVod()) {
      ::MakeMpegtsChunk(*loader, structure, n, buffer, thread_.OutputBufferSize(), written);
    } else {
      MakePackedAudioChunk(*loader, structure, n, buffer, thread_.OutputBufferSize(), written);
    }
    const uint8_t* body = buffer;
    if (!EncryptChunk(job, n, body, written, nullptr)) return;
    Publish(job, body, written, kProtocolHls, "audio/mpeg");
  } catch (const BaseMPEGAudioLoaderException&) {
    LogError("failed to load file structure for %s", path);
    Cancel(job, 2);
  } catch (const DashTransmuxingException& e) {
    LogError("DashTransmuxingException caught while processing file='%s' chunk_name='%s' msg='%s'", path,
             name.c_str(), e.message.c_str());
    Cancel(job, e.missing_segment ? 0 : 2);
  } catch (const HLSProcessorException&) {
    LogError("HLSProcessorException caught while processing file='%s' chunk='%s'", path, name.c_str());
    Cancel(job, 2);
  } catch (const BufferTooSmallMPEG2TSException& e) {
    LogError("buffer is too small to generate file='%s' chunk='%s' size=%u requested=%u", path, name.c_str(),
             e.available, e.needed);
    Cancel(job, 1);
  } catch (const BaseMPEG2TSException&) {
    LogError("BaseMPEG2TSException caught while processing file='%s' chunk='%s'", path, name.c_str());
    Cancel(job, 2);
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing file='%s' cache_item_key='%s' what()='%s'", path,
             r.cache_item_key.c_str(), e.what());
    Cancel(job, 2);
  } catch (...) {
    LogError("unknown exception caught while processing file='%s'", path);
    Cancel(job, 2);
  }
}

namespace {

uint32_t DashSegmentSeconds() {
  const int32_t seconds = GetConfig().GetVodChunkDuration();
  return seconds < 0 ? 0u : static_cast<uint32_t>(seconds);
}

}  // namespace

void VodTransmuxWork::MakeDashManifest(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  const DashSubtitlesFile subtitles = FindDashSubtitlesFile(r.file, r.file_is_cache_key);
  PublishDashManifest(job, file.GetDashSegmentIndex(DashSegmentSeconds()), subtitles);
}

void VodTransmuxWork::PublishDashManifest(Job& job, const DashVodTrackIndex& index,
                                          const DashSubtitlesFile& subtitles) {
  const TransmuxerRequest& r = job.r;
  IVodDrm* drm = thread_.GetDrm();
  const bool protected_stream = drm != nullptr && drm->IsKeyServerProtected(r.app);
  // Negative indexes are past every list: refused as such.
  const uint64_t video = r.video_index < 0 ? UINT64_MAX : uint64_t(r.video_index);
  const uint64_t audio = r.audio_index < 0 ? UINT64_MAX : uint64_t(r.audio_index);
  std::string text;
  WriteDashVodManifest(index, text, video, audio, 0, protected_stream, r.chunk_name == "manifest_number.mpd",
                       subtitles.kind, subtitles.size);
  LogDebug("generated playlist:\n%s", text.c_str());
  Publish(job, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kCacheProtocolDash, "application/dash+xml");
}

void VodTransmuxWork::MakeDashSegment(Job& job, TransmuxedMP4File& file) {
  const TransmuxerRequest& r = job.r;
  if (!thread_.WaitForDrmKeys(job.request, job.target.Get())) {
    job.target.Reset();
    return;
  }
  const std::string& name = r.chunk_name;
  const bool m4s = EndsWith(name, ".m4s");
  const bool m4v = EndsWith(name, ".m4v");
  const bool m4a = EndsWith(name, ".m4a");
  uint8_t* buffer = thread_.OutputBuffer();
  const uint32_t capacity = thread_.OutputBufferSize();
  uint32_t size = 0;
  int kind = 0;
  int codec = 0;
  bool video = false;
  uint32_t number = 0;
  if ((StartsWith(name, "v_") || StartsWith(name, "s_")) && m4s) {
    video = StartsWith(name, "v_");
    const char* prefix = video ? "v" : "s";
    uint32_t track = 0;
    uint64_t key = 0;
    bool by_number = false;
    if (!ParseDashSegmentName(name, prefix, false, track, key)) {
      if (!ParseDashSegmentName(name, prefix, true, track, key)) return Cancel(job, 0);
      by_number = true;
    }
    const DashVodTrackIndex& index = file.GetDashSegmentIndex(DashSegmentSeconds());
    if (video) {
      const uint32_t fourcc = file.WithLoader([&](auto& l) { return l.MakeDashVideoSegment(track, index, key, buffer, capacity, size, by_number); });
      codec = fourcc == Mp4FourCC("avc1") ? 1 : fourcc == Mp4FourCC("hvc1") ? 2 : 0;
      kind = kVodCencVideoMedia;
    } else {
      file.WithLoader([&](auto& l) { return l.MakeDashAudioSegment(track, index, key, buffer, capacity, size, by_number); });
      kind = kVodCencAudioMedia;
    }
  } else if ((StartsWith(name, "v_") && m4v) || StartsWith(name, "y_")) {
    if (!ParseDashSegmentNumber(name, number)) return Cancel(job, 0);
    video = true;
    file.WithLoader([&](auto& l) { return l.MakeVideoInitSegment(number, buffer, capacity, size); });
    kind = kVodCencVideoInit;
  } else if ((StartsWith(name, "s_") && m4a) || StartsWith(name, "i_")) {
    if (!ParseDashSegmentNumber(name, number)) return Cancel(job, 0);
    file.WithLoader([&](auto& l) { return l.MakeAudioInitSegment(number, buffer, capacity, size); });
    kind = kVodCencAudioInit;
  } else if (StartsWith(name, "v_") || StartsWith(name, "s_")) {
    // v_ with .m4a, s_ with .m4v: neither kind.
    return Cancel(job, 0);
  } else {
    LogError("unknown DASH segment type: '%s'", name.c_str());
    return Cancel(job, 0);
  }
  PublishDashSegment(job, buffer, size, kind, codec, video);
}

void VodTransmuxWork::PublishDashSegment(Job& job, uint8_t* buffer, uint32_t size, int kind, int codec, bool video) {
  const TransmuxerRequest& r = job.r;
  const char* type = video ? "video/mp4" : "audio/mp4";
  IVodDrm* drm = thread_.GetDrm();
  if (drm != nullptr && drm->IsKeyServerProtected(r.app)) {
    auto encrypted = drm->EncryptCencChunk(r.app, r.stream, buffer, size, kind, nullptr, 0, false, codec);
    if (!encrypted) {
      LogError("failed encrypt VOD dash segment for [%s/%s]", r.app.c_str(), r.stream.c_str());
      return Cancel(job, 0);
    }
    return Publish(job, encrypted->data(), encrypted->size(), kCacheProtocolDash, type);
  }
  Publish(job, buffer, size, kCacheProtocolDash, type);
}

void VodTransmuxWork::MakeAudioFileDash(Job& job, BaseMpegAudioLoader& loader) {
  const TransmuxerRequest& r = job.r;
  const std::string& name = r.chunk_name;
  const uint32_t seconds = DashSegmentSeconds();
  if (name == "manifest.mpd" || name == "manifest_number.mpd") {
    DashVodTrackIndex index;
    BuildAudioFileDashIndex(loader, seconds, index, nullptr);
    return PublishDashManifest(job, index, DashSubtitlesFile());
  }
  if (!thread_.WaitForDrmKeys(job.request, job.target.Get())) {
    job.target.Reset();
    return;
  }
  uint8_t* buffer = thread_.OutputBuffer();
  const uint32_t capacity = thread_.OutputBufferSize();
  uint32_t size = 0;
  uint32_t track = 0;
  uint64_t key = 0;
  if (StartsWith(name, "s_") && EndsWith(name, ".m4s")) {
    const bool by_number = !ParseDashSegmentName(name, "s", false, track, key);
    if (by_number && !ParseDashSegmentName(name, "s", true, track, key)) return Cancel(job, 0);
    if (track != 0) return Cancel(job, 0);
    MakeAudioFileDashSegment(loader, seconds, key, by_number, buffer, capacity, size);
    return PublishDashSegment(job, buffer, size, kVodCencAudioMedia, 0, false);
  }
  uint32_t number = 0;
  if (((StartsWith(name, "s_") && EndsWith(name, ".m4a")) || StartsWith(name, "i_")) &&
      ParseDashSegmentNumber(name, number) && number == 0) {
    DashVodTrackIndex index;
    BuildAudioFileDashIndex(loader, seconds, index, nullptr);
    MakeAudioFileDashInitSegment(loader, index, buffer, capacity, size);
    return PublishDashSegment(job, buffer, size, kVodCencAudioInit, 0, false);
  }
  // No video, no other track, no other name.
  Cancel(job, 0);
}

int VodTransmuxWork::BuildSmilDashManifest(Job& job, std::string& out) {
  const TransmuxerRequest& r = job.r;
  struct FileRenditions {
    DashSmilManifestBuilder::VideoRenditions video;
    DashSmilManifestBuilder::AudioRenditions audio;
    std::string src;
  };
  std::map<std::string, FileRenditions> files;
  for (const DashSmilRendition& entry : r.smil_info->renditions) {
    if (entry.subtitle) continue;
    FileRenditions& group = files[entry.path];
    // An audio element declares no video rendition of its file.
    if (entry.video_bitrate != -2) group.video[entry.video_index] = entry.video_bitrate;
    group.audio[entry.audio_index] = {entry.language, entry.audio_bitrate};
    group.src = entry.file_name;
  }
  const uint32_t seconds = DashSegmentSeconds();
  DashSmilManifestBuilder builder;
  builder.SetSessionId(0);
  for (const auto& file_entry : files) {
    const std::string& path = file_entry.first;
    const FileRenditions& group = file_entry.second;
    if (r.file_is_cache_key) {
      // A set kept on remote storage: its renditions are cache items. One
      // that is missing or cannot be read is left out, as a local file is;
      // one still arriving (or a fragment of it) parks the whole request.
      std::unique_ptr<TransmuxedMP4File> remote;
      try {
        const int opened = OpenRemoteMp4File(job, path, remote);
        if (opened == 2) return 2;
        if (opened != 0) continue;
        remote->WithLoader([&](auto& loader) {
          builder.AddMp4File(loader, group.video, group.audio, group.src, seconds, seconds);
        });
      } catch (const LoadNextChunkException& e) {
        LogDebug("LoadNextChunkException item key='%s' index=%d", path.c_str(), static_cast<int>(e.fragment));
        return WaitForSourceFragment(job, path, e.fragment) ? 2 : 1;
      }
      continue;
    }
    TransmuxedMP4File* file = nullptr;
    // A file that cannot be opened is left out; the open logged why.
    if (files_.Open(path, thread_.GetClock()->Now(), file) != 0) continue;
    builder.AddMp4File(file->loader, group.video, group.audio, group.src, seconds, seconds);
  }
  for (const DashSmilRendition& entry : r.smil_info->renditions) {
    if (!entry.subtitle) continue;
    uint64_t size = 0;
    if (r.file_is_cache_key) {
      CacheItem* item = thread_.GetDataCache()->Find(entry.path);
      if (item == nullptr) continue;
      const CacheItemState state = item->GetState();
      size = state == CacheItemState::Fragmented || state == CacheItemState::Ready ? item->GetCapacity() : 0;
      item->Release();
      if (size == 0) continue;
    } else {
      struct stat info {};
      if (::stat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      size = static_cast<uint64_t>(info.st_size);
    }
    builder.AddSubtitles(entry.language, entry.file_name, size);
  }
  IVodDrm* drm = thread_.GetDrm();
  builder.Write(out, drm != nullptr && drm->IsKeyServerProtected(r.app), r.chunk_name == "manifest_number.mpd");
  return 0;
}
