// The command table of the server role and its handlers: connect with its
// credential checks, createStream, initStream, publish, FCPublish and
// deleteStream (play is in rtmp_play_command.cpp).
#include <strings.h>

#include <cstring>

#include "access/pay_per_publish_manager.h"
#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_helpers.h"
#include "core/live/live_stream_manager.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_replies.h"

namespace {

constexpr double kFixedClientId = 3735928559.0;
constexpr size_t kReplyRoom = 1023;
constexpr size_t kCreateStreamRoom = 128;
constexpr size_t kUserMax = 50;
// The codes of a refused publish, as the RTMP peers use them.
constexpr const char* kPublishBadName = "NetStream.Publish.BadName";
// registerStream said why in its own line.
constexpr const char* kNameRefused = "the stream name was refused";

// An id from the peer for a log line (-1 when no int can hold it).
int WholeId(double id) { return id >= -2147483648.0 && id <= 2147483647.0 ? static_cast<int>(id) : -1; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string NormalizeAppName(const std::string& raw) {
  std::string name = Utils::StripQuery(raw);
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (EndsWith(name, "/_definst_")) name.resize(name.size() - 10);
  return name;
}

bool IsKnownEncoder(const std::string& flash_ver) {
  for (const char* name : {"Wirecast", "FMLE", "FME", "UA Teradek", "KulaByte", "Elemental Live"}) {
    if (StartsWith(flash_ver, name)) return true;
  }
  return false;
}

// Reads the command name (skipped) and the transaction id.
bool ReadCommandHead(const uint8_t* body, uint32_t length, size_t& position, double& transaction) {
  std::string name;
  return rtmp_read_string(body, length, position, name) && rtmp_read_number(body, length, position, transaction);
}

// command, 0, null, {level, code, description, clientid} on
// message_stream_id.
bool QueueStreamStatus(SocketBuffer& out, const char* command, uint32_t message_stream_id, const char* level,
                       const char* code, const std::string& description, double client_id) {
  uint8_t body[kReplyRoom];
  uint8_t* cursor = body;
  const uint8_t* end = body + sizeof(body);
  const bool ok = rtmp_write_string(cursor, end, command, std::strlen(command)) && rtmp_write_number(cursor, end, 0) &&
                  rtmp_write_null(cursor, end) && rtmp_write_object_start(cursor, end) &&
                  rtmp_write_property_name(cursor, end, "level", 5) &&
                  rtmp_write_string(cursor, end, level, std::strlen(level)) &&
                  rtmp_write_property_name(cursor, end, "code", 4) &&
                  rtmp_write_string(cursor, end, code, std::strlen(code)) &&
                  rtmp_write_property_name(cursor, end, "description", 11) &&
                  rtmp_write_std_string(cursor, end, description) &&
                  rtmp_write_property_name(cursor, end, "clientid", 8) && rtmp_write_number(cursor, end, client_id) &&
                  rtmp_write_object_end(cursor, end);
  if (!ok) {
    LogError("%s reply does not fit in %zu bytes: %s...", command, kReplyRoom,
             Utils::PrintableName(description.substr(0, 64)).c_str());
    return false;
  }
  return QueueRtmpMessage(out, 0x03, 20, message_stream_id, body, static_cast<size_t>(cursor - body));
}

bool QueuePublishStatus(SocketBuffer& out, const char* command, uint32_t message_stream_id,
                        const std::string& description, double client_id) {
  return QueueStreamStatus(out, command, message_stream_id, "status", "NetStream.Publish.Start", description,
                           client_id);
}

// "_error", 1, null, {level error, NetConnection.Connect.Rejected,
// description [, clientid]}.
bool QueueRejection(SocketBuffer& out, const std::string& description, bool with_client_id) {
  uint8_t body[kReplyRoom];
  uint8_t* cursor = body;
  const uint8_t* end = body + sizeof(body);
  const bool ok = rtmp_write_string(cursor, end, "_error", 6) && rtmp_write_number(cursor, end, 1) &&
                  rtmp_write_null(cursor, end) && rtmp_write_object_start(cursor, end) &&
                  rtmp_write_property_name(cursor, end, "level", 5) && rtmp_write_string(cursor, end, "error", 5) &&
                  rtmp_write_property_name(cursor, end, "code", 4) &&
                  rtmp_write_string(cursor, end, "NetConnection.Connect.Rejected", 30) &&
                  rtmp_write_property_name(cursor, end, "description", 11) &&
                  rtmp_write_std_string(cursor, end, description) &&
                  (!with_client_id || (rtmp_write_property_name(cursor, end, "clientid", 8) &&
                                       rtmp_write_number(cursor, end, RtmpClientId()))) &&
                  rtmp_write_object_end(cursor, end);
  if (!ok) {
    LogError("connect refusal does not fit its reply");
    return false;
  }
  return QueueRtmpMessage(out, 0x03, 20, 0, body, static_cast<size_t>(cursor - body));
}

}  // namespace

bool ReadStreamCommand(const uint8_t* body, uint32_t length, const char* command, std::string* name, double* id) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadCommandHead(body, length, position, transaction)) {
    LogError("failed to process transaction id for %s command", command);
    return false;
  }
  if (!rtmp_read_null(body, length, position)) {
    LogError("failed to process null for %s command", command);
    return false;
  }
  if (name != nullptr && !rtmp_read_string(body, length, position, *name)) {
    LogError("failed to process stream name for %s command", command);
    return false;
  }
  if (id != nullptr && !rtmp_read_number(body, length, position, *id)) {
    LogError("failed to process stream id for %s command", command);
    return false;
  }
  return true;
}

