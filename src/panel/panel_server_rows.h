#pragma once
// The panel's rows of the start table: the stream checker switch (object
// 13) with the settings processor, the rules file applied after the last
// HTTP worker, and the threads "sync" (row 24) and "logger" (row 40).
class ServerStartTable;

void AddPanelServerRows(ServerStartTable& table);
