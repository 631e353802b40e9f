// Http2Connection: from a decoded request to its answer, as the HTTP/1.x
// session routes it (the checks, aliases, route, session type and viewer
// session are the shared steps of request_routing.h), except that what
// only HTTP/1.x serves is reset with HTTP_1_1_REQUIRED.
#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/request_routing.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_helpers.h"
#include "core/live/live_stream_manager.h"
#include "core/net/socket_utils.h"
#include "core/seams/app_alias_resolver.h"
#include "core/seams/hls_key_source.h"
#include "core/sessions/session_manager.h"

std::string Http2Connection::GetClientAddress() const {
  const Config& config = GetConfig();
  return SelectClientAddress(peer_address_, request_.x_forwarded_for.view(), config.GetCdnOrigin(),
                             config.GetCdnOriginTrustedProxies());
}

void Http2Connection::FillAccessLogEntry(AccessLogEntry& entry, const std::string& client_address,
                                         uint32_t bytes_received, int32_t status) const {
  entry.AddBytesReceived(bytes_received);
  entry.SetStatus(status);
  entry.SetClientIp(client_address);
  std::string line;
  switch (request_.method) {
    case kMethodGet:
      line = "GET ";
      break;
    case kMethodHead:
      line = "HEAD ";
      break;
    case kMethodDelete:
      line = "DELETE ";
      break;
    case kMethodOptions:
      line = "OPTIONS ";
      break;
    default:
      line = "UNKNOWN";
      break;
  }
  if (line != "UNKNOWN") {
    line.append(request_.path.view());
    line.append(" HTTP/2");
    line = Utils::MaskUrlSecrets(line);
  }
  entry.SetRequestLine(line.data(), line.size());
  if (request_.user_agent.length != 0) entry.SetUserAgent(request_.user_agent.data, request_.user_agent.length);
  if (request_.referer.length != 0) entry.SetReferer(request_.referer.data, request_.referer.length);
}

void Http2Connection::FillPostAccessLogEntry(AccessLogEntry& entry, const PendingPostRequest& request) {
  entry.AddBytesReceived(request.bytes_received);
  entry.SetStatus(200);
  entry.SetClientIp(request.client_address);
  std::string line = "POST " + request.path + " HTTP/2";
  line = Utils::MaskUrlSecrets(line);
  entry.SetRequestLine(line.data(), line.size());
  if (!request.user_agent.empty()) entry.SetUserAgent(request.user_agent.data(), request.user_agent.size());
  if (!request.referer.empty()) entry.SetReferer(request.referer.data(), request.referer.size());
}

bool Http2Connection::IsCrossDomainPolicyFile(std::string_view path) {
  return Utils::EndsWith(path, "crossdomain.xml") || Utils::EndsWith(path, "clientaccesspolicy.xml");
}

bool Http2Connection::IsFakeMpegtsPlaylist(std::string_view path) {
  return GetConfig().GetFakeMpegtsVodPlaylistEnabled() && Utils::EndsWith(path, "mpeg.2ts.m3u8");
}

bool Http2Connection::ReferToHttp11(const RequestServerReply& reply) {
  return SendRstStream(reply.stream_id, kHttp11Required);
}

bool Http2Connection::SendRedirect(uint32_t stream, const AccessLogEntry& entry, std::string_view origin,
                                   const std::string& host, bool https, const std::string& path) {
  (void)https;  // answers over HTTP/2 always name the secure scheme
  const std::string target = "https://" + host + path;
  LogDebug("redirecting to '%s'", target.c_str());
  return SendHeaderReply(stream, entry, origin, 302, target);
}

