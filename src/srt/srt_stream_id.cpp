#include "srt/srt_stream_id.h"

#include <json-c/json.h>
#include <srt/access_control.h>

#include <ctime>
#include <map>

#include "access/ip_range_manager.h"
#include "access/pay_per_publish_manager.h"
#include "core/base/file_utils.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/live/live_stream_manager.h"
#include "core/net/socket_utils.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_socket.h"
#include "srt/srt_camera.h"
#include "srt/srt_refusal_log.h"

namespace {

std::string WithoutQuery(const std::string& part) { return part.substr(0, part.find('?')); }

// The reader of URL parameters wants a "?" before the parameters.
std::string Parameter(const std::string& part, const char* name) {
  if (part.find('?') == std::string::npos) return std::string();
  std::string value;
  GetUrlParameter(part, name, value);
  return value;
}

}  // namespace

bool ParseSrtStreamId(const std::string& stream_id, SrtStreamId& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = stream_id.find('/', start);
    parts.push_back(stream_id.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return false;
  const std::string& app_part = parts[0];
  std::string stream_part = parts[1];
  for (size_t i = 2; i < parts.size(); ++i) stream_part += "/" + parts[i];
  out = SrtStreamId();
  out.publishsign = Parameter(app_part, "publishsign");
  if (out.publishsign.empty()) out.publishsign = Parameter(stream_part, "publishsign");
  if (out.publishsign.empty()) {
    out.srtauth = Parameter(app_part, "srtauth");
    if (out.srtauth.empty()) out.srtauth = Parameter(stream_part, "srtauth");
  }
  out.application = WithoutQuery(app_part);
  out.stream = WithoutQuery(stream_part);
  return true;
}

bool SrtUrlAuth(const std::string& application, const std::string& stream, const std::string& ip,
                const std::string& publishsign, const std::string& srtauth, Mpeg2TsSrtCamera* camera, bool* pending,
                std::string* user, bool srtauth_required) {
  std::shared_ptr<PayPerPublishAuthInfo> temporary;
  std::shared_ptr<PayPerPublishAuthInfo>& holder = camera != nullptr ? camera->AuthHolder() : temporary;
  // Without a camera (the listen callback) nothing may be registered: the
  // check is repeated with the camera once it exists.
  const int answer = PayPerPublishManager::Instance().CheckPublishSign(camera, holder, ip, application, stream,
                                                                       publishsign, camera == nullptr, user);
  switch (answer) {
    case PayPerPublishManager::kRefused:
      return false;
    case PayPerPublishManager::kPending:
      if (pending != nullptr) *pending = true;
      return true;
    case PayPerPublishManager::kAllowed:
      if (pending != nullptr) *pending = false;
      return true;
    default:
      break;
  }
  if (srtauth_required) return !srtauth.empty();
  std::string login;
  std::string password;
  if (LiveStreamManager::GetInstance().GetPublishCredentials(application, login, password)) {
    return srtauth == login + ":" + password;
  }
  return true;
}

void CollectSrtIpRules(json_object* object, std::string& deny, std::string& allow) {
  json_object_object_foreach(object, key, value) {
    std::string* list = nullptr;
    if (std::string(key) == "deny") list = &deny;
    if (std::string(key) == "allow") list = &allow;
    if (list == nullptr) continue;
    const char* text = json_object_get_string(value);
    if (text == nullptr || *text == '\0') continue;
    if (!list->empty()) *list += ',';
    *list += text;
  }
}

namespace {

bool InList(const std::string& ip, const std::string& list) {
  IPRangeManager ranges(false);
  ranges.SetRanges({{"list", list}});
  return ranges.IsInRange(ip, "list");
}

bool CheckRules(const std::string& path, const std::string& ip, json_object* object) {
  std::string deny;
  std::string allow;
  CollectSrtIpRules(object, deny, allow);
  if (!deny.empty() && !CheckSrtDenyList(path, ip, deny)) return false;
  if (!allow.empty() && !CheckSrtAllowList(path, ip, allow)) return false;
  return true;
}

struct JsonHolder {
  json_object* object;
  ~JsonHolder() {
    if (object != nullptr) json_object_put(object);
  }
};

// The user is in the users of a stream other than entry.
bool IsUserOfAnotherStream(json_object* streams, json_object* entry, const std::string& user) {
  json_object_object_foreach(streams, key, other) {
    (void)key;
    json_object* users = nullptr;
    if (other != entry && json_object_is_type(other, json_type_object) &&
        json_object_object_get_ex(other, "users", &users) && json_object_is_type(users, json_type_object) &&
        json_object_object_get_ex(users, user.c_str(), nullptr)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CheckSrtDenyList(const std::string& path, const std::string& ip, const std::string& list) {
  if (InList(ip, list)) {
    RefuseSrtCaller("publisher denied by ip", " (password file [" + path + "])");
    return false;
  }
  return true;
}

bool CheckSrtAllowList(const std::string& path, const std::string& ip, const std::string& list) {
  if (!InList(ip, list)) {
    RefuseSrtCaller("publisher not allowed by ip", " (password file [" + path + "])");
    return false;
  }
  return true;
}

bool ApplySrtUserOptions(int socket, json_object* user) {
  SrtSettings options;
  json_object_object_foreach(user, key, value) {
    const char* text = json_object_get_string(value);
    options[key] = text != nullptr ? text : "";
  }
  if (options.empty() || socket == -1) return true;
  return SrtApplySocketOptions(socket, options);
}

bool CheckSrtPasswordFile(const std::string& path, const std::string& text, int socket, const std::string& ip,
                          const std::string& user, const std::string& application, const std::string& stream) {
  JsonHolder root{json_tokener_parse(text.c_str())};
  if (root.object == nullptr || !json_object_is_type(root.object, json_type_object)) {
    LogError("[srt_listen_callback] failed to parse password file [%s]", path.c_str());
    return false;
  }
  json_object* publishers = nullptr;
  if (json_object_object_get_ex(root.object, "publishers", &publishers)) {
    if (!json_object_is_type(publishers, json_type_object)) {
      LogError("[srt_listen_callback] failed to parse 'publishers' section from password file [%s]", path.c_str());
      return false;
    }
    if (!CheckRules(path, ip, publishers)) return false;
  }
  const std::string name = application + "/" + stream;
  json_object* streams = nullptr;
  if (!json_object_object_get_ex(root.object, "streams", &streams)) {
    LogError("[srt_listen_callback] cannot find 'streams' section in password file [%s] for [%s] stream",
             path.c_str(), name.c_str());
    return false;
  }
  if (!json_object_is_type(streams, json_type_object)) {
    LogError("[srt_listen_callback] failed to parse 'streams' section from password file [%s]", path.c_str());
    return false;
  }
  json_object* entry = nullptr;
  if (!json_object_object_get_ex(streams, name.c_str(), &entry)) {
    RefuseSrtCaller("stream not in the password file", " ([" + Utils::EscapeLogBytes(name) + "] in [" + path + "])");
    return false;
  }
  if (!json_object_is_type(entry, json_type_object)) {
    LogError("[srt_listen_callback] failed to parse '%s' section from password file [%s]", name.c_str(),
             path.c_str());
    return false;
  }
  if (!CheckRules(path, ip, entry)) return false;
  json_object* users = nullptr;
  if (!json_object_object_get_ex(entry, "users", &users)) {
    LogError("[srt_listen_callback] cannot find 'users' section in password file [%s] for [%s] stream", path.c_str(),
             name.c_str());
    return false;
  }
  if (!json_object_is_type(users, json_type_object)) {
    LogError("[srt_listen_callback] failed to parse 'users' section from password file [%s] for [%s] stream",
             path.c_str(), name.c_str());
    return false;
  }
  json_object* options = nullptr;
  if (!json_object_object_get_ex(users, user.c_str(), &options)) {
    // A publisher of another stream calling with its own credentials is
    // told apart from a name nobody has: the one is a mix-up, the other a
    // guess.
    const std::string detail =
        " ('" + Utils::EscapeLogBytes(user) + "' for [" + Utils::EscapeLogBytes(name) + "] in [" + path + "])";
    if (IsUserOfAnotherStream(streams, entry, user)) {
      RefuseSrtCaller("user of another stream", detail);
    } else {
      RefuseSrtCaller("unknown user", detail);
    }
    return false;
  }
  if (!json_object_is_type(options, json_type_object)) {
    // A user's options must be an object of parameters.
    LogError("[srt_listen_callback] failed to parse '%s' user in password file [%s] for [%s] stream", user.c_str(),
             path.c_str(), name.c_str());
    return false;
  }
  return ApplySrtUserOptions(socket, options);
}

int SrtListenCallback(void* opaque, int socket, int handshake_version, const sockaddr* peer, const char* stream_id) {
  const auto* context = static_cast<const SrtListenCallbackContext*>(opaque);
  // The caller each refusal line names (the listener's hook noted it too).
  NoteSrtCaller(peer, stream_id);
  const std::string ip = peer != nullptr ? GetPeerIp(peer) : std::string();
  if (context == nullptr) return -1;
  const auto path = context->settings.parameters.find(kSrtPasswordPathParameter);
  if (path == context->settings.parameters.end()) return -1;
  const bool without_file = path->second == "none";
  if (stream_id == nullptr) {
    // Without a password file the accepted socket's check names it.
    if (without_file) return 0;
    RefuseSrtCaller("no streamid");
    return -1;
  }
  // As an RTMP, RTSP or Icecast publish to it is: an application nothing
  // takes is most likely a mistyped one. Told before anything is accepted,
  // with a reason ffmpeg and srt-live-transmit show.
  SrtStreamId named;
  if (ParseSrtStreamId(stream_id, named) && !LiveStreamManager::GetInstance().HasOutputs(named.application)) {
    if (SrtApi().srt_setrejectreason != nullptr) SrtApi().srt_setrejectreason(socket, SRT_REJX_NOTFOUND);
    LogSrtPublishRefusal(named.application + "/" + named.stream,
                         "application '" + Utils::EscapeLogBytes(named.application) + "' " + kNoOutputsReason,
                         static_cast<int64_t>(std::time(nullptr)));
    return -1;
  }
  if (without_file) return 0;
  const std::string masked = Utils::MaskUrlSecrets(stream_id);
  if (handshake_version < 5) {
    RefuseSrtCaller("old client (< 1.3.x) without streamid support",
                    " into [" + context->settings.ip + ":" + std::to_string(context->settings.port) +
                        "] configured for streamid processing");
    return -1;
  }
  SrtStreamId id;
  if (!ParseSrtStreamId(stream_id, id)) {
    RefuseSrtCaller("invalid streamid (not APP/STREAM)");
    return -1;
  }
  if (id.publishsign.empty() && id.srtauth.empty()) {
    RefuseSrtCaller("invalid streamid: either 'publishsign' or 'srtauth' must be specified");
    return -1;
  }
  std::string user;
  if (!SrtUrlAuth(id.application, id.stream, ip, id.publishsign, id.srtauth, nullptr, nullptr, &user,
                  path->second != "none")) {
    RefuseSrtCaller("url auth failed");
    return -1;
  }
  if (user.empty()) user = id.srtauth;
  if (user.find(':') != std::string::npos) {
    RefuseSrtCaller("url auth failed: password should be removed from 'srtauth' (it is the SRT passphrase)");
    return -1;
  }
  std::string text;
  if (!Utils::ReadTextFile(path->second, &text)) {
    LogError("[srt_listen_callback] failed to open [%s] for streamid=[%s],ip=[%s]", path->second.c_str(),
             masked.c_str(), ip.c_str());
    return -1;
  }
  return CheckSrtPasswordFile(path->second, text, socket, ip, user, id.application, id.stream) ? 0 : -1;
}
