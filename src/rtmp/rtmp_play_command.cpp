// The play-side commands: "play" on a connection of the listener (answered,
// then handed to a sender thread) and on a play session (resume), and the
// play session's "closeStream" (pause) and "pause".
#include <cstring>

#include "core/seams/app_alias_resolver.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "drm/drm_manager.h"
#include "live/live_pull_manager.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_replies.h"

namespace {

constexpr size_t kReplyRoom = 1023;

bool QueueUserControl(SocketBuffer& out, uint16_t event, uint32_t message_stream_id) {
  uint8_t body[6];
  body[0] = static_cast<uint8_t>(event >> 8);
  body[1] = static_cast<uint8_t>(event);
  WriteUInt32BE(body + 2, message_stream_id);
  return QueueRtmpMessage(out, 0x02, 4, 0, body, sizeof(body));
}

bool QueueSampleAccess(SocketBuffer& out, uint32_t message_stream_id, bool allowed) {
  uint8_t body[64];
  uint8_t* cursor = body;
  const uint8_t* end = body + sizeof(body);
  if (!rtmp_write_string(cursor, end, "|RtmpSampleAccess", 17) || !rtmp_write_bool(cursor, end, allowed) ||
      !rtmp_write_bool(cursor, end, allowed)) {
    return false;
  }
  return QueueRtmpMessage(out, 0x03, 18, message_stream_id, body, static_cast<size_t>(cursor - body));
}

}  // namespace

bool QueuePlayStatus(SocketBuffer& out, uint32_t message_stream_id, bool found, const std::string& stream,
                     double client_id) {
  uint8_t body[kReplyRoom];
  uint8_t* cursor = body;
  const uint8_t* end = body + sizeof(body);
  const std::string description = found ? std::string("Start live") : "Failed to play " + stream + "; stream not found.";
  const char* level = found ? "status" : "error";
  const char* code = found ? "NetStream.Play.Start" : "NetStream.Play.StreamNotFound";
  bool ok = rtmp_write_string(cursor, end, "onStatus", 8) && rtmp_write_number(cursor, end, 0) &&
            rtmp_write_null(cursor, end) && rtmp_write_object_start(cursor, end) &&
            rtmp_write_property_name(cursor, end, "level", 5) &&
            rtmp_write_string(cursor, end, level, std::strlen(level)) &&
            rtmp_write_property_name(cursor, end, "code", 4) && rtmp_write_string(cursor, end, code, std::strlen(code)) &&
            rtmp_write_property_name(cursor, end, "description", 11) &&
            rtmp_write_std_string(cursor, end, description) &&
            rtmp_write_property_name(cursor, end, "clientid", 8) && rtmp_write_number(cursor, end, client_id);
  if (ok && !found) {
    ok = rtmp_write_property_name(cursor, end, "details", 7) && rtmp_write_std_string(cursor, end, stream);
  }
  ok = ok && rtmp_write_object_end(cursor, end);
  if (!ok) {
    LogError("play status does not fit its reply: %s...", Utils::PrintableName(stream.substr(0, 64)).c_str());
    return false;
  }
  return QueueRtmpMessage(out, 0x03, 20, message_stream_id, body, static_cast<size_t>(cursor - body));
}

bool RtmpChunkStream::OnPlay(const uint8_t* body, uint32_t length) {
  RTMPMessageStreamPtr message_stream = FindCommandMessageStream("play");
  if (!message_stream) return false;
  std::string play_name;
  if (!ReadStreamCommand(body, length, "play", &play_name, nullptr)) return false;
  // A signature given with the application at "connect" comes first.
  if (connection->GetAuthSign().empty()) connection->SetAuthSign(GetUrlParameter(play_name, "qorAuthSign"));
  const std::string name = Utils::StripQuery(play_name);
  if (name.empty()) {
    LogError("stream name empty");
    return false;
  }
  connection->SetStream(name);

  std::string app;
  if (!ResolveRtmpAlias(connection->GetApp(), app) || app.empty()) app = connection->GetApp();
  LiveStreamSettings settings;
  LiveStreamManager::GetInstance().GetAppSettings(app, settings);
  if ((settings.protocols & LiveProtocolFlags::kRtmp) == 0) return false;

  const double client_id = RtmpClientId();
  // No DRM type encrypts RTMP: a protected application's streams are not
  // played over it, never in the clear.
  const bool refused = DrmManager::Instance().RefusesOutput(app, name, DrmManager::kOutputRtmp);
  const bool available = !refused && (RtmpStreamBufferRegistry::Instance().Find(app, name) != nullptr ||
                                      LivePullManager::Instance().IsPullStream(app, name));
  SocketBuffer& out = connection->GetSendBuffer();
  const uint32_t id = message_stream->GetMessageStreamId();
  if (!available) {
    closeAfterReply = true;
    return QueuePlayStatus(out, id, false, name, client_id);
  }
  const bool sample_access = GetConfig().GetRtmpSampleAccess();
  if (!QueueStreamBegin(out, id) || !QueuePlayStatus(out, id, true, name, client_id) ||
      !QueueSampleAccess(out, id, sample_access) || !QueueUserControl(out, 32, id)) {
    return false;
  }
  connection->SetLongIdleTimeout(false);
  connection->RequestPlayHandOff();
  return true;
}

bool RtmpChunkStream::OnCloseStream(const uint8_t*, uint32_t) {
  // "clossestream": the text the system has always logged.
  RTMPMessageStreamPtr message_stream = FindCommandMessageStream("clossestream");
  if (!message_stream) return false;
  // StreamEOF.
  if (!QueueUserControl(connection->GetSendBuffer(), 1, message_stream->GetMessageStreamId())) return false;
  connection->SetLongIdleTimeout(true);
  return true;
}

bool RtmpChunkStream::OnPause(const uint8_t*, uint32_t) { return GetConfig().GetIgnoreRtmpPauseCommand(); }
