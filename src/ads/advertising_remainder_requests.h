#pragma once
// The parts of a live HLS chunk that an ad break cuts: the leading part
// (up to the break) and the trailing part (from the break's end), cut on an
// advertising transmuxer thread out of the stored chunk and stored next to
// it under names that carry their own times. MPEG-TS chunks are
// demultiplexed and written again; packed-audio chunks are cut by whole
// frames. A chunk stored AES-128 encrypted is decrypted with its own key
// and IV, and each part is encrypted again for its application.
//
// Viewers whose cuts fall within one frame of each other get the same part:
// the part's tolerance says how far that is (one frame of the cut track,
// video when there is video).
#include <cstdint>
#include <memory>
#include <string>

#include "ads/advertising_playlist.h"
#include "core/base/decimal_seconds.h"
#include "core/cache/cache_item.h"
#include "mpegts/mpeg2ts_transport_stream.h"

class SocketBuffer;
// Buffers of one transmuxer thread, kept for every part it cuts.
struct AdvertisingRemainderBuffers;

struct ChunkRemainderInfo {
  uint32_t skipped = 0;     // 90 kHz before the kept part (0 for a leading part)
  uint32_t kept = 0;        // 90 kHz
  uint32_t last_frame = 0;  // packed audio: the last frame the scan looked at
  CacheItemRef item;        // empty when the source is listed unchanged
  std::string name;         // the part's name, or the source's whole key
  DecimalSeconds duration;  // of kept
  uint64_t sequence = 0;
  std::string key_url;
  // 90 kHz: cuts this close to each other share the part.
  uint32_t tolerance = 0;
};

struct AdvertisingRemainderRequestResult {
  // 0 done, 1 failed or not done.
  int32_t status = 1;
  // Empty: nothing to list.
  std::shared_ptr<ChunkRemainderInfo> info;
};

using AdvertisingRemainderResultPtr = std::shared_ptr<AdvertisingRemainderRequestResult>;

// The text from the last '.' on; false without one.
bool GetChunkExtension(const std::string& name, std::string& extension);
// "l_" + (index + "_" with add_stream_index_to_hls_chunk_name) + time + "_"
// + (time + length) + "_" + sequence + ext.
bool MakeLeadingRemainderName(uint64_t time, uint64_t sequence, int32_t index, uint64_t length,
                              const std::string& ext, std::string& name);
// "l_" + (index + "_" with the setting) + time + "_" + sequence + ext.
bool MakeTrailingRemainderName(uint64_t time, uint64_t sequence, int32_t index, const std::string& ext,
                               std::string& name);
// last -1 takes ts; false when ts goes back; equal times pass.
bool AdvanceMonotonic(int64_t& last, int64_t ts);

