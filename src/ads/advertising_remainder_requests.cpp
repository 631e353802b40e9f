#include "ads/advertising_remainder_requests.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "core/base/aes128_cbc.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/base/url_utils.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "formats/audio_frames.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "vod/vod_file_sources.h"

namespace {

constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr uint32_t kBufferStep = 0x40000;
constexpr uint32_t kPatPmtSize = 2 * kTsPacketSize;

}  // namespace

// The buffers of one transmuxer thread, reused by every part it cuts.
struct AdvertisingRemainderBuffers {
  explicit AdvertisingRemainderBuffers(uint32_t maximum)
      : work(kBufferStep, maximum),
        output(kBufferStep, maximum),
        key_frame(kBufferStep, maximum),
        part(kBufferStep, maximum),
        encrypted(kBufferStep, maximum) {}
  SocketBuffer work;       // the decrypted source
  SocketBuffer output;     // the frames kept
  SocketBuffer key_frame;  // trailing: the key frame that opens the part
  SocketBuffer part;       // what is stored
  SocketBuffer encrypted;
  // Leading: the chunk's frames, for the room its part can need.
  struct Frame {
    int64_t pts;
    int64_t dts;
    uint32_t packets;
    bool video;
    bool bytes;  // some after the PES header: the demultiplexer delivers it
  };
  std::vector<Frame> frames;
};

