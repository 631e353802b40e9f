// The live streams status JSON of the management API and the panel sync.
#include <map>

#include "core/base/string_utils.h"
#include "core/live/live_stream_manager.h"

const char* LiveStreamProtocolName(uint32_t protocol) {
  switch (protocol) {
    case kLiveProtocolRtsp:
      return "RTSP";
    case kLiveProtocolIcecast:
      return "ICECAST";
    case kLiveProtocolMpegts:
      return "MPEGTS";
    case kLiveProtocolEncoder:
      return "ENCODER";
    case kLiveProtocolPlaylist:
      return "PLAYLIST";
    case kLiveProtocolWebrtc:
      return "WEBRTC";
    default:
      return "RTMP";
  }
}

namespace {

void AppendStringMember(std::string& out, const char* key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":\"";
  Utils::JsonEscapeAppend(out, value);
  out += '"';
}

void AppendOptionalMember(std::string& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  out += ',';
  AppendStringMember(out, key, value);
}

}  // namespace

void LiveStreamManager::WriteStatusJson(std::string& out) const {
  // Per application, its streams' objects, the later key first.
  std::map<std::string, std::string> apps;
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    LiveStreamDescription description;
    std::string object;
    for (const auto& [name, info] : streams_) {
      description = LiveStreamDescription();
      info->GetStreamDescription(description);
      if (description.protocol == kLiveProtocolNdi || description.protocol == kLiveProtocolDante) continue;
      object.clear();
      object += '{';
      AppendStringMember(object, "strm", description.stream);
      object += ",\"publish_time\":\"";
      object += std::to_string(description.publish_time);
      object += '"';
      AppendOptionalMember(object, "bandwidth", description.bandwidth);
      AppendOptionalMember(object, "resolution", description.resolution);
      AppendOptionalMember(object, "vcodec", description.video_codec);
      AppendOptionalMember(object, "acodec", description.audio_codec);
      object += ",\"protocol\":\"";
      object += LiveStreamProtocolName(description.protocol);
      object += '"';
      AppendOptionalMember(object, "publisher_ip", description.publisher_ip);
      AppendOptionalMember(object, "source_url", description.source_url);
      object += '}';
      auto [app, inserted] = apps.try_emplace(description.app, object);
      if (!inserted) {
        object += ',';
        object += app->second;
        app->second.swap(object);
      }
    }
  }
  out.clear();
  out += '[';
  bool first = true;
  for (const auto& [app, streams] : apps) {
    if (!first) out += ',';
    first = false;
    out += '{';
    AppendStringMember(out, "app", app);
    out += ",\"streams\":[";
    out += streams;
    out += "]}";
  }
  out += ']';
}
