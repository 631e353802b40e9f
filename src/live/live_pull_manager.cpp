#include "live/live_pull_manager.h"

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ostream>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"

namespace {

constexpr const char* kProtocolNames[] = {"", "RTMP", "ICECAST", "RTSP"};

constexpr const char* kRtspModes[] = {"TCP_UDP", "UDP_TCP", "TCP", "UDP", "HTTP"};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stream that was replaced or unregistered no longer feeds anyone.
bool IsStopped(const LiveStreamInfoPtr& live) {
  const auto* info = dynamic_cast<const LiveStreamInfo*>(live.get());
  return info == nullptr || info->IsStopped();
}

// True when `ring` is the ring of the stream registered under app/stream
// now, and that stream runs.
bool IsRingOfLiveStream(const std::string& app, const std::string& stream, const RtmpStreamBufferPtr& ring) {
  const LiveStreamInfoPtr registered = LiveStreamManager::GetInstance().FindStream(app + "/" + stream);
  const auto* info = dynamic_cast<const LiveStreamInfo*>(registered.get());
  return info != nullptr && !info->IsStopped() && info->GetRing() == ring;
}

std::string Text(json_object* object, const char* key) { return Utils::JsonGetString(Utils::JsonMember(object, key)); }

const char* ProtocolName(int32_t protocol) { return protocol > 0 && protocol < 4 ? kProtocolNames[protocol] : ""; }

}  // namespace

// ---- LivePullSettingsEntry ----

LivePullSettingsEntry LivePullSettingsEntry::FromJson(json_object* object) {
  LivePullSettingsEntry entry;
  using Utils::JsonMember;
  if (json_object* value = JsonMember(object, "id")) entry.id = Utils::JsonGetString(value);
  if (json_object* value = JsonMember(object, "url")) entry.urls.push_back(Utils::JsonGetString(value));
  json_object* urls = JsonMember(object, "urls");
  if (urls != nullptr && json_object_is_type(urls, json_type_array)) {
    const size_t count = json_object_array_length(urls);
    for (size_t i = 0; i < count; ++i) entry.urls.push_back(Utils::JsonGetString(json_object_array_get_idx(urls, i)));
  }
  if (json_object* value = JsonMember(object, "app")) entry.app = Utils::JsonGetString(value);
  if (json_object* value = JsonMember(object, "stream")) entry.stream = Utils::JsonGetString(value);
  if (json_object* value = JsonMember(object, "protocol")) {
    const std::string text = Utils::JsonGetString(value);
    entry.protocol = kPullNone;
    for (int32_t i = 1; i < 4; ++i) {
      if (text == kProtocolNames[i]) entry.protocol = i;
    }
  }
  // Seconds without a player before the pull stops; 0 (the default, as
  // the rules file writes it) never.
  Utils::JsonReadIntField(JsonMember(object, "idle_time"), 0, INT32_MAX, entry.idle_time);
  if (json_object* value = JsonMember(object, "multi_streams")) entry.multi_streams = Utils::JsonGetBool(value);
  json_object* rtsp = JsonMember(object, "RtspSettings");
  if (rtsp != nullptr && json_object_is_type(rtsp, json_type_object)) {
    const std::string mode = Text(rtsp, "mode");
    for (int32_t i = 0; i < 5; ++i) {
      if (mode == kRtspModes[i]) entry.rtsp_mode = i;
    }
    entry.http_proxy = Text(rtsp, "http_proxy");
  }
  Utils::JsonReadIntField(JsonMember(object, "probe_interval"), 0, INT32_MAX, entry.probe_interval);
  return entry;
}

