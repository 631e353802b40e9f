#include "mpegts/hls_fmp4_reader.h"

#include <algorithm>
#include <initializer_list>

#include "core/base/socket_buffer.h"
#include "formats/annexb.h"
#include "formats/hevc_config.h"

namespace {

constexpr uint32_t Code(const char (&text)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) | static_cast<uint8_t>(text[3]);
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

// One box inside [begin, end): its type and payload.
struct Box {
  uint32_t type = 0;
  const uint8_t* payload = nullptr;
  uint64_t size = 0;  // of the payload
};

// Walks the boxes of a byte range; Next fails on a box that does not fit.
class BoxWalk {
 public:
  BoxWalk(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  // False at the end or on a malformed box (then Broken() holds).
  bool Next(Box& box) {
    if (position_ >= size_) return false;
    const uint64_t left = size_ - position_;
    if (left < 8) return Fail();
    const uint8_t* p = data_ + position_;
    uint64_t length = Be32(p);
    uint64_t header = 8;
    if (length == 1) {
      if (left < 16) return Fail();
      length = Be64(p + 8);
      header = 16;
    } else if (length == 0) {
      length = left;
    }
    if (length < header || length > left) return Fail();
    box.type = Be32(p + 4);
    box.payload = p + header;
    box.size = length - header;
    position_ += length;
    return true;
  }
  bool Broken() const { return broken_; }
  uint64_t Position() const { return position_; }

 private:
  bool Fail() {
    broken_ = true;
    return false;
  }
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
  bool broken_ = false;
};

// The first child box of type inside a payload (skip: bytes before the
// children).
bool FindChild(const Box& parent, uint32_t type, Box& out, uint64_t skip = 0) {
  if (parent.size < skip) return false;
  BoxWalk walk(parent.payload + skip, parent.size - skip);
  Box box;
  while (walk.Next(box)) {
    if (box.type == type) {
      out = box;
      return true;
    }
  }
  return false;
}

bool FindPath(Box box, std::initializer_list<uint32_t> path, Box& out) {
  for (uint32_t type : path) {
    if (!FindChild(box, type, box)) return false;
  }
  out = box;
  return true;
}

// The handler type of a trak ("vide", "soun"), 0 when unreadable.
uint32_t HandlerOf(const Box& trak) {
  Box hdlr;
  if (!FindPath(trak, {Code("mdia"), Code("hdlr")}, hdlr) || hdlr.size < 12) return 0;
  return Be32(hdlr.payload + 8);
}

// The first sample entry of a trak's stsd.
bool SampleEntryOf(const Box& trak, Box& entry) {
  Box stsd;
  if (!FindPath(trak, {Code("mdia"), Code("minf"), Code("stbl"), Code("stsd")}, stsd) || stsd.size < 8) return false;
  BoxWalk walk(stsd.payload + 8, stsd.size - 8);
  return walk.Next(entry);
}

// An MPEG-4 descriptor header: tag, then a length of 1 to 4 bytes of 7 bits.
bool ReadDescriptor(const uint8_t*& p, const uint8_t* end, uint8_t& tag, uint32_t& length) {
  if (p >= end) return false;
  tag = *p++;
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return false;
    const uint8_t byte = *p++;
    length = (length << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return length <= static_cast<uint64_t>(end - p);
}

bool ReadVideo(const Box& entry, HlsFmp4Init& out) {
  constexpr uint64_t kVisualEntry = 78;
  SocketBuffer annexb(1024, 1u << 20);
  Box config;
  if (entry.type == Code("avc1")) {
    if (!FindChild(entry, Code("avcC"), config, kVisualEntry)) return false;
    if (!AvcConfigToAnnexB(annexb, config.payload, static_cast<uint32_t>(config.size))) return false;
    out.stream_type = 27;
  } else if (entry.type == Code("hvc1")) {
    if (!FindChild(entry, Code("hvcC"), config, kVisualEntry)) return false;
    NalUnitList vps, sps, pps;
    if (!ParseHvcCParameterSets(config.payload, static_cast<uint32_t>(config.size), vps, sps, pps)) return false;
    AppendParameterSetsAsAnnexB(annexb, vps, sps, pps);
    out.stream_type = 36;
  } else {
    return false;
  }
  if (annexb.Size() == 0) return false;
  out.codec_config.assign(annexb.Data(), annexb.Data() + annexb.Size());
  return true;
}

bool ReadAudio(const Box& entry, HlsFmp4Init& out) {
  constexpr uint64_t kAudioEntry = 28;
  if (entry.type == Code(".mp3")) {
    out.stream_type = 4;
    out.codec_config.clear();
    return true;
  }
  Box esds;
  if (entry.type != Code("mp4a") || !FindChild(entry, Code("esds"), esds, kAudioEntry) || esds.size < 4) return false;
  const uint8_t* p = esds.payload + 4;
  const uint8_t* end = esds.payload + esds.size;
  uint8_t tag = 0;
  uint32_t length = 0;
  if (!ReadDescriptor(p, end, tag, length) || tag != 3 || length < 3) return false;
  end = p + length;
  const uint8_t flags = p[2];
  p += 3;
  if ((flags & 0x80) != 0) p += 2;
  if ((flags & 0x40) != 0) {
    if (p >= end) return false;
    p += 1 + *p;
  }
  if ((flags & 0x20) != 0) p += 2;
  if (p > end || !ReadDescriptor(p, end, tag, length) || tag != 4 || length < 13) return false;
  const uint8_t object_type = p[0];
  const uint8_t* config_end = p + length;
  p += 13;
  if (object_type == 0x69 || object_type == 0x6B) {
    out.stream_type = 4;
    out.codec_config.clear();
    return true;
  }
  if (object_type != 0x40 || !ReadDescriptor(p, config_end, tag, length) || tag != 5 || length < 2) return false;
  const uint32_t profile = p[0] >> 3;                               // audio object type
  const uint32_t frequency = ((p[0] & 7) << 1) | (p[1] >> 7);       // sampling index
  const uint32_t channels = (p[1] >> 3) & 0x0F;
  if (profile == 0 || profile == 31 || frequency == 15) return false;
  out.stream_type = 15;
  out.codec_config = {0xFF, 0xF1,
                      static_cast<uint8_t>((((profile - 1) & 3) << 6) | ((frequency << 2) & 0x3C) | ((channels >> 2) & 1)),
                      static_cast<uint8_t>((channels << 6) & 0xFF), 0x00, 0x00, 0xFC};
  return true;
}

}  // namespace

bool ReadHlsFmp4Init(const uint8_t* data, uint32_t size, HlsFmp4Init& out) {
  out = HlsFmp4Init{};
  BoxWalk top(data, size);
  Box moov;
  bool found = false;
  Box box;
  while (top.Next(box)) {
    if (box.type == Code("moov")) {
      moov = box;
      found = true;
      break;
    }
  }
  if (!found) return false;
  Box video_entry, audio_entry;
  bool video = false, audio = false;
  BoxWalk traks(moov.payload, moov.size);
  while (traks.Next(box)) {
    if (box.type != Code("trak")) continue;
    const uint32_t handler = HandlerOf(box);
    if (handler == Code("vide") && !video) video = SampleEntryOf(box, video_entry);
    if (handler == Code("soun") && !audio) audio = SampleEntryOf(box, audio_entry);
  }
  // A video track decides, even when an audio track would do.
  if (video) return ReadVideo(video_entry, out);
  if (audio) return ReadAudio(audio_entry, out);
  return false;
}

bool ReadHlsFmp4Segment(const uint8_t* data, uint32_t size, HlsFmp4Segment& out) {
  out = HlsFmp4Segment{};
  BoxWalk top(data, size);
  Box box, moof, mdat;
  bool have_sidx = false, have_moof = false, have_mdat = false;
  while (top.Next(box)) {
    if (box.type == Code("styp")) continue;
    if (box.type == Code("sidx")) {
      if (!have_sidx) {
        if (box.size < 12) return false;
        out.timescale = Be32(box.payload + 8);
        have_sidx = true;
      }
    } else if (box.type == Code("moof")) {
      if (!have_moof) moof = box;
      have_moof = true;
    } else if (box.type == Code("mdat")) {
      if (!have_mdat) {
        mdat = box;
        out.data_start = static_cast<uint32_t>(box.payload - data);
        out.data_end = static_cast<uint32_t>(out.data_start + box.size);
      }
      have_mdat = true;
    } else {
      return false;
    }
  }
  if (top.Broken() || !have_sidx || !have_moof || !have_mdat || out.timescale == 0) return false;
  Box traf, tfhd, trun;
  if (!FindChild(moof, Code("traf"), traf) || !FindChild(traf, Code("tfhd"), tfhd) || tfhd.size < 8) return false;
  // Defaults of the fragment header.
  const uint32_t tf_flags = Be32(tfhd.payload) & 0xFFFFFF;
  uint64_t at = 8;
  auto take = [&](uint32_t bytes) -> const uint8_t* {
    if (at + bytes > tfhd.size) return nullptr;
    const uint8_t* p = tfhd.payload + at;
    at += bytes;
    return p;
  };
  uint32_t default_duration = 0, default_size = 0;
  if ((tf_flags & 0x01) != 0 && take(8) == nullptr) return false;
  if ((tf_flags & 0x02) != 0 && take(4) == nullptr) return false;
  if ((tf_flags & 0x08) != 0) {
    const uint8_t* p = take(4);
    if (p == nullptr) return false;
    default_duration = Be32(p);
  }
  if ((tf_flags & 0x10) != 0) {
    const uint8_t* p = take(4);
    if (p == nullptr) return false;
    default_size = Be32(p);
  }
  Box tfdt;
  if (FindChild(traf, Code("tfdt"), tfdt) && tfdt.size >= 8) {
    if (tfdt.payload[0] == 1) {
      if (tfdt.size < 12) return false;
      out.base_decode_time = Be64(tfdt.payload + 4);
    } else {
      out.base_decode_time = Be32(tfdt.payload + 4);
    }
  }
  if (!FindChild(traf, Code("trun"), trun) || trun.size < 8) return false;
  const uint32_t flags = Be32(trun.payload) & 0xFFFFFF;
  const uint32_t count = Be32(trun.payload + 4);
  uint64_t position = 8;
  if ((flags & 0x01) != 0) position += 4;
  if ((flags & 0x04) != 0) position += 4;
  const uint32_t entry = ((flags & 0x100) != 0 ? 4 : 0) + ((flags & 0x200) != 0 ? 4 : 0) +
                         ((flags & 0x400) != 0 ? 4 : 0) + ((flags & 0x800) != 0 ? 4 : 0);
  if (position > trun.size || (entry != 0 && count > (trun.size - position) / entry)) return false;
  // Without per-sample fields the count is not backed by the box: the mdat
  // end bounds the walk, a sample of size 0 ends it.
  const uint32_t limit = entry != 0 ? count : (default_size != 0 ? count : 0);
  out.samples.reserve(std::min<uint32_t>(limit, 1u << 16));
  for (uint32_t i = 0; i < limit; ++i) {
    HlsFmp4Sample sample;
    sample.duration = default_duration;
    sample.size = default_size;
    const uint8_t* p = trun.payload + position;
    if ((flags & 0x100) != 0) {
      sample.duration = Be32(p);
      p += 4;
    }
    if ((flags & 0x200) != 0) {
      sample.size = Be32(p);
      p += 4;
    }
    if ((flags & 0x400) != 0) p += 4;
    if ((flags & 0x800) != 0) sample.composition_offset = static_cast<int32_t>(Be32(p));
    position += entry;
    out.samples.push_back(sample);
    if (entry == 0 && static_cast<uint64_t>(sample.size) * (i + 1) > mdat.size) break;
  }
  return true;
}
