// WorkerThread as a hub: the registries of what its sessions wait for, the
// producers' slots that only queue, the delivery of each pass, the external
// authorisation relay, the requests processor's queue and the hand-over of
// websocket viewers.
#include <algorithm>
#include <exception>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/client/requestor_session.h"
#include "core/server/server.h"
#include "core/seams/websocket_live_client.h"
#include "core/http/worker_thread.h"

namespace {

constexpr int kHlsKind = 1;
constexpr int kMpegtsKind = 5;
constexpr int kIcecastKind = 6;
constexpr int kDashKind = 7;

bool ValidKind(int kind) { return kind >= 0 && kind < WorkerThread::kStreamKinds; }

}  // namespace

// ---------------------------------------------------------------- delivery

void WorkerThread::GuardedCall(ISession* session, const std::function<void(ISession*)>& call) {
  try {
    call(session);
  } catch (...) {
    LogError("unknown exception while processing session=%p", static_cast<void*>(session));
    session->Finish();
  }
  DeleteIfFinished(session);
}

template <typename Key, typename Call>
void WorkerThread::Deliver(Registry<Key>& registry, const Key& key, Call call) {
  const auto found = registry.find(key);
  if (found == registry.end()) return;
  // Callbacks may add, remove and delete sessions: the delivery walks a
  // snapshot, and calls only those still registered when their turn comes.
  delivery_scratch_.assign(found->second.begin(), found->second.end());
  for (size_t i = 0; i < delivery_scratch_.size(); ++i) {
    ISession* session = delivery_scratch_[i];
    const auto current = registry.find(key);
    if (current == registry.end()) break;
    if (current->second.count(session) == 0) continue;
    GuardedCall(session, [&](ISession* s) { call(s); });
  }
}

void WorkerThread::ProcessNotifications(int64_t now) {
  // 1. Cache keys.
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(cache_queue_mutex_);
    if (!cache_queue_.empty()) keys.swap(cache_queue_);
  }
  for (const std::string& key : keys) {
    Deliver(cache_observers_, key, [&](ISession* session) {
      LogDebug("[WrkT::PN] key='%s' p=%p", key.c_str(), static_cast<void*>(session));
      session->OnCacheItemUpdated(key, now);
    });
  }

  // 2. Continuous live streams (MPEG-TS and Icecast).
  std::array<std::set<std::string>, kStreamKinds> added;
  std::array<std::set<std::string>, kStreamKinds> gone;
  {
    std::lock_guard<std::mutex> lock(stream_queue_mutex_);
    for (int kind = 0; kind < kStreamKinds; ++kind) {
      if (!chunk_added_queue_[kind].empty()) added[kind].swap(chunk_added_queue_[kind]);
      if (!unregistered_queue_[kind].empty()) gone[kind].swap(unregistered_queue_[kind]);
    }
  }
  for (const int kind : {kMpegtsKind, kIcecastKind}) {
    for (const std::string& key : added[kind]) {
      const bool unregistered = gone[kind].count(key) != 0;
      Deliver(stream_observers_[kind], key, [&](ISession* session) {
        if (unregistered) {
          session->OnStreamUnregistered();
        } else {
          session->OnStreamChunkAdded(now);
        }
      });
    }
  }

  // 3. Advertisement playlists.
  std::set<std::string> playlists;
  {
    std::lock_guard<std::mutex> lock(playlist_queue_mutex_);
    if (!playlist_queue_.empty()) playlists.swap(playlist_queue_);
  }
  for (const std::string& id : playlists) {
    Deliver(playlist_observers_, id, [&](ISession* session) {
      LogDebug("[WrkT::AdPlStCh] key='%s' p=%p", id.c_str(), static_cast<void*>(session));
      session->OnAdvertisingPlaylistStateChanged(id, now);
    });
  }

  // 4. Advertisement contents.
  std::set<std::string> contents;
  {
    std::lock_guard<std::mutex> lock(content_queue_mutex_);
    if (!content_queue_.empty()) contents.swap(content_queue_);
  }
  for (const std::string& id : contents) {
    Deliver(content_observers_, id, [&](ISession* session) {
      LogDebug("[WrkT::AdCtLd] key='%s' p=%p", id.c_str(), static_cast<void*>(session));
      session->OnAdvertisingContentLoaded(id, now);
    });
  }

  // 5. Advertisement transmux requests; the registration stays until the
  // session removes it.
  std::set<int> jobs;
  {
    std::lock_guard<std::mutex> lock(transmux_queue_mutex_);
    if (!transmux_queue_.empty()) jobs.swap(transmux_queue_);
  }
  for (const int id : jobs) {
    const auto found = transmux_observers_.find(id);
    if (found == transmux_observers_.end()) continue;
    ISession* session = found->second;
    LogDebug("[WrkT::AdTmxReqCd] req='%d' p=%p", id, static_cast<void*>(session));
    GuardedCall(session, [&](ISession* s) { s->OnAdvertisingTransmuxerRequestCompleted(id, now); });
  }

  // 6. Advertisement rules requests.
  std::set<uint32_t> rules;
  {
    std::lock_guard<std::mutex> lock(rules_queue_mutex_);
    if (!rules_queue_.empty()) rules.swap(rules_queue_);
  }
  for (const uint32_t id : rules) {
    Deliver(rules_observers_, id, [&](ISession* session) {
      LogDebug("[WrkT::AdTmxRulReqCd] p=%p", static_cast<void*>(session));
      session->OnAdvertisingRulesRequestCompleted(static_cast<int>(id), now);
    });
  }

  // 7. HLS and DASH live waits are offered a re-check once a second.
  CheckStreamWaiters(now, kHlsKind);
  CheckStreamWaiters(now, kDashKind);

  // 8. Authorisation answers.
  DeliverAuthResults();
}

