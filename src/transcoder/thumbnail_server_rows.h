#pragma once
// The thumbnail threads' places in the server's start: row 51 starts
// thumbnail_transmuxer_threads "thumbtmux" threads once the transcoder step
// has loaded the codec libraries and FFmpeg offers an MJPEG encoder; the
// step before "tranmain" then opens the thumbnail queue. Without threads the
// queue stays closed, so producers stop asking at once.
#include <cstdint>

class ServerStartTable;

// How many thumbnail threads to start: the setting (below 0 counts as 0)
// when the transcoder is on and can encode JPEGs, else none.
int ThumbnailThreadCount(bool transcoder_enabled, bool has_mjpeg_encoder, int32_t configured);

void AddThumbnailServerRows(ServerStartTable& table);
