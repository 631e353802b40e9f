#pragma once
// The re-publisher threads in the server's start table: row 37,
// "rtmppublisher1".."rtmppublisherN" for rtmp_publisher_threads.
class ServerStartTable;

void AddRtmpPublisherRows(ServerStartTable& table);
