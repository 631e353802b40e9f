#pragma once
// The file work of one transmuxer thread: turns a TransmuxerRequest into
// the object its chunk name asks for (HLS lists, MPEG-TS and packed-audio
// chunks, fMP4 init segments and chunks of local MP4, MP3 and AAC files;
// HLS lists and MPEG-TS chunks of local Matroska files)
// and publishes it into the request's target item, or cancels that item
// with a reason (0 cannot exist, 1 no room, 2 source not processable).
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "core/cache/cache_item.h"
#include "core/server/transmuxer_thread.h"
#include "vod/playlists_cache.h"
#include "vod/vod_file_sources.h"
#include "vod/vod_playlist_structure.h"
#include "vod/vod_subtitle_files.h"

class BaseMpegAudioLoader;
class DashVodTrackIndex;
struct DashSubtitlesFile;

class VodTransmuxWork final : public ITransmuxFileWork {
 public:
  // playlists: shared by every thread (null: nothing cached); mapper null:
  // the work makes and owns a FileMapper.
  VodTransmuxWork(TransmuxerThread& thread, PlaylistsCache* playlists, IFileMapper* mapper = nullptr);
  ~VodTransmuxWork() override;

  void ProcessRequest(const TransmuxerRequestPtr& request) override;
  void CloseIdleFiles(int64_t now) override {
    files_.CloseIdle(now);
    subtitles_.CloseIdle(now);
  }
  void ExpireShared(int64_t now) override {
    if (playlists_ != nullptr) playlists_->Expire(now);
  }

  const OpenMediaFiles& GetOpenFiles() const { return files_; }
  const OpenSubtitlesFiles& GetOpenSubtitles() const { return subtitles_; }
  OpenMediaFiles& GetOpenFiles() { return files_; }

 private:
  struct Job;

  void ProcessAudioFileRequest(Job& job, bool is_aac);
  // Matroska files (local only): HLS lists and MPEG-TS chunks.
  void ProcessMkvRequest(Job& job);
  void ProcessMkv(Job& job, TransmuxedMP4File& file);
  bool GetMkvPlaylistStructure(const std::string& key, const TransmuxedMP4File& file, int32_t video_index,
                               int32_t audio_index, bool video_only, bool audio_only, VodPlaylistStructure& out);
  void ProcessMp4(Job& job);
  void ProcessMp4Guarded(Job& job);
  // A remote source (the request's file is its cache key): 0 opened into
  // out (holding the item), 1 failed (logged), 2 parked until its first
  // fragment arrives.
  int OpenRemoteMp4File(Job& job, const std::string& key, std::unique_ptr<TransmuxedMP4File>& out);
  // Parks the request on the source item and asks for the missing
  // fragment; false when it cannot be fetched (the caller cancels).
  bool WaitForSourceFragment(Job& job, const std::string& key, uint64_t fragment);
  // A remote source about to be read for chunk n: every fragment its
  // samples lie in is asked for at once and the request parks until the
  // last of them arrived, so the chunk is made once; the next chunk's
  // fragments are asked for as well, for a viewer reading on. True when the
  // request ended here (parked, or its target canceled).
  // After chunk n of a remote source was made for a viewer: chunk n + 1
  // (of count) is reserved and queued too, so that while the viewer reads
  // this one the next is fetched and made, rather than only once asked.
  // Left alone when the item exists already or the key has more to it
  // than the chunk's name (encrypted, advertised).
  void ReadAheadNextChunk(const Job& job, uint32_t n, uint32_t count);
  bool AwaitChunkFragments(Job& job, const TransmuxedMP4File& file, const VodPlaylistStructure& structure,
                           uint32_t n);
  // The structure of the open file for (video, audio), forced to -1 by the
  // flags; false when an index names a track the file lacks.
  bool GetMp4PlaylistStructure(const std::string& key, const TransmuxedMP4File& file, int32_t video_index,
                               int32_t audio_index, bool no_audio, bool no_video, VodPlaylistStructure& out);
  void GetTrackPresence(const TransmuxedMP4File& file, int32_t video_index, int32_t audio_index, bool& has_video,
                        bool& has_audio) const;

