#include "formats/audio_frames.h"

#include "formats/aac_frames.h"

namespace {

// Sampling rates by version (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1; the reserved 1
// reads as 0) and sampling index.
constexpr uint32_t kMpegSampleRates[4][3] = {
    {11025, 12000, 8000}, {11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// Bit rates in kbit/s by bit-rate index: MPEG-1 Layer I, II, III, then
// MPEG-2/2.5 Layer I, and Layer II and III.
constexpr uint16_t kMpegBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

constexpr uint32_t kMpeg1 = 3;
// Layer bits: 3 Layer I, 2 Layer II, 1 Layer III.
constexpr uint32_t kLayerI = 3;
constexpr uint32_t kLayerIII = 1;

constexpr uint32_t kAc3SampleRates[3] = {48000, 44100, 32000};

// A/52 frame sizes in 16-bit words by frmsizecod and fscod (48, 44.1, 32 kHz).
constexpr uint16_t kAc3FrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920},
};

constexpr uint8_t kMp3SilenceHeader[36] = {0xFF, 0xFB, 0x94, 0x64, 0x51, 0x8F, 0xF0, 0x00, 0x00, 0x69, 0x00, 0x00,
                                           0x00, 0x08, 0x00, 0x00, 0x0D, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01,
                                           0xA4, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x34, 0x80, 0x00, 0x00, 0x04};
constexpr uint32_t kMp3SilenceSize = 384;

struct Mp3SilenceFrame {
  uint8_t bytes[kMp3SilenceSize];
  constexpr Mp3SilenceFrame() : bytes() {
    for (uint32_t i = 0; i < kMp3SilenceSize; ++i) bytes[i] = i < sizeof(kMp3SilenceHeader) ? kMp3SilenceHeader[i] : 0x55;
  }
};
constexpr Mp3SilenceFrame kMp3Silence;

bool HasAc3Sync(const uint8_t* p) { return p[0] == 0x0B && p[1] == 0x77; }

uint32_t DurationFor1536Samples(uint32_t sample_rate) {
  if (sample_rate == 48000) return 2880;
  if (sample_rate == 32000) return 4320;
  return sample_rate == 0 ? 0 : 1536u * 90000u / sample_rate;
}

// The E-AC-3 fields after the sync word: frame size, sample rate and channel
// code. False for a frame below 6 bytes or a reduced sample rate.
bool ReadEac3Header(const uint8_t* p, uint32_t& frame_size, uint32_t& sample_rate, uint8_t& channel_code) {
  // p[2..3]: strmtyp (2), substreamid (3), frmsiz (11).
  const uint32_t frmsiz = ((p[2] & 0x07u) << 8) | p[3];
  frame_size = (frmsiz + 1) * 2;
  if (frame_size < 6) return false;
  // p[4]: fscod (2), numblkscod (2), acmod (3), lfeon (1).
  const uint32_t fscod = p[4] >> 6;
  if (fscod == 3) return false;
  sample_rate = kAc3SampleRates[fscod];
  channel_code = p[4] & 0x0F;
  return true;
}

using FrameParser = bool (*)(const uint8_t*, uint32_t, uint32_t&, uint32_t&);

bool AdtsParse(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration) {
  return AdtsParseFrame(data, size, frame_size, duration);
}

FrameParser ParserFor(uint32_t stream_type) {
  switch (stream_type) {
    case kStreamTypeMpegAudio: return MpegAudioParseFrame;
    case kStreamTypeAdts: return AdtsParse;
    case kStreamTypeAc3: return Ac3ParseFrame;
    case kStreamTypeEac3: return Eac3ParseFrame;
    default: return nullptr;
  }
}

}  // namespace

bool IsMpegAudioFrameHeader(const uint8_t* h) {
  return h[0] == 0xFF && h[1] >= 0xE0 && ((h[1] >> 1) & 3) != 0 && (h[2] >> 4) >= 1 && (h[2] >> 4) <= 14 &&
         ((h[2] >> 2) & 3) != 3;
}

