#pragma once
// The records a server playlist document is read into, with their defaults,
// validity rules and the identity texts that tell whether a task or a block
// changed. Plain values: the processor copies them freely.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// What an entry or a default stream plays: 0 not set, 1 live, 2 vod.
using PlaylistStreamKind = int32_t;
inline constexpr PlaylistStreamKind kPlaylistStreamNone = 0;
inline constexpr PlaylistStreamKind kPlaylistStreamLive = 1;
inline constexpr PlaylistStreamKind kPlaylistStreamVod = 2;

// Stream ids: -1 the first suitable stream of the file, -2 none of that
// kind, n >= 0 the n-th suitable stream.
struct ServerPlaylistStream {
  PlaylistStreamKind Type = kPlaylistStreamNone;
  std::string Source;
  int64_t Start = 0;          // ms
  int64_t TotalDuration = 0;  // ms, 0 = no limit
  int64_t Duration = 0;       // ms, 0 = no limit
  int32_t MaxIterations = 0;
  int32_t AudioStreamId = -1;
  int32_t VideoStreamId = -1;
  std::string StreamTitle;
  std::string StreamUrl;
  int64_t ResendMetadaInterval = 60;  // s

  bool IsValid() const;
};

struct ServerPlaylistDefaultStream {
  PlaylistStreamKind Type = kPlaylistStreamNone;
  std::string Source;
  int64_t Start = 0;  // ms
  int32_t AudioStreamId = -1;
  int32_t VideoStreamId = -1;
  std::string StreamTitle;
  std::string StreamUrl;
  int64_t ResendMetadaInterval = 2;  // s

  bool IsValid() const;
};

struct ItemsAndTimeout {
  bool given = false;
  int64_t items = 50;
  int64_t timeout = 2000;  // ms
};

struct ServerPlaylistBlock {
  std::string Id;
  int64_t TotalDuration = 0;  // ms
  int64_t Duration = 0;       // ms
  int64_t Start = 0;          // 100 ns ticks since 1970 UTC
  int32_t MaxIterations = 0;
  std::vector<ServerPlaylistStream> Streams;
  ServerPlaylistDefaultStream DefaultStream;
  ItemsAndTimeout Skip;
  bool AudioExistsHint = false;
  bool VideoExistsHint = false;

  bool IsValid() const;
  // Stands for no block afterwards (an empty Id fails IsValid).
  void Clear();
};

struct ServerPlaylistTask {
  std::string Stream;  // "app/stream"
  int64_t InactivityTimeout = 30;  // s
  std::vector<ServerPlaylistBlock> blocks;

  bool IsValid() const;
};

// "vod" 2, "live" 1, anything else 0.
PlaylistStreamKind ParseStreamKind(const std::string& text);
// "live", "vod" or "undefined".
const char* StreamKindText(PlaylistStreamKind kind);
// "%Y-%m-%d %T" read as UTC, in 100 ns ticks since 1970; 0 when it does not
// parse.
int64_t ParsePlaylistStartTime(const std::string& text);
// Splits at the first '/', which must be neither the first nor the last
// character.
bool SplitStreamName(const std::string& name, std::string& app, std::string& stream);
// The applications whose live streams the tasks read (entries and default
// streams of type live), so that publishes to them are not refused as
// going nowhere.
std::set<std::string> LiveSourceApps(const std::vector<ServerPlaylistTask>& tasks);

std::string StreamHashText(const ServerPlaylistStream& entry);
std::string DefaultStreamHashText(const ServerPlaylistDefaultStream& stream);
std::string BlockHashText(const ServerPlaylistBlock& block);
std::string TaskHashText(const ServerPlaylistTask& task);