bool Http2Connection::ProcessRequest(uint32_t stream, uint32_t header_bytes) {
  const uint32_t method = request_.method;
  if (method == kMethodNone) {
    LogDebug("not a GET/POST/DELETE/HEAD/OPTIONS request");
    return SendRstStream(stream, kRefusedStream);
  }
  StreamRequest request;
  request.bytes_received = header_bytes;
  request.client_address = GetClientAddress();
  const std::string_view origin = request_.origin.view();
  AccessLogEntry entry(GetConfig().IsAccessLogEnabled());
  FillAccessLogEntry(entry, request.client_address, header_bytes, 200);

  if (method == kMethodOptions) return SendOptionsReply(stream, entry, origin);
  if (method == kMethodDelete) return ProcessWhipDelete(stream, entry, origin);

  const std::string host(request_.authority.view());
  if (!IsValidHostHeader(host)) {
    LogDebug("invalid Host header");
    return SendHeaderReply(stream, entry, origin, 400, {});
  }
  request.authority = host;
  request.path = request_.path.view();
  const std::string& target = request.path;
  const std::string path = Utils::StripQuery(target);
  if (target.size() > 2 && target[0] == '/') {
    const size_t second = target.find('/', 1);
    if (second != std::string::npos && second > 1) {
      const std::string segment = target.substr(1, second - 1);
      std::string alias;
      if (ResolveHttpAlias(segment, alias) && !alias.empty()) {
        request.alias_url = "/" + alias + target.substr(second);
        request.alias_source_path = path;
        request.alias_name = segment;
      }
    }
  }
  request.effective_url = request.alias_url.empty() ? target : request.alias_url;
  const std::string& url = request.effective_url;
  const std::string routing_path = Utils::StripQuery(url);
  GetUrlParameter(target, "qorAuthSign", request.signature);
  request.user_agent = request_.user_agent.view();
  request.referer = request_.referer.view();

  if (IsCrossDomainPolicyFile(path) || IsFakeMpegtsPlaylist(path)) return SendRstStream(stream, kHttp11Required);

  SessionManager* sessions = session_manager_;
  const std::string& counted_url = request.alias_source_path.empty() ? url : request.alias_source_path;
  request.no_session =
      sessions != nullptr &&
      sessions->IsHttpOriginApp(request.alias_source_path.empty() ? routing_path : request.alias_source_path);
  std::string session_param;
  uint32_t session_number = 0;
  SessionUrlKey url_key{};
  if (!request.no_session) {
    GetUrlParameter(target, "tarvexsessionid", session_param);
    if (!session_param.empty()) {
      session_number = ParseSessionIdParameter(session_param);
      if (session_number == 0) return SendHeaderReply(stream, entry, origin, 403, {});
      if (sessions != nullptr) sessions->GetSessionUrlKey(session_number, url_key);
    }
  }
  request.no_session_parameter = session_param.empty();

  std::string origin_base;
  std::string origin_path;
  bool url_key_set = false;
  for (const uint8_t byte : url_key) url_key_set = url_key_set || byte != 0;
  uint32_t origin_count = 0;
  const RouteKind kind =
      url_mapper_ == nullptr
          ? RouteKind::None
          : url_mapper_->MapRequest(request.client_address, host, url, origin_base, origin_path,
                                    url_key_set ? url_key.data() : nullptr, &request.absolute_url,
                                    &request.secure_origin, &request.origin_settings, &request.on_demand_pull,
                                    &request.abr, &request.route_origin_id, &origin_count);
  request.route_kind = static_cast<uint32_t>(kind);
  switch (kind) {
    case RouteKind::None:
      if (GetLogLevel() >= kLogVerbose) {
        std::string shown = url;
        shown = Utils::MaskUrlSecrets(shown);
        LogVerbose("no route for url '%s':'%s'", host.c_str(), shown.c_str());
      }
      return SendHeaderReply(stream, entry, origin, 404, {});
    case RouteKind::DvrThumbnail:
      if (!GetConfig().GetDvrThumbnailsEnabled()) return SendHeaderReply(stream, entry, origin, 404, {});
      request.no_session = true;
      break;
    case RouteKind::ThumbnailMp4:
    case RouteKind::ThumbnailJpg:
      request.no_session = true;
      break;
    default:
      break;
  }
  if (request.no_session) {
    session_param.clear();
    session_number = 0;
  }
  GetUrlParameter(origin_path, GetConfig().GetTarvexVideoIndex(), request.video_index);
  GetUrlParameter(origin_path, GetConfig().GetTarvexAudioIndex(), request.audio_index);

  if (kind == RouteKind::Redirect) {
    return SendRedirect(stream, entry, origin, origin_base, request.secure_origin, origin_path);
  }

  if (session_param.empty()) {
    SessionTypeChoice choice;
    // The empty WebVTT of an advertisement's subtitle chunk needs no
    // viewer session.
    if (!request.no_session && kind == RouteKind::Origin && !GetConfig().GetAdvertisingUrl().empty() &&
        IsAdSubtitlePath(routing_path) &&
        (origin_base == "file://" || Utils::StartsWith(origin_base, "file_http://") ||
         Utils::StartsWith(origin_base, "file_https://"))) {
      request.no_session = true;
    }
    if (!ChooseSessionType(kind, request.no_session, routing_path, url, origin_base, origin_path, choice)) {
      const std::string shown = Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url));
      if (choice.needs_session) {
        LogVerbose("refused '%s': it is served only to a viewer session", shown.c_str());
        return SendHeaderReply(stream, entry, origin, 403, {});
      }
      LogVerbose("invalid URL '%s' (not a playlist or supported video)", shown.c_str());
      return SendHeaderReply(stream, entry, origin, 404, {});
    }
    request.session_type = choice.type;
    request.activate_session = choice.activate_on_data;
    if (choice.from_path) {
      session_number = choice.session_id;
      if (choice.type == 4) request.signature = choice.signature;
    }
  }

  const bool file_origin = origin_base == "file://";
  const bool storage_origin =
      Utils::StartsWith(origin_base, "file_http://") || Utils::StartsWith(origin_base, "file_https://");
  if (kind == RouteKind::LiveMpegts || kind == RouteKind::LiveIcecast ||
      (kind == RouteKind::Origin && !file_origin && !storage_origin &&
       (request.no_session || request.session_type == 2))) {
    return SendRstStream(stream, kHttp11Required);
  }

  bool allow_by_default = false;
  const bool auth_needed = !request.no_session && session_number == 0 && worker_ != nullptr &&
                           worker_->IsAuthRequired(target, &allow_by_default);
  request.allow_by_default = allow_by_default;
  if (session_number != 0) {
    int32_t type = static_cast<int32_t>(request.session_type);
    int32_t status = 0;
    if (sessions == nullptr || !sessions->CheckPpvClient(request.client_address, session_number, type, target,
                                                         request.user_agent, request.referer, request.signature,
                                                         status, &request.ppv_id)) {
      return SendHeaderReply(stream, entry, origin,
                             status == 1 || sessions == nullptr ? 403 : GetDenyStatusCode(status), {});
    }
    request.session_type = static_cast<uint32_t>(type);
    request.session_id = session_number;
  } else if (sessions != nullptr) {
    int32_t status = 0;
    request.session_id = sessions->OpenSession(static_cast<int32_t>(request.session_type), request.client_address,
                                               host, counted_url, request.user_agent, request.referer,
                                               request.signature, status, entry.GetRequestLine(),
                                               request.no_session, &request.ppv_id, GetConfig().GetMergePdSessions());
    if (request.session_id == 0) {
      return SendHeaderReply(stream, entry, origin, status == 1 ? 500 : GetDenyStatusCode(status), {});
    }
    request.opened_session = !request.no_session;
  }
  request.range = request_.range.view();
  request.path_without_query = path;
  request.if_modified_since = IfModifiedSinceTime(request_.if_modified_since.view());

  const bool no_session_parameter = session_param.empty();
  if (auth_needed) {
    request.origin_base = origin_base;
    request.origin_path = origin_path;
    request.no_session_parameter = no_session_parameter;
    const uint64_t id = worker_->RequestAuth(host, target, request.client_address, request.user_agent,
                                             request.referer, request.session_id,
                                             static_cast<int32_t>(request.session_type), this, this);
    if (id != 0) {
      if (auth_requests_.count(id) != 0) {
        worker_->CancelAuthRequest(id);
        streams_.erase(stream);
        LogError("failed to add pending auth request with request_id=%lu for s=%d", static_cast<unsigned long>(id),
                 fd_);
        return false;
      }
      request.auth_request = id;
      auto reply = std::make_unique<RequestServerReply>(stream, entry, origin, std::move(request), method);
      reply->auth_request = id;
      auth_requests_[id] = stream;
      streams_[stream] = std::move(reply);
      return true;
    }
    if (!request.allow_by_default) return SendHeaderReply(stream, entry, origin, 500, {});
  }
  auto reply = std::make_unique<RequestServerReply>(stream, entry, origin, std::move(request), method);
  return DispatchRequest(std::move(reply), origin_base, origin_path, no_session_parameter);
}

