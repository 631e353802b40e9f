#pragma once
// The MPEG-TS ingest's rows of the server start table: the camera registry
// (object row 8), the "mpeg2tscamera" threads (row 27), the "m2ts_udp_sender"
// output thread (row 45) and the clearing of the live stream manager once
// every thread has stopped.
class ServerStartTable;

void AddMpegtsServerRows(ServerStartTable& table);
