#pragma once
// Single-frame previews of stored DVR video segments: a stand-alone MP4
// file of the segment's first frame (the "dvr_thumbnail" answers) and an
// fMP4 media segment whose one frame lasts the whole stored segment (the
// segments of the fMP4 I-frame lists). The first sample of every stored
// segment is a sync sample, which the loader checks in the segment's sidx.
//
// Both read the segment in place and write straight into out's storage;
// false, logged, when the segment or init does not load or has nothing to
// show. Stateless: any dvrtmux thread may call them.
#include <cstdint>

class SocketBuffer;

bool CreateMp4Thumbnail(SocketBuffer& out, const uint8_t* init, uint64_t init_size, const uint8_t* segment,
                        uint64_t segment_size);
bool CreateFmp4ThumbnailSegment(SocketBuffer& out, const uint8_t* segment, uint64_t segment_size);