std::unique_ptr<Http2Connection::RequestServerReply> Http2Connection::TakeAuthRequest(uint64_t request_id) {
  const auto pending = auth_requests_.find(request_id);
  if (pending == auth_requests_.end()) return nullptr;
  const uint32_t stream = pending->second;
  auth_requests_.erase(pending);
  const auto found = streams_.find(stream);
  if (found == streams_.end() || found->second->type() != ServerStreamType::kRequest) return nullptr;
  if (dynamic_cast<RequestServerReply*>(found->second.get()) == nullptr) return nullptr;
  std::unique_ptr<RequestServerReply> reply(static_cast<RequestServerReply*>(found->second.release()));
  streams_.erase(found);
  reply->auth_request = 0;
  reply->request.auth_request = 0;
  return reply;
}

void Http2Connection::OnAuthSuccess(uint64_t request_id) {
  if (state_ >= kClosing) return;
  std::unique_ptr<RequestServerReply> reply = TakeAuthRequest(request_id);
  if (reply == nullptr) return;
  const std::string base = reply->request.origin_base;
  const std::string path = reply->request.origin_path;
  const bool no_session_parameter = reply->request.no_session_parameter;
  if (!DispatchRequest(std::move(reply), base, path, no_session_parameter)) Close();
}

void Http2Connection::OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) {
  if (state_ >= kClosing) return;
  std::unique_ptr<RequestServerReply> reply = TakeAuthRequest(request_id);
  if (reply == nullptr) return;
  if (reply->request.session_id != 0 && !reply->request.no_session && session_manager_ != nullptr) {
    session_manager_->CloseSession(reply->request.session_id);
  }
  if (!SendErrorReply(*reply, status, location)) Close();
}

