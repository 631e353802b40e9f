#include "whip/whip_server_rows.h"

#include <memory>

#include "core/base/config.h"
#include "core/seams/whip_sessions.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "whip/input_whip_webrtc_working_thread.h"
#include "whip/whip_session_manager.h"

namespace {

constexpr uint64_t kWhipQueueCapacity = 250;

// Kept for the run: the manager lets go of the queue (and the HTTP side of
// the manager) before the queue is freed.
struct WhipQueueSlot {
  WhipQueueSlot() : queue(kWhipQueueCapacity) {
    WhipSessionManager::Instance().SetSessionQueue(&queue);
    SetWhipSessions(&WhipSessionManager::Instance());
  }
  ~WhipQueueSlot() {
    SetWhipSessions(nullptr);
    WhipSessionManager::Instance().SetSessionQueue(nullptr);
  }
  WhipSessionQueue queue;
};

// The thread made and initialised by the step, started by the row after it.
struct WhipThreadSlot {
  std::unique_ptr<InputWhipWebRTCWorkingThread> thread;
};

}  // namespace

void AddWhipServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kWhipSessionQueue, [](StartContext& run) { run.Keep(std::make_unique<WhipQueueSlot>()); });
  table.AddStep(StartSteps::kWhipInit, [](StartContext& run) {
    if (!GetConfig().GetWebrtcWhipSupport()) return true;
    WhipQueueSlot* queue = run.Find<WhipQueueSlot>();
    auto thread = std::make_unique<InputWhipWebRTCWorkingThread>(&run.GetServer(),
                                                                 queue != nullptr ? &queue->queue : nullptr);
    if (!thread->Init()) return false;
    run.Keep(std::make_unique<WhipThreadSlot>())->thread = std::move(thread);
    return true;
  });
  ThreadRow row;
  row.number = ThreadRows::kWhip;
  row.name = "iwhipwebrtc";
  row.count = [](StartContext& run) {
    WhipThreadSlot* slot = run.Find<WhipThreadSlot>();
    return GetConfig().GetWebrtcWhipSupport() && slot != nullptr && slot->thread ? 1 : 0;
  };
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    WhipThreadSlot* slot = run.Find<WhipThreadSlot>();
    if (slot == nullptr) return nullptr;
    return std::move(slot->thread);
  };
  row.failure_text = "failed to create input_whip_working_thread thread";
  table.AddThread(std::move(row));
}
