// ClientSession: from a checked request to its handler. Stream aliases, the
// route of the URL mapper, the session type, the viewer session (opened, or
// the one the client presents checked), the external authorisation and the
// dispatch by route kind and origin.
#include <cstdlib>
#include <string_view>

#include "core/seams/app_alias_resolver.h"
#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/client_session.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_header_writers.h"
#include "core/http/request_routing.h"
#include "core/sessions/session_manager.h"

namespace {

ClientSession::DispatchHook& DispatchHookSlot() {
  static ClientSession::DispatchHook hook;
  return hook;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool IsWebsocketConnection(std::string_view connection) {
  if (connection == "keep-alive, Upgrade") return true;
  constexpr std::string_view kUpgrade = "upgrade";
  if (connection.size() != kUpgrade.size()) return false;
  for (size_t i = 0; i < kUpgrade.size(); ++i) {
    char c = connection[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUpgrade[i]) return false;
  }
  return true;
}

}  // namespace

void ClientSession::SetDispatchHookForTesting(DispatchHook hook) { DispatchHookSlot() = std::move(hook); }

// Intake steps 4 to 16: method and Host have passed.
void ClientSession::RouteRequest() {
  // Kept on the session: its storage serves every request of the connection.
  request_url_.assign(request_.url.view());
  const std::string& target = request_url_;
  const std::string path = Utils::StripQuery(target);
  const std::string host = request_.host.str();

  // A stream alias: the first path segment names the application.
  if (target.size() > 2 && target[0] == '/') {
    const size_t second = target.find('/', 1);
    if (second != std::string::npos && second > 1) {
      const std::string segment = target.substr(1, second - 1);
      std::string alias;
      if (ResolveHttpAlias(segment, alias) && !alias.empty()) {
        rewritten_target_ = "/" + alias + target.substr(second);
        unaliased_path_ = path;
        app_alias_ = segment;
      }
    }
  }
  const std::string& url = rewritten_target_.empty() ? target : rewritten_target_;
  const std::string routing_path = Utils::StripQuery(url);

  std::string signature;
  GetUrlParameter(target, "qorAuthSign", signature);
  std::string referer = request_.referer.str();
  SessionManager* sessions = shared_.session_manager;
  const std::string& counted_url = unaliased_path_.empty() ? url : unaliased_path_;

  if (IsWebsocketConnection(request_.connection.view())) {
    route_kind_ = static_cast<int32_t>(shared_.url_mapper != nullptr ? shared_.url_mapper->GetWebsocketRoute(url)
                                                                     : RouteKind::None);
    if (route_kind_ != static_cast<int32_t>(RouteKind::Websocket)) {
      LogVerbose("no websocket route for url '%s':'%s'", Utils::EscapeLogBytes(host).c_str(),
                 Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url)).c_str());
      SendErrorResponse(404);
      return;
    }
    if (request_.referer.data == nullptr) referer = request_.origin.str();
    session_type_ = kKwiqSessionType;
    if (sessions != nullptr) {
      int32_t status = 0;
      session_id_ = sessions->OpenSession(static_cast<int32_t>(session_type_), client_ip_, host, url, user_agent_,
                                          referer, signature, status, access_log_entry_.GetRequestLine(), false,
                                          &ppv_id_, false);
      if (session_id_ == 0) {
        SendErrorResponse(status == 1 ? 500 : GetDenyStatusCode(status));
        return;
      }
    }
    bool allow_by_default = false;
    if (!untracked_ && worker_->IsAuthRequired(target, &allow_by_default)) {
      pending_dispatch_.allow_by_default = allow_by_default;
      pending_dispatch_.auth_request_id =
          worker_->RequestAuth(host, target, client_ip_, user_agent_, referer, session_id_,
                               static_cast<int32_t>(session_type_), this, this);
      if (pending_dispatch_.auth_request_id != 0) {
        ClearInterest(client_socket_);
        state_ = kStateWaitAuth;
        return;
      }
      if (!allow_by_default) {
        SendErrorResponse(500);
        return;
      }
    }
    AnswerWebsocketUpgrade();
    return;
  }

  if (SendCrossdomainPolicy(target) || SendMpegtsStubPlaylist(target)) return;

  untracked_ = sessions != nullptr && sessions->IsHttpOriginApp(counted_url.empty() ? routing_path : counted_url);
  std::string session_param;
  uint32_t session_number = 0;
  SessionUrlKey url_key{};
  if (!untracked_) {
    GetUrlParameter(target, "tarvexsessionid", session_param);
    if (!session_param.empty()) {
      session_number = ParseSessionIdParameter(session_param);
      if (session_number == 0) {
        SendErrorResponse(403);
        return;
      }
      if (sessions != nullptr) sessions->GetSessionUrlKey(session_number, url_key);
    }
  }

  std::string origin;
  std::string origin_path;
  bool url_key_set = false;
  for (const uint8_t byte : url_key) url_key_set = url_key_set || byte != 0;
  uint32_t origin_count = 0;
  const RouteKind kind =
      shared_.url_mapper == nullptr
          ? RouteKind::None
          : shared_.url_mapper->MapRequest(client_ip_, host, url, origin, origin_path,
                                           url_key_set ? url_key.data() : nullptr, &absolute_url_, &origin_tls_,
                                           &origin_settings_, &on_demand_pull_, &dvr_live_source_, &route_origin_id_,
                                           &origin_count);
  route_kind_ = static_cast<int32_t>(kind);
  origin_count_ = static_cast<uint16_t>(std::min<uint32_t>(origin_count, UINT16_MAX));
  origin_attempt_ = 0;
  switch (kind) {
    case RouteKind::None:
      if (GetLogLevel() >= kLogVerbose) {
        LogVerbose("no route for url '%s':'%s'", Utils::EscapeLogBytes(host).c_str(),
                   Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url)).c_str());
      }
      SendErrorResponse(404);
      return;
    case RouteKind::DvrThumbnail:
      if (!GetConfig().GetDvrThumbnailsEnabled()) {
        SendErrorResponse(404);
        return;
      }
      untracked_ = true;
      break;
    case RouteKind::ThumbnailMp4:
    case RouteKind::ThumbnailJpg:
      untracked_ = true;
      break;
    default:
      break;
  }
  // An untracked request carries no viewer session of its own.
  if (untracked_) {
    session_param.clear();
    session_number = 0;
  }
  GetUrlParameter(origin_path, GetConfig().GetTarvexVideoIndex(), video_index_param_);
  GetUrlParameter(origin_path, GetConfig().GetTarvexAudioIndex(), audio_index_param_);

  if (kind == RouteKind::Redirect) {
    SendRedirect(origin, origin_tls_, origin_path);
    return;
  }

  if (session_param.empty() && !ClassifySession(routing_path, url, origin, origin_path, session_number, signature)) return;

  // The viewer session.
  bool allow_by_default = false;
  const bool auth_needed =
      !untracked_ && session_number == 0 && worker_->IsAuthRequired(target, &allow_by_default);
  pending_dispatch_.allow_by_default = allow_by_default;
  if (session_number != 0) {
    int32_t type = static_cast<int32_t>(session_type_);
    int32_t status = 0;
    if (sessions == nullptr || !sessions->CheckPpvClient(client_ip_, session_number, type, target, user_agent_,
                                                         referer, signature, status, &ppv_id_)) {
      SendErrorResponse(status == 1 || sessions == nullptr ? 403 : GetDenyStatusCode(status));
      return;
    }
    session_type_ = static_cast<uint32_t>(type);
    session_id_ = session_number;
  } else if (sessions != nullptr) {
    if (kind == RouteKind::LiveIcecast && user_agent_.find("AppleWebKit") != std::string::npos) {
      apple_webkit_icecast_ = true;
    }
    int32_t status = 0;
    session_id_ = sessions->OpenSession(static_cast<int32_t>(session_type_), client_ip_, host, counted_url,
                                        user_agent_, referer, signature, status, access_log_entry_.GetRequestLine(),
                                        untracked_, &ppv_id_, GetConfig().GetMergePdSessions());
    if (session_id_ == 0) {
      SendErrorResponse(status == 1 ? 500 : GetDenyStatusCode(status));
      return;
    }
    if (!untracked_) {
      session_registered_ = true;
      if (session_type_ == 2) sessions->SetOriginPlaylistKind(session_id_, 1);
    }
  }
  auth_sign_ = signature;

  if (auth_needed) {
    pending_dispatch_.origin = origin;
    pending_dispatch_.origin_path = origin_path;
    pending_dispatch_.session_param = session_param;
    pending_dispatch_.path = path;
    pending_dispatch_.host = host;
    pending_dispatch_.url = url;
    pending_dispatch_.auth_request_id =
        worker_->RequestAuth(host, target, client_ip_, user_agent_, referer, untracked_ ? 0 : session_id_,
                             static_cast<int32_t>(session_type_), this, this);
    if (pending_dispatch_.auth_request_id != 0) {
      // Nothing is read or written meanwhile, but a client that leaves is
      // noticed at once (its request is then canceled).
      WaitClosed(client_socket_);
      state_ = kStateWaitAuth;
      return;
    }
    if (!pending_dispatch_.allow_by_default) {
      SendErrorResponse(500);
      return;
    }
  }
  DispatchRequest(origin, origin_path, session_param, path, host, url);
}