namespace {

using Buffers = AdvertisingRemainderBuffers;

Buffers& ThreadBuffers() {
  const int32_t maximum = GetConfig().GetLiveTransmuxingBuffer();
  thread_local Buffers buffers(maximum > 0 ? static_cast<uint32_t>(maximum) : kBufferStep);
  return buffers;
}

// What a transport packet of the video or audio PID says about the PES in
// it. False for packets the demultiplexer ignores or refuses (bad sync
// byte, scrambled, no payload).
struct PacketView {
  uint16_t pid = 0;
  bool start = false;  // a PES starts here
  bool random_access = false;
  uint32_t payload = 0;  // offset of the payload
};

bool ViewPacket(const uint8_t* p, PacketView& view) {
  if (p[0] != 0x47 || (p[3] >> 6) != 0) return false;
  view.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  view.start = (p[1] & 0x40) != 0;
  view.random_access = false;
  view.payload = 4;
  if ((p[3] >> 4) & 2) {
    if (p[4] != 0) view.random_access = (p[5] & 0x40) != 0;
    view.payload = 5u + p[4];
  }
  return view.payload < kTsPacketSize;
}

// The times of the PES starting in the packet (DTS -1 without one) and
// how many of its bytes the packet holds; false when its header is not
// whole in the packet or has no PTS.
bool ReadPesStart(const uint8_t* p, const PacketView& view, int64_t& pts, int64_t& dts, uint32_t& bytes) {
  const uint32_t start = view.payload;
  const uint8_t* h = p + start;
  if (start + 14 > kTsPacketSize || h[0] != 0 || h[1] != 0 || h[2] != 1) return false;
  const uint32_t flags = h[7] >> 6;
  const uint32_t end = start + 9u + h[8];
  if (flags < 2 || (flags == 3 && start + 19 > kTsPacketSize) || end > kTsPacketSize) return false;
  auto read = [](const uint8_t* t) {
    return (int64_t{(t[0] >> 1) & 0x07} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
           (int64_t{t[3]} << 7) | (t[4] >> 1);
  };
  pts = read(h + 9);
  dts = flags == 3 ? read(h + 14) : -1;
  bytes = kTsPacketSize - end;
  return true;
}

// The decode time (the PTS without a DTS) of the PES starting in the
// packet, as ReadPesStart reads it.
bool ReadPesStartTime(const uint8_t* p, const PacketView& view, int64_t& time, uint32_t& bytes) {
  int64_t pts = -1, dts = -1;
  if (!ReadPesStart(p, view, pts, dts, bytes)) return false;
  time = dts >= 0 ? dts : pts;
  return true;
}

// At least the bytes of the leading part of keep_90k cut out of a chunk,
// 0 when that is not known. The part holds frames whose PTS lies before the
// cut, which is keep_90k after the first frame the demultiplexer delivers:
// the first frame with bytes of one of the tracks, so at latest after the
// later of the two. Each frame is written again with at most one packet
// more than it took in the chunk (its PES header and a PCR may take room
// the chunk's did not).
uint64_t LeadingPartBound(const uint8_t* data, uint32_t size, uint64_t keep_90k,
                          std::vector<AdvertisingRemainderBuffers::Frame>& frames) {
  frames.clear();
  int64_t current[2] = {-1, -1};
  int64_t first[2] = {-1, -1};  // DTS of each track's first frame with bytes
  int64_t cut = -1;
  // A track is written up to its first frame at or past the cut; once both
  // got there (the cut known), nothing further in the chunk is.
  bool closed[2] = {false, false};
  auto note_bytes = [&](int track, const AdvertisingRemainderBuffers::Frame& frame) {
    if (first[track] >= 0) return;
    first[track] = frame.dts;
    if (first[0] >= 0 && first[1] >= 0) cut = std::max(first[0], first[1]) + static_cast<int64_t>(keep_90k);
  };
  for (uint32_t offset = 0; size - offset >= kTsPacketSize; offset += kTsPacketSize) {
    const uint8_t* p = data + offset;
    PacketView view;
    if (!ViewPacket(p, view) || (view.pid != kVideoPid && view.pid != kAudioPid)) continue;
    const int track = view.pid == kVideoPid ? 0 : 1;
    if (view.start) {
      int64_t pts = -1, dts = -1;
      uint32_t bytes = 0;
      if (!ReadPesStart(p, view, pts, dts, bytes)) return 0;
      if (cut >= 0 && pts >= cut) {
        closed[track] = true;
        if (closed[0] && closed[1]) break;
        current[track] = -1;
        continue;
      }
      if (closed[track]) continue;
      frames.push_back({pts, dts >= 0 ? dts : pts, 1, track == 0, bytes > 0});
      current[track] = static_cast<int64_t>(frames.size()) - 1;
      if (bytes > 0) note_bytes(track, frames.back());
    } else if (current[track] >= 0) {
      AdvertisingRemainderBuffers::Frame& frame = frames[static_cast<size_t>(current[track])];
      ++frame.packets;
      if (!frame.bytes) {
        frame.bytes = true;
        note_bytes(track, frame);
      }
    }
  }
  // One track only: its first frame sets the cut.
  const int64_t latest = std::max(first[0], first[1]);
  if (latest < 0) return 0;
  if (cut < 0) cut = latest + static_cast<int64_t>(keep_90k);
  uint64_t bound = kPatPmtSize;
  for (const auto& frame : frames) {
    if (frame.pts < cut) bound += (uint64_t{frame.packets} + 1) * kTsPacketSize;
  }
  return bound;
}

// "/app/stream/name" into "/app/stream", app and stream.
bool SplitSourceKey(const std::string& key, std::string& dir, std::string& app, std::string& stream) {
  const size_t last = key.rfind('/');
  if (last == std::string::npos) return false;
  dir = key.substr(0, last);
  const size_t slash = dir.size() > 1 ? dir.find('/', 1) : std::string::npos;
  if (slash == std::string::npos) return false;
  app = dir.substr(1, slash - 1);
  stream = dir.substr(slash + 1);
  return true;
}

// The source chunk's clear bytes. A chunk stored encrypted is decrypted with
// the key its own stream and time chose.
bool SourceBytes(CacheItem& source, uint64_t sequence, uint64_t chunk_time, SocketBuffer& work,
                 const uint8_t*& data, uint32_t& size) {
  const std::string& key = source.GetKey();
  const uint64_t held = source.GetSize();
  if (held > 0xFFFFFFFFull || source.Data() == nullptr) {
    LogError("failed to decrypt chunk='%s'", key.c_str());
    return false;
  }
  std::string dir, app, stream;
  if (!SplitSourceKey(key, dir, app, stream)) app = Utils::FirstPathSegment(key);
  bool decrypted = false;
  work.Clear();
  if (!DrmManager::Instance().DecryptAes128Chunk(source.Data(), static_cast<uint32_t>(held), work, sequence,
                                                 decrypted, app, stream, chunk_time)) {
    LogError("failed to decrypt chunk='%s'", key.c_str());
    return false;
  }
  data = decrypted ? work.Data() : source.Data();
  size = decrypted ? work.Size() : static_cast<uint32_t>(held);
  return true;
}

// Stores a part beside its source, or reuses the one already there. write
// (out) puts the part's size clear bytes at out. Sets the result's status.
//
// prepared, when set, is the part's item reserved already (maybe with RAM
// memory), in_place that the part's bytes after its PAT and PMT are in that
// memory already: write(out, in_place) then writes only the rest.
template <class Write>
void StoreRemainder(DataCache& cache, CacheItem& source, std::shared_ptr<ChunkRemainderInfo> info, uint64_t sequence,
                    uint64_t start_ms, Buffers& buffers, AdvertisingRemainderRequestResult& result, uint32_t size,
                    CacheItemRef* prepared, bool in_place, const Write& write) {
  result.status = 1;
  std::string dir, app, stream;
  if (!SplitSourceKey(source.GetKey(), dir, app, stream)) return;
  const std::string key = dir + "/" + info->name;
  info->duration.SetFrom90kHz(info->kept);
  CacheItem* item = nullptr;
  CacheItemRef reserved;
  if (prepared != nullptr && *prepared) {
    reserved = std::move(*prepared);
    item = reserved.Get();
  } else {
    in_place = false;
    const int got = cache.GetOrReserve(key, &item, !GetConfig().GetAddStreamIndexToHlsChunkName());
    if (got == 1) {
      info->item.Reset(item);
      info->sequence = sequence;
      result.info = std::move(info);
      result.status = 0;
      return;
    }
    if (got != 2) {
      LogError("failed to reserve item, key = '%s'", key.c_str());
      return;
    }
    reserved.Reset(item);
  }
  // No reservation is left behind: a waiting viewer sees it canceled.
  auto fail = [&] { item->SetCanceled(0); };
  auto encrypt = [&](const uint8_t* clear, bool& encrypted) {
    if (DrmManager::Instance().GetAes128Key(clear, size, buffers.encrypted, sequence, encrypted, app, stream,
                                            start_ms, info->key_url)) {
      return true;
    }
    LogError("failed to encrypt chunk='%s'", key.c_str());
    return false;
  };
  // A part is no larger than the thread's buffers allow, wherever it is made.
  if (size > buffers.part.MaxSize()) {
    LogError("failed to alloc chunk buffer, size=%d", static_cast<int>(size));
    return fail();
  }
  bool encrypted = false;
  uint64_t stored = 0;
  // The clear part goes straight into the item, with room for the padding
  // in case the application encrypts; the cipher text, when there is one,
  // replaces it.
  // A prepared item has its memory already, sized for at least this part.
  const bool prepared_memory = item->Data() != nullptr;
  if (prepared_memory && !in_place && !cache.ResizeItemData(item, PaddedAesSize(size))) {
    LogError("failed to allocate item, key='%s', size=%d", key.c_str(), static_cast<int>(size));
    return fail();
  }
  if (prepared_memory || cache.AllocateItemData(item, PaddedAesSize(size), kCacheProtocolHls, CacheItemKind::Live,
                                                kCacheRamOnly, 0, kDefaultCacheGranularity)) {
    if (!prepared_memory && !item->HasRecycledData()) PrefaultRange(item->Data(), PaddedAesSize(size), true);
    if (!write(item->Data(), in_place) || !encrypt(item->Data(), encrypted)) return fail();
    if (encrypted) std::memcpy(item->Data(), buffers.encrypted.Data(), buffers.encrypted.Size());
    stored = encrypted ? buffers.encrypted.Size() : size;
    if (!cache.ResizeItemData(item, stored)) {
      LogError("failed to allocate item, key='%s', size=%d", key.c_str(), static_cast<int>(stored));
      return fail();
    }
  } else {
    // No room in RAM: made beside, then stored wherever the cache puts it.
    SocketBuffer& part = buffers.part;
    part.Clear();
    if (!part.Reserve(size)) {
      LogError("failed to alloc chunk buffer, size=%d", static_cast<int>(size));
      return fail();
    }
    if (!write(part.Data(), false)) return fail();
    part.SetSize(size);
    if (!encrypt(part.Data(), encrypted)) return fail();
    const SocketBuffer& bytes = encrypted ? buffers.encrypted : part;
    stored = bytes.Size();
    if (!cache.AllocateItemData(item, stored, kCacheProtocolHls, CacheItemKind::Live, 0, 0,
                                kDefaultCacheGranularity)) {
      LogError("failed to allocate item, key='%s', size=%d", key.c_str(), static_cast<int>(stored));
      return fail();
    }
    if (!item->HasRecycledData()) PrefaultRange(item->Data(), stored, true);
    std::memcpy(item->Data(), bytes.Data(), stored);
  }
  item->SetContentType(source.GetContentType());
  item->SetBeingDownloaded();
  item->SetSize(stored);
  item->SetReady();
  info->item = std::move(reserved);
  info->sequence = sequence;
  result.info = std::move(info);
  result.status = 0;
}

std::string WithIndex(int32_t index) {
  return GetConfig().GetAddStreamIndexToHlsChunkName() ? std::to_string(index) + "_" : std::string();
}

}  // namespace

bool GetChunkExtension(const std::string& name, std::string& extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  extension = name.substr(dot);
  return true;
}

bool MakeLeadingRemainderName(uint64_t time, uint64_t sequence, int32_t index, uint64_t length,
                              const std::string& ext, std::string& name) {
  name = "l_" + WithIndex(index) + std::to_string(time) + "_" + std::to_string(time + length) + "_" +
         std::to_string(sequence) + ext;
  return true;
}

bool MakeTrailingRemainderName(uint64_t time, uint64_t sequence, int32_t index, const std::string& ext,
                               std::string& name) {
  name = "l_" + WithIndex(index) + std::to_string(time) + "_" + std::to_string(sequence) + ext;
  return true;
}

bool AdvanceMonotonic(int64_t& last, int64_t ts) {
  if (last == -1) {
    last = ts;
    return true;
  }
  if (ts < last) return false;
  last = ts;
  return true;
}

AdvertisingMpegtsRemainderRequest::AdvertisingMpegtsRemainderRequest(CacheItemRef source, uint64_t sequence,
                                                                     int32_t store_index, uint64_t chunk_time,
                                                                     DecimalSeconds chunk_duration, uint64_t keep,
                                                                     uint64_t skip,
                                                                     AdvertisingRemainderResultPtr& result)
    : source_(std::move(source)),
      sequence_(sequence),
      store_index_(store_index),
      chunk_time_(chunk_time),
      chunk_duration_(std::move(chunk_duration)),
      keep_(keep),
      skip_(skip),
      result_(std::make_shared<AdvertisingRemainderRequestResult>()),
      trailing_(skip != 0) {
  result = result_;
}

AdvertisingMpegtsRemainderRequest::~AdvertisingMpegtsRemainderRequest() = default;

void AdvertisingMpegtsRemainderRequest::Process(DataCache& cache, AdvertisingPlaylistCache*, ITimeService*,
                                                uint8_t*, uint32_t) {
  AdvertisingRemainderRequestResult& result = *result_;
  result.status = 0;
  CacheItem* source = source_.Get();
  if (source == nullptr) {
    result.status = 1;
    return;
  }
  const std::string& key = source->GetKey();
  Buffers& buffers = ThreadBuffers();
  buffers_ = &buffers;
  buffers.output.Clear();
  buffers.key_frame.Clear();
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!SourceBytes(*source, sequence_, chunk_time_, buffers.work, data, size)) {
    result.status = 1;
    return;
  }
  uint8_t pat_cc = 0;
  if (!GetConfig().GetResetPatPmtCc()) {
    if (size < kPatPmtSize || data[0] != 0x47) {
      LogError("failed to process chunk='%s'", key.c_str());
      result.status = 1;
      return;
    }
    pat_cc = data[3] & 0x0F;
  }
  // Whatever way out: a prepared item nobody filled is canceled.
  struct PreparedGuard {
    AdvertisingMpegtsRemainderRequest& request;
    ~PreparedGuard() {
      request.direct_ = nullptr;
      request.chunk_ = {};
      CacheItem* item = request.direct_item_.Get();
      if (item == nullptr) return;
      const CacheItemState state = item->GetState();
      if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) item->SetCanceled(0);
      request.direct_item_.Reset();
    }
  } guard{*this};
  if (!trailing_) PrepareLeadingItem(cache, *source, data, size);
  // Trailing: the item is prepared once the key frame opening the part is
  // known, from where the chunk is then.
  chunk_ = {&cache, source, data, size};
  {
    Mpeg2tsTransportStream demuxer;
    demuxer.Create(this, std::string(), true, std::string());
    bool stopped = false;
    for (uint32_t offset = 0; size - offset >= kTsPacketSize; offset += kTsPacketSize) {
      // Once the part's key frame is written, every packet goes on.
      if (trailing_ && waiting_for_key_ && SkipsPacket(data + offset, offset)) continue;
      if (!demuxer.ProcessPacket(data + offset)) {
        LogError("failed to process chunk='%s'", key.c_str());
        result.status = 1;
        return;
      }
      if (result.status != 0) return;
      if (trailing_ ? abort_ : (!video_open_ && !audio_open_)) {
        stopped = true;
        break;
      }
    }
    // The last frames of each track end with the chunk.
    if (!stopped) demuxer.Flush();
    if (result.status != 0) return;
  }
  SocketBuffer& output = buffers.output;
  SocketBuffer& key_frame = buffers.key_frame;
  const bool in_place = direct_ != nullptr;
  const uint32_t kept_bytes = in_place ? direct_size_ : output.Size();
  if (kept_bytes == 0 && (!trailing_ || key_frame.Size() == 0)) return;  // nothing on this side of the cut
  std::string ext;
  if (!GetChunkExtension(key, ext)) {
    LogError("failed to get chunk='%s' extension", key.c_str());
    result.status = 1;
    return;
  }
  auto info = std::make_shared<ChunkRemainderInfo>();
  uint64_t start_ms = chunk_time_;
  if (trailing_) {
    start_ms = chunk_time_ + skip_;
    MakeTrailingRemainderName(start_ms, sequence_, store_index_, ext, info->name);
    const uint64_t total = chunk_duration_.TotalMs();
    info->skipped = static_cast<uint32_t>(skip_ * 90);
    info->kept = static_cast<uint32_t>((total > skip_ ? total - skip_ : 0) * 90);
  } else {
    MakeLeadingRemainderName(chunk_time_, sequence_, store_index_, keep_, ext, info->name);
    info->kept = static_cast<uint32_t>(keep_ * 90);
  }
  info->tolerance = video_stream_type_ != 0 ? video_frame_ : audio_frame_;
  const uint8_t video_type = video_written_ ? video_stream_type_ : 0;
  const uint8_t audio_type = audio_written_ ? audio_stream_type_ : 0;
  // In place, the opening key frame is there already.
  const uint32_t lead = trailing_ && !in_place ? key_frame.Size() : 0;
  // Past any buffer's maximum: refused by the store below.
  const uint64_t total = std::min<uint64_t>(uint64_t(kPatPmtSize) + lead + kept_bytes, 0xFFFFFFFFull);
  StoreRemainder(cache, *source, std::move(info), sequence_, start_ms, buffers, result, static_cast<uint32_t>(total),
                 &direct_item_, in_place, [&](uint8_t* out, bool frames_there) {
                   try {
                     Mpeg2tsMux::WritePatPmt(video_type, audio_type, out, pat_cc, false, nullptr,
                                             std::set<uint16_t>(), nullptr, nullptr);
                   } catch (const BaseMPEG2TSException&) {
                     return false;
                   }
                   if (frames_there) return true;
                   if (lead > 0) std::memcpy(out + kPatPmtSize, key_frame.Data(), lead);
                   if (output.Size() > 0) std::memcpy(out + kPatPmtSize + lead, output.Data(), output.Size());
                   return true;
                 });
}

