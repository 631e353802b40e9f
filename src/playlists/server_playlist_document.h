#pragma once
// Reading the server playlist document (JSON) into tasks. Lenient like every
// settings reader here: wrong types read as json-c converts them, invalid
// tasks, blocks, entries and default streams are dropped one by one with an
// error line and the rest still applies.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "playlists/server_playlist_records.h"

struct json_object;

// A "BlocksLocation" names a local file; reading it is a seam so that the
// fuzz target never touches the file system. False: the key is ignored.
using PlaylistBlocksFileReader = std::function<bool(const std::string& path, std::string& text)>;

// A regular file of at most limit bytes (the document may come from a URL
// and name any path: devices, directories and huge files are refused).
bool ReadPlaylistFile(const std::string& path, std::string& text, uint64_t limit);
inline constexpr uint64_t kPlaylistFileLimit = 16 * 1024 * 1024;

struct ServerPlaylistDocument {
  std::vector<ServerPlaylistTask> tasks;
  int64_t interval = 10000;  // ms until the next load
};

class ServerPlaylistDocumentParser {
 public:
  // configured_interval: server_playlist_sync_interval; reader null: the
  // bounded file reader above.
  ServerPlaylistDocumentParser(int64_t configured_interval, PlaylistBlocksFileReader reader = nullptr);

  // False when text is no JSON object (logged; nothing to apply).
  bool ParseDocument(const std::string& text, ServerPlaylistDocument& out) const;
  // The "Blocks" array (anything else counts as empty) into task; text names
  // the source in the messages.
  void ParseBlocks(json_object* array, const std::string& text, ServerPlaylistTask& task) const;
  void ParseBlocksFile(ServerPlaylistTask& task, const std::string& path, const std::string& text) const;
  // An object with items and timeout both >= 1 (defaults 50 and 2000 ms)
  // replaces skip; anything else leaves it.
  static void ParseSkip(json_object* value, ItemsAndTimeout& skip);

 private:
  void ParseBlock(json_object* object, const std::string& text, ServerPlaylistTask& task) const;

  int64_t configured_interval_;
  PlaylistBlocksFileReader reader_;
};
