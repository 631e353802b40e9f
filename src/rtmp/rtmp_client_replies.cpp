// The remote server's answers to our own client connections (pull role 1,
// push role 2): connect and createStream results, play and publish status,
// errors, and the authentication challenges of a push target.
#include <cstring>
#include <sstream>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_replies.h"

namespace {

constexpr size_t kChallengeRoom = 1024;
constexpr size_t kHeaderSize = 12;

bool ReadHead(const uint8_t* body, uint32_t length, size_t& position, double& transaction) {
  std::string name;
  return rtmp_read_string(body, length, position, name) && rtmp_read_number(body, length, position, transaction);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Md5Hex(const std::string& text) {
  char out[33];
  Utils::Md5HexToBuffer(text.c_str(), out);
  return std::string(out, 32);
}

// How a status object walk ended.
enum class StatusWalk { kNoCode, kCode, kFailed };

// Walks the properties of an object (the start already read) until "code",
// whose text it returns; unknown properties are skipped.
StatusWalk FindStatusCode(const uint8_t* body, uint32_t length, size_t& position, std::string& code) {
  while (true) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(body, length, position, name, end)) {
      LogError("cannot process AMF object");
      return StatusWalk::kNoCode;
    }
    if (end) return StatusWalk::kNoCode;
    if (name == "code") {
      if (!rtmp_read_string(body, length, position, code)) {
        LogError("cannot process AMF. get code");
        return StatusWalk::kFailed;
      }
      return StatusWalk::kCode;
    }
    if (!rtmp_skip_value(body, length, position)) {
      LogError("cannot process AMF. cannot skip %s", Utils::PrintableName(name).c_str());
      return StatusWalk::kFailed;
    }
  }
}

}  // namespace

bool RtmpChunkStream::OnClientCommand(const std::string& name, const uint8_t* body, uint32_t length) {
  const int role = connection->GetRole();
  size_t position = 0;
  double transaction = 0;
  if (name == "_result") {
    if (!ReadHead(body, length, position, transaction)) {
      LogError("failed to process transaction id for _result command");
      return false;
    }
    switch (connection->MatchTransaction(transaction)) {
      case 0: LogError("unknown command _result response"); return false;
      case 1: return OnConnectResult(body, length);
      case 2: return OnCreateStreamResult(body, length);
      default: return true;
    }
  }
  if (name == "onStatus") {
    if (!ReadHead(body, length, position, transaction)) {
      LogError("failed to process transaction id for onStatus command");
      return false;
    }
    const int code = connection->MatchTransaction(-1);
    if (role == 1) {
      if (code == 3) return OnPlayStatus(body, length);
      if (GetConfig().GetRtmpInstantPullRemove() && connection->GetState() == RtmpConnectionState::Established) {
        return IsStreamNotFoundStatus(body, length);
      }
      return true;
    }
    return code == 5 ? OnPublishStatus(body, length) : true;
  }
  if (name == "_error") {
    if (role == 2) {
      for (int step = 0; step < 2; ++step) {
        const bool limelight = step == 0;
        if ((limelight ? connection->GetLlnwAuthState() : connection->GetAdobeAuthState()) != 1) continue;
        position = 0;
        if (!ReadHead(body, length, position, transaction)) {
          LogError("failed to process transaction id for _error command");
          return false;
        }
        if (connection->MatchTransaction(transaction) == 1) {
          if (limelight) {
            OnLlnwAuthError(body, length);
          } else {
            OnAdobeAuthError(body, length);
          }
          return false;
        }
      }
    }
    LogError("_error response received for '%s'", connection->GetUrl().c_str());
    return false;
  }
  if (name == "setChallenge" && role == 2) return OnSetChallenge(body, length);
  return true;
}

