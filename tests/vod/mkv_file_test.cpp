// The Matroska reader on hand-built EBML: which elements it keeps, where a
// block's frame bytes are found, and which malformed shapes it refuses;
// then the loader's times and chunk cut over such files.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vod/mkv_file.h"
#include "formats/mpeg2ts_mux.h"
#include "vod/mkv_loader.h"
#include "vod/vod_exceptions.h"

namespace {

std::string Id(uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  return out;
}

// Sizes below 127 in one byte, others in eight.
std::string Size(uint64_t n) {
  if (n < 127) return std::string(1, static_cast<char>(0x80 | n));
  std::string out(1, '\x01');
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

std::string El(uint32_t id, const std::string& payload) { return Id(id) + Size(payload.size()) + payload; }

std::string UInt(uint32_t id, uint64_t value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  return El(id, bytes);
}

std::string Block(const std::string& track_vint, uint16_t relative, uint8_t flags, const std::string& frame) {
  return El(0xA3, track_vint + std::string{static_cast<char>(relative >> 8), static_cast<char>(relative & 0xFF),
                                           static_cast<char>(flags)} +
                      frame);
}

std::string Track(uint64_t number, uint64_t type, const std::string& codec, const std::string& extra = {}) {
  return El(0xAE, UInt(0xD7, number) + UInt(0x83, type) + El(0x86, codec) + extra);
}

std::string Cluster(uint64_t timecode, const std::string& children) { return El(0x1F43B675, UInt(0xE7, timecode) + children); }

std::string Segment(const std::string& children) {
  return El(0x1A45DFA3, El(0x4282, "matroska")) + El(0x18538067, children);
}

MkvFile Load(const std::string& bytes) {
  MkvFile file;
  file.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return file;
}

// A one-frame H.264 record: SPS 67 64 00 1f, PPS 68 ee 3c 80.
const std::string kAvcC("\x01\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x04\x68\xee\x3c\x80", 19);
const std::string kAac("\x12\x10", 2);  // AAC-LC, 44100 Hz, stereo

std::string VideoTrack(uint64_t number) {
  return Track(number, 1, "V_MPEG4/ISO/AVC",
               El(0x63A2, kAvcC) + El(0xE0, UInt(0xB0, 640) + UInt(0xBA, 360)));
}

struct ShapeCase {
  const char* name;
  std::string bytes;
  std::function<void(const MkvFile&)> check;
};

TEST(MkvFile, KeepsTheElementsTheBuildersRead) {
  const std::string four_byte_track = Cluster(0, Block(std::string("\x10\x00\x00\x01", 4), 0, 0x80, "abc"));
  const std::vector<ShapeCase> cases = {
      {"no Info keeps the default timecode scale",
       Segment(El(0x1654AE6B, VideoTrack(1))),
       [](const MkvFile& f) {
         EXPECT_EQ(f.segment.info.timecode_scale, 1000000u);
         ASSERT_EQ(f.segment.tracks.video_tracks.size(), 1u);
         EXPECT_EQ(f.segment.tracks.video_tracks[0].video.pixel_width, 640u);
         EXPECT_EQ(f.segment.tracks.video_tracks[0].video.pixel_height, 360u);
         EXPECT_EQ(f.segment.tracks.video_tracks[0].codec_private, kAvcC);
       }},
      {"TimecodeScale read from Info",
       Segment(El(0x1549A966, UInt(0x2AD7B1, 500000))),
       [](const MkvFile& f) { EXPECT_EQ(f.segment.info.timecode_scale, 500000u); }},
      // The empty CodecPrivate after the type would throw if it were read.
      {"subtitle track dropped, its later children unread",
       Segment(El(0x1654AE6B, Track(3, 17, "S_TEXT/UTF8", El(0x63A2, "")) + Track(4, 2, "A_AAC"))),
       [](const MkvFile& f) {
         EXPECT_TRUE(f.segment.tracks.video_tracks.empty());
         ASSERT_EQ(f.segment.tracks.audio_tracks.size(), 1u);
         EXPECT_EQ(f.segment.tracks.audio_tracks[0].track_number, 4u);
       }},
      {"two video tracks kept in file order",
       Segment(El(0x1654AE6B, VideoTrack(7) + VideoTrack(2))),
       [](const MkvFile& f) {
         ASSERT_EQ(f.segment.tracks.video_tracks.size(), 2u);
         EXPECT_EQ(f.segment.tracks.video_tracks[0].track_number, 7u);
         EXPECT_EQ(f.segment.tracks.video_tracks[1].track_number, 2u);
       }},
      {"a cluster of BlockGroups only is kept without blocks",
       Segment(Cluster(5, El(0xA0, El(0xA1, std::string("\x81\x00\x00\x00x", 5))))),
       [](const MkvFile& f) {
         ASSERT_EQ(f.segment.clusters.size(), 1u);
         EXPECT_EQ(f.segment.clusters[0].timecode, 5u);
         EXPECT_TRUE(f.segment.clusters[0].blocks.empty());
       }},
      {"a four-byte track number puts the frame after header + 7",
       Segment(four_byte_track),
       [](const MkvFile& f) {
         ASSERT_EQ(f.segment.clusters.size(), 1u);
         ASSERT_EQ(f.segment.clusters[0].blocks.size(), 1u);
         const MkvSimpleBlock& b = f.segment.clusters[0].blocks[0];
         EXPECT_EQ(b.track_number, 1u);
         EXPECT_EQ(b.frame_offset, 2u + 7u);  // one-byte ID, one-byte size
         EXPECT_EQ(b.frame_size, 3u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data) + b.start + b.frame_offset, 3), "abc");
         EXPECT_TRUE(b.IsKey());
       }},
      {"relative timecodes are signed",
       Segment(Cluster(100, Block("\x81", 0xFFF6, 0, "x") + Block("\x81", 0x7FFF, 0, "y"))),
       [](const MkvFile& f) {
         ASSERT_EQ(f.segment.clusters[0].blocks.size(), 2u);
         EXPECT_EQ(f.segment.clusters[0].blocks[0].SignedTimecode(), -10);
         EXPECT_EQ(f.segment.clusters[0].blocks[1].SignedTimecode(), 32767);
       }},
      {"a block without frame bytes has offset 0",
       Segment(Cluster(0, Block("\x81", 0, 0x80, ""))),
       [](const MkvFile& f) {
         ASSERT_EQ(f.segment.clusters[0].blocks.size(), 1u);
         EXPECT_EQ(f.segment.clusters[0].blocks[0].frame_offset, 0u);
         EXPECT_EQ(f.segment.clusters[0].blocks[0].frame_size, 0u);
       }},
      {"invisible and discardable blocks are ordinary frames",
       Segment(Cluster(0, Block("\x81", 0, 0x80 | 0x08 | 0x01, "z"))),
       [](const MkvFile& f) { EXPECT_EQ(f.segment.clusters[0].blocks.size(), 1u); }},
      {"two segments share one record",
       Segment(Cluster(1, Block("\x81", 0, 0, "a"))) + El(0x18538067, Cluster(2, Block("\x81", 0, 0, "b"))),
       [](const MkvFile& f) { EXPECT_EQ(f.segment.clusters.size(), 2u); }},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.check(Load(c.bytes));
    } catch (const BaseMKVLoaderException&) {
      ADD_FAILURE() << "refused";
    }
  }
}

