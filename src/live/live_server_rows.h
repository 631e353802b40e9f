#pragma once
// What live packaging adds to the server's start table: the publish
// notifier (object row 16), handed to the live stream registry, and its
// 500-ms utility task.
class ServerStartTable;

void AddLiveServerRows(ServerStartTable& table);