void LivePullSettingsEntry::ToJson(std::ostream& out) const {
  out << '{';
  JsonWriteStringField(out, "id", id) << ',';
  JsonWriteStringField(out, "protocol", protocol > 0 && protocol < 4 ? kProtocolNames[protocol] : "") << ",\"urls\":[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out << ',';
    out << '"' << Utils::JsonEscape(urls[i]) << '"';
  }
  out << "],";
  JsonWriteStringField(out, "app", app) << ',';
  JsonWriteStringField(out, "stream", stream) << ",\"idle_time\":" << idle_time
                                               << ",\"multi_streams\":" << (multi_streams ? "true" : "false")
                                               << ",\"RtspSettings\":{";
  JsonWriteStringField(out, "mode", kRtspModes[rtsp_mode >= 0 && rtsp_mode < 5 ? rtsp_mode : 0]) << ',';
  JsonWriteStringField(out, "http_proxy", http_proxy) << "},\"probe_interval\":" << probe_interval << '}';
}

bool IsPullableStreamName(const std::string& name) {
  if (!Utils::IsSafePathName(name)) return false;
  return name.find_first_of("/?#") == std::string::npos && name.find("..") == std::string::npos;
}

// ---- LivePullStatusKey ----

LivePullStatusKey::LivePullStatusKey(const std::string& task_key, const std::string& text) : text_(text) {
  const size_t slash = task_key.find('/');
  app_ = task_key.substr(0, slash);
  stream_ = slash == std::string::npos ? std::string() : task_key.substr(slash + 1);
  LivePullManager::Instance().SetPullStatus(*this, 0, 0);
}

void LivePullStatusKey::SetConnected() { state_ = 1; }

void LivePullStatusKey::ReportBandwidth(int64_t elapsed, uint64_t bytes) {
  LivePullManager::Instance().SetPullStatus(*this, state_, elapsed > 0 ? bytes * 8 / static_cast<uint64_t>(elapsed) : 0);
}

// ---- LivePullTask ----

LivePullTask::LivePullTask(std::string app, std::string stream, std::vector<std::string> urls, int32_t protocol,
                           int32_t idle_time)
    : app_(std::move(app)),
      stream_(std::move(stream)),
      key_(app_ + "/" + stream_),
      protocol_(protocol),
      idle_seconds_(idle_time > 0 ? idle_time : LivePullManager::kDefaultIdleSeconds),
      urls_(std::move(urls)) {}

std::vector<std::string> LivePullTask::GetUrls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return urls_;
}

void LivePullTask::SetUrls(std::vector<std::string> urls) {
  std::lock_guard<std::mutex> guard(lock_);
  urls_ = std::move(urls);
}

std::string LivePullTask::NextUrl() {
  std::lock_guard<std::mutex> guard(lock_);
  if (urls_.empty()) return std::string();
  const std::string url = urls_[next_url_ % urls_.size()];
  next_url_ = (next_url_ + 1) % urls_.size();
  return url;
}

LiveStreamInfoPtr LivePullTask::GetLiveStream() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_;
}

RtmpStreamBufferPtr LivePullTask::GetRing() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ring_;
}

bool LivePullTask::EnsureRegistered() {
  std::lock_guard<std::mutex> guard(lock_);
  if (live_ && !IsStopped(live_)) return true;
  // The source URL goes into log lines: its credentials stay out.
  const std::string source = urls_.empty() ? std::string() : Utils::MaskUrlUserinfo(urls_.front());
  // Protocol 0 (RTMP) or 1 (RTSP): what feeds the pulled stream.
  live_ = LiveStreamManager::GetInstance().registerStream(app_, stream_, protocol_ == kPullRtsp ? 1 : 0, false, true,
                                                          std::string(), std::string(), source);
  ring_ = live_ ? RtmpStreamBufferRegistry::Instance().Find(app_, stream_) : nullptr;
  if (!live_) LogError("failed to register pulled stream %s", key_.c_str());
  return live_ != nullptr;
}

void LivePullTask::Unregister() {
  LiveStreamInfoPtr live;
  {
    std::lock_guard<std::mutex> guard(lock_);
    live.swap(live_);
    ring_.reset();
  }
  if (live) LiveStreamManager::GetInstance().unregisterStream(live);
}

void LivePullTask::MarkReached() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ring_) reached_key_ = ring_->GetKey();
}

bool LivePullTask::HasReached(const RtmpStreamBuffer& ring) const {
  std::lock_guard<std::mutex> guard(lock_);
  return !reached_key_.empty() && reached_key_ == ring.GetKey();
}