void Http2Connection::OnAuthRequestFailed(uint64_t request_id) {
  const auto pending = auth_requests_.find(request_id);
  if (pending == auth_requests_.end()) return;
  const auto found = streams_.find(pending->second);
  if (found == streams_.end() || found->second->type() != ServerStreamType::kRequest) return;
  const auto* reply = dynamic_cast<RequestServerReply*>(found->second.get());
  if (reply == nullptr) return;
  if (reply->request.allow_by_default) {
    OnAuthSuccess(request_id);
  } else {
    OnAuthFail(request_id, 403, std::string());
  }
}

bool Http2Connection::DispatchRequest(std::unique_ptr<RequestServerReply> reply, const std::string& origin_base,
                                      const std::string& origin_path, bool no_session_parameter) {
  StreamRequest& request = reply->request;
  request.no_session_parameter = no_session_parameter;
  if (request.session_id != 0 && session_manager_ != nullptr) {
    session_manager_->UpdateStatistics(request.session_id, static_cast<int32_t>(request.bytes_received), 0, false);
  }
  const auto kind = static_cast<RouteKind>(request.route_kind);
  request.origin_base = origin_base;
  request.origin_path = origin_path;
  switch (kind) {
    case RouteKind::HlsKey:
      return SendHlsKey(std::move(reply));
    case RouteKind::ThumbnailMp4:
      return SendThumbnail(std::move(reply), false);
    case RouteKind::ThumbnailJpg:
      return SendThumbnail(std::move(reply), true);
    default:
      break;
  }
  if (GetConfig().GetKeepRequestParamsEnabled()) FilterQueryForOrigin(origin_path, request.query_params, std::string());
  const std::string& path = request.path_without_query;
  const bool ads = !GetConfig().GetAdvertisingUrl().empty();
  const bool file_origin = origin_base == "file://";
  const bool storage_origin =
      Utils::StartsWith(origin_base, "file_http://") || Utils::StartsWith(origin_base, "file_https://");
  if (kind == RouteKind::LiveHls || kind == RouteKind::LiveDash) {
    // Advertisement chunks come with ad insertion, as over HTTP/1.x.
    if (IsAdChunkPath(path)) return ProcessLiveAdChunkRequest(std::move(reply));
    return ProcessLiveStreamRequest(std::move(reply));
  }
  if (kind == RouteKind::DvrDash || kind == RouteKind::DvrHls || kind == RouteKind::DvrThumbnail) {
    return ProcessDvrRequest(std::move(reply));
  }
  if (file_origin || storage_origin) {
    if (ads && IsAdSubtitlePath(path)) return SendEmptyWebVtt(std::move(reply));
    if (ads && IsVodAdChunkPath(path, origin_base, origin_path)) return ProcessVodAdChunkRequest(std::move(reply));
    if (file_origin) return ProcessLocalVodRequest(std::move(reply), no_session_parameter);
    std::string host;
    std::string storage_path;
    if (!SplitStorageOrigin(origin_base, origin_path, host, storage_path)) return SendErrorReply(*reply, 500);
    request.origin_base = host;
    request.origin_path = storage_path;
    LogDebug("o_host='%s' o_url='%s'", host.c_str(), storage_path.c_str());
    return ProcessRemoteVodRequest(std::move(reply));
  }
  switch (request.session_type) {
    case 1:
    case 3:
    case 4:
    case 7:
      return ProcessOriginRequest(std::move(reply));
    default:
      return SendErrorReply(*reply, 500);
  }
}

