#include "dvr/dvr_main_thread.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/server/server.h"

std::string GetDvrWriterThreadKey(const std::string& thread_name, const std::string& stream_key, uint32_t count) {
  if (count <= 1 || thread_name != "default") return thread_name;
  return "default" + std::to_string(Utils::Md5FirstWordModulo(stream_key, count));
}

DvrMainThread::DvrMainThread(Server* server, ITimeService* time_service, DvrManager* manager)
    : ServerThread(server, ""),
      manager_(manager ? *manager : DvrManager::Instance()),
      time_service_(time_service) {}

DvrMainThread::~DvrMainThread() {
  // Writers and contexts hold each other; unlink them so both are freed.
  for (auto& [key, writer] : writer_threads_) writer->DropContexts();
  for (auto& writer : stopping_writers_) writer->DropContexts();
  for (auto& [name, context] : contexts_) {
    context->SetWriterThread(nullptr);
    context->SetNextWriterThread(nullptr);
  }
}

bool DvrMainThread::StartWriter(DvrWriterThread& writer) { return writer.Start(); }

int DvrMainThread::Run() {
  SetLogThreadName("dvrmain");
  LogDebug("DvrMainThread started");
  last_check_ = 0;
  for (;;) {
    if (IsExitRequested()) {
      LogDebug("exit requested");
      break;
    }
    if (!ProcessPendingContextChanges()) {
      // The old writer applies the removal within its next pass; a short
      // wait keeps this loop from spinning meanwhile.
      if (GetServer()->WaitExitMs(10)) {
        LogDebug("exit requested");
        break;
      }
      continue;
    }
    CheckSettings();
    JoinStoppedWriters();
    if (Sleep(1)) {
      LogDebug("exit requested");
      break;
    }
  }
  JoinAllWriters();
  LogDebug("DvrMainThread stopped");
  return 0;
}

void DvrMainThread::CheckSettings() {
  const int64_t now = time_service_ ? time_service_->Now() : 0;
  const int64_t elapsed = now - last_check_;
  if (elapsed < 0 || elapsed > 1) manager_.RunQueuedDeletions();
  if (elapsed < 0 || elapsed > 3) {
    DvrManager::SettingsMap settings;
    DvrManager::LiveStreamMap live_streams;
    if (manager_.GetSettingsIfChanged(settings_version_, settings, live_streams)) SyncSettings(settings, live_streams);
    last_check_ = now;
  }
}

void DvrMainThread::JoinStoppedWriters() {
  for (auto it = stopping_writers_.begin(); it != stopping_writers_.end();) {
    if ((*it)->IsStopped()) {
      (*it)->Join();
      it = stopping_writers_.erase(it);
    } else {
      ++it;
    }
  }
}

void DvrMainThread::JoinAllWriters() {
  for (auto& [key, writer] : writer_threads_) {
    writer->RequestStop();
    writer->Join();
  }
  writer_threads_.clear();
  for (auto& writer : stopping_writers_) writer->Join();
  stopping_writers_.clear();
}

bool DvrMainThread::ProcessPendingContextChanges() {
  if (pending_changes_.empty()) return true;
  for (auto it = pending_changes_.begin(); it != pending_changes_.end();) {
    const DvrWriterThreadPtr writer = it->context->GetWriterThread();
    if (writer && !writer->HasNoPendingRequests()) {
      ++it;
      continue;
    }
    if (it->kind == 0) {
      it->context->SwitchToNextWriterThread();
      if (auto next = it->context->GetWriterThread()) next->AddContext(it->context);
    }
    it = pending_changes_.erase(it);
  }
  return pending_changes_.empty();
}

