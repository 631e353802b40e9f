#pragma once
// What live packaging adds to the server's start table: the publish
// notifier (object row 16), handed to the live stream registry, its 500-ms
// utility task, and the JPEG thumbnail queue (a start step before the DVR
// main thread), held by the server and the registry.
class PubUnpubNotificationsManager;
class ServerStartTable;
class StartContext;

void AddLiveServerRows(ServerStartTable& table);

// The run's publish notifier once row 16 made it (null before); the
// pay-per-view settings carry its URL and token.
PubUnpubNotificationsManager* FindPublishNotifier(const StartContext& run);