bool QueueRtmpMessage(SocketBuffer& out, uint8_t chunk_stream, uint8_t type, uint32_t message_stream_id,
                      const uint8_t* body, size_t length) {
  uint8_t header[12];
  header[0] = chunk_stream;
  WriteUInt24BE(header + 1, 0);
  WriteUInt24BE(header + 4, static_cast<uint32_t>(length));
  header[7] = type;
  WriteUInt32LE(header + 8, message_stream_id);
  return out.Append(header, sizeof(header)) && out.Append(body, static_cast<uint32_t>(length));
}

bool QueueStreamBegin(SocketBuffer& out, uint32_t message_stream_id) {
  uint8_t body[6] = {0, 0};
  WriteUInt32BE(body + 2, message_stream_id);
  return QueueRtmpMessage(out, 0x02, 4, 0, body, sizeof(body));
}

bool QueuePublishStart(SocketBuffer& out, uint32_t message_stream_id, const std::string& name) {
  return QueuePublishStatus(out, "onStatus", message_stream_id, "Publishing " + name + ".", RtmpClientId());
}

bool QueuePublishRefusal(SocketBuffer& out, uint32_t message_stream_id, const char* code,
                         const std::string& description) {
  return QueueStreamStatus(out, "onStatus", message_stream_id, "error", code, description, RtmpClientId());
}

double RtmpClientId() {
  uint32_t value = 0;
  if (!LiveStreamManager::GetInstance().GenerateRandomId(value)) return kFixedClientId;
  return static_cast<double>(value);
}

RTMPMessageStreamPtr RtmpChunkStream::FindCommandMessageStream(const char* command) const {
  RTMPMessageStreamPtr found =
      messageStreamId <= 65535 ? connection->FindMessageStream(static_cast<uint16_t>(messageStreamId)) : nullptr;
  if (!found) {
    LogError("unknown message stream id for %s command, msg_id=%d", command, static_cast<int>(messageStreamId));
  }
  return found;
}

bool RtmpChunkStream::OnAmf3Command(bool& reply, const uint8_t* body, uint32_t length) {
  if (length == 0) {
    LogError("failed to parse AMF3 command");
    return false;
  }
  return OnCommand(reply, body + 1, length - 1);
}

bool RtmpChunkStream::OnCommand(bool& reply, const uint8_t* body, uint32_t length) {
  size_t position = 0;
  std::string name;
  if (!rtmp_read_string(body, length, position, name)) return false;
  if (connection->GetRole() == 3) {
    // A play session: resume, pause and the "pause" command.
    if (name == "play") {
      reply = true;
      return OnPlay(body, length);
    }
    if (name == "closeStream") {
      reply = true;
      return OnCloseStream(body, length);
    }
    if (name == "pause") return OnPause(body, length);
    return true;
  }
  if (connection->GetRole() == 1 || connection->GetRole() == 2) return OnClientCommand(name, body, length);
  if (connection->GetRole() != 0) return true;
  if (name == "connect") {
    if (messageStreamId != 0) {
      LogError("connect command must be sent via message stream id=0");
      return false;
    }
    if (connection->IsConnectReceived()) {
      LogError("connect command sent twice for one rtmp session");
      return false;
    }
    reply = true;
    connection->SetConnectReceived(true);
    return OnConnect(body, length);
  }
  if (name == "createStream" || name == "initStream") {
    const bool create = name == "createStream";
    if (messageStreamId != 0) {
      LogError("%s command must be sent via message stream id=0", name.c_str());
      return false;
    }
    if (!connection->IsConnectReceived() || connection->GetApp().empty()) {
      LogError("%s command MUST be sent after connect", name.c_str());
      return false;
    }
    if (create) {
      reply = true;
      return OnCreateStream(body, length);
    }
    return OnInitStream(body, length);
  }
  if (name == "publish") {
    reply = true;
    return OnPublish(body, length);
  }
  if (name == "FCPublish") {
    reply = true;
    return OnFCPublish(body, length);
  }
  if (name == "play") {
    reply = true;
    return OnPlay(body, length);
  }
  if (name == "deleteStream") {
    reply = false;
    return OnDeleteStream(body, length);
  }
  return true;
}