bool ClientSession::ClassifySession(const std::string& routing_path, const std::string& url,
                                    const std::string& origin, const std::string& origin_path,
                                    uint32_t& session_number, std::string& signature) {
  SessionTypeChoice choice;
  if (ChooseSessionType(static_cast<RouteKind>(route_kind_), untracked_, routing_path, url, origin, origin_path,
                        choice)) {
    if (choice.type != 0) session_type_ = choice.type;
    if (choice.activate_on_data) activate_on_data_ = true;
    if (choice.from_path) {
      session_number = choice.session_id;
      if (choice.type == 4) signature = choice.signature;
    }
    return true;
  }
  if (choice.needs_session) {
    LogVerbose("refused '%s': it is served only to a viewer session",
               Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url)).c_str());
    SendErrorResponse(403);
    return false;
  }
  LogVerbose("invalid URL '%s' (not a playlist or supported video)",
             Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url)).c_str());
  SendErrorResponse(404);
  return false;
}

// ----------------------------------------------------------------- dispatch

bool ClientSession::Hooked(const char* handler, const std::string& origin, const std::string& origin_path,
                           const std::string& session_param, const std::string& path, const std::string& host,
                           const std::string& url) {
  const DispatchHook& hook = DispatchHookSlot();
  if (!hook) return false;
  PendingDispatch args;
  args.origin = origin;
  args.origin_path = origin_path;
  args.session_param = session_param;
  args.path = path;
  args.host = host;
  args.url = url;
  hook(*this, handler, args);
  return true;
}

