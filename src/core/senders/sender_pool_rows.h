#pragma once
// Start-table rows of a sender pool, for the protocol modules that
// instantiate SenderThread with their sender: the step that makes the pool's
// queue on the run's frame, and the row of its numbered threads.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/cache/data_cache.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

struct SenderPoolSettings {
  using Setting = int32_t (Config::*)() const;
  int row = 0;
  const char* name = "";  // numbered from 1
  Setting threads = nullptr;
  Setting max_sessions = nullptr;
  const char* failure_text = "";
};

// Makes the pool's queue (threads x per-thread maximum) at position; the
// accepting thread and the pool find it with run.Find.
template <class Context>
void AddSenderQueueStep(ServerStartTable& table, StartPosition position, SenderPoolSettings pool) {
  table.AddStep(position, [pool](StartContext& run) {
    const Config& config = GetConfig();
    run.Keep(std::make_unique<SessionContextQueue<Context>>(
        QueueCapacity((config.*pool.threads)(), (config.*pool.max_sessions)())));
    return true;
  });
}

// The pool's threads; queue gives the pool's queue (null fails the start).
template <class Sender, class Context, class QueueOf>
void AddSenderPoolRow(ServerStartTable& table, SenderPoolSettings pool, QueueOf queue_of,
                      IAdvertisingObserverRegistry* advertising) {
  ThreadRow row;
  row.number = pool.row;
  row.name = pool.name;
  row.numbering = ThreadNumbering::kFromOne;
  row.count = [pool](StartContext&) { return (GetConfig().*pool.threads)(); };
  row.create = [pool, queue_of, advertising](StartContext& run, const std::string& name,
                                            int) -> std::unique_ptr<ServerThread> {
    SessionContextQueue<Context>* queue = queue_of(run);
    if (queue == nullptr) return nullptr;
    Server& server = run.GetServer();
    auto thread = std::make_unique<SenderThread<Sender, Context>>(
        &server, name, run.GetTimeService(), *queue, server.GetSessionManager(),
        (GetConfig().*pool.max_sessions)(), run.Find<DataCache>());
    thread->SetAdvertisingRegistry(advertising);
    return thread;
  };
  row.failure_text = pool.failure_text;
  table.AddThread(std::move(row));
}
