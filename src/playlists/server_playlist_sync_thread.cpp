#include "playlists/server_playlist_sync_thread.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/client/url_request.h"
#include "core/http_common/http_response.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"

namespace {

// The owner name of the applications the running tasks read live.
constexpr const char* kConsumerName = "server playlists";

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

// The outcome of one load attempt. Shared with the request in flight: a
// reply that arrives after the sync thread ended finds it still alive.
class ServerPlaylistSyncThread::Requestor final : public IUrlRequestor {
 public:
  void OnRequestProcessed(int32_t, const std::string& url, uint64_t, uint64_t, HttpResponseParser& response,
                          uint64_t, std::shared_ptr<PeerSocket>) override {
    const char* data = response.GetBody();
    std::string body = data != nullptr ? std::string(data, response.GetBodyLength()) : std::string();
    LogDebug("ServerPlaylistSyncThread::OnRequestProcessed url='%s' status=%d body_len=%d", url.c_str(),
             static_cast<int>(response.GetStatus()), static_cast<int>(body.size()));
    Finish(true, std::move(body));
  }
  void OnRequestFailed(int32_t, const std::string& url, HttpResponseParser* response, uint64_t,
                       std::shared_ptr<PeerSocket>) override {
    LogDebug("ServerPlaylistSyncThread::OnRequestFailed url='%s'", url.c_str());
    // Any reply body is a document to try: an error page then fails to
    // parse and is reported as such.
    if (response != nullptr && response->GetBody() != nullptr && response->GetBodyLength() > 0) {
      Finish(true, std::string(response->GetBody(), response->GetBodyLength()));
      return;
    }
    Finish(false, std::string());
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    ok = false;
    done = false;
    document.clear();
  }
  void Finish(bool success, std::string body) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ok = success;
      done = true;
      document = std::move(body);
    }
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  bool ok = false;
  std::string document;
};

ServerPlaylistThreadSet::ServerPlaylistThreadSet(ThreadFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](const ServerPlaylistTask& task) { return std::make_unique<ServerPlaylistThread>(task); };
  }
}

ServerPlaylistThread* ServerPlaylistThreadSet::Find(const std::string& stream) const {
  auto found = threads_.find(stream);
  return found != threads_.end() ? found->second.thread.get() : nullptr;
}

std::string ServerPlaylistThreadSet::HashOf(const std::string& stream) const {
  auto found = threads_.find(stream);
  return found != threads_.end() ? found->second.hash : std::string();
}

void ServerPlaylistThreadSet::ApplyTasks(const std::vector<ServerPlaylistTask>& tasks) {
  // The sources are read by name, never as a registered consumer: without
  // this, a publish to an ingest-only application feeding a task would be
  // refused as reaching nothing. Named before the tasks start.
  LiveStreamManager::GetInstance().SetAppConsumers(kConsumerName, LiveSourceApps(tasks));
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second.thread->IsFinished()) {
      it->second.thread->Join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  std::set<std::string> remaining;
  for (const auto& [name, running] : threads_) remaining.insert(name);
  for (const ServerPlaylistTask& task : tasks) {
    const std::string hash = TaskHashText(task);
    auto found = threads_.find(task.Stream);
    if (found == threads_.end()) {
      Running running{hash, factory_(task)};
      ServerPlaylistThread* thread = running.thread.get();
      threads_.emplace(task.Stream, std::move(running));
      if (!thread->Start()) LogError("failed to start server playlist thread for stream=[%s]", task.Stream.c_str());
    } else if (found->second.hash != hash) {
      found->second.thread->UpdateTask(task);
      found->second.hash = hash;
    }
    remaining.erase(task.Stream);
  }
  for (const std::string& name : remaining) threads_[name].thread->RequestStop();
  for (const std::string& name : remaining) {
    threads_[name].thread->Join();
    threads_.erase(name);
  }
}

