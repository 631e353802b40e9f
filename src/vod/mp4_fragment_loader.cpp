#include "vod/mp4_fragment_source.h"
#include "vod/mp4_loader_impl.h"
#include "vod/mp4_vod_makers_impl.h"
#include "vod/mp4_dash_impl.h"

// The loader over a remote file held as cache fragments: the same parsers
// and makers, every read tested for the presence of its fragments.
template class BaseMP4Loader<FragmentedMP4File>;
template class Mp4Parser<FragmentedMP4File>;