bool MpegAudioGetSampleRate(const uint8_t* data, uint32_t size, uint32_t& sample_rate) {
  if (data == nullptr || size < 3 || !IsMpegAudioFrameHeader(data)) return false;
  sample_rate = kMpegSampleRates[(data[1] >> 3) & 3][(data[2] >> 2) & 3];
  return true;
}

bool MpegAudioFrameSamples(const uint8_t* data, uint32_t size, uint32_t& sample_rate, uint32_t& samples) {
  if (data == nullptr || size < 3 || !IsMpegAudioFrameHeader(data)) return false;
  const uint32_t version = (data[1] >> 3) & 3;
  const uint32_t layer = (data[1] >> 1) & 3;
  samples = layer == kLayerI ? 384 : (layer == kLayerIII && version != kMpeg1 ? 576 : 1152);
  sample_rate = kMpegSampleRates[version][(data[2] >> 2) & 3];
  return true;
}

bool MpegAudioParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration) {
  uint32_t rate = 0;
  uint32_t samples = 0;
  if (!MpegAudioFrameSamples(data, size, rate, samples)) return false;
  const uint32_t version = (data[1] >> 3) & 3;
  const uint32_t layer = (data[1] >> 1) & 3;
  const bool mpeg1 = version == kMpeg1;
  const uint32_t table = mpeg1 ? 3 - layer : (layer == kLayerI ? 3 : 4);
  const uint32_t bit_rate = kMpegBitRates[table][data[2] >> 4] * 1000u;
  const uint32_t padding = (data[2] >> 1) & 1;
  uint32_t bytes;
  if (layer == kLayerI) {
    bytes = (12 * bit_rate / rate + padding) * 4;
  } else if (layer == kLayerIII && !mpeg1) {
    bytes = 72 * bit_rate / rate + padding;
  } else {
    bytes = 144 * bit_rate / rate + padding;
  }
  if (bytes == 0) return false;
  frame_size = bytes;
  duration = samples * 90000u / rate;
  return true;
}

std::span<const uint8_t> GetMp3SilenceFrame() { return kMp3Silence.bytes; }

bool Ac3ParseSyncFrame(const uint8_t* data, uint32_t size, uint32_t& sample_rate, uint32_t& frame_size) {
  if (data == nullptr || size < 7) return false;
  const uint32_t fscod = data[4] >> 6;
  const uint32_t frmsizecod = data[4] & 0x3F;
  if (fscod == 3 || frmsizecod >= 38) return false;
  sample_rate = kAc3SampleRates[fscod];
  frame_size = 2u * kAc3FrameWords[frmsizecod][fscod];
  return true;
}

bool Ac3GetChannelCode(const uint8_t* data, uint32_t size, uint8_t& channel_code) {
  if (data == nullptr || size < 7) return false;
  const uint32_t acmod = data[6] >> 5;
  // cmixlev, surmixlev and dsurmod (2 bits each) sit between acmod and lfeon
  // when the mode has them.
  uint32_t fields = 0;
  if ((acmod & 1) && acmod != 1) ++fields;
  if (acmod & 4) ++fields;
  if (acmod == 2) ++fields;
  const uint32_t lfeon = (data[6] >> (4 - 2 * fields)) & 1;
  channel_code = static_cast<uint8_t>((acmod << 1) | lfeon);
  return true;
}

uint32_t Ac3FrameDuration90k(uint32_t sample_rate) { return DurationFor1536Samples(sample_rate); }

bool Ac3ParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration) {
  uint32_t rate;
  if (!Ac3ParseSyncFrame(data, size, rate, frame_size)) return false;
  duration = Ac3FrameDuration90k(rate);
  return true;
}

bool Ac3SplitFrames(const uint8_t* data, uint32_t size, std::vector<Ac3FrameInfo>& frames, Ac3FrameInfo& remainder) {
  frames.clear();
  remainder = Ac3FrameInfo();
  if (data == nullptr) return size == 0;
  uint32_t i = 0;
  while (i < size) {
    const uint32_t left = size - i;
    if (data[i] == 0x0B && (left < 2 || data[i + 1] == 0x77)) {
      if (left < 5) {
        remainder.data = data + i;
        remainder.length = left;
        return true;
      }
      uint32_t rate, frame_size;
      if (!Ac3ParseSyncFrame(data + i, left, rate, frame_size)) return false;
      if (frame_size > left) {
        remainder = {rate, frame_size, data + i, left};
        return true;
      }
      frames.push_back({rate, frame_size, data + i, frame_size});
      i += frame_size;
      continue;
    }
    if (!frames.empty()) return false;
    ++i;
  }
  return true;
}

