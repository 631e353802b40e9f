#include "mpegts/mpeg2ts_srt_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "core/base/url_utils.h"
#include "core/base/url_query.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/seams/access_control.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"
#include "core/net/socket_utils.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_socket.h"

namespace {

constexpr const char* kCloseLabel = "mpeg2ts_srt_sender";
constexpr int kSrtAsyncSendNotReady = 6001;
constexpr int kSrtSessionType = 11;

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const std::string* FindParameter(const Mpeg2tsOutputSettings& settings, const char* name) {
  auto it = settings.parameters.find(name);
  return it != settings.parameters.end() ? &it->second : nullptr;
}

std::string Address(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

}  // namespace

bool IsStreamIdTemplate(const Mpeg2tsOutputSettings& settings) {
  return settings.src.size() == 1 && Trim(settings.src[0].app) == "{STREAM_ID}" &&
         Trim(settings.src[0].stream) == "{STREAM_ID}";
}

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = std::atoi(text.c_str() + colon + 1);
  return true;
}

Mpeg2tsSrtSender::Mpeg2tsSrtSender(const Mpeg2tsOutputSettings& settings, OS::ISelector* selector,
                                   const StreamMap& streams, Mpeg2tsUDPSenderManager* manager, bool accepted,
                                   bool template_mode)
    : Mpeg2tsBaseSender(settings, streams, manager),
      selector_(selector),
      accepted_(accepted),
      templateMode_(template_mode) {
  bonding_ = SrtIsBondingEnabled(settings_.parameters);
  if (IsIdle()) {
    session_.statusActive = false;
  } else if (!accepted_) {
    manager_->IncrementRetryCount(settings_.id);
  }
}

Mpeg2tsSrtSender::~Mpeg2tsSrtSender() {
  ReportStatus(true);
  if (session_.sessionId != 0 && server_ != nullptr && server_->GetSessionManager() != nullptr) {
    server_->GetSessionManager()->CloseSession(session_.sessionId);
  }
  if (socket_ != -1) {
    if (selector_ != nullptr) selector_->Remove(socket_);
    SrtCloseSocket(socket_, kCloseLabel);
  }
}

bool Mpeg2tsSrtSender::Open() {
  state_ = kMpeg2tsSenderFailed;
  if (IsIdle()) return false;
  if (bonding_) return OpenGroup();
  if (settings_.send_mode == kMpeg2tsSendListen) {
    // Backlog 1: one caller at a time; the listening socket goes when the
    // caller is taken and comes back with the next sender.
    socket_ = SrtListen(selector_, settings_.ip, settings_.port, settings_.parameters, true, true);
    if (socket_ == -1) {
      LogError("failed to listen for the SRT output '%s' on %s:%d: %s", settings_.id.c_str(), settings_.ip.c_str(),
               settings_.port, SrtLastErrorWithSystemText().c_str());
      return false;
    }
    state_ = kMpeg2tsSenderListening;
    return true;
  }
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(uint16_t(settings_.port));
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(uint16_t(settings_.port));
  bool is_ipv4 = true;
  if (!Utils::ResolveIpAddress(settings_.ip, settings_.send_mode != kMpeg2tsSendPush, ipv4, ipv6, is_ipv4)) return false;
  socket_ = SrtCreateSenderSocket(settings_.parameters, is_ipv4);
  if (socket_ == -1) return false;
  if (selector_ == nullptr || !selector_->Add(socket_, OS::kEventOut | OS::kEventError)) return false;
  writeEventsEnabled_ = true;
  const char* mode = "push";
  if (settings_.send_mode == kMpeg2tsSendRendezvous) {
    mode = "rendezvous";
    const int on = 1;
    if (SrtApi().srt_setsockopt(socket_, 0, SRTO_RENDEZVOUS, &on, sizeof(on)) == -1) {
      LogError("failed to set rendezvous mode s=%d", socket_);
      return false;
    }
    if (!SrtBind(socket_, settings_.rendezvous_ip, settings_.rendezvous_port, is_ipv4)) return false;
  } else {
    const std::string* local_ip = FindParameter(settings_, "local_ip");
    const std::string* local_port = FindParameter(settings_, "local_port");
    if (local_ip != nullptr && local_port != nullptr &&
        !SrtBind(socket_, *local_ip, std::atoi(local_port->c_str()), is_ipv4)) {
      return false;
    }
  }
  const int connected = is_ipv4 ? SrtApi().srt_connect(socket_, reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4))
                                 : SrtApi().srt_connect(socket_, reinterpret_cast<const sockaddr*>(&ipv6), sizeof(ipv6));
  if (connected == -1) {
    LogError("failed to connect to %s:%d, s=%d: %s", settings_.ip.c_str(), settings_.port, socket_,
             SrtLastErrorText());
    return false;
  }
  description_ = "to 'srt://" + Address(settings_.ip, settings_.port) + "'";
  const std::string resolved =
      is_ipv4 ? GetPeerIp(reinterpret_cast<const sockaddr*>(&ipv4)) : GetPeerIp(reinterpret_cast<const sockaddr*>(&ipv6));
  if (!resolved.empty()) description_ += " (" + resolved + ")";
  description_ += std::string(" mode='") + mode + "'";
  state_ = kMpeg2tsSenderConnecting;
  return true;
}

