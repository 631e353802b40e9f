#pragma once
// The transcoder's places in the server's start: the thumbnail threads
// (row 51, with the queue opening before row 52) and the transcoder main
// thread "tranmain" (row 52), both only when the transcoder step enabled
// transcoding.
class ServerStartTable;

void AddTranscoderServerRows(ServerStartTable& table);
