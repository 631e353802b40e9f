#include "dvr/dvr_previews.h"

#include <initializer_list>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"
#include "vod/mp4_loader.h"

namespace {

// What a preview takes of a stored media segment: the sidx timing and the
// run's first sample, checked to lie inside the segment.
struct FirstSample {
  uint32_t timescale = 0;
  uint64_t earliest = 0;
  uint32_t duration = 0;
  uint32_t count = 0;
  uint32_t size = 0;
  uint32_t composition_offset = 0;
  const uint8_t* data = nullptr;
};

// Throws the loader's exceptions.
FirstSample ReadFirstSample(const uint8_t* segment, uint64_t segment_size) {
  MP4Loader loader;
  loader.LoadSegment(MemoryMP4Source(segment, segment_size));
  FirstSample first;
  first.timescale = loader.GetSidx().timescale;
  first.earliest = loader.GetSidx().earliest_presentation_time;
  first.duration = loader.GetSidx().subsegment_duration;
  const Mp4SampleRun<MemoryMP4Source>& run = loader.GetMoof().traf.run;
  first.count = run.sample_count;
  if (first.count == 0) return first;
  uint32_t sample_duration = 0;
  run.GetEntry(0, sample_duration, first.size, first.composition_offset);
  // The run's sizes come from disk: the sample must lie inside the mdat
  // the segment holds, never past the mapping.
  const MP4Mdat& mdat = loader.GetMdat();
  const uint64_t mdat_end = mdat.cursor.GetStart() + mdat.cursor.GetSize();
  if (mdat.payload_offset > mdat_end || first.size > mdat_end - mdat.payload_offset) {
    throw InvalidFileformatMP4LoaderException();
  }
  first.data = loader.GetData(mdat.payload_offset, first.size);
  return first;
}

// The type of the first sample entry of the init's first video track,
// walked box by box: the loader leaves out tracks whose entry it does not
// read (avc3, for one), and the refusal should still name the codec.
uint32_t FirstVideoEntryType(const uint8_t* data, uint64_t size) {
  auto child = [&](uint64_t begin, uint64_t end, uint32_t type, uint64_t& found_begin, uint64_t& found_end) {
    for (uint64_t at = begin; at + 8 <= end;) {
      const MP4BoxHeader box(data, end, at);
      if (box.GetType() == type) {
        found_begin = at + box.GetHeaderSize();
        found_end = at + box.GetSize();
        return true;
      }
      at += box.GetSize();
    }
    return false;
  };
  try {
    uint64_t moov_begin = 0, moov_end = 0;
    if (!child(0, size, Mp4FourCC("moov"), moov_begin, moov_end)) return 0;
    for (uint64_t at = moov_begin; at + 8 <= moov_end;) {
      const MP4BoxHeader trak(data, moov_end, at);
      at += trak.GetSize();
      if (trak.GetType() != Mp4FourCC("trak")) continue;
      uint64_t b = trak.GetStart() + trak.GetHeaderSize(), e = trak.GetStart() + trak.GetSize();
      if (!child(b, e, Mp4FourCC("mdia"), b, e)) continue;
      uint64_t hb = 0, he = 0;
      if (!child(b, e, Mp4FourCC("hdlr"), hb, he) || he < hb + 12) continue;
      const uint8_t* handler = data + hb + 8;
      if (handler[0] != 'v' || handler[1] != 'i' || handler[2] != 'd' || handler[3] != 'e') continue;
      if (!child(b, e, Mp4FourCC("minf"), b, e) || !child(b, e, Mp4FourCC("stbl"), b, e) ||
          !child(b, e, Mp4FourCC("stsd"), b, e) || e < b + 16) {
        return 0;
      }
      return MP4BoxHeader(data, e, b + 8).GetType();
    }
  } catch (const BaseMP4LoaderException&) {
  }
  return 0;
}

}  // namespace

