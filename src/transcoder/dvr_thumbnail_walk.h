#pragma once
// Reading a stored DVR video segment for its thumbnail: which decoder the
// init segment's first video track needs, and the samples of the media
// segment's first run in order. Both read through the MP4 loader and throw
// its exceptions; neither calls a codec library, so the walk can be fed
// any bytes.
#include <cstdint>
#include <functional>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "vod/mp4_loader.h"

struct DvrThumbnailCodec {
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  const uint8_t* config = nullptr;  // avcC or hvcC record, inside the loader
  uint32_t config_size = 0;
};

// The first video track of a loaded init segment: 'avc1' decodes as H.264
// with its avcC, 'hvc1' as H.265 with its hvcC. False for any other sample
// entry (parameter sets carried in the samples, 'avc3' and 'hev1', are not
// what the decoder is configured with) or a missing record.
bool FindDvrThumbnailCodec(const MP4Loader& init, DvrThumbnailCodec& out);

enum class DvrSampleStep { kNext, kDone, kFail };

// Hands each sample of the loaded media segment's first run to sample, in
// order, until it answers kDone (true) or kFail (false). Samples lie one
// after another from the start of the mdat payload; a run that claims more
// than the payload or the loaded bytes hold ends the walk with false before
// any byte past them is handed out. False too when the run ends first.
bool WalkDvrSamples(const MP4Loader& segment, const std::function<DvrSampleStep(const uint8_t*, uint32_t)>& sample);