bool RtmpChunkStream::OnConnect(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadCommandHead(body, length, position, transaction)) {
    LogError("failed to process transaction id for connect command");
    return false;
  }
  if (!rtmp_read_object_start(body, length, position)) return false;
  double object_encoding = 0;
  std::string raw_app;
  bool flash_ver_given = false;
  while (true) {
    std::string property;
    bool end = false;
    if (!rtmp_read_property_name(body, length, position, property, end) || end) break;
    if (strcasecmp(property.c_str(), "flashVer") == 0) {
      std::string value;
      if (!rtmp_read_string(body, length, position, value)) {
        LogError("failed to read flashVer name");
        return false;
      }
      flash_ver_given = true;
      connection->SetFlashVer(value);
      connection->SetAuthScheme(IsKnownEncoder(value) ? 1 : 2);
    } else if (strcasecmp(property.c_str(), "pageUrl") == 0) {
      // Players without a page send null or undefined: nothing to check.
      if (!rtmp_check_marker(body, length, position, 0x02, true)) {
        if (!rtmp_skip_value(body, length, position)) break;
        continue;
      }
      std::string value;
      if (!rtmp_read_string(body, length, position, value)) {
        LogError("failed to read pageUrl");
        return false;
      }
      connection->SetPageUrl(value);
    } else if (strcasecmp(property.c_str(), "tcUrl") == 0) {
      std::string value;
      if (!rtmp_read_string(body, length, position, value)) {
        LogError("failed to read tcUrl name");
        return false;
      }
      std::string scheme;
      std::string host;
      std::string path;
      if (StartsWith(value, "rtmp") && Utils::SplitUrl(value, scheme, host, path, std::string(), true) &&
          !host.empty()) {
        // Credentials in the URL are not part of the host.
        const size_t at = host.rfind('@');
        if (at != std::string::npos) host.erase(0, at + 1);
        const size_t colon = host.find(':');
        connection->SetTcUrlHost(host.substr(0, colon));
      }
    } else if (property == "app") {
      if (!rtmp_read_string(body, length, position, raw_app)) {
        LogError("failed to read app name");
        return false;
      }
      connection->SetAuthSign(GetUrlParameter(raw_app, "qorAuthSign"));
    } else if (property == "objectEncoding") {
      if (!rtmp_read_number(body, length, position, object_encoding)) {
        LogError("failed to read objectEncoding");
        return false;
      }
    } else if (!rtmp_skip_value(body, length, position)) {
      break;
    }
  }
  if (raw_app.empty()) return false;

  SocketBuffer& out = connection->GetSendBuffer();
  uint8_t window[4];
  WriteUInt32BE(window, 5000000);
  uint8_t bandwidth[5];
  WriteUInt32BE(bandwidth, 5000000);
  bandwidth[4] = 2;
  uint8_t chunk_size[4];
  WriteUInt32BE(chunk_size, static_cast<uint32_t>(GetConfig().GetRtmpChunkSize()) & 0xFFFFFF);
  if (!QueueRtmpMessage(out, 0x02, 5, 0, window, sizeof(window)) ||
      !QueueRtmpMessage(out, 0x02, 6, 0, bandwidth, sizeof(bandwidth)) || !QueueStreamBegin(out, 0) ||
      !QueueRtmpMessage(out, 0x02, 1, 0, chunk_size, sizeof(chunk_size))) {
    return false;
  }

  if (!flash_ver_given) connection->SetAuthScheme(2);
  if (connection->GetAuthScheme() != 1 && !GetUrlParameter(raw_app, "rtmpauth").empty()) {
    connection->SetAuthScheme(1);
  }
  const std::string publish_sign = GetUrlParameter(raw_app, "publishsign");
  if (!publish_sign.empty()) {
    connection->SetAuthScheme(1);
    connection->SetPublishSign(publish_sign);
    connection->SetPublishAuthResult(1);
  }
  if (connection->GetAuthScheme() == 1 && connection->GetPublishAuthResult() != 1) {
    return AuthenticateConnect(raw_app, object_encoding);
  }
  connection->SetApp(NormalizeAppName(raw_app));
  return SendConnectResult(object_encoding);
}