namespace {

// Resolves host (a name too: groups only call out) into a member
// configuration for srt_connect_group.
bool AddGroupEndpoint(std::vector<SRT_SOCKGROUPCONFIG>& endpoints, const std::string& host, int port) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(uint16_t(port));
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(uint16_t(port));
  bool is_ipv4 = true;
  if (!Utils::ResolveIpAddress(host, false, ipv4, ipv6, is_ipv4)) return false;
  endpoints.push_back(is_ipv4 ? SrtApi().srt_prepare_endpoint(nullptr, reinterpret_cast<const sockaddr*>(&ipv4),
                                                              sizeof(ipv4))
                              : SrtApi().srt_prepare_endpoint(nullptr, reinterpret_cast<const sockaddr*>(&ipv6),
                                                              sizeof(ipv6)));
  return true;
}

}  // namespace

bool Mpeg2tsSrtSender::OpenGroup() {
  if (!SrtHasGroupSupport()) {
    LogError("srt built without group support. please install srt with group support");
    return false;
  }
  if (settings_.send_mode != kMpeg2tsSendPush) return false;
  std::vector<SRT_SOCKGROUPCONFIG> endpoints;
  std::string description = "to '";
  // An address that does not resolve stays in the description (it is what
  // was configured) but never joins the group.
  AddGroupEndpoint(endpoints, settings_.ip, settings_.port);
  description += "srt://" + Address(settings_.ip, settings_.port);
  if (const std::string* nodes = FindParameter(settings_, "srt-group-nodes")) {
    size_t start = 0;
    while (start <= nodes->size()) {
      size_t comma = nodes->find(',', start);
      if (comma == std::string::npos) comma = nodes->size();
      const std::string node = Trim(nodes->substr(start, comma - start));
      start = comma + 1;
      std::string host;
      int port = 0;
      if (node.empty() || !ParseHostPort(node, host, port)) continue;
      AddGroupEndpoint(endpoints, host, port);
      description += " srt://" + Address(host, port);
    }
  }
  if (endpoints.empty()) return false;
  // 0 is what an unknown "srt-group-type" gives: no group to send over.
  socket_ = SrtCreateGroupSocket(settings_.parameters);
  if (socket_ <= 0) {
    socket_ = -1;
    return false;
  }
  if (selector_ == nullptr || !selector_->Add(socket_, OS::kEventOut | OS::kEventError)) return false;
  writeEventsEnabled_ = true;
  if (SrtApi().srt_connect_group(socket_, endpoints.data(), int(endpoints.size())) == -1) {
    LogError("failed to connect srt group s=%d: %s", socket_, SrtLastErrorText());
    return false;
  }
  size_t count = 0;
  if (SrtApi().srt_group_data(socket_, nullptr, &count) == -1) return false;
  groupMembers_.clear();
  if (count > 0) {
    groupMembers_.resize(count);
    if (SrtApi().srt_group_data(socket_, groupMembers_.data(), &count) == -1) {
      groupMembers_.clear();
      return false;
    }
    groupMembers_.resize(std::min(count, groupMembers_.size()));
    for (const SRT_SOCKGROUPDATA& member : groupMembers_) {
      LogDebug("srt group=%d sock=%d state=%s", socket_, member.id, SrtMemberStateName(member.sockstate));
    }
  }
  description_ = description + "' mode='push'";
  state_ = kMpeg2tsSenderConnecting;
  return true;
}