// ---- LivePullManager ----

LivePullManager& LivePullManager::Instance() {
  static LivePullManager manager;
  return manager;
}

bool LivePullManager::FindSourceLocked(const std::string& app, const std::string& stream,
                                       const LivePullSettingsEntry*& found, std::vector<std::string>& urls) const {
  // A stream of its own first, then the app-wide entries.
  for (const LivePullSettingsEntry& entry : entries_) {
    if (entry.app == app && !entry.IsAppWide() && entry.stream == stream) {
      found = &entry;
      urls = entry.urls;
      return true;
    }
  }
  if (!IsPullableStreamName(stream)) return false;
  for (const LivePullSettingsEntry& entry : entries_) {
    if (entry.app != app || !entry.IsAppWide()) continue;
    found = &entry;
    urls.clear();
    for (const std::string& url : entry.urls) urls.push_back(url + "/" + stream);
    return true;
  }
  return false;
}

bool LivePullManager::IsPullStream(const std::string& app, const std::string& stream) const {
  std::lock_guard<std::mutex> guard(lock_);
  const LivePullSettingsEntry* entry = nullptr;
  std::vector<std::string> urls;
  return FindSourceLocked(app, stream, entry, urls) && clients_[entry->protocol] != nullptr;
}

LivePullTaskPtr LivePullManager::CreateTaskLocked(const std::string& app, const std::string& stream, int64_t now_ms) {
  const LivePullSettingsEntry* entry = nullptr;
  std::vector<std::string> urls;
  if (!FindSourceLocked(app, stream, entry, urls)) return nullptr;
  // Entries of protocols without a client are kept but pull nothing.
  if (entry->protocol < 0 || entry->protocol > 3 || clients_[entry->protocol] == nullptr) return nullptr;
  if (tasks_.size() >= kMaxTasks) {
    if (last_refusal_log_ms_ < 0 || now_ms - last_refusal_log_ms_ >= 60000) {
      LogError("too many on-demand pulls (%zu), %s/%s not pulled", kMaxTasks, app.c_str(),
               Utils::PrintableName(stream).c_str());
      last_refusal_log_ms_ = now_ms;
    }
    return nullptr;
  }
  auto task = std::make_shared<LivePullTask>(app, stream, std::move(urls), entry->protocol, entry->idle_time);
  task->SetRtspSettings(entry->rtsp_mode, entry->http_proxy);
  task->Touch(now_ms);
  if (!task->EnsureRegistered()) return nullptr;
  tasks_[task->GetKey()] = task;
  const int32_t index = thread_count_ <= 1 ? 0
                                           : static_cast<int32_t>(Utils::Md5FirstWordModulo(
                                                 task->GetKey(), static_cast<uint32_t>(thread_count_)));
  new_tasks_[index].push_back(task);
  LogVerbose("on-demand pull of %s started", task->GetKey().c_str());
  return task;
}

LivePullHandle LivePullManager::RequestOnDemand(const std::string& app, const std::string& stream,
                                                RtmpStreamBufferPtr& ring) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> guard(lock_);
  auto found = tasks_.find(app + "/" + stream);
  if (found == tasks_.end()) {
    if (ring) return nullptr;
    LivePullTaskPtr task = CreateTaskLocked(app, stream, now);
    if (!task) return nullptr;
    ring = task->GetRing();
    task->AddUser();
    return task.get();
  }
  LivePullTask& task = *found->second;
  task.Touch(now);
  LiveStreamInfoPtr live = task.GetLiveStream();
  if (!live || IsStopped(live)) {
    // The source is down and the task reconnecting. A ring still found
    // under the name belongs to the stopped stream, which gets nothing more
    // (the reconnected pull feeds a new ring): the player is refused and
    // retries, rather than left waiting on it. A local publisher's ring
    // under the name is its live stream's, and stays.
    if (ring && !IsRingOfLiveStream(app, stream, ring)) ring.reset();
    return nullptr;
  }
  // Every player holding the pulled stream counts, whether it found the
  // ring itself or through us: the task stays while any plays. A ring of
  // another source under the same name (a local publisher) is not ours to
  // keep alive.
  RtmpStreamBufferPtr task_ring = task.GetRing();
  if (ring && ring != task_ring) return nullptr;
  if (!ring) ring = std::move(task_ring);
  task.AddUser();
  return &task;
}

