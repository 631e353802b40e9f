#pragma once
// An MPEG-TS ad chunk placed on a live stream's timeline: players that
// ignore EXT-X-DISCONTINUITY (mpv's HLS reader) read timestamps that go on
// from the live chunk before the break instead of starting again at the
// ad's own 0.
#include <cstdint>

// Adds one amount to every PTS, DTS and PCR of the chunk (the 33-bit
// clock), so that its earliest PTS becomes start_90k. False, with the bytes
// unchanged, when they are not whole 188-byte packets or carry no PTS.
bool ShiftMpegtsChunkTimestamps(uint8_t* data, uint32_t size, uint64_t start_90k);