int Mpeg2tsSrtSender::SendToGroup(const char* data, int size) {
  groupBefore_ = groupMembers_;
  SRT_MSGCTRL control;
  SrtApi().srt_msgctrl_init(&control);
  control.grpdata = groupMembers_.data();
  control.grpdata_size = groupMembers_.size();
  const int sent = SrtApi().srt_sendmsg2(socket_, data, size, &control);
  if (control.grpdata_size > groupMembers_.size()) {
    // A member joined: the array is too small to show it this time; the
    // next send reports it.
    groupMembers_.resize(control.grpdata_size);
    return sent;
  }
  groupMembers_.resize(control.grpdata_size);
  for (const SRT_SOCKGROUPDATA& member : groupMembers_) {
    for (const SRT_SOCKGROUPDATA& old : groupBefore_) {
      if (old.id != member.id) continue;
      if (old.sockstate != member.sockstate) {
        LogDebug("srt group=%d sock=%d state=%s=>%s", socket_, member.id, SrtMemberStateName(old.sockstate),
                 SrtMemberStateName(member.sockstate));
      }
      break;
    }
  }
  return sent;
}

void Mpeg2tsSrtSender::OnClosed() {
  session_.statusActive = false;
  manager_->RemoveSrtSenderStatus(settings_.id);
}

void Mpeg2tsSrtSender::ReportStatus(bool final) {
  SrtStatistics statistics{};
  bool have = false;
  if ((session_.sessionId != 0 || session_.statusActive) && socket_ != -1) {
    have = SrtGetStats(socket_, &statistics, false) != -1;
  }
  if (have && session_.sessionId != 0 && server_ != nullptr && server_->GetSessionManager() != nullptr) {
    const uint64_t sent = statistics.byteSentTotal;
    const uint64_t delta = sent > session_.lastBytesSent ? sent - session_.lastBytesSent : 0;
    server_->GetSessionManager()->UpdateStatistics(session_.sessionId, 0,
                                                   int32_t(std::min<uint64_t>(delta, INT32_MAX)), true);
    session_.lastBytesSent = sent;
  }
  if (!session_.statusActive) return;
  const std::string target = Address(settings_.ip, settings_.port);
  if (accepted_) {
    std::string description = target + "->" + Address(session_.clientIp, session_.clientPort);
    if (!session_.reportStreamName.empty()) description += " (" + session_.reportStreamName + ")";
    manager_->SetListenerClientStatus(description, settings_.rid, have && !final ? &statistics : nullptr);
    return;
  }
  std::string description = target;
  if (settings_.send_mode == kMpeg2tsSendRendezvous) {
    description = Address(settings_.rendezvous_ip, settings_.rendezvous_port) + "->" + target;
  }
  manager_->SetSrtSenderStatus(settings_, description, have && !final, have ? &statistics : nullptr);
}

bool Mpeg2tsSrtSender::EnableWriteEvents() {
  if (writeEventsEnabled_) return true;
  writeEventsEnabled_ = true;
  return selector_ == nullptr || selector_->Modify(socket_, OS::kEventOut | OS::kEventError);
}

bool Mpeg2tsSrtSender::DisableWriteEvents() {
  if (!writeEventsEnabled_) return true;
  writeEventsEnabled_ = false;
  return selector_ == nullptr || selector_->Modify(socket_, OS::kEventError);
}