void LivePullManager::ReleaseOnDemand(LivePullHandle handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  handle->Touch(NowMs());
  handle->RemoveUser();
}

void LivePullManager::RequestOnDemandHttp(const std::string& app, const std::string& stream, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = tasks_.find(app + "/" + stream);
  if (found != tasks_.end()) {
    found->second->Touch(now_ms);
    return;
  }
  CreateTaskLocked(app, stream, now_ms);
}

bool LivePullManager::ExpireIfIdle(const LivePullTaskPtr& task, int64_t now_ms) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (task->GetUsers() > 0 || now_ms - task->GetLastUseMs() < int64_t{task->GetIdleSeconds()} * 1000) return false;
    auto found = tasks_.find(task->GetKey());
    if (found != tasks_.end() && found->second == task) tasks_.erase(found);
    task->MarkRemoved();
    status_.erase(task->GetKey());
  }
  LogVerbose("on-demand pull of %s stopped: idle", task->GetKey().c_str());
  task->Unregister();
  return true;
}

void LivePullManager::ApplySettings(const std::string& hash, std::vector<LivePullSettingsEntry> entries) {
  std::lock_guard<std::mutex> guard(lock_);
  hash_ = hash;
  entries_ = std::move(entries);
  // Running tasks pull from the new URLs; the thread replaces connections
  // whose URL left the list. A task whose entry is gone keeps its last
  // URLs until it goes idle.
  for (auto& [key, task] : tasks_) {
    const LivePullSettingsEntry* entry = nullptr;
    std::vector<std::string> urls;
    if (FindSourceLocked(task->GetApp(), task->GetStream(), entry, urls)) task->SetUrls(std::move(urls));
  }
}

std::string LivePullManager::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}

void LivePullManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out << "\"LivePullSettings\":{";
  JsonWriteStringField(out, "hash", hash_) << ",\"streams\":[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out << ',';
    entries_[i].ToJson(out);
  }
  out << "]}";
}

void LivePullManager::SetPullStatus(const LivePullStatusKey& key, int state, uint64_t bandwidth) {
  std::lock_guard<std::mutex> guard(lock_);
  status_[key.GetApp() + "/" + key.GetStream()] = {state, bandwidth};
}

void LivePullManager::WriteStatsJson(std::string& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out += "\"LivePullStats\":[";
  bool first = true;
  for (const auto& [key, status] : status_) {
    const size_t slash = key.find('/');
    if (!first) out += ',';
    first = false;
    out += '{';
    out += JsonStringField("app", key.substr(0, slash));
    out += ',';
    out += JsonStringField("stream", slash == std::string::npos ? std::string() : key.substr(slash + 1));
    out += ',';
    out += JsonStringField("state", status.first == 1 ? "online" : "offline");
    out += ',';
    JsonUInt64FieldAppend(out, "bandwidth", status.second, false);
    out += '}';
  }
  out += ']';
}

int LivePullManager::GetPullState(const std::string& task_key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = status_.find(task_key);
  return found == status_.end() ? -1 : found->second.first;
}

void LivePullManager::SetThreadCount(int32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  thread_count_ = std::max(1, count);
}

void LivePullManager::SetClient(int32_t protocol, ILivePullClient* client) {
  std::lock_guard<std::mutex> guard(lock_);
  if (protocol > 0 && protocol < 4) clients_[protocol] = client;
}

ILivePullClient* LivePullManager::GetClient(int32_t protocol) const {
  std::lock_guard<std::mutex> guard(lock_);
  return protocol > 0 && protocol < 4 ? clients_[protocol] : nullptr;
}

std::vector<LivePullTaskPtr> LivePullManager::TakeNewTasks(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<LivePullTaskPtr> taken;
  auto found = new_tasks_.find(index);
  if (found != new_tasks_.end()) taken.swap(found->second);
  return taken;
}

