#pragma once
// What live packaging adds to the server's start table: the publish
// notifier (object row 16), handed to the live stream registry, its 500-ms
// utility task, and the JPEG thumbnail queue (a start step before the DVR
// main thread), held by the server and the registry.
class ServerStartTable;

void AddLiveServerRows(ServerStartTable& table);
