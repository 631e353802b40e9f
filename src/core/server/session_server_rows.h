#pragma once
// The start-table rows of the connection statistics and the session
// registry: objects 4 and 9, the sessions file at start and at the end of
// the main wait, the expiry sweeps of the utility thread.
class IAdvertisingSessions;
class ServerStartTable;

// advertising (may be null) gets the registry's finished sessions and makes
// its advertising contexts.
void AddSessionServerRows(ServerStartTable& table, IAdvertisingSessions* advertising);