TEST(MkvFile, RefusesMalformedShapes) {
  const std::string good = Segment(Cluster(0, Block("\x81", 0, 0x80, "frame")));
  const std::vector<std::pair<const char*, std::string>> cases = {
      // Live recorders write unknown sizes: all ones in eight bytes.
      {"unknown-size segment", Id(0x18538067) + std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) +
                                   Cluster(0, Block("\x81", 0, 0x80, "x"))},
      {"unknown-size cluster", El(0x18538067, Id(0x1F43B675) + std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8))},
      {"five-byte ID", std::string("\x08\x00\x00\x00\x00\x81\x00", 7)},
      {"size starting with a zero byte", std::string("\xEC\x00\x81", 3)},
      {"element past the end", good.substr(0, good.size() - 1)},
      {"Xiph lacing", Segment(Cluster(0, Block("\x81", 0, 0x82, "x")))},
      {"EBML lacing", Segment(Cluster(0, Block("\x81", 0, 0x86, "x")))},
      {"fixed-size lacing", Segment(Cluster(0, Block("\x81", 0, 0x84, "x")))},
      {"reserved flag", Segment(Cluster(0, Block("\x81", 0, 0x90, "x")))},
      {"block shorter than its header", Segment(Cluster(0, El(0xA3, "\x81\x00")))},
      {"empty integer", Segment(El(0x1549A966, El(0x2AD7B1, "")))},
      {"integer wider than 64 bits", Segment(El(0x1549A966, El(0x2AD7B1, std::string(9, '\x01'))))},
      {"empty CodecPrivate of a kept track", Segment(El(0x1654AE6B, Track(1, 1, "V_MPEG4/ISO/AVC", El(0x63A2, ""))))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Load(bytes), InvalidFileformatMKVLoaderException);
  }
}

