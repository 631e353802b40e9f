#pragma once
// The codec libraries' places in the server's start and shutdown: loaded at
// the transcoder step (which sets the transcoder-enabled flag the thumbnail
// and transcoder rows test), unloaded at shutdown.
class ServerStartTable;

void AddCodecServerRows(ServerStartTable& table);