void AdvertisingMpegtsRemainderRequest::PrepareTrailingItem() {
  if (chunk_.cache == nullptr || chunk_.source == nullptr) return;
  SocketBuffer& key_frame = buffers_->key_frame;
  SocketBuffer& output = buffers_->output;
  std::string dir, app, stream, ext, name;
  const std::string& source_key = chunk_.source->GetKey();
  if (!SplitSourceKey(source_key, dir, app, stream) || !GetChunkExtension(source_key, ext)) return;
  // Every frame still to come starts at or after the audio frame under way
  // or the packet at hand; each is written with at most one packet more
  // than it takes in the chunk.
  uint64_t bound = uint64_t(kPatPmtSize) + key_frame.Size() + output.Size();
  for (uint32_t offset = std::min(chunk_.audio_start, chunk_.offset); chunk_.size - offset >= kTsPacketSize;
       offset += kTsPacketSize) {
    PacketView view;
    if (!ViewPacket(chunk_.data + offset, view) || (view.pid != kVideoPid && view.pid != kAudioPid)) continue;
    bound += view.start ? 2 * kTsPacketSize : kTsPacketSize;
  }
  if (bound > buffers_->part.MaxSize()) return;
  MakeTrailingRemainderName(chunk_time_ + skip_, sequence_, store_index_, ext, name);
  if (!ReserveDirectItem(*chunk_.cache, dir + "/" + name, bound)) return;
  // The key frame first, then what audio came before it.
  std::memcpy(direct_, key_frame.Data(), key_frame.Size());
  if (output.Size() > 0) std::memcpy(direct_ + key_frame.Size(), output.Data(), output.Size());
  direct_size_ = key_frame.Size() + output.Size();
  output.Clear();
}