// Every cut of a valid file loads or is refused: no read past the bytes
// (the sanitizer builds check the reads themselves).
TEST(MkvFile, EveryTruncationLoadsOrIsRefused) {
  const std::string whole =
      Segment(El(0x1549A966, UInt(0x2AD7B1, 1000000)) + El(0x1654AE6B, VideoTrack(1) + Track(2, 2, "A_AAC", El(0x63A2, kAac))) +
              Cluster(0, Block("\x81", 0, 0x80, "key") + Block("\x82", 0, 0x80, "aac")) +
              Cluster(40, Block("\x81", 0, 0, "p")));
  for (size_t n = 0; n <= whole.size(); ++n) {
    const std::vector<uint8_t> copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    MkvFile file;
    try {
      file.Load(copy.data(), copy.size());
    } catch (const InvalidFileformatMKVLoaderException&) {
    }
  }
  EXPECT_EQ(Load(whole).segment.clusters.size(), 2u);
}

// A length-prefixed access unit of one NAL unit.
std::string Unit(char type, int n) {
  std::string nal(1, type);
  nal += std::string(static_cast<size_t>(n), 'x');
  const uint32_t length = static_cast<uint32_t>(nal.size());
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)} +
         nal;
}

MkvLoader LoadWithLoader(const std::string& bytes) {
  MkvLoader loader;
  loader.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return loader;
}

// x264's order with B-frames: I P B B P B B at 40 ms frames, block times
// as presented (ms, cluster at 0).
TEST(MkvLoader, DecodeTimesFromReorderedBlocks) {
  const int presented[] = {0, 120, 40, 80, 240, 160, 200};
  std::string blocks;
  for (size_t i = 0; i < 7; ++i) {
    blocks += Block("\x81", static_cast<uint16_t>(presented[i]), i == 0 ? 0x80 : 0, Unit(i == 0 ? 0x65 : 0x41, 10));
  }
  // Audio 10 ms before the video's cluster time: everything moves forward.
  blocks += Block("\x82", static_cast<uint16_t>(-10), 0x80, "aacframe");
  const std::string bytes = Segment(El(0x1654AE6B, VideoTrack(1) + Track(2, 2, "A_AAC", El(0x63A2, kAac))) +
                                    Cluster(0, blocks));
  const MkvLoader loader = LoadWithLoader(bytes);
  ASSERT_TRUE(loader.HasVideoTrack(0));
  ASSERT_TRUE(loader.HasAudioTrack(0));
  EXPECT_FALSE(loader.HasVideoTrack(1));
  const auto& frames = loader.VideoTracks()[0].frames;
  ASSERT_EQ(frames.size(), 7u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(frames[i].decode, frames[i].presentation);
    if (i > 0) {
      EXPECT_GT(frames[i].decode, frames[i - 1].decode);
    }
    EXPECT_EQ(frames[i].presentation - frames[0].presentation, uint64_t(presented[i]) * 90);
  }
  // The largest reordering is one frame (P at 120 decoded second), so
  // decode times run one frame behind; the audio at -10 ms and the first
  // decode time at -40 ms: everything moves forward by 40 ms.
  EXPECT_EQ(frames[0].decode, 0u);
  EXPECT_EQ(frames[0].presentation, 3600u);
  EXPECT_EQ(frames[1].decode, 3600u);
  EXPECT_EQ(loader.AudioTracks()[0].frames[0].presentation, 2700u);
  EXPECT_EQ(loader.AudioTracks()[0].frames[0].decode, 2700u);
}

