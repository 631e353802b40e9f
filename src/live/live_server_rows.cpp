#include "live/live_server_rows.h"

#include <algorithm>
#include <memory>

#include "core/base/config.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/thumbnail_requests_queue.h"
#include "live/live_pull_manager.h"
#include "live/pub_unpub_notifications_manager.h"

namespace {

// Owned by the run; the registry forgets it before it goes.
struct PublishNotifierHolder {
  explicit PublishNotifierHolder(Server& server) : notifier(server) {
    LiveStreamManager::GetInstance().SetNotificationsManager(&notifier);
  }
  ~PublishNotifierHolder() { LiveStreamManager::GetInstance().SetNotificationsManager(nullptr); }
  PubUnpubNotificationsManager notifier;
};

}  // namespace

PubUnpubNotificationsManager* FindPublishNotifier(const StartContext& run) {
  PublishNotifierHolder* holder = run.Find<PublishNotifierHolder>();
  return holder == nullptr ? nullptr : &holder->notifier;
}

void AddLiveServerRows(ServerStartTable& table) {
  // The on-demand pulls: row 32, live_pull_threads threads "livepull".
  ThreadRow pulls;
  pulls.number = ThreadRows::kLivePull;
  pulls.name = "livepull";
  pulls.count = [](StartContext&) {
    const int count = std::max(1, GetConfig().GetLivePullThreads());
    LivePullManager::Instance().SetThreadCount(count);
    return count;
  };
  pulls.create = [](StartContext& run, const std::string&, int index) -> std::unique_ptr<ServerThread> {
    return std::make_unique<LivePullThread>(&run.GetServer(), run.GetTimeService(), index);
  };
  pulls.failure_text = "failed to create LIVEPULL thread";
  table.AddThread(std::move(pulls));

  table.AddObject(ObjectRows::kPublishNotifier, [](StartContext& run) {
    run.Keep(std::make_unique<PublishNotifierHolder>(run.GetServer()));
  });
  // Made before the DVR writers can ask for JPEGs; it stays closed until the
  // transcoder has thumbnail threads to serve it.
  table.AddStep(StartSteps::kThumbnailQueue, [](StartContext& run) {
    auto queue = std::make_shared<ThumbnailRequestsQueue>(
        QueueCapacity(GetConfig().GetThumbnailTransmuxerThreads(), kThumbnailRequestsPerThread));
    run.GetServer().SetThumbnailQueue(queue);
    LiveStreamManager::GetInstance().SetThumbnailRequestQueue(std::move(queue));
    return true;
  });
  table.AddUtilityTask([](StartContext& run) {
    PublishNotifierHolder* holder = run.Find<PublishNotifierHolder>();
    PubUnpubNotificationsManager* notifier = holder == nullptr ? nullptr : &holder->notifier;
    return UtilityTask{.slot = UtilityTaskSlots::kPublishNotifications,
                       .condition = [notifier] { return notifier != nullptr && notifier->IsEnabled(); },
                       .action = [notifier] {
                         notifier->ProcessQueue();
                         return false;
                       }};
  });
}