void AdvertisingMpegtsRemainderRequest::PrepareLeadingItem(DataCache& cache, CacheItem& source, const uint8_t* data,
                                                           uint32_t size) {
  std::string dir, app, stream, ext, name;
  if (!SplitSourceKey(source.GetKey(), dir, app, stream) || !GetChunkExtension(source.GetKey(), ext)) return;
  const uint64_t bound = LeadingPartBound(data, size, keep_ * 90, buffers_->frames);
  if (bound <= kPatPmtSize || bound > buffers_->part.MaxSize()) return;
  MakeLeadingRemainderName(chunk_time_, sequence_, store_index_, keep_, ext, name);
  if (ReserveDirectItem(cache, dir + "/" + name, bound)) direct_size_ = 0;
}

bool AdvertisingMpegtsRemainderRequest::ReserveDirectItem(DataCache& cache, const std::string& key, uint64_t bound) {
  CacheItem* item = nullptr;
  const int got = cache.GetOrReserve(key, &item, !GetConfig().GetAddStreamIndexToHlsChunkName());
  if (got == 1) {
    item->Release();  // stored already: the store finds it again
    return false;
  }
  if (got != 2) return false;
  direct_item_.Reset(item);
  // Without room in RAM the reservation stays and the part is stored the
  // usual way.
  const uint64_t room = PaddedAesSize(bound);
  if (!cache.AllocateItemData(item, room, kCacheProtocolHls, CacheItemKind::Live, kCacheRamOnly, 0,
                              kDefaultCacheGranularity)) {
    return false;
  }
  if (!item->HasRecycledData()) PrefaultRange(item->Data(), room, true);
  direct_ = item->Data() + kPatPmtSize;
  direct_capacity_ = static_cast<uint32_t>(bound - kPatPmtSize);
  return true;
}