void WorkerThread::CheckStreamWaiters(int64_t now, int kind) {
  const int index = WaiterIndex(kind);
  std::set<StreamWaiter>& waiters = stream_waiters_[index];
  if (waiters.empty() || waiters.begin()->due > now) return;
  // Only the waiters that are due, taken out first: a callback may remove
  // or add waiters while the others are served.
  waiter_scratch_.clear();
  while (!waiters.empty() && waiters.begin()->due <= now) {
    waiter_scratch_.push_back(std::move(waiters.extract(waiters.begin()).value()));
  }
  auto& due_of = waiter_due_[index];
  for (StreamWaiter& waiter : waiter_scratch_) {
    const auto entry = due_of.find({waiter.key, waiter.session});
    // Removed by an earlier callback of this pass (perhaps deleted).
    if (entry == due_of.end() || entry->second != waiter.due) continue;
    ISession* session = waiter.session;
    int64_t last = session->GetLastStreamCheckTime();
    auto current = entry;
    if (now - last >= 1) {
      GuardedCall(session, [&](ISession* s) { s->OnStreamChunkAdded(now); });
      // The session may be gone, or no longer waiting on this key.
      current = due_of.find({waiter.key, waiter.session});
      if (current == due_of.end() || current->second != waiter.due) continue;
      last = session->GetLastStreamCheckTime();
    }
    // Next time once a second has passed since its last check, and never in
    // this same second again.
    const int64_t next = std::max(last + 1, now + 1);
    current->second = next;
    waiters.insert(StreamWaiter{next, session, std::move(waiter.key)});
  }
  waiter_scratch_.clear();
}

void WorkerThread::DeliverAuthResults() {
  std::vector<ClientAuthResult> results;
  {
    std::lock_guard<std::mutex> lock(auth_queue_mutex_);
    if (auth_results_.empty()) return;
    results.swap(auth_results_);
  }
  for (const ClientAuthResult& result : results) {
    const auto found = pending_auths_.find(result.request_id);
    if (found == pending_auths_.end()) {
      LogVerbose("auth client for request_id=%llu not found", static_cast<unsigned long long>(result.request_id));
      continue;
    }
    const PendingAuth pending = found->second;
    pending_auths_.erase(found);
    // Guarded like every other delivery: the dispatch that follows an
    // answer may throw, and nothing of it may leave the loop.
    try {
      if (result.request_failed) {
        pending.client->OnAuthRequestFailed(result.request_id);
      } else if (result.auth_failed) {
        pending.client->OnAuthFail(result.request_id, result.status, result.location);
      } else {
        pending.client->OnAuthSuccess(result.request_id);
      }
    } catch (...) {
      LogError("unknown exception while processing session=%p", static_cast<void*>(pending.session));
      pending.session->Finish();
    }
    DeleteIfFinished(pending.session);
  }
}

