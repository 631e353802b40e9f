#pragma once
// SRT's rows of the server start table: loading libsrt (and srt_startup)
// before row 25, the "srtpull" (25) and "srtlisten" (26) threads when the
// library loaded, and srt_cleanup with the unloading at shutdown.
class ServerStartTable;

void AddSrtServerRows(ServerStartTable& table);
