#include "playlists/playlists_server_rows.h"

#include <memory>
#include <string>

#include "core/base/config.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "playlists/server_playlist_sync_thread.h"

void AddServerPlaylistRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kServerPlaylistSync;
  row.name = "splstsync";
  row.count = [](StartContext&) { return GetConfig().GetServerPlaylistSyncUrl().empty() ? 0 : 1; };
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<ServerPlaylistSyncThread>(&run.GetServer());
  };
  row.failure_text = "failed to create server_playlist_sync_thread thread";
  table.AddThread(std::move(row));
}