// ------------------------------------------------------------ registries

bool WorkerThread::AddObserver(const std::string& key, ISession* session) {
  LogDebug("[WrkT::AddO] key='%s' p=%p", key.c_str(), static_cast<void*>(session));
  auto found = cache_observers_.find(key);
  if (found == cache_observers_.end()) {
    if (shared_.data_cache == nullptr || !shared_.data_cache->AddObserver(key, this)) return false;
    found = cache_observers_.emplace(key, ObserverSet()).first;
  }
  return found->second.insert(session).second;
}

void WorkerThread::RemoveObserver(const std::string& key, ISession* session) {
  const auto found = cache_observers_.find(key);
  if (found == cache_observers_.end() || found->second.erase(session) == 0) {
    LogError("WorkerThread::RemoveObserver key='%s' session=%p not found", key.c_str(), static_cast<void*>(session));
    return;
  }
  LogDebug("[WrkT::RemO] key='%s' p=%p", key.c_str(), static_cast<void*>(session));
  if (!found->second.empty()) return;
  LogDebug("[WrkT::RemO] key='%s' p=%p empty set", key.c_str(), static_cast<void*>(session));
  cache_observers_.erase(found);
  if (shared_.data_cache != nullptr) shared_.data_cache->RemoveObserver(key, this);
}

BaseHTTPLiveManager* WorkerThread::StreamProducer(int kind) {
  if (kind == kMpegtsKind) return &GetMpegtsHttpLiveManager();
  if (kind == kIcecastKind) return GetIcecastHttpLiveManager();
  return nullptr;
}

int WorkerThread::WaiterIndex(int kind) {
  if (kind == kHlsKind) return 0;
  if (kind == kDashKind) return 1;
  return -1;
}

bool WorkerThread::AddStreamObserver(int kind, const std::string& key, ISession* session) {
  LogDebug("WorkerThread::AddStreamObserver stream='%s' session=%p", key.c_str(), static_cast<void*>(session));
  if (!ValidKind(kind)) return false;
  Registry<std::string>& registry = stream_observers_[kind];
  auto found = registry.find(key);
  if (found == registry.end()) {
    if (kind == kMpegtsKind || kind == kIcecastKind) {
      BaseHTTPLiveManager* producer = StreamProducer(kind);
      if (producer == nullptr || !producer->AddObserver(key, this)) return false;
    }
    found = registry.emplace(key, ObserverSet()).first;
  }
  if (!found->second.insert(session).second) return false;
  const int index = WaiterIndex(kind);
  if (index >= 0) {
    // Due at once: the pass re-checks it against its last stream check.
    const int64_t due = session->GetLastStreamCheckTime() + 1;
    waiter_due_[index][{key, session}] = due;
    stream_waiters_[index].insert(StreamWaiter{due, session, key});
  }
  return true;
}

void WorkerThread::RemoveStreamObserver(int kind, const std::string& key, ISession* session) {
  Registry<std::string>* registry = ValidKind(kind) ? &stream_observers_[kind] : nullptr;
  const auto found = registry != nullptr ? registry->find(key) : Registry<std::string>::iterator();
  if (registry == nullptr || found == registry->end() || found->second.erase(session) == 0) {
    LogError("WorkerThread::RemoveObserver key='%s' session=%p not found", key.c_str(), static_cast<void*>(session));
    return;
  }
  LogDebug("WorkerThread::RemoveStreamObserver stream='%s' removed session=%p", key.c_str(),
           static_cast<void*>(session));
  const int index = WaiterIndex(kind);
  if (index >= 0) {
    const auto due = waiter_due_[index].find({key, session});
    if (due != waiter_due_[index].end()) {
      stream_waiters_[index].erase(StreamWaiter{due->second, session, key});
      waiter_due_[index].erase(due);
    }
  }
  if (!found->second.empty()) return;
  LogDebug("WorkerThread::RemoveObserver stream='%s' removed empty set", key.c_str());
  registry->erase(found);
  if (BaseHTTPLiveManager* producer = StreamProducer(kind)) producer->RemoveObserver(key, this);
}

