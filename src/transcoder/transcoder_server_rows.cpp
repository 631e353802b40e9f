#include "transcoder/transcoder_server_rows.h"

#include <memory>
#include <string>
#include <utility>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "transcoder/thumbnail_server_rows.h"
#include "transcoder/transcoder_main_thread.h"

void AddTranscoderServerRows(ServerStartTable& table) {
  AddThumbnailServerRows(table);

  ThreadRow row;
  row.number = ThreadRows::kTranscoderMain;
  row.name = "tranmain";
  row.count = [](StartContext& run) { return run.GetServer().IsTranscoderEnabled() ? 1 : 0; };
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<TranscoderMainThread>(&run.GetServer(), run.GetTimeService());
  };
  row.failure_text = "failed to create transcoder_main_thread thread";
  table.AddThread(std::move(row));
}
