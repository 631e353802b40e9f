// Writes fragmented MP4 with the server's box writers, for the peer tests:
// an init segment per track and 2-second media segments (timescale 1000 for
// FLV input), optionally with common encryption done here through OpenSSL.
//
//   fmp4_segmenter flv IN.flv OUTDIR [cenc|cbcs KEYHEX KIDHEX]
//     H.264 + AAC: v_init.mp4, v_1.m4s ...; a_init.mp4, a_1.m4s ...
//     'cenc': AES-128-CTR with 8-byte IVs; video has one subsample per NAL
//     unit (length field and NAL header clear), audio is encrypted whole.
//     'cbcs': AES-128-CBC with a constant IV; video 1:9 pattern per NAL unit
//     (header and the bytes beyond whole blocks clear), audio whole blocks.
//     Protected tracks carry a pssh made by MakePsshBox in the moov and the
//     'seig' sample group, senc, saiz and saio in every moof.
//   fmp4_segmenter thumb IN.flv OUT.mp4
//     the one-sample MP4 of the first key frame.
//   fmp4_segmenter hevc IN.hevc OUTDIR    (Annex B, 40 ms a frame; hvcC by WriteHvcC)
//   fmp4_segmenter av1 IN.ivf OUTDIR      (40 ms a frame; av1C)
//   fmp4_segmenter ac3|eac3 IN OUTDIR     (raw frames; dac3/dec3)
//     v_* or a_* files as above.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/aac_frames.h"
#include "formats/annexb.h"
#include "formats/audio_frames.h"
#include "formats/av1_config.h"
#include "formats/avc_config.h"
#include "formats/cenc_test_entry.h"
#include "formats/hevc_config.h"
#include "formats/isobmff_encryption.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_segment.h"
#include "formats/media_fixtures.h"
#include "formats/mp4_box_tree.h"
#include "support/flv_reader.h"

namespace {

using namespace Dash::ISOBMFF;

struct Sample {
  std::vector<uint8_t> data;
  uint64_t dts = 0;
  uint32_t composition_offset = 0;
  bool key = false;
};

struct Track {
  bool video = false;
  uint32_t format = 0;
  uint32_t timescale = 1000;
  uint32_t segment_duration = 2000;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t sample_rate = 48000;
  uint8_t channel_code = 0;
  bool composition_offsets = false;
  uint32_t nal_header_size = 1;  // for subsample maps
  std::vector<uint8_t> config;
  std::vector<Sample> samples;
};

struct Protection {
  uint32_t scheme = 0;
  uint8_t key[16] = {};
  uint8_t key_id[16] = {};
  uint8_t constant_iv[16] = {};
  uint64_t next_iv = 0x0123456789ABCDEFull;
  std::string pssh;
};

bool Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return false;
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out) || Fail("cannot write " + path);
}

bool ParseHex(const std::string& text, uint8_t* out, size_t size) {
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<uint8_t>(value);
  }
  return true;
}

// ---- inputs ----

bool LoadFlv(const std::string& path, Track& video, Track& audio) {
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(path) || !reader.ReadAll(tags)) return Fail("bad FLV: " + reader.error());
  video.video = true;
  video.format = FourCC("avc1");
  video.composition_offsets = true;
  audio.format = FourCC("mp4a");
  for (const auto& tag : tags) {
    if (tag.type == test::kFlvTagVideo) {
      test::FlvVideoTag parsed;
      if (!test::ParseFlvVideoTag(tag.body, parsed) || parsed.codec_id != 7) return Fail("not an AVC tag");
      if (parsed.packet_type == 0) {
        uint32_t width = 0, height = 0;
        if (!ParseAvcDecoderConfig(parsed.data, static_cast<uint32_t>(parsed.size), width, height)) {
          return Fail("bad avcC");
        }
        video.config.assign(parsed.data, parsed.data + parsed.size);
        video.width = static_cast<uint16_t>(width);
        video.height = static_cast<uint16_t>(height);
      } else if (parsed.packet_type == 1) {
        video.samples.push_back({std::vector<uint8_t>(parsed.data, parsed.data + parsed.size), tag.timestamp,
                                 static_cast<uint32_t>(parsed.composition_time), parsed.key_frame()});
      }
    } else if (tag.type == test::kFlvTagAudio) {
      test::FlvAudioTag parsed;
      if (!test::ParseFlvAudioTag(tag.body, parsed) || parsed.sound_format != 10) return Fail("not an AAC tag");
      if (parsed.packet_type == 0) {
        if (parsed.size < 2) return Fail("bad AudioSpecificConfig");
        audio.config.assign(parsed.data, parsed.data + parsed.size);
        audio.sample_rate = AacSamplingFrequency(((parsed.data[0] & 7) << 1) | (parsed.data[1] >> 7));
      } else {
        audio.samples.push_back({std::vector<uint8_t>(parsed.data, parsed.data + parsed.size), tag.timestamp, 0, true});
      }
    }
  }
  return (!video.config.empty() && !audio.config.empty()) || Fail("no sequence headers");
}