bool WorkerThread::AddAdvertisingPlaylistObserver(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                                  ISession* session) {
  if (!playlist) return false;
  const std::string& id = playlist->GetId();
  LogDebug("[WrkT::AddAdsPlO] playlist_id='%s' session=%p", id.c_str(), static_cast<void*>(session));
  auto found = playlist_observers_.find(id);
  if (found == playlist_observers_.end()) {
    playlist->AddObserver(this);
    found = playlist_observers_.emplace(id, ObserverSet()).first;
  }
  return found->second.insert(session).second;
}

void WorkerThread::RemoveAdvertisingPlaylistObserver(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                                     ISession* session) {
  if (!playlist) return;
  const std::string& id = playlist->GetId();
  const auto found = playlist_observers_.find(id);
  if (found == playlist_observers_.end() || found->second.erase(session) == 0) {
    LogError("WorkerThread::RemoveAdvertisingPlaylistObserver key='%s' session=%p not found", id.c_str(),
             static_cast<void*>(session));
    return;
  }
  LogDebug("[WrkT::RemAdsPlO] playlist_id='%s' session=%p", id.c_str(), static_cast<void*>(session));
  LogDebug("[WrkT::RemAdsPlO] key='%s' p=%p", id.c_str(), static_cast<void*>(session));
  if (!found->second.empty()) return;
  LogDebug("[WrkT::RemAdsPlO] empty set");
  playlist_observers_.erase(found);
  playlist->RemoveObserver(this);
}

bool WorkerThread::AddAdvertisingContentObserver(const std::string& content_id, ISession* session) {
  LogDebug("[WrkT::AddAdsCoO] content_id='%s' session=%p", content_id.c_str(), static_cast<void*>(session));
  auto found = content_observers_.find(content_id);
  if (found == content_observers_.end()) {
    if (shared_.ads_observers == nullptr || !shared_.ads_observers->AddContentObserver(content_id, this)) return false;
    found = content_observers_.emplace(content_id, ObserverSet()).first;
  }
  return found->second.insert(session).second;
}

void WorkerThread::RemoveAdvertisingContentObserver(const std::string& content_id, ISession* session) {
  const auto found = content_observers_.find(content_id);
  if (found == content_observers_.end() || found->second.erase(session) == 0) {
    LogError("[WrkT::RemAdsCoO] key='%s' session=%p not found", content_id.c_str(), static_cast<void*>(session));
    return;
  }
  LogDebug("[WrkT::RemAdsCoO] content_id='%s' session=%p", content_id.c_str(), static_cast<void*>(session));
  LogDebug("[WrkT::RemAdsCoO] key='%s' p=%p", content_id.c_str(), static_cast<void*>(session));
  if (!found->second.empty()) return;
  LogDebug("[WrkT::RemAdsCoO] empty set");
  content_observers_.erase(found);
  if (shared_.ads_observers != nullptr) shared_.ads_observers->RemoveContentObserver(content_id, this);
}

bool WorkerThread::AddAdvertisingTransmuxerRequestObserver(
    const std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& request, ISession* session) {
  if (!request) return false;
  const int id = request->GetRequestId();
  LogDebug("[WrkT::AddAdsTmxRO] request_id='%d' session=%p", id, static_cast<void*>(session));
  if (!transmux_observers_.emplace(id, session).second) return false;
  request->SetObserver(this);
  return true;
}

void WorkerThread::RemoveAdvertisingTransmuxerRequestObserver(
    const std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& request, ISession* session) {
  if (!request) return;
  const int id = request->GetRequestId();
  const auto found = transmux_observers_.find(id);
  if (found == transmux_observers_.end() || found->second != session) {
    LogError("[WrkT::RemAdsTmxRO] request_id='%d' session=%p not found", id, static_cast<void*>(session));
    return;
  }
  LogDebug("[WrkT::RemAdsTmxRO] request_id='%d' session=%p", id, static_cast<void*>(session));
  request->SetObserver(nullptr);
  transmux_observers_.erase(found);
}

void WorkerThread::AddAdvertisingRulesRequestObserver(uint32_t viewer_session_id, ISession* session) {
  LogDebug("[WrkT::AddAdsRulRO] session=%p", static_cast<void*>(session));
  auto found = rules_observers_.find(viewer_session_id);
  if (found == rules_observers_.end()) {
    if (shared_.ads_observers != nullptr) shared_.ads_observers->AddRulesRequestObserver(viewer_session_id, this);
    found = rules_observers_.emplace(viewer_session_id, ObserverSet()).first;
  }
  found->second.insert(session);
}

