#pragma once
// The MPEG-TS rows of the server start table: the camera registry (object
// row 8), the "mpeg2tscamera" threads (row 27), the output threads
// "m2ts_srt_sender" (row 43), "m2ts_srt_server" (row 44) and
// "m2ts_udp_sender" (row 45), and the clearing of the live stream manager
// once every thread has stopped.
class ServerStartTable;

void AddMpegtsServerRows(ServerStartTable& table);
