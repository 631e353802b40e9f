#pragma once
// The server playlist rows of the start table: the "splstsync" thread, only
// when server_playlist_sync_url is set.
class ServerStartTable;

void AddServerPlaylistRows(ServerStartTable& table);