void AdvertisingMpegtsRemainderRequest::OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types,
                                                          const Mpeg2tsDescriptorMap&, const Mpeg2tsDescriptorMap&,
                                                          const Mpeg2tsExtraDescriptorMap&, Mpeg2tsPidSet& selected) {
  wants_programs_ = false;
  if (result_->status != 0) return;
  // The live chunks of this server carry video on 0x100 and audio on 0x101.
  auto video = types.find(kVideoPid);
  if (video != types.end()) {
    video_stream_type_ = video->second;
    selected.insert(kVideoPid);
  }
  auto audio = types.find(kAudioPid);
  if (audio != types.end()) {
    audio_stream_type_ = audio->second;
    selected.insert(kAudioPid);
  }
}

bool AdvertisingMpegtsRemainderRequest::SkipsPacket(const uint8_t* p, uint32_t offset) {
  PacketView view;
  const bool viewed = ViewPacket(p, view);
  if (viewed && view.pid == kVideoPid && !video_reached_cut_) {
    // Most of what comes before the cut is video frames that are neither
    // written nor the key frame that opens the part: only their first
    // packets go on, which carry what the cut is found by (times, key frame
    // flags; the frame reaches the listener with its first bytes). Anything
    // unusual is left to the demultiplexer to judge.
    if (!view.start) {
      if (skipping_video_) return true;
    } else {
      skipping_video_ = false;
      int64_t time = -1;
      uint32_t bytes = 0;
      const bool read = ReadPesStartTime(p, view, time, bytes);
      NoteStart(read, time);
      if (read && bytes > 0) {
        // From the first video frame at the cut on, every frame may be
        // written.
        if (cut_ >= 0 && time >= cut_) {
          video_reached_cut_ = true;
        } else if (!view.random_access) {
          // Until a first frame reached the listener the cut is unknown.
          skipping_video_ = cut_ >= 0;
        } else if (KeyFrameFollows(offset, time)) {
          // A key frame before the cut opens the part only when no other
          // one follows in the chunk (the last before the cut or the first
          // after it takes its place): with GOPs shorter than the break,
          // every earlier one would be made and thrown away.
          skipping_video_ = true;
          return true;
        }
      }
    }
  } else if (viewed && view.pid == kAudioPid && !audio_reached_cut_) {
    // Audio before the cut is dropped whole: its first packet carries the
    // time it is dropped by.
    if (!view.start) {
      if (skipping_audio_) return true;
    } else {
      skipping_audio_ = false;
      int64_t time = -1;
      uint32_t bytes = 0;
      const bool read = ReadPesStartTime(p, view, time, bytes);
      if (cut_ < 0) {
        NoteStart(read, time);
      } else if (read && bytes > 0) {
        if (time >= cut_) {
          audio_reached_cut_ = true;
        } else {
          skipping_audio_ = true;
        }
      }
    }
  }
  // Where the demultiplexer is, for the room of the part's item.
  chunk_.offset = offset;
  if (viewed && view.start && view.pid == kAudioPid) chunk_.audio_start = offset;
  return false;
}

