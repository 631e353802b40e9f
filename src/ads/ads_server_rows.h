#pragma once
// What advertising adds to the server's start table.
class ServerStartTable;

// Object row 15: the advertisement playlist cache, kept on the run's frame
// (StartContext::Find<AdvertisingPlaylistCache>), with the sessions' chunk
// maker over it (StartContext::Find<AdvertisingChunkMaker>). With advertising_url set,
// thread rows "advd" (downloads of remote contents), "adtmux" 1..N (the
// advertisement jobs, from the queue the step before them makes) and "advh"
// (the rules document and the session rules).
void AddAdvertisingServerRows(ServerStartTable& table);