size_t LivePullManager::GetTaskCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.size();
}

void LivePullManager::Reset() {
  std::vector<LivePullTaskPtr> tasks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : tasks_) tasks.push_back(entry.second);
    tasks_.clear();
    new_tasks_.clear();
    entries_.clear();
    hash_.clear();
    status_.clear();
  }
  for (auto& task : tasks) {
    task->MarkRemoved();
    task->Unregister();
  }
}

// ---- LivePullThread ----

LivePullThread::LivePullThread(Server* server, ITimeService* time, int32_t index, LivePullManager* manager)
    : ServerThread(server, "livepull"),
      time_(time),
      index_(index),
      manager_(manager),
      selector_(CreateSelectBasedSelector()) {}

LivePullThread::~LivePullThread() {
  connections_.clear();
  for (auto& [key, entry] : tasks_) entry.task->Unregister();
}

int LivePullThread::Run() {
  LogDebug("LivePullThread started");
  while (!IsExitRequested()) RunOnce(time_->Now());
  LogDebug("exit requested");
  connections_.clear();
  for (auto& [key, entry] : tasks_) entry.task->Unregister();
  tasks_.clear();
  LogDebug("LivePullThread stopped");
  return 0;
}

void LivePullThread::Close(Entry& entry) {
  if (entry.takeover >= 0) connections_.erase(entry.takeover);
  entry.takeover = -1;
  if (entry.socket < 0) return;
  connections_.erase(entry.socket);
  entry.socket = -1;
}

int LivePullThread::Open(Entry& entry, int64_t now, bool takeover) {
  LivePullTask& task = *entry.task;
  const std::string url = task.NextUrl();
  ILivePullClient* client = manager_->GetClient(task.GetProtocol());
  if (url.empty() || client == nullptr) return -1;
  // The URL split: "rtmp:", host[:port], app, stream parts.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= url.size()) {
    const size_t end = std::min(url.find('/', start), url.size());
    if (end > start) parts.push_back(url.substr(start, end - start));
    start = end + 1;
  }
  const bool tls = url.rfind("rtmps:", 0) == 0;
  const bool rtsp = task.GetProtocol() == kPullRtsp;
  // An RTSP URL may carry user:password (the client reads them itself) and
  // defaults to port 554.
  if (rtsp && parts.size() > 1) {
    const size_t at = parts[1].rfind('@');
    if (at != std::string::npos) parts[1] = parts[1].substr(at + 1);
  }
  std::string host, app, stream;
  uint32_t port = 0;
  // RTSP tunnelled over HTTP ("HTTP" mode, 4) defaults to port 80.
  const bool tunnel = rtsp && task.GetRtspMode() == 4;
  ParseRtmpUrl(parts, host, port, app, stream, tunnel ? 80 : rtsp ? 554 : tls ? 443 : 1935);
  if (host.empty() || port == 0 || port > 65535) {
    LogError("invalid pull url '%s'", Utils::PrintableName(Utils::MaskUrlUserinfo(url)).c_str());
    return -1;
  }
  std::shared_ptr<PeerSocket> peer;
  int socket = -1;
  if (tls) {
    peer = std::make_shared<PeerSocket>(-1, "rtmp_pull");
    // A connect that completes at once is as good as one under way.
    if (peer->Connect(host, static_cast<uint16_t>(port)) == 0 || peer->IsConnectInProgress()) {
      if (peer->InitClientTls()) {
        socket = peer->GetDescriptor();
      } else {
        LogError("failed to init ssl for rtmp_pull [%s:%d]", host.c_str(), static_cast<int>(port));
      }
    }
    if (socket < 0) peer.reset();
  } else if (tunnel && !task.GetHttpProxy().empty()) {
    // The tunnel goes through the proxy: [user:password@]host[:port].
    std::string proxy = task.GetHttpProxy();
    const size_t at = proxy.rfind('@');
    if (at != std::string::npos) proxy = proxy.substr(at + 1);
    const size_t colon = proxy.rfind(':');
    const int proxy_port = colon == std::string::npos ? 80 : std::atoi(proxy.c_str() + colon + 1);
    if (colon != std::string::npos) proxy.resize(colon);
    if (proxy_port > 0 && proxy_port < 65536) socket = ConnectTcp(proxy, static_cast<uint16_t>(proxy_port));
  } else {
    socket = ConnectTcp(host, static_cast<uint16_t>(port));
  }
  if (socket < 0) return -1;
  auto status = takeover ? nullptr : std::make_shared<LivePullStatusKey>(task.GetKey(), url);
  if (!takeover) {
    entry.status = status;
    entry.opened = now;
  }
  std::unique_ptr<ILivePullConnection> connection =
      client->Create(selector_.get(), socket, peer, entry.task, url, host, port, app, stream,
                     takeover ? nullptr : task.GetLiveStream(), status, takeover);
  if (!connection) return -1;
  connections_[socket] = std::move(connection);
  AdoptAttached(socket);
  return socket;
}