void DvrMainThread::SyncSettings(const DvrManager::SettingsMap& settings,
                                 const DvrManager::LiveStreamMap& live_streams) {
  LogDebug("DvrMainThread::SyncSettings");
  std::set<std::string> used_writers;
  std::set<std::string> recorded;
  DvrManager::ArchiveList to_load;
  manager_.LoadArchives(to_load);
  const uint32_t count =
      writer_count_ != 0 ? writer_count_ : static_cast<uint32_t>(std::max(1, GetConfig().GetDvrDefaultWriterThreads()));

  for (const auto& [key, buffer] : live_streams) {
    if (!buffer) continue;
    auto entry = settings.find(key);
    if (entry == settings.end()) entry = settings.find(buffer->GetApp() + "/");
    if (entry == settings.end()) continue;
    const DvrStreamSettings& stream_settings = entry->second;
    if (stream_settings.read_only) continue;

    const std::string writer_key = GetDvrWriterThreadKey(stream_settings.thread_name, key, count);
    auto writer_it = writer_threads_.find(writer_key);
    if (writer_it == writer_threads_.end()) {
      auto writer = std::make_shared<DvrWriterThread>(writer_key, GetServer(), time_service_);
      if (writer_pass_ms_ != 0) writer->SetPassInterval(writer_pass_ms_);
      if (!StartWriter(*writer)) {
        // Not kept: the stream is tried again at the next check.
        LogError("failed to start dvr writer thread key='%s'", writer_key.c_str());
        settings_version_ = 0;
        continue;
      }
      writer_it = writer_threads_.emplace(writer_key, std::move(writer)).first;
    }
    const DvrWriterThreadPtr& writer = writer_it->second;
    used_writers.insert(writer_key);

    auto context_it = contexts_.find(key);
    if (context_it == contexts_.end()) {
      std::shared_ptr<DvrArchive> archive = manager_.GetArchive(key);
      if (!archive) archive = manager_.CreateArchive(buffer->GetApp(), buffer->GetStream());
      if (!archive) {
        LogError("failed to create dvr archive for stream='%s/%s'", buffer->GetApp().c_str(),
                 buffer->GetStream().c_str());
        continue;
      }
      auto context = std::make_shared<DvrContext>(buffer, stream_settings, archive);
      context->SetWriterThread(writer);
      contexts_[key] = context;
      writer->AddContext(context);
      recorded.insert(key);
      continue;
    }

    const DvrContextPtr context = context_it->second;
    const DvrWriterThreadPtr current = context->GetWriterThread();
    if (context->GetStreamBuffer() != buffer) {
      // Published anew: the old context goes now, the new one follows at
      // the next check.
      if (current) current->RemoveContext(context);
      pending_changes_.push_back({1, context});
      contexts_.erase(context_it);
      settings_version_ = 0;
      continue;
    }
    // Compared by writer key rather than by thread name: with several
    // default writers the context's writer is "defaultN" while the settings
    // say "default".
    if (!current || current->GetKey() != writer_key) {
      context->SetNextWriterThread(writer);
      if (current) current->RemoveContext(context);
      pending_changes_.push_back({0, context});
    } else {
      const DvrStreamSettings old = context->GetSettings();
      // Changes travel through the writer's queue: the writer applies them
      // between passes, never while it records.
      if (stream_settings.priority != context->GetPriority()) {
        current->UpdateContextPriority(context, stream_settings.priority);
      }
      if (stream_settings.segment_duration != old.segment_duration ||
          stream_settings.drop_invalid_segments != old.drop_invalid_segments ||
          stream_settings.keep_proto_timestamps != old.keep_proto_timestamps ||
          stream_settings.id3_info != old.id3_info) {
        current->UpdateContextSettings(context, stream_settings);
      }
    }
    recorded.insert(key);
  }

  for (auto it = contexts_.begin(); it != contexts_.end();) {
    if (recorded.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (auto writer = it->second->GetWriterThread()) writer->RemoveContext(it->second);
    pending_changes_.push_back({1, it->second});
    it = contexts_.erase(it);
  }

  for (auto it = writer_threads_.begin(); it != writer_threads_.end();) {
    if (used_writers.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second->RequestStop();
    stopping_writers_.push_back(it->second);
    it = writer_threads_.erase(it);
  }

  manager_.ReloadArchives(to_load, [this] { return IsExitRequested(); });
}