bool Mpeg2tsSrtSender::SendPending() {
  if (session_.sessionTerminated) return false;
  if (session_.ppvDenied) {
    LogDebug("client_ip=%s host=%s ppv_id='%s' is denied by PPV", session_.clientIp.c_str(), session_.host.c_str(),
             session_.ppvId.c_str());
    return false;
  }
  const uint32_t size = output_.Size();
  uint32_t position = 0;
  while (size - position >= kDatagramSize) {
    const char* datagram = reinterpret_cast<const char*>(output_.Data() + position);
    const int sent = bonding_ && !groupMembers_.empty()
                         ? SendToGroup(datagram, int(kDatagramSize))
                         : SrtApi().srt_sendmsg(socket_, datagram, int(kDatagramSize), -1, 0);
    if (sent == -1) {
      const int code = SrtApi().srt_getlasterror(nullptr);
      if (code == kSrtAsyncSendNotReady) {
        output_.Consume(position);
        sentBytes_ += position;
        state_ = kMpeg2tsSenderWaiting;
        return EnableWriteEvents();
      }
      LogError("failed to send s=%d '%s:%d' errno=%d: %s", socket_, settings_.ip.c_str(), settings_.port, code,
               SrtLastErrorText());
      return false;
    }
    if (sent == int(kDatagramSize)) {
      position += kDatagramSize;
      continue;
    }
    output_.Consume(position + uint32_t(sent > 0 ? sent : 0));
    state_ = kMpeg2tsSenderWaiting;
    return EnableWriteEvents();
  }
  output_.Consume(position);
  sentBytes_ += position;
  return true;
}

void Mpeg2tsSrtSender::SetCallerDescription() {
  if (session_.clientIp.empty() || session_.clientPort == -1) return;
  description_ = "to 'srt://" + Address(session_.clientIp, session_.clientPort) + "' mode='listen' from '" +
                 Address(settings_.ip, settings_.port) + "'";
}

bool Mpeg2tsSrtSender::RegisterSRTSession(int socket, const sockaddr* peer, const std::string& stream_key) {
  std::string name = stream_key;
  if (name.empty()) {
    const std::string* report = FindParameter(settings_, "tarvex-srt-report-stream-name");
    if (report != nullptr) name = *report;
  }
  session_.reportStreamName = name;
  uint16_t port = 0;
  session_.clientIp = GetPeerIp(peer, &port);
  if (!session_.clientIp.empty()) session_.clientPort = port;
  if (name.empty()) return true;
  if (name[0] != '/') session_.reportStreamName = "/" + name;
  if (session_.clientIp.empty()) {
    LogError("failed to get client IP for SRT s=%d stream='%s' (session will not be reported)", socket,
             session_.reportStreamName.c_str());
    return false;
  }
  uint16_t local_port = 0;
  const std::string local = SrtGetSockName(socket, &local_port);
  if (local.empty()) {
    LogError("failed to get local IP for SRT s=%d stream='%s' (session will not be reported)", socket,
             session_.reportStreamName.c_str());
    return false;
  }
  session_.host = (local.find(':') != std::string::npos ? "[" + local + "]" : local) + ":" + std::to_string(local_port);
  if (server_ == nullptr || server_->GetSessionManager() == nullptr) return true;
  // A signed link travels in the caller's stream id as a query.
  std::string signature;
  char buffer[513] = {};
  int size = sizeof(buffer) - 1;
  if (SrtApi().srt_getsockopt(socket, 0, SRTO_STREAMID, buffer, &size) != -1 && size > 0 && size <= 512) {
    std::string id(buffer, size_t(size));
    if (id[0] != '?') id = "?" + id;
    signature = GetUrlParameter(id, "qorAuthSign");
  }
  int32_t status = 0;
  session_.sessionId = server_->GetSessionManager()->OpenSession(
      kSrtSessionType, session_.clientIp, session_.host, session_.reportStreamName, "", "", signature, status, "",
      false, &session_.ppvId, false);
  if (session_.sessionId == 0) return false;
  LogDebug("report SRT session stats for ip='%s' s='%s%s' sid=%u", session_.clientIp.c_str(), session_.host.c_str(),
           session_.reportStreamName.c_str(), session_.sessionId);
  return true;
}

bool Mpeg2tsSrtSender::IsAccessDenied() {
  if (server_ == nullptr) return session_.ppvDenied || session_.sessionTerminated;
  SessionManager* sessions = server_->GetSessionManager();
  if (!session_.sessionTerminated && session_.sessionId != 0 && sessions != nullptr &&
      sessions->IsSessionTerminated(session_.sessionId)) {
    session_.sessionTerminated = true;
  }
  IClientDenyList* deny = server_->GetClientDenyList();
  if (!session_.ppvDenied && !session_.ppvId.empty() && deny != nullptr && deny->IsClientDenied(session_.ppvId)) {
    session_.ppvDenied = true;
  }
  return session_.ppvDenied || session_.sessionTerminated;
}