bool RtmpChunkStream::AuthenticateConnect(const std::string& raw_app, double object_encoding) {
  const std::string name = NormalizeAppName(raw_app);
  if (name.empty()) {
    LogError("application name empty");
    return false;
  }
  std::string login;
  std::string password;
  if (!LiveStreamManager::GetInstance().GetPublishCredentials(name, login, password)) {
    connection->SetApp(name);
    connection->SetPublishAuthResult(3);
    return SendConnectResult(object_encoding);
  }
  // Any refusal below ends the connection once it has been sent; the
  // encoder reconnects with its answer.
  closeAfterReply = true;
  const std::string authmod = GetUrlParameter(raw_app, "authmod");
  if (authmod.empty()) {
    std::string given = GetUrlParameter(raw_app, "rtmpauth");
    if (given.empty()) {
      // Encoders with credentials start this way too and answer with the
      // challenge scheme on a new connection, so this is no mistake yet
      // (info), but the only line an encoder without them leaves.
      LogInfo("RTMP connect to app='%s' from client=%s without credentials: the application needs a login and "
              "password, asked for (an encoder without them stops here)",
              Utils::PrintableName(name).c_str(), connection->PeerText().c_str());
      return SendAuthRequired();
    }
    if (EndsWith(given, "/_definst_")) given.resize(given.size() - 10);
    if (given != login + ":" + password) {
      LogWarning("RTMP publish refused: app='%s' client=%s: wrong login or password (rtmpauth)",
                 Utils::PrintableName(name).c_str(), connection->PeerText().c_str());
      return SendAuthRequired();
    }
    closeAfterReply = false;
    connection->SetApp(name);
    connection->SetPublishAuthResult(3);
    return SendConnectResult(object_encoding);
  }
  if (authmod != "adobe") {
    LogWarning("RTMP publish refused: app='%s' client=%s: auth method '%s' is not supported",
               Utils::PrintableName(name).c_str(), connection->PeerText().c_str(),
               Utils::PrintableName(authmod).c_str());
    return false;
  }
  const std::string user = GetUrlParameter(raw_app, "user");
  if (user.empty() || user.size() > kUserMax) return SendAuthRequired();
  const std::string opaque = GetUrlParameter(raw_app, "opaque");
  const std::string challenge = GetUrlParameter(raw_app, "challenge");
  const std::string response = GetUrlParameter(raw_app, "response");
  if (opaque.empty() || challenge.empty() || response.empty()) return SendAuthChallenge(user);
  if (user != login ||
      !LiveStreamManager::GetInstance().CheckAdobeAuthResponse(challenge, opaque, login, password, response)) {
    LogWarning("RTMP publish refused: app='%s' client=%s: wrong login or password",
               Utils::PrintableName(name).c_str(), connection->PeerText().c_str());
    return SendAuthFailed();
  }
  closeAfterReply = false;
  connection->SetApp(name);
  connection->SetPublishAuthResult(3);
  return SendConnectResult(object_encoding);
}

bool RtmpChunkStream::SendConnectResult(double object_encoding) {
  uint8_t body[kReplyRoom];
  uint8_t* cursor = body;
  const uint8_t* end = body + sizeof(body);
  const bool ok = rtmp_write_string(cursor, end, "_result", 7) && rtmp_write_number(cursor, end, 1) &&
                  rtmp_write_object_start(cursor, end) && rtmp_write_property_name(cursor, end, "fmsVer", 6) &&
                  rtmp_write_std_string(cursor, end, GetUserAgent()) && rtmp_write_object_end(cursor, end) &&
                  rtmp_write_object_start(cursor, end) && rtmp_write_property_name(cursor, end, "level", 5) &&
                  rtmp_write_string(cursor, end, "status", 6) && rtmp_write_property_name(cursor, end, "code", 4) &&
                  rtmp_write_string(cursor, end, "NetConnection.Connect.Success", 29) &&
                  rtmp_write_property_name(cursor, end, "objectEncoding", 14) &&
                  rtmp_write_number(cursor, end, object_encoding) && rtmp_write_object_end(cursor, end);
  if (!ok) {
    LogError("connect result does not fit its reply");
    return false;
  }
  return QueueRtmpMessage(connection->GetSendBuffer(), 0x03, 20, 0, body, static_cast<size_t>(cursor - body));
}

