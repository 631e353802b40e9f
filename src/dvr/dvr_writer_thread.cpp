#include "dvr/dvr_writer_thread.h"

#include "core/base/logger.h"
#include "dvr/dvr_context.h"
#include "core/server/server.h"

DvrWriterThread::DvrWriterThread(std::string key, Server* server, ITimeService* time_service)
    : ServerThread(server, ""), key_(std::move(key)), time_service_(time_service) {}

DvrWriterThread::~DvrWriterThread() = default;

void DvrWriterThread::DropContexts() {
  std::vector<DvrContextPtr> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& context : added_) held.push_back(std::move(context));
    for (auto& context : removed_) held.push_back(std::move(context));
    for (auto& [context, priority] : updated_) held.push_back(std::move(context));
    for (auto& [context, settings] : settings_updated_) held.push_back(std::move(context));
    added_.clear();
    removed_.clear();
    updated_.clear();
    settings_updated_.clear();
  }
  for (auto& [name, context] : contexts_) held.push_back(std::move(context));
  contexts_.clear();
  for (const DvrContextPtr& context : held) {
    if (!context) continue;
    context->SetWriterThread(nullptr);
    context->SetNextWriterThread(nullptr);
  }
}

void DvrWriterThread::AddContext(DvrContextPtr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  added_.push_back(std::move(context));
}

void DvrWriterThread::RemoveContext(DvrContextPtr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  removed_.push_back(std::move(context));
}

void DvrWriterThread::UpdateContextPriority(DvrContextPtr context, int32_t priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  updated_.emplace_back(std::move(context), priority);
}

void DvrWriterThread::UpdateContextSettings(DvrContextPtr context, const DvrStreamSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_updated_.emplace_back(std::move(context), settings);
}

bool DvrWriterThread::HasNoPendingRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_.empty() && removed_.empty() && updated_.empty() && settings_updated_.empty();
}

std::vector<std::string> DvrWriterThread::GetContextNames() const {
  std::vector<std::string> names;
  names.reserve(contexts_.size());
  for (const auto& [name, context] : contexts_) names.push_back(name);
  return names;
}

int DvrWriterThread::Run() {
  const std::string log_name = "dvr-" + key_;
  SetLogThreadName(log_name.c_str());
  LogDebug("thread started");
  do {
    if (IsExitRequested()) {
      LogDebug("exit requested");
      break;
    }
    if (GetServer()->WaitExitMs(pass_interval_ms_.load(std::memory_order_relaxed))) {
      LogDebug("exit requested");
      break;
    }
    ApplyPendingChanges();
    ProcessContexts();
  } while (!stop_requested_.load(std::memory_order_acquire));

  std::vector<DvrContextPtr> added, removed;
  std::vector<std::pair<DvrContextPtr, int32_t>> updated;
  std::vector<std::pair<DvrContextPtr, DvrStreamSettings>> settings_updated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added.swap(added_);
    removed.swap(removed_);
    updated.swap(updated_);
    settings_updated.swap(settings_updated_);
  }
  // Contexts whose last reference is held here store their open segments
  // in their destructors, on this thread and outside the lock.
  added.clear();
  removed.clear();
  updated.clear();
  settings_updated.clear();
  contexts_.clear();
  LogDebug("thread stopped");
  finished_.store(true, std::memory_order_release);
  return 0;
}

void DvrWriterThread::ApplyPendingChanges() {
  std::vector<DvrContextPtr> added, removed;
  std::vector<std::pair<DvrContextPtr, int32_t>> updated;
  std::vector<std::pair<DvrContextPtr, DvrStreamSettings>> settings_updated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added.swap(added_);
    removed.swap(removed_);
    updated.swap(updated_);
    settings_updated.swap(settings_updated_);
  }
  // Additions before removals: a context added and removed before this pass
  // is never processed. Priority and settings apply to the queued object
  // whether or not it is (still) served here; it is not processed now.
  std::vector<DvrContextPtr> released;
  for (DvrContextPtr& context : added) {
    DvrContextPtr& slot = contexts_[context->GetStreamName()];
    if (slot && slot != context) released.push_back(std::move(slot));
    slot = std::move(context);
  }
  for (auto& [context, priority] : updated) context->SetPriority(priority);
  for (auto& [context, settings] : settings_updated) context->UpdateSettings(settings);
  for (const DvrContextPtr& context : removed) {
    const auto found = contexts_.find(context->GetStreamName());
    if (found != contexts_.end() && found->second == context) {
      released.push_back(std::move(found->second));
      contexts_.erase(found);
    }
  }
  // Releasing may run a context's destructor (it stores its open segments):
  // after the lock, so the queueing threads never wait on the disk.
}

void DvrWriterThread::ProcessContexts() {
  for (const auto& [name, context] : contexts_) {
    LogDebug("processing stream='%s'", name.c_str());
    context->Process();
  }
  passes_.fetch_add(1, std::memory_order_relaxed);
}