void Mpeg2tsSrtSender::OnSocketEvent(uint32_t events) {
  if (state_ != kMpeg2tsSenderListening) {
    if (events == OS::kEventOut) {
      Process();
    } else {
      state_ = kMpeg2tsSenderFailed;
    }
    return;
  }
  alignas(sockaddr_storage) unsigned char address[128] = {};
  int length = sizeof(address);
  const int caller = SrtApi().srt_accept(socket_, reinterpret_cast<sockaddr*>(address), &length);
  if (caller < 0) {
    LogError("srt_accept failed, s=%d: %d %s", socket_, SrtApi().srt_getlasterror(nullptr), SrtLastErrorText());
    state_ = kMpeg2tsSenderFailed;
    return;
  }
  LogDebug("srt connection accepted s=%d", caller);
  if (!RegisterSRTSession(caller, reinterpret_cast<const sockaddr*>(address), std::string())) {
    LogVerbose("RegisterSRTSession failed for s=%d (%s)", caller, session_.clientIp.c_str());
    SrtCloseSocket(caller, kCloseLabel);
    return;
  }
  if (selector_ != nullptr) selector_->Remove(socket_);
  SrtCloseSocket(socket_, kCloseLabel);
  socket_ = caller;
  if (!SrtSetNonBlocking(socket_)) {
    LogError("set non blocking failed s=%d", socket_);
    state_ = kMpeg2tsSenderFailed;
    return;
  }
  if (selector_ == nullptr || !selector_->Add(socket_, OS::kEventOut | OS::kEventError)) {
    state_ = kMpeg2tsSenderFailed;
    return;
  }
  writeEventsEnabled_ = true;
  SetCallerDescription();
  state_ = kMpeg2tsSenderConnecting;
}

bool Mpeg2tsSrtSender::AcceptCaller(int listen_socket) {
  alignas(sockaddr_storage) unsigned char address[128] = {};
  int length = sizeof(address);
  const int caller = SrtApi().srt_accept(listen_socket, reinterpret_cast<sockaddr*>(address), &length);
  if (caller < 0) {
    LogError("srt_accept failed, s=%d: %d %s", listen_socket, SrtApi().srt_getlasterror(nullptr),
             SrtLastErrorText());
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  LogDebug("srt connection accepted s=%d", caller);
  socket_ = caller;
  std::string stream_key;
  if (templateMode_) {
    char buffer[513] = {};
    int size = sizeof(buffer) - 1;
    if (SrtApi().srt_getsockopt(socket_, 0, SRTO_STREAMID, buffer, &size) == -1) {
      LogError("srt_getsockopt failed, s=%d: %d %s", socket_, SrtApi().srt_getlasterror(nullptr),
               SrtLastErrorText());
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    std::string path(buffer, size_t(size > 0 && size <= 512 ? size : 0));
    path = path.substr(0, path.find('?'));
    if (!path.empty() && path[0] != '/') path = "/" + path;
    std::string app, stream;
    if (!Utils::SplitStreamPath(kSrtSessionType, path, app, stream)) {
      LogError("requested stream has wrong streamid s=%d, streamid=%s", socket_, path.c_str());
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find(app, stream);
    if (!ring) {
      LogError("requested stream doesn't exist s=%d, streamid=%s", socket_, path.c_str());
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    stream_key = app + "/" + stream;
    Mpeg2tsOutputSettings patched = settings_;
    if (patched.src.empty()) patched.src.emplace_back();
    patched.src[0].app = app;
    patched.src[0].stream = stream;
    if (!ApplySettings(patched, {{stream_key, ring}})) {
      LogError("failed to patch stream settings s=%d, streamid=%s", socket_, path.c_str());
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    session_.statusActive = true;
  }
  if (!SrtSetNonBlocking(socket_)) {
    LogError("set non blocking failed s=%d", socket_);
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  if (selector_ == nullptr || !selector_->Add(socket_, OS::kEventOut | OS::kEventError)) return false;
  writeEventsEnabled_ = true;
  state_ = kMpeg2tsSenderConnecting;
  if (!RegisterSRTSession(socket_, reinterpret_cast<const sockaddr*>(address), stream_key)) {
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  SetCallerDescription();
  return true;
}
