#pragma once
// The one place where the subsystems' rows enter the server's start table
// (see src/core/server/server_start_table.h for the kinds of rows and their order).
class ServerStartTable;

void RegisterServerRows(ServerStartTable& table);