bool RtmpChunkStream::OnConnectResult(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction)) return false;
  if (!rtmp_skip_value(body, length, position)) LogError("failed to process first object for connect _result");
  if (!rtmp_read_object_start(body, length, position)) LogError("cannot read second object start for connect _result");
  bool success = false;
  double client_id = 0;
  while (true) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(body, length, position, name, end)) {
      LogError("cannot process AMF object");
      break;
    }
    if (end) break;
    if (name == "code") {
      std::string code;
      if (!rtmp_read_string(body, length, position, code)) {
        LogError("cannot process AMF. get code");
        return false;
      }
      if (code != "NetConnection.Connect.Success") {
        connection->OnCommandError(transaction);
        return false;
      }
      success = true;
    } else if (name == "clientid") {
      if (!rtmp_read_number(body, length, position, client_id)) {
        LogError("cannot process AMF. get clientid");
        return false;
      }
    } else if (!rtmp_skip_value(body, length, position)) {
      LogError("cannot process AMF. cannot skip %s", Utils::PrintableName(name).c_str());
      return false;
    }
  }
  if (!success) {
    connection->OnCommandError(transaction);
    LogError("connect failed");
    return false;
  }
  connection->OnCommandResult(transaction, client_id);
  return true;
}

bool RtmpChunkStream::OnCreateStreamResult(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction)) return false;
  if (!rtmp_read_null(body, length, position)) {
    LogError("failed to process null for createStream command");
    return false;
  }
  double id = 0;
  if (!rtmp_read_number(body, length, position, id)) {
    LogError("failed to process stream id for createStream command");
    return false;
  }
  // Message stream ids are 16-bit here; anything else cannot be a stream of ours.
  if (!(id >= 1 && id <= 65535) || id != static_cast<double>(static_cast<uint16_t>(id)) ||
      !connection->CreateMessageStream(static_cast<uint16_t>(id))) {
    LogError("failed to create stream id for createStream command [%f]", id);
    return false;
  }
  connection->OnCommandResult(transaction, id);
  return true;
}

bool RtmpChunkStream::OnPlayStatus(const uint8_t* body, uint32_t length) {
  return OnStreamStatus(body, length, "play", "NetStream.Play.Start", true);
}

bool RtmpChunkStream::OnStreamStatus(const uint8_t* body, uint32_t length, const char* what, const char* start_code,
                                     bool play) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction)) return false;
  if (!rtmp_read_null(body, length, position)) {
    LogError("failed to read null object for %s/onStatus", what);
    connection->OnCommandError(transaction);
    return false;
  }
  if (!rtmp_read_object_start(body, length, position)) {
    LogError("failed to read object start for %s/onStatus", what);
    connection->OnCommandError(transaction);
    return false;
  }
  std::string code;
  switch (FindStatusCode(body, length, position, code)) {
    case StatusWalk::kFailed: return false;
    case StatusWalk::kNoCode: connection->OnCommandResult(-1, messageStreamId); return true;
    case StatusWalk::kCode: break;
  }
  if (code == start_code) {
    connection->OnCommandResult(-1, messageStreamId);
    return true;
  }
  if (play &&
      (code == "NetStream.Play.Reset" || code == "NetStream.Play.PublishNotify" || code == "NetStream.Data.Start")) {
    return true;
  }
  connection->OnCommandError(transaction);
  return false;
}

bool RtmpChunkStream::IsStreamNotFoundStatus(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction)) return false;
  if (!rtmp_read_null(body, length, position)) return false;
  if (!rtmp_read_object_start(body, length, position)) return true;
  std::string code;
  if (FindStatusCode(body, length, position, code) != StatusWalk::kCode) return true;
  return code != "NetStream.Play.StreamNotFound";
}

bool RtmpChunkStream::OnPublishStatus(const uint8_t* body, uint32_t length) {
  return OnStreamStatus(body, length, "publish", "NetStream.Publish.Start", false);
}

