#include "rtsp/rtsp_publisher_rows.h"

#include <memory>

#include "core/server/server_start_table.h"
#include "rtsp/rtsp_publisher_thread.h"

void AddRtspPublisherRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kRtspPublisher;
  row.name = "rtsppublisher";
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<RtspPublisherThread>(&run.GetServer(), run.GetTimeService());
  };
  row.failure_text = "failed to create RTSPPUBLISHER thread";
  table.AddThread(std::move(row));
}