void ServerPlaylistThreadSet::StopAll() {
  for (auto& [name, running] : threads_) running.thread->RequestStop();
  for (auto& [name, running] : threads_) running.thread->Join();
  threads_.clear();
  LiveStreamManager::GetInstance().SetAppConsumers(kConsumerName, {});
}

ServerPlaylistSyncThread::ServerPlaylistSyncThread(Server* server)
    : ServerThread(server, "splstsync"), requestor_(std::make_shared<Requestor>()) {}

ServerPlaylistSyncThread::~ServerPlaylistSyncThread() {
  // A request may still be in flight on the requests processor: its
  // requestor must outlive this object, so it is kept for the process.
  std::lock_guard<std::mutex> lock(requestor_->mutex);
  if (!requestor_->done) {
    static std::vector<std::shared_ptr<Requestor>>* kept = new std::vector<std::shared_ptr<Requestor>>();
    kept->push_back(requestor_);
  }
}

bool ServerPlaylistSyncThread::Load() {
  requestor_->Reset();
  const std::string url = GetConfig().GetServerPlaylistSyncUrl();
  if (StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "http://")) {
    auto request = std::make_unique<UrlRequest>(kUrlRequestGet, url);
    bool sent = false;
    try {
      sent = GetServer()->GetRequestsProcessor().SendHttpRequest(std::move(request), requestor_.get());
    } catch (const std::exception&) {
      sent = false;
    }
    if (!sent) {
      LogError("failed to send server playlist request url=[%s]", url.c_str());
      return false;
    }
    return true;
  }
  struct stat info {};
  if (::stat(url.c_str(), &info) == 0) {
    std::string text;
    if (!ReadPlaylistFile(url, text, kPlaylistFileLimit)) {
      LogError("Failed to load server playlists. url=[%s]", url.c_str());
      return false;
    }
    requestor_->Finish(true, std::move(text));
    return true;
  }
  LogError("server_playlist_sync_url is neither file nor url. url=[%s]", url.c_str());
  return false;
}

void ServerPlaylistSyncThread::ParseDocument(int64_t& interval) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(requestor_->mutex);
    text = requestor_->document;
  }
  const int64_t configured = GetConfig().GetServerPlaylistSyncInterval();
  interval = configured;
  ServerPlaylistDocumentParser parser(configured);
  ServerPlaylistDocument document;
  if (!parser.ParseDocument(text, document)) return;
  interval = document.interval;
  threads_.ApplyTasks(document.tasks);
}

int ServerPlaylistSyncThread::Run() {
  using Clock = std::chrono::steady_clock;
  LogDebug("ServerPlaylistSyncThread started");
  int64_t interval = GetConfig().GetServerPlaylistSyncInterval();
  const Clock::time_point started = Clock::now();
  // The codec libraries load at start-up alongside this thread.
  while (Clock::now() - started < std::chrono::seconds(2) && !GetServer()->IsTranscoderEnabled() &&
         !IsExitRequested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Clock::time_point last_load{};
  bool loaded_once = false;
  while (!IsExitRequested()) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = last_load + std::chrono::milliseconds(interval);
    if (loaded_once && now < due) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(500)));
      continue;
    }
    bool ok = false;
    if (GetServer()->IsTranscoderEnabled()) {
      if (!Load()) {
        last_load = now;
        loaded_once = true;
        continue;
      }
      std::unique_lock<std::mutex> lock(requestor_->mutex);
      while (!requestor_->done && !IsExitRequested()) {
        requestor_->wake.wait_for(lock, std::chrono::milliseconds(500));
      }
      ok = requestor_->done && requestor_->ok;
    } else {
      threads_.StopAll();
      interval = GetConfig().GetServerPlaylistSyncInterval();
    }
    if (IsExitRequested()) break;
    if (ok) ParseDocument(interval);
    last_load = now;
    loaded_once = true;
  }
  threads_.StopAll();
  LogDebug("ServerPlaylistSyncThread stopped");
  return 0;
}
