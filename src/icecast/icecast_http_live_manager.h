#pragma once
// The Icecast HTTP live output (kind 6): the last chunks of every stream
// with Icecast output, and the Icecast metadata of those streams.
#include <map>
#include <mutex>
#include <string>

#include "core/live/http_live_manager.h"
#include "core/live/live_stream_interfaces.h"

class IcecastHttpLiveManager final : public BaseHTTPLiveManager, public IIcecastLiveOutput {
 public:
  static IcecastHttpLiveManager& Instance();

  // Forgets the stream's Icecast metadata, then its chunks (observers are
  // told as for every HTTP live output).
  void UnregisterStream(const std::string& key) override;

  // Keeps the description for app/stream; a fixed title given as source
  // name becomes its stream title.
  void SetStreamInfo(const std::string& app, const std::string& stream, const IcecastStreamInfo& info,
                     const std::string& source_name) override;
  // 1 with a copy of the stream's description when one is kept, else 0.
  int GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const;

  // The raw ICY metadata block last seen for a stream.
  void SetIcyMetadata(const std::string& key, std::string block);
  bool GetIcyMetadata(const std::string& key, std::string& block) const;

 private:
  IcecastHttpLiveManager();

  mutable std::mutex mutex_;
  std::map<std::string, std::string> metadata_;
  std::map<std::string, IcecastStreamInfo> stream_infos_;
};