void WorkerThread::RemoveAdvertisingRulesRequestObserver(uint32_t viewer_session_id, ISession* session) {
  const auto found = rules_observers_.find(viewer_session_id);
  if (found == rules_observers_.end() || found->second.erase(session) == 0) {
    LogDebug("[WrkT::RemAdsRulRO] session=%p not found", static_cast<void*>(session));
    return;
  }
  LogDebug("[WrkT::RemAdsRulRO] session=%p", static_cast<void*>(session));
  if (!found->second.empty()) return;
  rules_observers_.erase(found);
  if (shared_.ads_observers != nullptr) shared_.ads_observers->RemoveRulesRequestObserver(viewer_session_id, this);
}

// ------------------------------------------------------------------ slots

void WorkerThread::OnCacheItemUpdated(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(cache_queue_mutex_);
    cache_queue_.insert(key);
  }
  Wake();
}

void WorkerThread::StreamChunkAdded(int kind, const std::string& key) {
  LogDebug("WorkerThread::StreamChunkAdded stream='%s'", key.c_str());
  if (!ValidKind(kind)) return;
  {
    std::lock_guard<std::mutex> lock(stream_queue_mutex_);
    chunk_added_queue_[kind].insert(key);
  }
  Wake();
}

void WorkerThread::StreamUnregistered(int kind, const std::string& key) {
  LogDebug("WorkerThread::StreamUnregistered stream='%s'", key.c_str());
  if (!ValidKind(kind)) return;
  {
    std::lock_guard<std::mutex> lock(stream_queue_mutex_);
    chunk_added_queue_[kind].insert(key);
    unregistered_queue_[kind].insert(key);
  }
  Wake();
}

void WorkerThread::OnAdvertisingPlaylistStateChanged(const std::string& playlist_id) {
  {
    std::lock_guard<std::mutex> lock(playlist_queue_mutex_);
    playlist_queue_.insert(playlist_id);
  }
  Wake();
}

void WorkerThread::OnAdvertisingContentLoaded(const std::string& content_id) {
  {
    std::lock_guard<std::mutex> lock(content_queue_mutex_);
    content_queue_.insert(content_id);
  }
  Wake();
}

void WorkerThread::OnAdvertisingTransmuxerRequestCompleted(int request_id) {
  {
    std::lock_guard<std::mutex> lock(transmux_queue_mutex_);
    transmux_queue_.insert(request_id);
  }
  Wake();
}

void WorkerThread::OnAdvertisingRulesRequestCompleted(uint32_t viewer_session_id) {
  {
    std::lock_guard<std::mutex> lock(rules_queue_mutex_);
    rules_queue_.insert(viewer_session_id);
  }
  Wake();
}

// ---------------------------------------------------------- authorisation

bool WorkerThread::IsAuthRequired(const std::string& path, bool* allow_by_default) {
  if (shared_.client_auth_manager == nullptr) return false;
  return shared_.client_auth_manager->IsAuthRequired(path, allow_by_default);
}

uint64_t WorkerThread::RequestAuth(const std::string& host, const std::string& url, const std::string& client_ip,
                                   const std::string& user_agent, const std::string& referer, uint32_t session_id,
                                   int32_t session_type, ClientAuthClient* client, ISession* session) {
  if (shared_.client_auth_manager == nullptr) return 0;
  const uint64_t id = shared_.client_auth_manager->RequestAuth(GetConfig().GetPanelUuid(), host, url, client_ip,
                                                               user_agent, referer, session_id, session_type, this);
  if (id != 0) pending_auths_[id] = PendingAuth{client, session};
  return id;
}

void WorkerThread::CancelAuthRequest(uint64_t request_id) {
  pending_auths_.erase(request_id);
  if (shared_.client_auth_manager != nullptr) shared_.client_auth_manager->CancelRequest(request_id);
}

void WorkerThread::OnAuthSuccess(uint64_t request_id) {
  {
    std::lock_guard<std::mutex> lock(auth_queue_mutex_);
    auth_results_.push_back(ClientAuthResult{request_id, std::string(), 200, false, false});
  }
  Wake();
}

