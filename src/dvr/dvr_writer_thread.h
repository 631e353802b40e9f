#pragma once
// A thread that records several streams: once per pass (about a second) it
// applies what other threads queued for it and runs one DvrContext::Process
// for each of its contexts, in the order of their names.
//
// Hand-over: other threads never touch the set of contexts. They queue
// additions, removals, priority and settings changes under the writer's
// lock; the writer applies them at the start of its next pass. A context is
// therefore processed by one thread only, and a removed one is let go by
// the writer before its owner drops it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/server/server_thread.h"
#include "dvr/dvr_context.h"

class ITimeService;

class DvrWriterThread : public ServerThread {
 public:
  DvrWriterThread(std::string key, Server* server, ITimeService* time_service);
  ~DvrWriterThread() override;

  void AddContext(DvrContextPtr context);
  void RemoveContext(DvrContextPtr context);
  // The new priority is applied at the next pass.
  void UpdateContextPriority(DvrContextPtr context, int32_t priority);
  // The new settings (DvrContext::UpdateSettings) are applied at the next
  // pass.
  void UpdateContextSettings(DvrContextPtr context, const DvrStreamSettings& settings);
  // True once everything queued so far has been applied.
  bool HasNoPendingRequests() const;
  const std::string& GetKey() const { return key_; }
  // Handed over by the DVR main thread; the loop itself does not use it.
  ITimeService* GetTimeService() const { return time_service_; }
  void RequestStop() { stop_requested_.store(true, std::memory_order_release); }
  bool IsStopped() const { return finished_.load(std::memory_order_acquire); }

  int Run() override;
  // The thread's own steps (tests drive them directly).
  void ApplyPendingChanges();
  void ProcessContexts();

  // The wait between passes (1000 ms; tests shorten it).
  void SetPassInterval(int milliseconds) { pass_interval_ms_.store(milliseconds, std::memory_order_relaxed); }
  // Names of the contexts served; on the writer's thread only (or while it
  // does not run).
  std::vector<std::string> GetContextNames() const;
  uint64_t GetPassCount() const { return passes_.load(std::memory_order_relaxed); }
  // Lets go of every context, served or queued; only once the thread no
  // longer runs. Contexts point back at their writer, so the owner breaks
  // that cycle here when it goes.
  void DropContexts();

 private:
  const std::string key_;
  ITimeService* time_service_;
  std::map<std::string, DvrContextPtr> contexts_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::vector<DvrContextPtr> added_;
  std::vector<DvrContextPtr> removed_;
  std::vector<std::pair<DvrContextPtr, int32_t>> updated_;
  std::vector<std::pair<DvrContextPtr, DvrStreamSettings>> settings_updated_;
  std::atomic<int> pass_interval_ms_{1000};
  std::atomic<uint64_t> passes_{0};
};

using DvrWriterThreadPtr = std::shared_ptr<DvrWriterThread>;
