#pragma once
// What every playlist output is playing, for the management API. Block
// processors report on each entry or default-stream change; the start
// times follow what changed so that each duration restarts only with its
// own item.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ServerPlaylistStatusEntry {
  int64_t reportTime = 0;  // steady ns
  int64_t blockStart = 0;
  int64_t mainStart = 0;
  int64_t defaultStart = 0;
  std::string block_id;
  std::string main_stream;
  std::string main_stream_type;
  std::string default_stream;
  std::string default_stream_type;
};

class ServerPlaylistStatus {
 public:
  static ServerPlaylistStatus& Instance();

  void Update(const std::string& name, ServerPlaylistStatusEntry entry);
  void Remove(const std::string& name);
  // now: steady ns. No spaces or line breaks.
  std::string ToJson(int64_t now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServerPlaylistStatusEntry> entries_;
};

// The process-wide registry's JSON at the steady clock's now.
std::string ServerPlaylistStatusToJson();