// 3 s of 25 fps video, a key frame each second, audio every 500 ms; 2 s
// chunks cut at the key frame at 2 s, and the audio follows.
TEST(MkvLoader, ChunksCutAtKeyFramesAndWriteTransportStream) {
  std::string blocks;
  for (int i = 0; i < 75; ++i) {
    blocks += Block("\x81", static_cast<uint16_t>(i * 40), i % 25 == 0 ? 0x80 : 0, Unit(i % 25 == 0 ? 0x65 : 0x41, 50));
  }
  for (int i = 0; i < 6; ++i) blocks += Block("\x82", static_cast<uint16_t>(i * 500), 0x80, std::string(100, 'a'));
  const std::string bytes =
      Segment(El(0x1654AE6B, VideoTrack(1) + Track(2, 2, "A_AAC", El(0x63A2, kAac))) + Cluster(0, blocks));
  const MkvLoader loader = LoadWithLoader(bytes);
  VodPlaylistStructure structure;
  ASSERT_TRUE(loader.BuildPlaylist(structure, 2, 0, 0));
  ASSERT_EQ(structure.GetChunkCount(), 2u);
  const VodChunk& first = structure.GetChunks()[0];
  const VodChunk& second = structure.GetChunks()[1];
  EXPECT_EQ(first.video.sample_count, 50u);
  EXPECT_EQ(second.video.first_sample, 50u);
  EXPECT_EQ(second.video.sample_count, 25u);
  EXPECT_EQ(first.duration, 180000u);
  EXPECT_EQ(second.start, 180000u);
  EXPECT_EQ(second.duration, 90000u);
  EXPECT_EQ(first.audio.sample_count, 4u);
  EXPECT_EQ(second.audio.sample_count, 2u);
  EXPECT_EQ(structure.GetVideoStreamType(), 27);
  EXPECT_EQ(structure.video_codec_, "avc1.64001f");
  EXPECT_EQ(structure.audio_codec_, "mp4a.40.2");
  uint16_t width = 0, height = 0;
  structure.GetVideoDimensions(width, height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);

  std::vector<uint8_t> buffer(1 << 20);
  uint32_t size = 0;
  loader.MakeMpegtsChunk(structure, 1, false, buffer.data(), static_cast<uint32_t>(buffer.size()), size);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(size % 188, 0u);
  for (uint32_t at = 0; at < size; at += 188) ASSERT_EQ(buffer[at], 0x47) << at;
  EXPECT_THROW(loader.MakeMpegtsChunk(structure, 2, false, buffer.data(), static_cast<uint32_t>(buffer.size()), size),
               HLSProcessorException);
  EXPECT_THROW(loader.MakeMpegtsChunk(structure, 0, false, buffer.data(), 1000, size), BufferTooSmallMPEG2TSException);

  // An index above 0 naming a missing track fails; index 0 missing leaves
  // that kind out.
  EXPECT_FALSE(loader.BuildPlaylist(structure, 2, 1, 0));
  const MkvLoader audio_only = LoadWithLoader(Segment(El(0x1654AE6B, Track(2, 2, "A_AAC", El(0x63A2, kAac))) +
                                                      Cluster(0, Block("\x82", 0, 0x80, "aa"))));
  ASSERT_TRUE(audio_only.BuildPlaylist(structure, 2, 0, 0));
  EXPECT_EQ(structure.GetVideoIndex(), -1);
  EXPECT_EQ(structure.GetAudioIndex(), 0);
}

// Tracks of codecs the writer cannot carry count as absent, as do records
// it cannot read.
TEST(MkvLoader, UnservedCodecsAreAbsent) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"VP9", Track(1, 1, "V_VP9")},
      {"AVC without CodecPrivate", Track(1, 1, "V_MPEG4/ISO/AVC")},
      {"AVC record cut short", Track(1, 1, "V_MPEG4/ISO/AVC", El(0x63A2, kAvcC.substr(0, 10)))},
      {"Opus", Track(1, 2, "A_OPUS", El(0x63A2, "OpusHead"))},
      {"AAC with an explicit frequency", Track(1, 2, "A_AAC", El(0x63A2, std::string("\x17\x80\x00\x00\x00", 5)))},
  };
  for (const auto& [name, track] : cases) {
    SCOPED_TRACE(name);
    const MkvLoader loader = LoadWithLoader(Segment(El(0x1654AE6B, track) + Cluster(0, Block("\x81", 0, 0x80, "x"))));
    EXPECT_FALSE(loader.HasVideoTrack(0));
    EXPECT_FALSE(loader.HasAudioTrack(0));
  }
}

}  // namespace