void AdvertisingMpegtsRemainderRequest::NoteStart(bool read, int64_t time) {
  if (!read) {
    start_unread_ = true;
  } else if (earliest_start_ < 0 || time < earliest_start_) {
    earliest_start_ = time;
  }
}

bool AdvertisingMpegtsRemainderRequest::KeyFrameFollows(uint32_t offset, int64_t video_time) const {
  // Only plain going on counts: a frame the demultiplexer might refuse or
  // a time going back (which ends the part early) keeps this key frame.
  int64_t last[2] = {video_time, last_audio_dts_};
  // Before the cut is known it is at least the skip after the earliest
  // frame that can reach the listener first: one starting before the next
  // video frame does.
  int64_t earliest = earliest_start_;
  for (uint32_t at = offset + kTsPacketSize; chunk_.size - at >= kTsPacketSize; at += kTsPacketSize) {
    const uint8_t* p = chunk_.data + at;
    PacketView view;
    if (!ViewPacket(p, view)) {
      if (p[0] != 0x47 || view.pid == kVideoPid || view.pid == kAudioPid) return false;
      continue;
    }
    if ((view.pid != kVideoPid && view.pid != kAudioPid) || !view.start) continue;
    int64_t time = -1;
    uint32_t bytes = 0;
    if (!ReadPesStartTime(p, view, time, bytes) || bytes == 0) return false;
    const int track = view.pid == kVideoPid ? 0 : 1;
    if (time < last[track]) return false;
    last[track] = time;
    if (earliest < 0 || time < earliest) earliest = time;
    if (track == 0 && view.random_access) {
      if (cut_ >= 0) return video_time < cut_;
      return !start_unread_ && video_time < earliest + static_cast<int64_t>(skip_ * 90);
    }
  }
  return false;
}

void AdvertisingMpegtsRemainderRequest::NoteFrame(uint16_t pid, int64_t dts) {
  const int64_t last = pid == kVideoPid ? last_video_dts_ : last_audio_dts_;
  if (last < 0 || dts <= last || dts - last > 90000) return;
  (pid == kVideoPid ? video_frame_ : audio_frame_) = static_cast<uint32_t>(dts - last);
}

void AdvertisingMpegtsRemainderRequest::OnPesPacket(const std::string&, uint16_t pid, const uint8_t* data,
                                                    uint32_t size, int64_t pts, int64_t dts, bool random_access) {
  if (pid != kVideoPid && pid != kAudioPid) return;
  if (result_->status != 0) return;
  if (pts < 0) {
    result_->status = 1;
    return;
  }
  if (dts < 0) dts = pts;
  NoteFrame(pid, dts);
  if (trailing_) {
    OnTrailingPes(pid, data, size, pts, dts, random_access);
  } else {
    OnLeadingPes(pid, data, size, pts, dts, random_access);
  }
}

