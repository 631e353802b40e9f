#pragma once
// The start-table rows of WHIP ingest: the session queue (object row 17,
// lent to the manager), the working thread's Init step and its thread row
// "iwhipwebrtc" (both only with webrtc_whip_support). Registered by the
// top-level program, which also installs the manager behind the core's
// WHIP seam.
class ServerStartTable;

void AddWhipServerRows(ServerStartTable& table);
