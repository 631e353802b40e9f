#include "rtmp/rtmp_publisher_rows.h"

#include <algorithm>
#include <memory>

#include "core/base/config.h"
#include "core/server/server_start_table.h"
#include "live/live_publish_manager.h"
#include "rtmp/rtmp_publisher_thread.h"

void AddRtmpPublisherRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kRtmpPublishers;
  row.name = "rtmppublisher";
  row.numbering = ThreadNumbering::kFromOne;
  row.count = [](StartContext&) {
    const int count = std::max(1, GetConfig().GetRtmpPublisherThreads());
    // Jobs are spread over exactly the threads that run.
    GetRtmpPublishManager().SetThreadCount(count);
    return count;
  };
  row.create = [](StartContext& run, const std::string&, int index) -> std::unique_ptr<ServerThread> {
    return std::make_unique<RtmpPublisherThread>(&run.GetServer(), run.GetTimeService(), index);
  };
  row.failure_text = "failed to create RTMPPUBLISHER thread";
  table.AddThread(std::move(row));
}
