#pragma once
// The subtitles files a transmuxer thread keeps read between requests: a
// local file (named itself, or found beside a media file) or a remote one
// held as a fragmented cache item, of which only fragment 0 is read. Up to
// 50 per thread, closed after 60 s unused. Each file keeps one
// SubtitleTrack per output kind, read on the first request for that kind.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vod/subtitle_track.h"
#include "vod/vod_file_sources.h"

class DataCache;
class VodPlaylistStructure;

class TransmuxedSubtitlesFile {
 public:
  TransmuxedSubtitlesFile() = default;
  TransmuxedSubtitlesFile(const TransmuxedSubtitlesFile&) = delete;
  TransmuxedSubtitlesFile& operator=(const TransmuxedSubtitlesFile&) = delete;

  // The track of the kind (0 plain, 1 MPEG-TS, 2 fMP4), read on first use
  // by the reader the path's ending picks; kinds 1 and 2 are cut at the
  // media chunk duration, following structure when it is given.
  const SubtitleTrack& GetChunks(int kind, const VodPlaylistStructure* structure);

  int64_t last_used = 0;
  // Seconds: the file's (or the fragment file's) last write time.
  int64_t modification_time = 0;
  std::string path;
  std::string text;
  // Local files: what the text was read from, to notice a changed file.
  FileIdentity identity;
  bool remote = false;
  // The kind-2 chunks were cut along an audio-only structure.
  bool chunks_follow_audio = false;

 private:
  std::map<int, std::unique_ptr<SubtitleTrack>> chunks_;
};

// The path with its last component's extension replaced ("movie.mp4" ->
// "movie.srt").
std::string ReplaceSubtitleExtension(const std::string& path, const char* extension);
// Ends in ".srt", ".webvtt" or ".ttml".
bool IsSubtitlesFileName(const std::string& path);

class OpenSubtitlesFiles {
 public:
  static constexpr size_t kMaxOpen = 50;
  static constexpr int64_t kIdleSeconds = 60;
  // A larger file is refused rather than held in memory whole.
  static constexpr uint64_t kMaxFileSize = 64ull << 20;

  // path: a ".srt" or ".webvtt" file itself, or a media file whose
  // companion (".ttml", ".srt", then ".webvtt" beside it) is wanted; with
  // companion set nothing is looked up unless enable_vod_subtitles is on.
  bool OpenLocalSubtitlesFile(const std::string& path, bool companion, int64_t now, TransmuxedSubtitlesFile*& file);
  // key: a fragmented cache item of a subtitles file; fragment 0 only.
  bool OpenRemoteSubtitlesFile(DataCache& cache, const std::string& key, int64_t now, TransmuxedSubtitlesFile*& file);
  // now 0: closes all.
  void CloseIdle(int64_t now);
  void EvictOldest();
  size_t Size() const { return files_.size(); }

 private:
  // The open entry of key, still valid; null otherwise.
  TransmuxedSubtitlesFile* FindOpen(const std::string& key, int64_t now);
  bool LoadLocal(const std::string& candidate, int64_t now, TransmuxedSubtitlesFile*& file);

  std::map<std::string, std::unique_ptr<TransmuxedSubtitlesFile>> files_;
};