uint32_t Eac3FrameInfo::GetDuration90k() const { return DurationFor1536Samples(sample_rate); }

bool Eac3ParseSyncFrame(Eac3FrameInfo& info, const uint8_t* data, uint32_t size, uint32_t& frame_size,
                        bool require_whole) {
  if (data == nullptr || size <= 4 || !HasAc3Sync(data)) return false;
  uint32_t bytes, rate;
  uint8_t code;
  if (!ReadEac3Header(data, bytes, rate, code)) return false;
  info.sample_rate = rate;
  info.channel_code = code;
  frame_size = bytes;
  return size >= bytes || !require_whole;
}

bool Eac3ParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration) {
  Eac3FrameInfo info;
  if (!Eac3ParseSyncFrame(info, data, size, frame_size, true)) return false;
  duration = info.GetDuration90k();
  return true;
}

bool Eac3SplitFrames(Eac3FrameInfo& info, const uint8_t* data, uint32_t size, Eac3FrameRun& run, bool require_whole) {
  run = Eac3FrameRun();
  info.frame_size = 0;
  info.remainder = 0;
  if (data == nullptr) size = 0;
  uint32_t i = 0;
  bool found = false;
  while (size - i > 4) {
    if (!HasAc3Sync(data + i)) {
      if (run.count > 0) return false;
      ++i;
      continue;
    }
    uint32_t bytes, rate;
    uint8_t code;
    if (!ReadEac3Header(data + i, bytes, rate, code)) return false;
    info.sample_rate = rate;
    info.channel_code = code;
    if (!found) {
      run.first = data + i;
      found = true;
    }
    if (bytes > size - i) {
      info.frame_size = bytes;
      info.remainder = size - i;
      return !require_whole;
    }
    run.total += bytes;
    ++run.count;
    i += bytes;
  }
  info.remainder = size - i;
  if (!found) run.first = data + i;
  return true;
}

bool AudioFramesDuration(uint32_t stream_type, const uint8_t* data, uint32_t size, uint64_t& total) {
  const FrameParser parse = ParserFor(stream_type);
  if (parse == nullptr) return false;
  total = 0;
  for (uint32_t at = 0; at < size;) {
    uint32_t frame_size, duration;
    if (!parse(data + at, size - at, frame_size, duration) || frame_size > size - at) return false;
    total += duration;
    at += frame_size;
  }
  return true;
}

uint32_t ScanAudioFrames(uint32_t stream_type, const uint8_t* data, uint32_t size, uint64_t budget, uint64_t* total,
                         uint32_t* last_duration) {
  if (total != nullptr) *total = 0;
  if (last_duration != nullptr) *last_duration = 0;
  const FrameParser parse = ParserFor(stream_type);
  uint32_t consumed = 0;
  while (consumed < size) {
    uint32_t frame_size, duration;
    if (parse == nullptr || !parse(data + consumed, size - consumed, frame_size, duration) ||
        frame_size > size - consumed) {
      return kBadAudioFrame;
    }
    if (last_duration != nullptr) *last_duration = duration;
    if (duration > budget) break;
    budget -= duration;
    consumed += frame_size;
    if (total != nullptr) *total += duration;
  }
  return consumed;
}

uint32_t AudioFrameStartAtOrAfter(uint32_t stream_type, const uint8_t* data, uint32_t size, uint32_t offset) {
  const FrameParser parse = ParserFor(stream_type);
  if (parse == nullptr) return kBadAudioFrame;
  uint32_t at = 0;
  while (at < offset && at < size) {
    uint32_t frame_size, duration;
    if (!parse(data + at, size - at, frame_size, duration) || frame_size == 0 || frame_size > size - at) {
      return kBadAudioFrame;
    }
    at += frame_size;
  }
  return at;
}