bool Http2Connection::SendEmptyWebVtt(std::unique_ptr<RequestServerReply> reply) {
  return SendMemoryReply(*reply, "WEBVTT\n\n", false, "text/plain", 0);
}

bool Http2Connection::SendHlsKey(std::unique_ptr<RequestServerReply> reply) {
  std::string app;
  std::string stream;
  if (!Utils::SplitStreamPath(1, reply->request.origin_path, app, stream)) return SendErrorReply(*reply, 500);
  // ABR groups and transcoded variants take the key of the stream served.
  std::string resolved;
  if (LiveStreamManager::GetInstance().ResolveStreamKey(app, stream, resolved)) app = Utils::FirstPathSegment(resolved);
  IHlsKeySource* keys = GetHlsKeySource();
  uint8_t key[16];
  uint32_t version = 0;
  if (keys == nullptr || !ParseHlsKeyPath(reply->request.origin_path, version) ||
      !keys->GetHlsKeyVersion(app, version, key)) {
    return SendErrorReply(*reply, 404);
  }
  return SendMemoryReply(*reply, std::string(reinterpret_cast<const char*>(key), sizeof key), false,
                         "application/octet-stream", 0);
}

bool Http2Connection::SendThumbnail(std::unique_ptr<RequestServerReply> reply, bool jpeg) {
  const std::string decoded = PercentDecode(Utils::WithoutQuery(reply->request.origin_path));
  std::string app;
  std::string stream;
  std::string file;
  if (decoded.empty() || !Utils::SplitStreamPath(1, decoded, app, stream, &file)) return SendErrorReply(*reply, 500);
  LiveThumbnail thumbnail =
      LiveStreamManager::GetInstance().GetThumbnail(app, stream, jpeg ? LiveThumbnailKind::kJpeg : LiveThumbnailKind::kMp4);
  if (thumbnail == nullptr || thumbnail->bytes.empty()) return SendErrorReply(*reply, 404);
  const int64_t time = thumbnail->time;
  const int64_t since = reply->request.if_modified_since;
  if (since > 0 && since >= time) return SendErrorReply(*reply, 304);
  reply->request.thumbnail_time = time > 0 ? time : 0;
  auto memory = std::make_unique<MemoryServerReply>(*reply, false, jpeg ? "image/jpeg" : "video/mp4",
                                                    time > 0 ? static_cast<uint64_t>(time) : 0);
  memory->SetData(thumbnail->bytes.data(), thumbnail->bytes.size());
  memory->keep = std::move(thumbnail);
  return SubmitMemoryReply(std::move(memory));
}

bool Http2Connection::SendSessionRedirect(const RequestServerReply& request) {
  // Relative, as over HTTP/1: the viewer comes back by the address it used.
  const std::string location = SessionRedirectLocation(request.request.path, request.request.session_id);
  LogDebug("redirecting to url='%s'", location.c_str());
  return SendErrorReply(request, 302, location);
}

namespace {

// A track index as the session query carries it: decimal, 0 for anything
// else.
uint32_t TrackIndex(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string Http2Connection::BuildSessionQuery(const RequestServerReply& request, bool escape, bool append_params) {
  const StreamRequest& r = request.request;
  return MakeSessionQuery(r.session_id, r.signature, TrackIndex(r.video_index), TrackIndex(r.audio_index), escape,
                          append_params, r.no_session, r.query_params);
}

void Http2Connection::ReadLowLatencyParams(RequestServerReply& request) {
  request.low_latency_msn.clear();
  request.low_latency_part.clear();
  GetUrlParameter(request.request.origin_path, "_HLS_msn", request.low_latency_msn);
  GetUrlParameter(request.request.origin_path, "_HLS_part", request.low_latency_part);
}