bool CreateMp4Thumbnail(SocketBuffer& out, const uint8_t* init, uint64_t init_size, const uint8_t* segment,
                        uint64_t segment_size) {
  FirstSample first;
  MP4Loader movie;
  try {
    first = ReadFirstSample(segment, segment_size);
    movie.LoadInit(MemoryMP4Source(init, init_size));
  } catch (const BaseMP4LoaderException&) {
    LogError("failed to create video preview segment");
    return false;
  }
  if (first.count == 0) {
    LogError("failed to create mp4 thumbnail, invalid sample count");
    return false;
  }
  const MP4Trak<MemoryMP4Source>* track = movie.GetMoov().FirstVideoTrak();
  if (track == nullptr) {
    // Without a video track the loader read, the entry's own type tells a
    // codec previews do not carry from an init that has no video at all.
    const uint32_t code = FirstVideoEntryType(init, init_size);
    if (code != 0) {
      LogError("failed to create video preview segment, unsupported video_codec=%d", static_cast<int>(code));
    } else {
      LogError("failed to create video preview segment");
    }
    return false;
  }
  const MP4VisualSampleEntry& visual = track->Stsd().visual;
  const uint32_t code = visual.cursor.GetType();
  const uint8_t* config = nullptr;
  uint32_t config_size = 0;
  if (code == Mp4FourCC("avc1") && visual.codec == Mp4FourCC("avc1")) {
    config = visual.avcc.copy;
    config_size = visual.avcc.record_length;
  } else if (code == Mp4FourCC("hvc1") && visual.codec == Mp4FourCC("hvc1")) {
    config = visual.hvcc.data.get();
    config_size = visual.hvcc.length;
  } else {
    LogError("failed to create video preview segment, unsupported video_codec=%d", static_cast<int>(code));
    return false;
  }
  if (config == nullptr || config_size == 0) {
    LogError("failed to create video preview segment");
    return false;
  }
  const uint32_t size = GetSingleFrameMp4Size(code, config_size, first.size);
  if (size == 0 || !out.Reserve(size)) {
    LogError(code == Mp4FourCC("avc1") ? "failed to allocate avc video preview segment buffer, size=%d"
                                       : "failed to allocate hevc video preview segment buffer, size=%d",
             static_cast<int>(size));
    return false;
  }
  const uint32_t length = BuildSingleFrameMp4(out.Data(), out.Capacity(), first.timescale, visual.width,
                                              visual.height, config, config_size, code, first.data, first.size);
  if (length == 0) {
    LogError("failed to create video preview segment");
    return false;
  }
  out.SetSize(length);
  return true;
}

bool CreateFmp4ThumbnailSegment(SocketBuffer& out, const uint8_t* segment, uint64_t segment_size) {
  FirstSample first;
  try {
    first = ReadFirstSample(segment, segment_size);
  } catch (const BaseMP4LoaderException&) {
    LogError("failed to create fmp4 thumbnail segment");
    return false;
  }
  if (first.count == 0) {
    LogError("failed to create fmp4 thumbnail segment");
    return false;
  }
  // The sidx time is the first frame's presentation: decoding starts its
  // composition offset earlier, so the preview covers exactly the stored
  // segment's span on the I-frame list's timeline.
  const uint64_t decode = first.earliest >= first.composition_offset ? first.earliest - first.composition_offset : 0;
  Fmp4TrackFragmenter fragmenter(true);
  fragmenter.SetLogName("", Fmp4TrackFragmenter::kLogDvr);
  fragmenter.SetBaseTime(decode, first.composition_offset, first.timescale);
  fragmenter.AddVideoSample(first.data, first.size, decode, first.composition_offset);
  const uint32_t size = fragmenter.PrepareSegment();
  if (size == 0 || !out.Reserve(size)) return false;
  const uint32_t written = fragmenter.CloseFragment(decode + first.duration, first.composition_offset, out.Data(),
                                                    out.Capacity());
  if (written == 0 || fragmenter.LastCloseFailed()) {
    LogError("failed to create fmp4 thumbnail segment");
    return false;
  }
  out.SetSize(written);
  return true;
}
