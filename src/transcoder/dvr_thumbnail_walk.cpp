#include "transcoder/dvr_thumbnail_walk.h"

#include <algorithm>
#include <limits>

bool FindDvrThumbnailCodec(const MP4Loader& init, DvrThumbnailCodec& out) {
  const MP4Trak<MemoryMP4Source>* trak = init.GetMoov().FirstVideoTrak();
  if (trak == nullptr) return false;
  const MP4Stsd& stsd = trak->Stsd();
  // The sample entry's own type; visual.codec names the record read.
  switch (stsd.visual.cursor.GetType()) {
    case Mp4FourCC("avc1"):
      if (stsd.visual.codec != Mp4FourCC("avc1")) return false;
      out.codec_id = AV_CODEC_ID_H264;
      out.config = stsd.visual.avcc.copy;
      out.config_size = stsd.visual.avcc.record_length;
      break;
    case Mp4FourCC("hvc1"):
      if (stsd.visual.codec != Mp4FourCC("hvc1")) return false;
      out.codec_id = AV_CODEC_ID_HEVC;
      stsd.GetHevcConfig(out.config, out.config_size);
      break;
    default:
      return false;
  }
  return out.config != nullptr && out.config_size != 0;
}

bool WalkDvrSamples(const MP4Loader& segment, const std::function<DvrSampleStep(const uint8_t*, uint32_t)>& sample) {
  const Mp4SampleRun<MemoryMP4Source>& run = segment.GetMoof().traf.run;
  const MP4Mdat& mdat = segment.GetMdat();
  const uint64_t loaded = segment.GetSource().Size();
  const uint64_t mdat_end = mdat.cursor.GetStart() + mdat.cursor.GetSize();
  const uint64_t payload_end = std::min(mdat_end, loaded);
  uint64_t position = mdat.payload_offset;
  for (uint32_t i = 0; i < run.sample_count; ++i) {
    uint32_t duration = 0, size = 0, composition = 0;
    run.GetEntry(i, duration, size, composition);
    if (position > payload_end || size > payload_end - position) return false;
    if (size == 0) continue;
    if (size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
    switch (sample(segment.GetData(position, size), size)) {
      case DvrSampleStep::kDone:
        return true;
      case DvrSampleStep::kFail:
        return false;
      case DvrSampleStep::kNext:
        break;
    }
    position += size;
  }
  return false;
}