void ClientSession::AnswerWebsocketUpgrade() {
  if (!SameIgnoringCase(request_.upgrade.view(), "websocket")) {
    SendErrorResponse(501);
    return;
  }
  if (request_.sec_websocket_protocol.view() != kKwiqSubprotocol) {
    LogDebug("invalid websocket subprotocol [%s]", request_.sec_websocket_protocol.str().c_str());
    SendErrorResponse(501);
    return;
  }
  // Once the 101 is out, the bytes that follow are websocket frames: a
  // full hand-off queue must be answered before it, with a plain 500.
  if (!worker_->HasWebsocketRoom()) {
    LogError("websocket live queue is full, refusing client s=%d", client_socket_.GetDescriptor());
    SendErrorResponse(500);
    return;
  }
  const std::string keyed = request_.sec_websocket_key.str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string digest = Utils::Sha1Digest(keyed);
  if (digest.empty()) {
    LogError("Utils::Sha1Hash failed for s='%s'", keyed.c_str());
    SendErrorResponse(500);
    return;
  }
  const std::string accept = Utils::Base64Encode(digest);
  if (accept.empty()) {
    SendErrorResponse(500);
    return;
  }
  response_header_ = "HTTP/1.1 101 Web Socket Protocol Handshake\r\n";
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  response_header_.append("Connection: Upgrade\r\nUpgrade: websocket\r\n");
  AppendHeaderLine(response_header_, "Sec-WebSocket-Accept: ", accept);
  AppendHeaderLine(response_header_, "Sec-WebSocket-Protocol: ", std::string(kKwiqSubprotocol));
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  response_header_.append("\r\n");
  response_body_.clear();
  LogVerbose("client s=%d response:\n%s%s", client_socket_.GetDescriptor(), response_header_.c_str(),
             response_body_.c_str());
  body_ = response_body_.data();
  body_size_ = 0;
  body_sent_ = 0;
  response_header_sent_ = 0;
  websocket_upgrade_ = true;
  access_log_entry_.SetStatus(101);
  state_ = kStateSendResponse;
  WaitWritable(client_socket_, false);
  send_resp_to_client();
}