// NAL units as a sample: each behind its 4-byte length.
void AppendLengthPrefixed(std::vector<uint8_t>& sample, const uint8_t* nal, uint32_t size) {
  const uint8_t length[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  sample.insert(sample.end(), length, length + 4);
  sample.insert(sample.end(), nal, nal + size);
}

bool LoadHevc(const std::string& path, Track& track) {
  const std::vector<uint8_t> file = test::ReadBytes(path);
  NalUnitList units;
  if (!SplitAnnexB(file.data(), static_cast<uint32_t>(file.size()), units, 1u << 20)) return Fail("bad Annex B");
  NalUnitList vps, sps, pps;
  track.video = true;
  track.format = FourCC("hvc1");
  track.nal_header_size = 2;
  Sample pending;
  bool has_picture = false;
  for (const NalUnitBuffer& unit : units) {
    if (unit.Size() < 2) continue;
    const uint32_t type = (unit.Data()[0] >> 1) & 0x3F;
    if (type >= 32 && type <= 34) {
      NalUnitList& list = type == 32 ? vps : type == 33 ? sps : pps;
      if (list.empty()) list.push_back(unit);
      continue;
    }
    const bool picture = type < 32;
    // A picture (or anything before one) after a picture starts the next
    // access unit; with one slice a picture and no B-frames, that is every
    // picture. Suffix SEI (40) stays with its picture.
    if (has_picture && type != 40) {
      pending.dts = 40 * track.samples.size();
      track.samples.push_back(std::move(pending));
      pending = Sample();
      has_picture = false;
    }
    if (picture) {
      has_picture = true;
      if (type >= 16 && type <= 23) pending.key = true;
    }
    AppendLengthPrefixed(pending.data, unit.Data(), unit.Size());
  }
  if (has_picture) {
    pending.dts = 40 * track.samples.size();
    track.samples.push_back(std::move(pending));
  }
  if (sps.empty() || vps.empty() || pps.empty()) return Fail("no parameter sets");
  HevcSpsInfo info;
  if (!ParseHevcSps(sps[0].Data(), sps[0].Size(), info)) return Fail("bad SPS");
  SocketBuffer record(1024, 8192);
  if (!info.WriteHvcC(record, vps, sps, pps)) return Fail("no hvcC");
  track.config.assign(record.Data(), record.Data() + record.Size());
  track.width = static_cast<uint16_t>(info.width);
  track.height = static_cast<uint16_t>(info.height);
  return true;
}

// The OBUs of a temporal unit (all with size fields, as libaom writes them):
// the sample keeps every OBU but temporal delimiters; a sequence header
// marks a key frame and gives the av1C.
bool LoadAv1(const std::string& path, Track& track) {
  const auto frames = test::IvfFrames(test::ReadBytes(path));
  track.video = true;
  track.format = FourCC("av01");
  for (const auto& frame : frames) {
    Sample sample;
    sample.dts = 40 * track.samples.size();
    size_t position = 0;
    while (position < frame.size()) {
      const uint8_t header = frame[position];
      const uint32_t type = (header >> 3) & 0x0F;
      const size_t header_size = 1 + ((header & 0x04) ? 1 : 0);
      if (!(header & 0x02)) return Fail("OBU without a size field");
      size_t size = 0, shift = 0, leb = 0;
      while (position + header_size + leb < frame.size()) {
        const uint8_t byte = frame[position + header_size + leb++];
        size |= size_t(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
      const size_t total = header_size + leb + size;
      if (position + total > frame.size()) return Fail("OBU past its temporal unit");
      if (type == 1) {
        sample.key = true;
        if (track.config.empty() &&
            !WriteAv1CodecConfigurationRecord(track.config, frame.data() + position, static_cast<uint32_t>(total))) {
          return Fail("no av1C");
        }
      }
      if (type != 2) sample.data.insert(sample.data.end(), frame.begin() + position, frame.begin() + position + total);
      position += total;
    }
    track.samples.push_back(std::move(sample));
  }
  Av1SequenceHeaderInfo info;
  if (track.config.empty() ||
      !ParseAv1CodecConfigurationRecord(track.config.data(), static_cast<uint32_t>(track.config.size()), info)) {
    return Fail("no sequence header");
  }
  track.width = static_cast<uint16_t>(info.max_frame_width);
  track.height = static_cast<uint16_t>(info.max_frame_height);
  return true;
}

bool LoadAc3(const std::string& path, bool enhanced, Track& track) {
  const std::vector<uint8_t> file = test::ReadBytes(path);
  track.format = enhanced ? FourCC("ec-3") : FourCC("ac-3");
  uint32_t position = 0;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // offset, size
  if (enhanced) {
    Eac3FrameInfo info;
    while (position < file.size()) {
      uint32_t frame_size = 0;
      if (!Eac3ParseSyncFrame(info, file.data() + position, static_cast<uint32_t>(file.size() - position), frame_size,
                              true)) {
        return Fail("bad E-AC-3 frame");
      }
      frames.push_back({position, frame_size});
      position += frame_size;
    }
    track.sample_rate = info.sample_rate;
    track.channel_code = info.channel_code;
  } else {
    std::vector<Ac3FrameInfo> split;
    Ac3FrameInfo remainder;
    if (!Ac3SplitFrames(file.data(), static_cast<uint32_t>(file.size()), split, remainder) || split.empty()) {
      return Fail("bad AC-3 frames");
    }
    for (const auto& frame : split) frames.push_back({uint32_t(frame.data - file.data()), frame.length});
    track.sample_rate = split[0].sample_rate;
    if (!Ac3GetChannelCode(split[0].data, split[0].length, track.channel_code)) return Fail("no channel code");
  }
  // 1536 samples a frame, in the track's own rate.
  track.timescale = track.sample_rate;
  track.segment_duration = 2 * track.sample_rate;
  for (const auto& [offset, size] : frames) {
    Sample sample;
    sample.data.assign(file.begin() + offset, file.begin() + offset + size);
    sample.dts = 1536ull * track.samples.size();
    sample.key = true;
    track.samples.push_back(std::move(sample));
  }
  return true;
}

// ---- encryption ----

class Cipher {
 public:
  Cipher() : context_(EVP_CIPHER_CTX_new()) {}
  ~Cipher() { EVP_CIPHER_CTX_free(context_); }
  bool Start(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv) {
    return EVP_EncryptInit_ex(context_, cipher, nullptr, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(context_, 0) == 1;
  }
  bool Update(const uint8_t* in, uint8_t* out, uint32_t size) {
    int written = 0;
    return size == 0 || (EVP_EncryptUpdate(context_, out, &written, in, static_cast<int>(size)) == 1 &&
                         written == static_cast<int>(size));
  }

 private:
  EVP_CIPHER_CTX* context_;
};

// The subsample map of a length-prefixed video sample: one subsample per
// NAL unit.
bool MapSubsamples(const Track& track, uint32_t scheme, const std::vector<uint8_t>& data,
                   std::vector<CencSubsample>& subsamples) {
  size_t position = 0;
  while (position < data.size()) {
    if (data.size() - position < 4) return false;
    const uint32_t size = test::Be32(data.data() + position);
    if (size < track.nal_header_size || data.size() - position - 4 < size) return false;
    uint32_t protected_bytes = size - track.nal_header_size;
    // 'cbcs' protects whole blocks only: what is left over stays clear, in
    // front.
    if (scheme == kSchemeCbcs) protected_bytes -= protected_bytes % 16;
    subsamples.push_back({4 + size - protected_bytes, protected_bytes});
    position += 4 + size;
  }
  return true;
}

bool Encrypt(const Track& track, Protection& protection, const Sample& sample, std::vector<uint8_t>& out,
             test::TestEncryptionEntry& entry) {
  out = sample.data;
  Cipher cipher;
  const uint8_t* in = sample.data.data();
  if (protection.scheme == kSchemeCenc) {
    uint8_t block[16] = {};
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(protection.next_iv >> (56 - 8 * i));
    ++protection.next_iv;
    entry.SetIv(block);
    if (!cipher.Start(EVP_aes_128_ctr(), protection.key, block)) return false;
    if (!track.video) return cipher.Update(in, out.data(), static_cast<uint32_t>(out.size()));
    entry.subsamples_present = true;
    if (!MapSubsamples(track, protection.scheme, sample.data, entry.subsamples)) return false;
    // One counter runs through every protected range of the sample.
    size_t position = 0;
    for (const CencSubsample& subsample : entry.subsamples) {
      position += subsample.clear_bytes;
      if (!cipher.Update(in + position, out.data() + position, subsample.protected_bytes)) return false;
      position += subsample.protected_bytes;
    }
    return true;
  }
  if (!track.video) {
    // Whole blocks from the start, the IV restarting with every sample.
    const uint32_t blocks = static_cast<uint32_t>(out.size() / 16 * 16);
    return cipher.Start(EVP_aes_128_cbc(), protection.key, protection.constant_iv) &&
           cipher.Update(in, out.data(), blocks);
  }
  entry.subsamples_present = true;
  if (!MapSubsamples(track, protection.scheme, sample.data, entry.subsamples)) return false;
  size_t position = 0;
  for (const CencSubsample& subsample : entry.subsamples) {
    position += subsample.clear_bytes;
    // 1 block in 10, chained, the IV restarting with every subsample.
    if (!cipher.Start(EVP_aes_128_cbc(), protection.key, protection.constant_iv)) return false;
    for (uint32_t offset = 0; offset + 16 <= subsample.protected_bytes; offset += 160) {
      if (!cipher.Update(in + position + offset, out.data() + position + offset, 16)) return false;
    }
    position += subsample.protected_bytes;
  }
  return true;
}

// ---- output ----

InitSegmentTrack InitOf(const Track& track) {
  InitSegmentTrack init;
  init.kind = track.video ? TrackKind::Video : TrackKind::Audio;
  init.timescale = track.timescale;
  init.format = track.format;
  init.width = track.width;
  init.height = track.height;
  init.sample_rate = track.sample_rate;
  init.channel_code = track.channel_code;
  // AC-3 carries its dac3/dec3, not an esds.
  if (track.format != FourCC("ac-3") && track.format != FourCC("ec-3")) {
    init.config = track.config.data();
    init.config_length = static_cast<uint32_t>(track.config.size());
  }
  return init;
}

bool WriteInit(const Track& track, const Protection* protection, const std::string& path) {
  InitSegmentTrack init = InitOf(track);
  InitSegmentProtection init_protection;
  if (protection != nullptr) {
    init_protection.scheme = protection->scheme;
    init_protection.pattern = track.video;
    init_protection.key_id = protection->key_id;
    if (protection->scheme == kSchemeCbcs) init_protection.constant_iv = protection->constant_iv;
    init_protection.pssh = reinterpret_cast<const uint8_t*>(protection->pssh.data());
    init_protection.pssh_length = static_cast<uint32_t>(protection->pssh.size());
    init.protection = &init_protection;
  }
  std::vector<uint8_t> out(GetInitSegmentSize(init));
  if (WriteInitSegment(init, out.data(), out.size()) != out.size()) return Fail("init segment not written");
  return WriteBytes(path, out.data(), out.size());
}

bool WriteSegment(const Track& track, Protection* protection, size_t first, size_t end, uint32_t sequence,
                  const std::string& path) {
  std::vector<MediaSegmentSample> samples;
  std::vector<std::vector<uint8_t>> encrypted(end - first);
  std::vector<test::TestEncryptionEntry> entries(protection != nullptr ? end - first : 0);
  uint64_t earliest = UINT64_MAX;
  uint32_t duration = 0;
  for (size_t i = first; i < end; ++i) {
    const Sample& sample = track.samples[i];
    // The last sample of the track lasts as long as the one before it.
    uint64_t sample_duration = i + 1 < track.samples.size() ? track.samples[i + 1].dts - sample.dts
                               : i > 0                      ? sample.dts - track.samples[i - 1].dts
                                                            : 40;
    const uint8_t* data = sample.data.data();
    if (protection != nullptr) {
      if (!Encrypt(track, *protection, sample, encrypted[i - first], entries[i - first])) return Fail("encryption");
      data = encrypted[i - first].data();
    }
    samples.push_back({data, static_cast<uint32_t>(sample.data.size()), static_cast<uint32_t>(sample_duration),
                       sample.composition_offset});
    earliest = std::min(earliest, sample.dts + sample.composition_offset);
    duration += static_cast<uint32_t>(sample_duration);
  }
  MediaSegmentProtection segment_protection;
  MediaSegmentParams params;
  params.sequence_number = sequence;
  params.timescale = track.timescale;
  params.decode_time = track.samples[first].dts;
  params.presentation_time = earliest;
  params.duration = duration;
  params.first_sample_flags = track.video;
  params.composition_offsets = track.composition_offsets;
  if (protection != nullptr) {
    segment_protection.scheme = protection->scheme;
    segment_protection.pattern = track.video;
    segment_protection.sample_group = true;
    segment_protection.key_id = protection->key_id;
    if (protection->scheme == kSchemeCbcs) segment_protection.constant_iv = protection->constant_iv;
    segment_protection.entries = SampleEncryptionList(entries);
    segment_protection.subsamples = track.video;
    params.protection = &segment_protection;
  }
  const MediaSegmentLayout layout = GetMediaSegmentLayout(params, samples.data(), static_cast<uint32_t>(samples.size()));
  std::vector<uint8_t> out(layout.segment_size);
  if (WriteMediaSegment(params, samples.data(), static_cast<uint32_t>(samples.size()), out.data(), out.size()) !=
      out.size()) {
    return Fail("media segment not written");
  }
  return WriteBytes(path, out.data(), out.size());
}

bool WriteTrack(const Track& track, Protection* protection, const std::string& dir) {
  const std::string prefix = dir + (track.video ? "/v_" : "/a_");
  if (track.samples.empty()) return Fail("no samples");
  if (!WriteInit(track, protection, prefix + "init.mp4")) return false;
  uint32_t sequence = 1;
  size_t first = 0;
  uint64_t next_cut = track.samples[0].dts + track.segment_duration;
  for (size_t i = 1; i <= track.samples.size(); ++i) {
    const bool end = i == track.samples.size();
    // A tail shorter than half a segment stays with the segment before it.
    const bool tail = !end && track.samples.back().dts - track.samples[i].dts < track.segment_duration / 2;
    if (!end && (tail || !((track.samples[i].key || !track.video) && track.samples[i].dts >= next_cut))) continue;
    if (!WriteSegment(track, protection, first, i, sequence, prefix + std::to_string(sequence) + ".m4s")) return false;
    ++sequence;
    first = i;
    if (!end) {
      while (next_cut <= track.samples[i].dts) next_cut += track.segment_duration;
    }
  }
  return true;
}

bool WriteThumbnail(const Track& video, const std::string& path) {
  for (const Sample& sample : video.samples) {
    if (!sample.key) continue;
    const InitSegmentTrack init = InitOf(video);
    const uint32_t size = static_cast<uint32_t>(sample.data.size());
    std::vector<uint8_t> out(GetOneSampleMp4Size(init, size));
    if (WriteOneSampleMp4(init, sample.data.data(), size, out.data(), out.size()) != out.size()) {
      return Fail("thumbnail not written");
    }
    return WriteBytes(path, out.data(), out.size());
  }
  return Fail("no key frame");
}

int Usage() {
  std::fprintf(stderr,
               "usage: fmp4_segmenter flv IN.flv OUTDIR [cenc|cbcs KEYHEX KIDHEX] | thumb IN.flv OUT.mp4 |\n"
               "       hevc IN.hevc OUTDIR | av1 IN.ivf OUTDIR | ac3|eac3 IN OUTDIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1], in = argv[2], out = argv[3];
  if (mode == "flv" || mode == "thumb") {
    Track video, audio;
    if (!LoadFlv(in, video, audio)) return 1;
    if (mode == "thumb") return WriteThumbnail(video, out) ? 0 : 1;
    std::unique_ptr<Protection> protection;
    if (argc == 7) {
      protection = std::make_unique<Protection>();
      protection->scheme = std::string(argv[4]) == "cbcs" ? kSchemeCbcs : kSchemeCenc;
      if (!ParseHex(argv[5], protection->key, 16) || !ParseHex(argv[6], protection->key_id, 16)) return Usage();
      for (int i = 0; i < 16; ++i) protection->constant_iv[i] = static_cast<uint8_t>(0xC0 + i);
      // The W3C common system id, with the key id as its data.
      uint8_t system_id[16];
      ParseHex("1077efecc0b24d02ace33c1e52e2fb4b", system_id, 16);
      protection->pssh = MakePsshBox(system_id, std::string(reinterpret_cast<char*>(protection->key_id), 16));
    } else if (argc != 4) {
      return Usage();
    }
    return WriteTrack(video, protection.get(), out) && WriteTrack(audio, protection.get(), out) ? 0 : 1;
  }
  Track track;
  bool loaded = false;
  if (mode == "hevc") {
    loaded = LoadHevc(in, track);
  } else if (mode == "av1") {
    loaded = LoadAv1(in, track);
  } else if (mode == "ac3" || mode == "eac3") {
    loaded = LoadAc3(in, mode == "eac3", track);
  } else {
    return Usage();
  }
  return loaded && WriteTrack(track, nullptr, out) ? 0 : 1;
}