bool RtmpChunkStream::SendAuthRequired() {
  return QueueRejection(connection->GetSendBuffer(),
                        "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ", false);
}

bool RtmpChunkStream::SendAuthChallenge(const std::string& user) {
  std::string salt;
  std::string challenge;
  if (!LiveStreamManager::GetInstance().CreateAdobeAuthChallenge(salt, challenge)) return false;
  const std::string description = "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=" + user +
                                  "&salt=" + salt + "&challenge=" + challenge + "&opaque=" + challenge;
  return QueueRejection(connection->GetSendBuffer(), description, true);
}

bool RtmpChunkStream::SendAuthFailed() {
  return QueueRejection(connection->GetSendBuffer(), "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed",
                        false);
}

bool RtmpChunkStream::OnCreateStream(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadCommandHead(body, length, position, transaction)) {
    LogError("failed to process transaction id for createStream command");
    return false;
  }
  RTMPMessageStreamPtr created = connection->CreateMessageStream(0);
  if (!created) {
    LogError("failed to get next message stream");
    return false;
  }
  uint8_t reply[kCreateStreamRoom];
  uint8_t* cursor = reply;
  const uint8_t* end = reply + sizeof(reply);
  if (!rtmp_write_string(cursor, end, "_result", 7) || !rtmp_write_number(cursor, end, transaction) ||
      !rtmp_write_null(cursor, end) || !rtmp_write_number(cursor, end, created->GetMessageStreamId())) {
    return false;
  }
  return QueueRtmpMessage(connection->GetSendBuffer(), 0x03, 20, 0, reply, static_cast<size_t>(cursor - reply));
}

bool RtmpChunkStream::OnInitStream(const uint8_t* body, uint32_t length) {
  double id = 0;
  if (!ReadStreamCommand(body, length, "InitStream", nullptr, &id)) return false;
  // Message stream ids are 16-bit here; others cannot name one.
  const bool usable = id >= 1 && id <= 65535;
  if (!usable || !connection->CreateMessageStream(static_cast<uint16_t>(id))) {
    LogError("failed to init message stream, msg_id=%d", WholeId(id));
    return false;
  }
  return true;
}