void ClientSession::HandOverWebsocket() {
  const int fd = client_socket_.GetDescriptor();
  const std::string& target = rewritten_target_.empty() ? request_.GetUrl() : rewritten_target_;
  if (!worker_->PassWebsocketClient(fd, client_socket_.GetContext(), client_socket_.GetSsl(),
                                    client_socket_.GetCache(), target, session_id_, ppv_id_, user_agent_, client_ip_,
                                    app_alias_)) {
    // The 101 is out: a status now would be read as a frame.
    LogError("websocket live queue refused client s=%d after the handshake", fd);
    state_ = kStateFinished;
    return;
  }
  access_log_entry_.Finish();
  RemoveSocket(client_socket_);
  LeaveWorkerTable(fd);
  client_socket_.Detach();
  state_ = kStateFinished;
}

// The handler of a request by its route kind and origin. Each row names
// its handler.
void ClientSession::DispatchRequest(const std::string& origin, const std::string& origin_path,
                                    const std::string& session_param, const std::string& path,
                                    const std::string& host, const std::string& url) {
  const auto kind = static_cast<RouteKind>(route_kind_);
  const bool file_origin = Utils::StartsWith(origin, "file://");
  const bool storage_origin = Utils::StartsWith(origin, "file_http://") || Utils::StartsWith(origin, "file_https://");
  auto run = [&](const char* name, auto&& handler) {
    if (!Hooked(name, origin, origin_path, session_param, path, host, url)) handler();
  };
  auto store = [&] {
    origin_ = origin;
    origin_path_ = origin_path;
  };

  // 1. A player's probe of a playlist on an origin.
  if (!file_origin && kind != RouteKind::LiveHls && session_type_ == 1 && request_.range.view() == "bytes=0-1" &&
      (Utils::EndsWith(path, ".m3u8") || Utils::EndsWith(path, ".m3u") || IsHlsManifestFormatUrl(url))) {
    run("SendPlaylistProbeAnswer", [&] { SendPlaylistProbeAnswer(); });
    return;
  }
  // 2. The request's bytes count for the viewer session.
  if (shared_.session_manager != nullptr && session_id_ != 0) {
    shared_.session_manager->UpdateStatistics(session_id_, request_length_, 0, false);
  }
  // 3. Answers straight from the live stream registry.
  switch (kind) {
    case RouteKind::HlsKey:
      origin_path_ = origin_path;
      run("SendHlsKey", [&] { SendHlsKey(); });
      return;
    case RouteKind::ThumbnailMp4:
      origin_path_ = origin_path;
      run("SendLiveThumbnail", [&] { SendLiveThumbnail(false); });
      return;
    case RouteKind::ThumbnailJpg:
      origin_path_ = origin_path;
      run("SendLiveThumbnailJpeg", [&] { SendLiveThumbnail(true); });
      return;
    default:
      break;
  }
  // 4. Query parameters kept for the origin, then the first matching row.
  if (GetConfig().GetKeepRequestParamsEnabled()) FilterQueryForOrigin(origin_path, request_params_, std::string());
  const bool live = kind == RouteKind::LiveHls || kind == RouteKind::LiveDash || kind == RouteKind::LiveMpegts ||
                    kind == RouteKind::LiveIcecast;
  if (kind == RouteKind::DvrDash || kind == RouteKind::DvrHls || kind == RouteKind::DvrThumbnail) {
    store();
    run("ProcessDvrRequest", [&] { ProcessDvrRequest(); });
  } else if (live && IsAdChunkPath(path)) {
    store();
    run("ProcessLiveAdChunkRequest", [&] { ProcessLiveAdChunkRequest(); });
  } else if (live) {
    store();
    run("ProcessLiveStreamRequest", [&] { ProcessLiveStreamRequest(); });
  } else if (file_origin && IsVodAdChunkPath(path, origin, origin_path)) {
    store();
    request_path_ = path;
    run("ProcessVodAdChunkRequest", [&] { ProcessVodAdChunkRequest(path); });
  } else if (file_origin && IsAdSubtitlePath(path)) {
    store();
    run("SendEmptyWebVtt", [&] { SendEmptyWebVtt(); });
  } else if (file_origin) {
    store();
    request_path_ = path;
    run("ProcessLocalVodRequest", [&] { ProcessLocalVodRequest(session_param, path); });
  } else if (storage_origin && IsVodAdChunkPath(path, origin, origin_path)) {
    store();
    request_path_ = path;
    run("ProcessVodAdChunkRequest", [&] { ProcessVodAdChunkRequest(path); });
  } else if (storage_origin && IsAdSubtitlePath(path)) {
    store();
    run("SendEmptyWebVtt", [&] { SendEmptyWebVtt(); });
  } else if (storage_origin) {
    store();
    // Remote storage: "file_http(s)://host[:port]/base" becomes the host
    // and the base path joined with the mapped path.
    if (!SplitStorageOrigin(origin, origin_path, origin_, origin_path_)) {
      SendErrorResponse(500);
      return;
    }
    LogDebug("o_host='%s' o_url='%s'", origin_.c_str(), origin_path_.c_str());
    request_path_ = path;
    run("ProcessRemoteVodRequest", [&] { ProcessRemoteVodRequest(path); });
  } else if (session_type_ == 2 && !untracked_ && GetConfig().GetSelfRedirectPdSessions() && session_param.empty()) {
    run("RedirectWithSessionId", [&] { RedirectWithSessionId(); });
  } else {
    run("ProcessOriginRequest", [&] { ProcessOriginRequest(host, url, origin, origin_path); });
  }
}

