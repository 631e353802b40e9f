#pragma once
// The panel's rows of the start table: the stream checker switch (object
// 13) with the settings processor, and the rules file applied after the
// last HTTP worker.
class ServerStartTable;

void AddPanelServerRows(ServerStartTable& table);
