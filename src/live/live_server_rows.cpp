#include "live/live_server_rows.h"

#include <memory>

#include "core/live/live_stream_manager.h"
#include "core/server/server_start_table.h"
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

void AddLiveServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kPublishNotifier, [](StartContext& run) {
    run.Keep(std::make_unique<PublishNotifierHolder>(run.GetServer()));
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
