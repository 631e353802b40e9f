#pragma once
// The DVR's rows in the start table: the live-stream observer, the main
// thread that records live streams into archives, the utility task that
// removes outdated content and the shutdown step that lets the archives go.
class ServerStartTable;

void AddDvrWiringRows(ServerStartTable& table);