// ---------------------------------------------------------- authorisation

void ClientSession::OnAuthSuccess(uint64_t /*request_id*/) {
  pending_dispatch_.auth_request_id = 0;
  if (state_ != kStateWaitAuth) {
    LogError("invalid session state=%d in ClientSession::OnAuthSuccess", static_cast<int>(state_));
    state_ = kStateFinished;
    return;
  }
  state_ = kStateReadRequest;
  if (session_type_ == kKwiqSessionType) {
    AnswerWebsocketUpgrade();
    return;
  }
  // Copies: the dispatch may reset the session for its next request.
  const PendingDispatch args = pending_dispatch_;
  DispatchRequest(args.origin, args.origin_path, args.session_param, args.path, args.host, args.url);
}

void ClientSession::OnAuthFail(uint64_t /*request_id*/, uint16_t status, const std::string& location) {
  pending_dispatch_.auth_request_id = 0;
  if (state_ != kStateWaitAuth) {
    LogError("invalid session state=%d in ClientSession::OnAuthFail", static_cast<int>(state_));
    state_ = kStateFinished;
    return;
  }
  if (session_id_ != 0 && !untracked_ && shared_.session_manager != nullptr) {
    shared_.session_manager->CloseSession(session_id_);
  }
  SendErrorResponse(status, location);
}

void ClientSession::OnAuthRequestFailed(uint64_t request_id) {
  if (state_ != kStateWaitAuth) {
    pending_dispatch_.auth_request_id = 0;
    LogError("invalid session state=%d in ClientSession::OnAuthRequestFailed", static_cast<int>(state_));
    state_ = kStateFinished;
    return;
  }
  if (pending_dispatch_.allow_by_default) {
    OnAuthSuccess(request_id);
  } else {
    OnAuthFail(request_id, 403, std::string());
  }
}