bool RtmpChunkStream::OnPublish(const uint8_t* body, uint32_t length) {
  RTMPMessageStreamPtr message_stream = FindCommandMessageStream("publish");
  if (!message_stream) return false;
  std::string publish_name;
  if (!ReadStreamCommand(body, length, "publish", &publish_name, nullptr)) return false;
  const std::string name = Utils::StripQuery(publish_name);
  if (name.empty()) {
    LogError("stream name empty");
    return false;
  }
  connection->SetStream(name);
  const std::string& app = connection->GetApp();
  auto has_credentials = [&app] {
    std::string login;
    std::string password;
    return LiveStreamManager::GetInstance().GetPublishCredentials(app, login, password);
  };
  // Whose and why, where an operator looks for a refused encoder, and the
  // same reason to the encoder (ffmpeg and OBS show an error status's
  // description); the connection ends once it is sent.
  const uint32_t message_stream_id = message_stream->GetMessageStreamId();
  auto refuse = [&](const char* code, const std::string& reason) {
    // Nothing the peer sent behind the publish is acted on.
    closeAfterReply = true;
    return connection->RefusePublish(message_stream_id, name, code, reason);
  };
  static constexpr const char* kNoLogin = "the application needs a login and password, and the connect gave none";

  // As nginx-rtmp refuses an application it does not know: a publish that
  // no player output, recording, re-publishing, transcoder or sender rule
  // takes is almost always a mistyped application.
  if (!LiveStreamManager::GetInstance().HasOutputs(app)) {
    return refuse(kPublishBadName, "application '" + Utils::EscapeLogBytes(app) + "' " + kNoOutputsReason);
  }
  int32_t result = connection->GetPublishAuthResult();
  // A pay-per-publish admission holds for the stream it was signed for.
  if ((result == 2 || result == 3) && !connection->GetAdmittedStream().empty() &&
      connection->GetAdmittedStream() != name) {
    result = connection->GetPublishSign().empty() ? 0 : 1;
    connection->SetPublishAuthResult(result);
  }
  // A listed application checks every publish, signed or not: leaving the
  // parameter out, or passing the connect's credentials check, must not
  // skip it. Only the stream this connection was admitted for goes on.
  if (result != 1 && !(result == 3 && connection->GetAdmittedStream() == name) &&
      PayPerPublishManager::Instance().IsListedApp(app)) {
    std::string sign = GetUrlParameter(publish_name, "publishsign");
    if (sign.empty()) sign = connection->GetPublishSign();
    connection->SetAuthScheme(1);
    connection->SetPublishSign(sign);
    connection->SetPublishAuthResult(1);
    result = 1;
  }
  if (result == 0) {
    const std::string sign = GetUrlParameter(publish_name, "publishsign");
    if (!sign.empty()) {
      connection->SetAuthScheme(1);
      connection->SetPublishSign(sign);
      connection->SetPublishAuthResult(1);
    } else if (has_credentials()) {
      return refuse(kPublishDenied, kNoLogin);
    } else {
      connection->SetPublishAuthResult(3);
    }
  }
  if (connection->GetPublishAuthResult() == 1) {
    connection->publishAuth();
    switch (connection->GetPublishAuthResult()) {
      case 0: return refuse(kPublishDenied, kPublishSignRefused);
      case 1:
        // Decided later: nothing is registered or answered until the
        // owning thread applies a success; media behind the publish waits.
        message_stream->StartQueueing();
        connection->SetPendingPublish(message_stream->GetMessageStreamId(), name, GetQueryString(publish_name));
        return true;
      case 2:
        if (has_credentials()) {
          connection->SetPublishAuthResult(0);
          return refuse(kPublishDenied, kNoLogin);
        }
        break;
      default: connection->SetAdmittedStream(name); break;
    }
  }
  if (!connection->RegisterStream(message_stream, name, GetQueryString(publish_name))) {
    return refuse(kPublishBadName, kNameRefused);
  }
  SocketBuffer& out = connection->GetSendBuffer();
  return QueueStreamBegin(out, message_stream_id) && QueuePublishStart(out, message_stream_id, name);
}

bool RtmpChunkStream::OnFCPublish(const uint8_t* body, uint32_t length) {
  std::string name;
  if (!ReadStreamCommand(body, length, "publish", &name, nullptr)) return false;
  return QueuePublishStatus(connection->GetSendBuffer(), "onFCPublish", 0,
                            "FCPublish to stream " + Utils::StripQuery(name) + ".", kFixedClientId);
}

bool RtmpChunkStream::OnDeleteStream(const uint8_t* body, uint32_t length) {
  double id = 0;
  if (!ReadStreamCommand(body, length, "deleteStream", nullptr, &id)) return false;
  const bool usable = id >= 1 && id <= 65535;
  if (!usable || !connection->FindMessageStream(static_cast<uint16_t>(id))) {
    LogError("unknown message stream id for deleteStream, msg_id=%d", WholeId(id));
    return false;
  }
  connection->DeleteMessageStream(static_cast<uint16_t>(id));
  return true;
}

void RTMPBaseClass::SetPendingPublish(uint16_t message_stream_id, const std::string& name, const std::string& query) {
  pendingPublishId = message_stream_id;
  pendingPublishName = name;
  pendingPublishQuery = query;
}

bool RTMPBaseClass::RefusePublish(uint32_t message_stream_id, const std::string& name, const char* code,
                                  const std::string& reason) {
  LogWarning("RTMP publish refused: stream='%s/%s' client=%s: %s", Utils::EscapeLogBytes(app).c_str(),
             Utils::PrintableName(name).c_str(), PeerText().c_str(), reason.c_str());
  if (!QueuePublishRefusal(sendBuffer, message_stream_id, code, reason)) return false;
  closeAfterSend = true;
  outputPending = true;
  return true;
}

bool RTMPBaseClass::CompletePendingPublish() {
  const uint16_t id = pendingPublishId;
  const std::string name = std::move(pendingPublishName);
  const std::string query = std::move(pendingPublishQuery);
  pendingPublishId = 0;
  RTMPMessageStreamPtr message_stream = FindMessageStream(id);
  if (!message_stream) return true;
  if (!RegisterStream(message_stream, name, query)) return RefusePublish(id, name, kPublishBadName, kNameRefused);
  admittedStream = name;
  if (!QueueStreamBegin(sendBuffer, id) || !QueuePublishStart(sendBuffer, id, name)) return false;
  outputPending = true;
  return message_stream->FlushQueued();
}