void LivePullThread::AdoptAttached(int socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  // A session opens two sockets per track at most; the bound is a guard.
  for (int round = 0; round < 64; ++round) {
    std::unique_ptr<ILivePullConnection> attached = found->second->TakeAttached();
    if (!attached) return;
    const int fd = attached->GetSocket();
    if (connections_.count(fd) > 0) continue;
    attached_.insert(fd);
    connections_[fd] = std::move(attached);
  }
}

void LivePullThread::Connect(Entry& entry, int64_t now) {
  // A stream dropped after a failed attempt comes back before the next one,
  // so players find it registered.
  if (!entry.task->EnsureRegistered()) {
    entry.next_attempt = now + 2;
    return;
  }
  entry.socket = Open(entry, now, false);
  if (entry.socket < 0) OnAttemptFailed(entry, now, "no connection");
}

void LivePullThread::OnAttemptFailed(Entry& entry, int64_t now, const char* reason) {
  LivePullTask& task = *entry.task;
  const bool returning = entry.dropped_at >= 0 && now - entry.dropped_at < kReturnWindowSeconds;
  const int64_t delay = returning ? kReturnRetrySeconds
                                  : std::min<int64_t>(kMaxRetrySeconds, int64_t{2} << std::min(entry.failures, 5));
  // One line when the pull starts failing; the retries of the run are quiet.
  if (entry.failures == 0) {
    const std::vector<std::string> urls = task.GetUrls();
    LogError("on-demand %s pull of %s from '%s' failed (%s), retrying with back-off up to %lld s",
             ProtocolName(task.GetProtocol()),
             task.GetKey().c_str(), urls.empty() ? "" : Utils::MaskUrlUserinfo(urls.front()).c_str(), reason,
             static_cast<long long>(kMaxRetrySeconds));
  }
  ++entry.failures;
  entry.was_connected = false;
  entry.status.reset();
  task.Unregister();
  entry.next_attempt = now + delay;
}

void LivePullThread::StepTakeover(Entry& entry, int64_t now) {
  auto current = entry.socket >= 0 ? connections_.find(entry.socket) : connections_.end();
  if (entry.takeover < 0) {
    if (current == connections_.end() || now < entry.next_takeover) return;
    const std::vector<std::string> urls = entry.task->GetUrls();
    if (std::find(urls.begin(), urls.end(), current->second->GetSourceUrl()) != urls.end()) return;
    LogVerbose("pull source of %s changed, taking over", entry.task->GetKey().c_str());
    entry.takeover = Open(entry, now, true);
    if (entry.takeover < 0) entry.next_takeover = now + 2;
    return;
  }
  auto next = connections_.find(entry.takeover);
  if (next == connections_.end() || next->second->IsClosed()) {
    // The task tries again later.
    if (next != connections_.end()) connections_.erase(next);
    entry.takeover = -1;
    entry.next_takeover = now + 2;
    return;
  }
  if (next->second->GetHeldCount() < 6) return;
  ILivePullConnection* previous = current == connections_.end() ? nullptr : current->second.get();
  LiveStreamInfoPtr fallback;
  if (previous == nullptr && entry.task->EnsureRegistered()) fallback = entry.task->GetLiveStream();
  const bool taken = next->second->TakeOver(previous, fallback);
  // The previous connection gave its stream away: closing it unregisters nothing.
  if (current != connections_.end()) connections_.erase(current);
  entry.socket = -1;
  if (taken) {
    entry.socket = entry.takeover;
  } else {
    connections_.erase(entry.takeover);
  }
  entry.takeover = -1;
}