void AdvertisingMpegtsRemainderRequest::WriteFrame(SocketBuffer& into, uint16_t pid, const uint8_t* data,
                                                   uint32_t size, bool random_access, int64_t pts, int64_t dts,
                                                   const char* error_text) {
  const bool video = pid == kVideoPid;
  if (direct_ != nullptr && &into == &buffers_->output) {
    uint8_t& counter = video ? video_cc_ : audio_cc_;
    const uint8_t counter_before = counter;
    uint32_t position = direct_size_;
    try {
      Mpeg2tsMux::WritePes(direct_, direct_capacity_, position, data, size, counter, pid, video,
                           video ? random_access : true, video || video_stream_type_ == 0,
                           static_cast<uint64_t>(pts), static_cast<uint64_t>(dts));
      direct_size_ = position;
      (video ? video_written_ : audio_written_) = true;
      return;
    } catch (const BaseMPEG2TSException&) {
      // Past the room foreseen (or refused): the frames so far move to the
      // thread's buffer and this one is written there.
      counter = counter_before;
    }
    // A trailing part's key frame stays where it was written first.
    const uint32_t key_frame = trailing_ ? buffers_->key_frame.Size() : 0;
    into.Clear();
    const bool moved = into.Append(direct_ + key_frame, direct_size_ - key_frame);
    direct_ = nullptr;
    if (!moved) {
      result_->status = 1;
      return;
    }
  }
  if (!into.Reserve(uint64_t(into.Size()) + 2ull * size + kPatPmtSize)) {
    result_->status = 1;
    return;
  }
  uint32_t position = into.Size();
  try {
    Mpeg2tsMux::WritePes(into.Data(), into.Capacity(), position, data, size, video ? video_cc_ : audio_cc_, pid, video,
             video ? random_access : true, video || video_stream_type_ == 0, static_cast<uint64_t>(pts),
             static_cast<uint64_t>(dts));
  } catch (const BufferTooSmallMPEG2TSException&) {
    LogError(error_text, into.Size(), size);
    result_->status = 1;
    return;
  } catch (const BaseMPEG2TSException&) {
    result_->status = 1;
    return;
  }
  into.SetSize(position);
  (video ? video_written_ : audio_written_) = true;
}

void AdvertisingMpegtsRemainderRequest::OnLeadingPes(uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                                                     int64_t dts, bool random_access) {
  const bool video = pid == kVideoPid;
  if (video ? !video_open_ : !audio_open_) return;
  if (cut_ < 0) cut_ = dts + static_cast<int64_t>(keep_ * 90);
  if (!AdvanceMonotonic(video ? last_video_dts_ : last_audio_dts_, dts)) {
    // Time went back: nothing before the cut can be trusted.
    buffers_->output.Clear();
    direct_size_ = 0;
    video_open_ = audio_open_ = false;
    return;
  }
  if (pts >= cut_) {
    (video ? video_open_ : audio_open_) = false;
    return;
  }
  WriteFrame(buffers_->output, pid, data, size, random_access, pts, dts,
             video ? "cannot write mpeg2ts video, used_size=%u, frame_size=%u"
                   : "cannot write mpeg2ts audio, used_size=%u, frame_size=%u");
}

void AdvertisingMpegtsRemainderRequest::WriteTrailingKeyFrame(const uint8_t* data, uint32_t size) {
  SocketBuffer& key_frame = buffers_->key_frame;
  key_frame.Clear();
  video_cc_ = 0;
  if (!key_frame.Reserve(2ull * size + kPatPmtSize)) {
    result_->status = 1;
    return;
  }
  // Shown at the part's start, whatever its own time was.
  const uint64_t start = (chunk_time_ + skip_) * 90;
  uint32_t position = 0;
  try {
    Mpeg2tsMux::WritePes(key_frame.Data(), key_frame.Capacity(), position, data, size, video_cc_, kVideoPid, true, true, true,
             start, start);
  } catch (const BufferTooSmallMPEG2TSException&) {
    LogError("cannot write initial mpeg2ts keyframe, frame_size=%u", size);
    result_->status = 1;
    return;
  } catch (const BaseMPEG2TSException&) {
    result_->status = 1;
    return;
  }
  key_frame.SetSize(position);
  video_written_ = true;
}