// What the MPEG-TS parts share: the demultiplexer feed, the written tracks
// and the store.
class AdvertisingMpegtsRemainderRequest : public AdvertisingTransmuxerRequest, public IMpeg2TSTransportListener {
 public:
  ~AdvertisingMpegtsRemainderRequest() override;

  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;
  const AdvertisingRemainderResultPtr& GetResult() const { return result_; }

  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return wants_programs_; }
  void OnProgramsUpdated(Mpeg2tsTransportStream& stream, const Mpeg2tsTypeMap& types,
                         const Mpeg2tsDescriptorMap& codec_descriptors,
                         const Mpeg2tsDescriptorMap& language_descriptors,
                         const Mpeg2tsExtraDescriptorMap& extra_descriptors, Mpeg2tsPidSet& selected) override;
  void OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                   int64_t dts, bool random_access) override;

 protected:
  // skip 0: the leading part of length keep; else the trailing part after
  // skip (keep unused). Times in ms.
  AdvertisingMpegtsRemainderRequest(CacheItemRef source, uint64_t sequence, int32_t store_index,
                                    uint64_t chunk_time, DecimalSeconds chunk_duration, uint64_t keep, uint64_t skip,
                                    AdvertisingRemainderResultPtr& result);

 private:
  void OnLeadingPes(uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts, int64_t dts,
                    bool random_access);
  void OnTrailingPes(uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts, int64_t dts,
                     bool random_access);
  void WriteFrame(SocketBuffer& into, uint16_t pid, const uint8_t* data, uint32_t size, bool random_access,
                  int64_t pts, int64_t dts, const char* error_text);
  void WriteTrailingKeyFrame(const uint8_t* data, uint32_t size);
  void NoteFrame(uint16_t pid, int64_t dts);
  // Trailing: whether the packet only carries a frame whose bytes the part
  // never uses (before the cut: more of an audio frame or of a video frame
  // that is no key frame, or a key frame another one replaces), so the
  // demultiplexer need not put it together; notes where it is otherwise.
  bool SkipsPacket(const uint8_t* packet, uint32_t offset);
  // Trailing: whether another key frame follows the one starting at
  // offset (of video_time) in the chunk, the chunk going on plainly.
  bool KeyFrameFollows(uint32_t offset, int64_t video_time) const;
  // Trailing, before the cut is known: the earliest time a frame started
  // at so far (read false: a start whose time is not known).
  void NoteStart(bool read, int64_t time);
  // Leading: reserves the part's item and gives it RAM for the most the
  // part can take, so that the frames are written straight into it.
  void PrepareLeadingItem(DataCache& cache, CacheItem& source, const uint8_t* data, uint32_t size);
  // Trailing: the same once the key frame that opens the part is written;
  // what was kept so far moves into the item behind it.
  void PrepareTrailingItem();
  // Reserves key for writing straight into it, with room for bound bytes;
  // false leaves the part to the usual store (found stored, refused, or no
  // RAM: the reservation then stays for it).
  bool ReserveDirectItem(DataCache& cache, const std::string& key, uint64_t bound);

  CacheItemRef source_;
  uint64_t sequence_;
  int32_t store_index_;
  uint64_t chunk_time_;
  DecimalSeconds chunk_duration_;
  uint64_t keep_;
  uint64_t skip_;
  AdvertisingRemainderResultPtr result_;
  bool trailing_;

  AdvertisingRemainderBuffers* buffers_ = nullptr;  // the thread's, during Process
  // Leading, during Process: the part's item and where its frames go in it
  // (after the PAT and PMT); null direct_ when they go to the thread's
  // buffer.
  CacheItemRef direct_item_;
  uint8_t* direct_ = nullptr;
  uint32_t direct_capacity_ = 0;
  uint32_t direct_size_ = 0;
  // During Process: the chunk being cut, the packet the demultiplexer is
  // at and the last one that started an audio frame.
  struct ChunkPosition {
    DataCache* cache = nullptr;
    CacheItem* source = nullptr;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t audio_start = 0;
  } chunk_;
  bool wants_programs_ = true;
  uint8_t video_stream_type_ = 0;
  uint8_t audio_stream_type_ = 0;
  uint8_t video_cc_ = 0;
  uint8_t audio_cc_ = 0;
  bool video_written_ = false;
  bool audio_written_ = false;
  int64_t cut_ = -1;
  int64_t last_audio_dts_ = -1;
  int64_t last_video_dts_ = -1;
  // Leading.
  bool video_open_ = true;
  bool audio_open_ = true;
  // Trailing.
  bool waiting_for_key_ = true;
  bool video_started_ = false;
  bool audio_started_ = false;
  bool abort_ = false;
  bool skipping_video_ = false;  // the current video frame's further packets
  bool video_reached_cut_ = false;
  bool skipping_audio_ = false;  // the same for the current audio frame
  bool audio_reached_cut_ = false;
  int64_t earliest_start_ = -1;
  bool start_unread_ = false;
  // One frame of each track, from the DTS steps seen.
  uint32_t video_frame_ = 0;
  uint32_t audio_frame_ = 0;
};

class AdvertisingMpegtsLeadingRemainderRequest final : public AdvertisingMpegtsRemainderRequest {
 public:
  AdvertisingMpegtsLeadingRemainderRequest(CacheItemRef source, uint64_t sequence, int32_t store_index,
                                           uint64_t chunk_time, DecimalSeconds chunk_duration, uint64_t keep,
                                           AdvertisingRemainderResultPtr& result)
      : AdvertisingMpegtsRemainderRequest(std::move(source), sequence, store_index, chunk_time,
                                          std::move(chunk_duration), keep, 0, result) {}
};

class AdvertisingMpegtsTrailingRemainderRequest final : public AdvertisingMpegtsRemainderRequest {
 public:
  // skip: ms covered by the break, not 0.
  AdvertisingMpegtsTrailingRemainderRequest(CacheItemRef source, uint64_t sequence, int32_t store_index,
                                            uint64_t chunk_time, DecimalSeconds chunk_duration, uint64_t skip,
                                            AdvertisingRemainderResultPtr& result)
      : AdvertisingMpegtsRemainderRequest(std::move(source), sequence, store_index, chunk_time,
                                          std::move(chunk_duration), 0, skip == 0 ? 1 : skip, result) {}
};

// A packed-audio chunk (ID3 timestamp tag, then ADTS, MPEG audio, AC-3 or
// E-AC-3 frames): the leading part of keep ms when skip is 0, else the
// part after skip ms.
class AdvertisingID3AudioRemainderRequest final : public AdvertisingTransmuxerRequest {
 public:
  AdvertisingID3AudioRemainderRequest(CacheItemRef source, uint32_t stream_type, uint64_t sequence,
                                      int32_t store_index, uint64_t chunk_time, DecimalSeconds chunk_duration,
                                      uint64_t skip, uint64_t keep, AdvertisingRemainderResultPtr& result);

  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;
  const AdvertisingRemainderResultPtr& GetResult() const { return result_; }

 private:
  CacheItemRef source_;
  uint32_t stream_type_;
  uint64_t sequence_;
  int32_t store_index_;
  uint64_t chunk_time_;
  DecimalSeconds chunk_duration_;
  uint64_t skip_;
  uint64_t keep_;
  AdvertisingRemainderResultPtr result_;
};
