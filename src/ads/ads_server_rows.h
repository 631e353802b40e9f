#pragma once
// What advertising adds to the server's start table.
class ServerStartTable;

// Object row 15: the advertisement playlist cache, kept on the run's frame
// (StartContext::Find<AdvertisingPlaylistCache>).
void AddAdvertisingServerRows(ServerStartTable& table);