void AdvertisingMpegtsRemainderRequest::OnTrailingPes(uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                                                      int64_t dts, bool random_access) {
  if (cut_ < 0) cut_ = dts + static_cast<int64_t>(skip_ * 90);
  if (pid == kVideoPid) {
    if (!video_started_) {
      if (!AdvanceMonotonic(last_video_dts_, dts)) {
        abort_ = true;
        return;
      }
      if (dts < cut_) {
        if (random_access) WriteTrailingKeyFrame(data, size);
        return;
      }
      video_started_ = true;
    }
    if (waiting_for_key_) {
      if (!random_access) return;
      WriteTrailingKeyFrame(data, size);
      waiting_for_key_ = false;
      if (result_->status == 0) PrepareTrailingItem();
      return;
    }
    WriteFrame(buffers_->output, pid, data, size, random_access, pts, dts,
               "cannot write mpeg2ts video, used_size=%u, frame_size=%u");
    return;
  }
  if (!audio_started_) {
    if (!AdvanceMonotonic(last_audio_dts_, dts)) {
      abort_ = true;
      return;
    }
    if (dts < cut_) return;
    audio_started_ = true;
  }
  WriteFrame(buffers_->output, pid, data, size, true, pts, dts,
             "cannot write mpeg2ts audio, used_size=%u, frame_size=%u");
}

AdvertisingID3AudioRemainderRequest::AdvertisingID3AudioRemainderRequest(
    CacheItemRef source, uint32_t stream_type, uint64_t sequence, int32_t store_index, uint64_t chunk_time,
    DecimalSeconds chunk_duration, uint64_t skip, uint64_t keep, AdvertisingRemainderResultPtr& result)
    : source_(std::move(source)),
      stream_type_(stream_type),
      sequence_(sequence),
      store_index_(store_index),
      chunk_time_(chunk_time),
      chunk_duration_(std::move(chunk_duration)),
      skip_(skip),
      keep_(keep),
      result_(std::make_shared<AdvertisingRemainderRequestResult>()) {
  result = result_;
}

void AdvertisingID3AudioRemainderRequest::Process(DataCache& cache, AdvertisingPlaylistCache*, ITimeService*,
                                                  uint8_t*, uint32_t) {
  AdvertisingRemainderRequestResult& result = *result_;
  result.status = 1;
  CacheItem* source = source_.Get();
  if (source == nullptr) return;
  const std::string& key = source->GetKey();
  Buffers& buffers = ThreadBuffers();
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!SourceBytes(*source, sequence_, chunk_time_, buffers.work, data, size)) return;
  if (size <= 82) return;
  uint64_t ts = 0;
  if (ReadId3TransportStreamTimestamp(data + kId3TimestampTemplateSize, size - kId3TimestampTemplateSize, ts) < 0) {
    return;
  }
  uint32_t header = kId3TimestampTagSize;
  if (size - header >= 10 && std::memcmp(data + header, "ID3", 3) == 0) {
    // A further tag (timed metadata) travels with the part.
    uint64_t length = 10ull + ReadId3SynchsafeSize(data + header + 6);
    if (data[header + 5] & 0x10) length += 10;
    if (length > size - header) return;
    header += static_cast<uint32_t>(length);
  }
  const uint8_t* frames = data + header;
  uint32_t frames_size = size - header;
  std::string ext;
  if (!GetChunkExtension(key, ext)) {
    LogError("failed to get chunk extension, %s", key.c_str());
    return;
  }
  auto info = std::make_shared<ChunkRemainderInfo>();
  auto whole = [&] {
    info->name = key;
    info->duration = chunk_duration_;
    info->sequence = sequence_;
    result.info = info;
    result.status = 0;
  };
  uint64_t measured = 0;
  if (skip_ != 0) {
    const uint32_t n = ScanAudioFrames(stream_type_, frames, frames_size, skip_ * 90, &measured, &info->last_frame);
    if (n == kBadAudioFrame || n > frames_size) return;
    if (n == 0) return whole();  // the break ended before the first frame
    if (n == frames_size) {
      result.status = 0;  // nothing after the break
      return;
    }
    info->skipped = static_cast<uint32_t>(measured);
    frames += n;
    frames_size -= n;
    uint64_t kept = 0;
    if (!AudioFramesDuration(stream_type_, frames, frames_size, kept)) {
      LogError("failed to get actual chunk duration, key=%s", key.c_str());
      return;
    }
    info->kept = static_cast<uint32_t>(kept);
    ts += info->skipped;
    MakeTrailingRemainderName(chunk_time_ + info->skipped / 90, sequence_, store_index_, ext, info->name);
  } else {
    const uint32_t n = ScanAudioFrames(stream_type_, frames, frames_size, keep_ * 90, &measured, &info->last_frame);
    if (n == kBadAudioFrame || n > frames_size) return;
    if (n == 0) {
      result.status = 0;  // the break starts before the first frame ends
      return;
    }
    if (n == frames_size) return whole();
    info->kept = static_cast<uint32_t>(measured);
    frames_size = n;
    MakeLeadingRemainderName(chunk_time_, sequence_, store_index_, info->kept / 90, ext, info->name);
  }
  info->tolerance = info->last_frame;
  StoreRemainder(cache, *source, std::move(info), sequence_, ts / 90, buffers, result, header + frames_size, nullptr,
                 false, [&](uint8_t* out, bool) {
                   std::memcpy(out, data, header);
                   WriteId3TransportStreamTimestamp(out + kId3TimestampTemplateSize, ts);
                   std::memcpy(out + header, frames, frames_size);
                   return true;
                 });
}
