#include "vod/mp4_loader_impl.h"
#include "vod/mp4_vod_makers_impl.h"
#include "vod/mp4_dash_impl.h"

// The loader over memory: mapped files and regions, cache items, segments
// read into memory.
template class BaseMP4Loader<MemoryMP4Source>;
template class Mp4Parser<MemoryMP4Source>;
