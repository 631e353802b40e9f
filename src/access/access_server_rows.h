#pragma once
class ServerStartTable;

// The access-control objects of the start table: the pay-per-view state
// (object row 6), which the server hands to everyone who asks whether a
// client is denied.
void AddAccessServerRows(ServerStartTable& table);