void RtmpChunkStream::OnLlnwAuthError(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction) || !rtmp_read_null(body, length, position) ||
      !rtmp_read_object_start(body, length, position)) {
    return;
  }
  while (true) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(body, length, position, name, end) || end) return;
    if (name != "description") {
      if (!rtmp_skip_value(body, length, position)) return;
      continue;
    }
    std::string description;
    if (!rtmp_read_string(body, length, position, description)) {
      LogError("cannot get limelight description");
      return;
    }
    if (Contains(description, "AccessManager.Reject") && Contains(description, "authmod=llnw") &&
        GetUrlParameter(description, "reason") == "needauth") {
      connection->SetLlnwNonce(GetUrlParameter(description, "nonce"));
      connection->SetLlnwAuthState(2);
    }
    return;
  }
}

void RtmpChunkStream::OnAdobeAuthError(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction) || !rtmp_read_null(body, length, position) ||
      !rtmp_read_object_start(body, length, position)) {
    return;
  }
  std::string description;
  while (true) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(body, length, position, name, end) || end) return;
    if (name == "description") {
      if (!rtmp_read_string(body, length, position, description)) return;
      break;
    }
    if (!rtmp_skip_value(body, length, position)) return;
  }
  if (!Contains(description, "AccessManager.Reject") || !Contains(description, "authmod=adobe") ||
      GetUrlParameter(description, "reason") != "needauth") {
    return;
  }
  RtmpAuthChallenge challenge;
  challenge.user = GetUrlParameter(description, "user");
  if (challenge.user != connection->GetLogin()) {
    LogError("server returned wrong user(expected=%s,received=%s) for '%s'",
             Utils::PrintableName(connection->GetLogin()).c_str(), Utils::PrintableName(challenge.user).c_str(),
             connection->GetUrl().c_str());
    return;
  }
  challenge.salt = GetUrlParameter(description, "salt");
  if (challenge.salt.empty()) {
    LogError("server returned empty salt for '%s'", connection->GetUrl().c_str());
    return;
  }
  challenge.challenge = GetUrlParameter(description, "challenge");
  challenge.opaque = GetUrlParameter(description, "opaque");
  connection->SetAuthChallenge(challenge);
  connection->SetAdobeAuthState(2);
}

std::string RtmpSetChallengeSessionText(double session_id) {
  std::ostringstream out;
  out << session_id;
  return out.str();
}

bool RtmpChunkStream::OnSetChallenge(const uint8_t* body, uint32_t length) {
  size_t position = 0;
  double transaction = 0;
  if (!ReadHead(body, length, position, transaction)) return false;
  if (!rtmp_read_null(body, length, position)) {
    LogError("failed to read null object for setChallenge");
    connection->OnCommandError(transaction);
    return false;
  }
  double session_id = 0;
  if (!rtmp_read_number(body, length, position, session_id)) {
    LogError("failed to read session-id for setChallenge");
    connection->OnCommandError(transaction);
    return false;
  }
  std::string nonce;
  if (!rtmp_read_string(body, length, position, nonce)) {
    LogError("failed to read nounce for setChallenge");
    connection->OnCommandError(transaction);
    return false;
  }
  const std::string client =
      "encoder:0.0.0.0:" + connection->GetLogin() + ":" + RtmpSetChallengeSessionText(session_id);
  const std::string& password = connection->GetPassword();
  const std::string inner = Md5Hex(client + ":" + nonce + ":" + password);
  const std::string response = Md5Hex(nonce + ":" + password + inner);
  uint8_t area[kChallengeRoom];
  uint8_t* cursor = area;
  const uint8_t* end = area + sizeof(area) - kHeaderSize;
  if (!rtmp_write_std_string(cursor, end, "ClientLogin") || !rtmp_write_number(cursor, end, 0) ||
      !rtmp_write_null(cursor, end) || !rtmp_write_std_string(cursor, end, client) ||
      !rtmp_write_std_string(cursor, end, response)) {
    return false;
  }
  return QueueRtmpMessage(connection->GetSendBuffer(), 0x03, 20, 0, area, static_cast<size_t>(cursor - area));
}
