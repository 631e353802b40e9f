#pragma once
// The core's own rows of the start table: the listener thread (21), the
// utility thread (22) with the management access log rotation task, and the
// pipe logger thread (50). The top-level program adds them with every other
// subsystem's rows.
class ServerStartTable;

void AddCoreServerRows(ServerStartTable& table);
