#pragma once
// The thread ("dvrmain") that turns the manager's settings and live streams
// into running work: every few seconds it creates, moves, updates and drops
// the writer contexts of recorded streams, spreads them over the writer
// threads, starts the writers needed and stops the others, and runs the
// archive deletions queued by the panel.
//
// A context leaves a writer only through that writer's queue: a move or a
// drop waits in pending_changes_ until the old writer has applied the
// removal, so no stream is ever recorded by two writers at once.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/server/server_thread.h"
#include "dvr/dvr_context.h"
#include "dvr/dvr_manager.h"
#include "dvr/dvr_writer_thread.h"

class ITimeService;

// The writer key that records stream_key: the thread name itself, or with
// several default writers ("default") "default" + the first four MD5 bytes
// of the stream key (big-endian) modulo count.
std::string GetDvrWriterThreadKey(const std::string& thread_name, const std::string& stream_key, uint32_t count);

class DvrMainThread : public ServerThread {
 public:
  DvrMainThread(Server* server, ITimeService* time_service, DvrManager* manager = nullptr);
  ~DvrMainThread() override;

  int Run() override;
  // The steps of a pass (tests drive them directly).
  void SyncSettings(const DvrManager::SettingsMap& settings, const DvrManager::LiveStreamMap& live_streams);
  // True when no move or drop is pending any more.
  bool ProcessPendingContextChanges();
  // One settings check as the loop runs it.
  void CheckSettings();
  // Joins the writers that reported stopped; at the end every writer.
  void JoinStoppedWriters();
  void JoinAllWriters();

  // The number of default writers (0: dvr_default_writer_threads).
  void SetDefaultWriterCount(uint32_t count) { writer_count_ = count; }
  // The pass interval handed to new writers (0: their own, one second).
  void SetWriterPassInterval(int milliseconds) { writer_pass_ms_ = milliseconds; }

  const std::map<std::string, DvrWriterThreadPtr>& GetWriterThreads() const { return writer_threads_; }
  const std::map<std::string, DvrContextPtr>& GetContexts() const { return contexts_; }
  size_t GetPendingChangeCount() const { return pending_changes_.size(); }
  size_t GetStoppingWriterCount() const { return stopping_writers_.size(); }
  uint64_t GetSettingsVersion() const { return settings_version_; }

 protected:
  // Starts a new writer (tests refuse some).
  virtual bool StartWriter(DvrWriterThread& writer);

 private:
  struct PendingContextChange {
    int kind = 0;  // 0 move to the next writer, 1 drop
    DvrContextPtr context;
  };

  DvrManager& manager_;
  std::map<std::string, DvrWriterThreadPtr> writer_threads_;
  std::list<PendingContextChange> pending_changes_;
  std::map<std::string, DvrContextPtr> contexts_;
  ITimeService* time_service_;
  std::list<DvrWriterThreadPtr> stopping_writers_;
  uint64_t settings_version_ = 0;
  int64_t last_check_ = 0;
  uint32_t writer_count_ = 0;
  int writer_pass_ms_ = 0;
};
