#pragma once
// Hands the live stream core the implementations it reaches through its
// interfaces: the packager state of each new stream, the chunk rings of the
// HTTP live outputs and the Icecast live output.
class ServerStartTable;

void AddLiveWiringRows(ServerStartTable& table);