  // Subtitle lists and WebVTT chunks.
  void ProcessSubtitles(Job& job);
  // The chunks of kind 2 (fMP4: along the video chunks, or the audio ones
  // without video) or kind 1 (MPEG-TS: along the muxed chunks) of the
  // request's subtitles, when the request names a media file; null when
  // that media file cannot be read.
  const SubtitleTrack* GetFmp4SubtitleChunks(Job& job, TransmuxedSubtitlesFile& subtitles) {
    return GetAlignedSubtitleChunks(job, subtitles, kSubtitleKindFmp4);
  }
  const SubtitleTrack* GetMpegtsSubtitleChunks(Job& job, TransmuxedSubtitlesFile& subtitles) {
    return GetAlignedSubtitleChunks(job, subtitles, kSubtitleKindMpegts);
  }
  const SubtitleTrack* GetAlignedSubtitleChunks(Job& job, TransmuxedSubtitlesFile& subtitles, int kind);
  // The companion subtitles of a master playlist's media file (null when
  // there are none), cut along structure with ads.
  const SubtitleTrack* GetCompanionSubtitles(Job& job, int kind, const VodPlaylistStructure* structure);

  void MakeFmp4MasterPlaylist(Job& job, TransmuxedMP4File& file);
  void MakeFmp4MediaPlaylist(Job& job, TransmuxedMP4File& file, bool video);
  void MakeMpegtsList(Job& job, TransmuxedMP4File& file);
  void MakeInitSegment(Job& job, TransmuxedMP4File& file, bool video);
  void MakeFmp4Chunk(Job& job, TransmuxedMP4File& file, bool video);
  // The encrypted video init segment of a key-server protected file: true
  // with init holding it Ready; false when the request ended here (parked
  // or canceled).
  bool GetCencVideoInit(Job& job, CacheItemRef& init);
  void MakeMpegtsChunk(Job& job, TransmuxedMP4File& file);
  // DASH: the manifest of one file, its init and media segments, and the
  // manifest of a SMIL set (false: nothing could be written).
  void MakeDashManifest(Job& job, TransmuxedMP4File& file);
  void MakeDashSegment(Job& job, TransmuxedMP4File& file);
  // Both steps' ends: the manifest of index written and published; a
  // segment in the output buffer published, CENC-protected first where the
  // stream is (kind and codec as the DRM manager takes them).
  void PublishDashManifest(Job& job, const DashVodTrackIndex& index, const DashSubtitlesFile& subtitles);
  void PublishDashSegment(Job& job, uint8_t* buffer, uint32_t size, int kind, int codec, bool video);
  // The DASH manifest, init and media segments of an MP3 or AAC file.
  void MakeAudioFileDash(Job& job, BaseMpegAudioLoader& loader);
  // 0 built, 1 failed, 2 parked until a remote rendition file or fragment
  // arrives.
  int BuildSmilDashManifest(Job& job, std::string& out);

  // AES-128 of a chunk in the output buffer: false when refused (the
  // target is then canceled with reason 0). data/size become the body.
  bool EncryptChunk(Job& job, uint64_t chunk_number, const uint8_t*& data, uint32_t& size, const char* refusal);
  // The target's own RAM of bound bytes for a chunk to be made in, so that
  // its bytes are written once; null when the cache cannot give it that
  // way now (no free RAM, or the bound is past the thread's buffer).
  uint8_t* PrepareTarget(Job& job, uint64_t bound);
  // Runs make(out, capacity, size) into the prepared target, or (no room,
  // the chunk outgrew the bound, or it failed) into the thread's buffer,
  // where a failure throws as it always did. The body made.
  template <class Make>
  const uint8_t* MakeChunk(Job& job, uint64_t bound, uint32_t& size, Make&& make);
  // Into the target: allocated for size bytes, or a prepared target fitted
  // to them; data may already be the target's own memory.
  void Publish(Job& job, const uint8_t* data, uint64_t size, int protocol, const char* content_type);
  void PublishText(Job& job, const std::string& text);
  void Cancel(Job& job, uint32_t reason);

  TransmuxerThread& thread_;
  PlaylistsCache* playlists_;
  std::unique_ptr<IFileMapper> own_mapper_;
  IFileMapper* mapper_;
  OpenMediaFiles files_;
  OpenSubtitlesFiles subtitles_;
};

// The factory programs/tarvex and the tests hand the thread rows.
std::unique_ptr<ITransmuxFileWork> MakeVodTransmuxWork(TransmuxerThread& thread, PlaylistsCache* playlists);