void LivePullThread::RunOnce(int64_t now) {
  for (LivePullTaskPtr& task : manager_->TakeNewTasks(index_)) {
    Entry entry;
    entry.task = task;
    tasks_[task->GetKey()] = std::move(entry);
  }
  const int64_t now_ms = now * 1000;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    Entry& entry = it->second;
    if (entry.task->IsRemoved() || manager_->ExpireIfIdle(entry.task, now_ms)) {
      Close(entry);
      entry.task->Unregister();
      it = tasks_.erase(it);
      continue;
    }
    // A connection whose URL left the entry is replaced by one to a current
    // URL without a gap in the stream.
    StepTakeover(entry, now);
    if (entry.socket < 0 && entry.takeover < 0 && now >= entry.next_attempt) Connect(entry, now);
    ++it;
  }
  if (now - last_tick_ < 0 || now - last_tick_ > 5) {
    for (auto& [socket, connection] : connections_) connection->OnIdleTick();
    last_tick_ = now;
  }
  if (now - last_stats_ < 0 || now - last_stats_ > 10) {
    const int64_t elapsed = last_stats_ == 0 ? 0 : now - last_stats_;
    for (auto& [socket, connection] : connections_) connection->OnStatsTimer(elapsed);
    last_stats_ = now;
  }
  // Closed connections go; their tasks connect again after a pause. One
  // that never reached its stream, or not in time, is a failed attempt.
  for (auto& [key, entry] : tasks_) {
    if (entry.socket < 0) continue;
    auto found = connections_.find(entry.socket);
    if (found == connections_.end()) continue;
    const bool connected = entry.status && entry.status->GetState() == 1;
    if (connected && !entry.was_connected) {
      entry.was_connected = true;
      entry.task->MarkReached();
      if (entry.failures > 0) {
        LogInfo("on-demand %s pull of %s works again after %d failed attempts",
                ProtocolName(entry.task->GetProtocol()), key.c_str(), entry.failures);
      }
      entry.failures = 0;
    }
    const bool overdue = !connected && now - entry.opened >= kAttemptSeconds;
    if (!found->second->IsClosed() && !overdue) continue;
    const std::string url = Utils::MaskUrlUserinfo(found->second->GetSourceUrl());
    const std::string refusal = found->second->GetRefusal();
    const int socket = entry.socket;
    connections_.erase(found);
    entry.socket = -1;
    if (!connected) {
      const std::string reason = overdue            ? std::string("no stream in time")
                                 : refusal.empty() ? std::string("closed before its stream started")
                                                   : "closed before its stream started: " + refusal;
      OnAttemptFailed(entry, now, reason.c_str());
      continue;
    }
    const int32_t protocol = entry.task->GetProtocol();
    LogInfo("inactive %s socket removed [%d], url=%s", protocol == kPullRtsp ? "rtsp" : "rtmp", socket, url.c_str());
    entry.was_connected = false;
    entry.status.reset();
    entry.dropped_at = now;
    entry.next_attempt = now + kReturnRetrySeconds;
  }
  for (auto it = attached_.begin(); it != attached_.end();) {
    auto found = connections_.find(*it);
    if (found != connections_.end() && !found->second->IsClosed()) {
      ++it;
      continue;
    }
    if (found != connections_.end()) connections_.erase(found);
    it = attached_.erase(it);
  }
  selector_->Wait(this, connections_.empty() ? 500 : 250);
}

void LivePullThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  auto found = connections_.find(fd);
  if (found == connections_.end()) {
    LogError("unknown socket event: [%d]:%u", fd, events);
    return;
  }
  found->second->OnSocketEvent(events, now);
  AdoptAttached(fd);
}