void WorkerThread::OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) {
  {
    std::lock_guard<std::mutex> lock(auth_queue_mutex_);
    auth_results_.push_back(ClientAuthResult{request_id, location, status, false, true});
  }
  Wake();
}

void WorkerThread::OnAuthRequestFailed(uint64_t request_id) {
  {
    std::lock_guard<std::mutex> lock(auth_queue_mutex_);
    auth_results_.push_back(ClientAuthResult{request_id, std::string(), 0, true, false});
  }
  Wake();
}

// ------------------------------------------------------- outgoing requests

void WorkerThread::CreateRequestQueue() {
  if (!url_requests_) url_requests_ = std::make_unique<UrlRequestQueue>();
}

bool WorkerThread::RequestExternalResource(int32_t method, const std::string& url, bool is_https,
                                           IUrlRequestor* requestor, uint64_t range_from, uint64_t range_to,
                                           uint8_t* buffer, uint32_t buffer_capacity,
                                           const S3Credentials& credentials, const std::string& body,
                                           uint64_t request_id) {
  LogDebug("WorkerThread::RequestExternalResource url='%s' requestor=%p", url.c_str(),
           static_cast<void*>(requestor));
  if (!url_requests_ || url.empty() || requestor == nullptr) return false;
  auto request = std::make_unique<UrlRequest>(method, url);
  // The scheme decides; the flag of the caller only adds TLS to a URL
  // written without one.
  request->is_https = request->is_https || is_https;
  request->range_from = range_from;
  request->range_to = range_to;
  request->buffer = buffer_capacity != 0 ? buffer : nullptr;
  request->buffer_size = buffer != nullptr ? buffer_capacity : 0;
  request->storage_credentials = credentials;
  request->body = body;
  request->request_id = request_id;
  return SendHttpRequest(std::move(request), requestor);
}

bool WorkerThread::SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) {
  LogDebug("WorkerThread::SendHttpRequest url='%s' requestor=%p", request ? request->url.c_str() : "",
           static_cast<void*>(requestor));
  if (!url_requests_ || !request || request->url.empty() || requestor == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(url_requests_->mutex);
    url_requests_->requests.emplace_back(std::move(request), requestor);
  }
  Wake();
  return true;
}

void WorkerThread::ProcessUrlRequests(int64_t /*now*/) {
  if (!url_requests_) return;
  std::vector<std::pair<std::unique_ptr<UrlRequest>, IUrlRequestor*>> requests;
  {
    std::lock_guard<std::mutex> lock(url_requests_->mutex);
    if (url_requests_->requests.empty()) return;
    requests.swap(url_requests_->requests);
  }
  for (auto& [request, requestor] : requests) {
    try {
      auto* session = new RequestorSession(WallNow(), *request, requestor, &sessions_, selector_.get());
      LogDebug("created requestor session=%p type=%u url='%s'", static_cast<void*>(session),
               static_cast<unsigned>(request->method), request->url.c_str());
    } catch (...) {
      LogError("failed to create requestor session for url='%s'", request->url.c_str());
    }
  }
}

// ------------------------------------------------------------ websockets

bool WorkerThread::HasWebsocketRoom() const {
  if (GetServer() == nullptr) return false;
  const auto& queue = GetServer()->GetWebsocketLiveQueue();
  return queue.Size() < queue.Capacity();
}

bool WorkerThread::PassWebsocketClient(int socket, SSL_CTX* tls_context, SSL* tls, SslContextCache* tls_cache,
                                       const std::string& request_target, uint32_t session_id,
                                       const std::string& ppv_id, const std::string& user_agent,
                                       const std::string& client_ip, const std::string& app_alias,
                                       std::string bytes_read) {
  if (GetServer() == nullptr) return false;
  WSLSClientContext context;
  context.socket = socket;
  context.ssl = tls;
  context.ssl_context = tls_context;
  context.ssl_context_cache = tls_cache;
  context.bytes_read = std::move(bytes_read);
  context.request_target = request_target;
  context.session_id = session_id;
  context.client_id = ppv_id;
  context.user_agent = user_agent;
  context.client_ip = client_ip;
  context.app_alias = app_alias;
  return GetServer()->PushWebsocketLiveClient(std::move(context));
}
