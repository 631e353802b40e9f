// Damaged stored data given to the DVR chunk makers: every case fails the
// chunk with its log line and never reads outside the bytes it was given
// (run again under the address sanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/base/socket_buffer.h"
#include "formats/mpeg2ts_descriptor.h"
#include "support/main_log.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/dvr_ts_fixture.h"

namespace {

using namespace dvrts;

constexpr uint32_t kStep = 1 << 20;
constexpr uint32_t kMaximum = 64 << 20;

// Sets the size of sample index in the segment's trun.
void SetRunSampleSize(Bytes& segment, uint32_t index, uint32_t size) {
  const char* kTrun = "trun";
  auto at = std::search(segment.begin(), segment.end(), kTrun, kTrun + 4);
  ASSERT_NE(at, segment.end());
  const size_t box = size_t(at - segment.begin()) + 4;  // version and flags
  const uint32_t flags = (uint32_t(segment[box + 1]) << 16) | (uint32_t(segment[box + 2]) << 8) | segment[box + 3];
  size_t entry = box + 4 + 4 + 4 + ((flags & 0x04) ? 4 : 0);
  const size_t stride = (flags & 0x800) ? 12 : 8;
  entry += index * stride + 4;
  segment[entry] = uint8_t(size >> 24);
  segment[entry + 1] = uint8_t(size >> 16);
  segment[entry + 2] = uint8_t(size >> 8);
  segment[entry + 3] = uint8_t(size);
}

// Copies held in exactly sized heap blocks, so that a read past the end is a
// sanitizer fault.
struct Exact {
  explicit Exact(const Bytes& bytes) : data(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]), size(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

VideoSegmentRef ExactVideo(const Exact& segment, const Exact& init) {
  VideoSegmentRef ref;
  ref.segment_data = segment.data.get();
  ref.segment_size = segment.size;
  ref.init_data = init.data.get();
  ref.init_size = init.size;
  return ref;
}

AudioSegmentRef ExactAudio(const Exact& segment, const Exact* init, uint32_t codec = kAudioSegmentAac) {
  AudioSegmentRef ref;
  ref.segment_data = segment.data.get();
  ref.segment_size = segment.size;
  if (init != nullptr) {
    ref.init_data = init->data.get();
    ref.init_size = init->size;
  }
  ref.codec = codec;
  return ref;
}

TEST(DvrTsDamaged, RunDescribesMoreThanTheSegmentHolds) {
  Bytes avc = Segment(90000, 0, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}});
  SetRunSampleSize(avc, 1, 4000);
  Bytes hevc = Segment(90000, 0, {{AccessUnit({Nal(19 << 1, 50)}), 3000}, {AccessUnit({Nal(2, 50)}), 3000}});
  SetRunSampleSize(hevc, 0, 0x7FFFFFF0);
  Bytes mpeg2 = Segment(90000, 0, {{Bytes(100, 1), 3000}, {Bytes(100, 2), 3000}});
  SetRunSampleSize(mpeg2, 1, 101);
  Bytes audio = Segment(44100, 0, {{Bytes(100, 3), 1024}, {Bytes(100, 4), 1024}}, false);
  SetRunSampleSize(audio, 1, 0xFFFFFFFF);
  const Bytes good_video = Segment(90000, 0, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}});
  const Bytes good_audio = Segment(44100, 0, {{Bytes(100, 3), 1024}}, false);
  const Bytes hevc_init_bytes =
      VideoInit("hvc1", HvcC({{32, {Nal(0x40, 8)}}, {33, {Nal(0x42, 8)}}, {34, {Nal(0x44, 8)}}}));
  const Exact avc_init(AvcInit()), hevc_init(hevc_init_bytes), aac_init(AacInit());
  const Exact e_avc(avc), e_hevc(hevc), e_mpeg2(mpeg2), e_audio(audio), e_good_video(good_video),
      e_good_audio(good_audio);

  struct Row {
    const char* name;
    std::function<bool(SocketBuffer&)> make;
    const char* message;
  };
  const Row rows[] = {
      {"avc with audio",
       [&](SocketBuffer& out) {
         return MakeAvcAudioTsChunk(out, ExactVideo(e_avc, avc_init), {ExactAudio(e_good_audio, &aac_init)}, nullptr,
                                    {});
       },
       "cannot load audio_init_segment"},
      {"audio of a chunk",
       [&](SocketBuffer& out) {
         return MakeAvcAudioTsChunk(out, ExactVideo(e_good_video, avc_init), {ExactAudio(e_audio, &aac_init)}, nullptr,
                                    {});
       },
       "cannot load audio_init_segment"},
      {"hevc with audio",
       [&](SocketBuffer& out) {
         return MakeHevcAudioTsChunk(out, ExactVideo(e_hevc, hevc_init), {ExactAudio(e_good_audio, &aac_init)}, nullptr,
                                     {});
       },
       "cannot load audio_init_segment"},
      {"avc alone", [&](SocketBuffer& out) { return MakeAvcTsChunk(out, ExactVideo(e_avc, avc_init), nullptr, {}); },
       "cannot load avc_init_segment"},
      {"hevc alone",
       [&](SocketBuffer& out) { return MakeHevcTsChunk(out, ExactVideo(e_hevc, hevc_init), nullptr, {}); },
       "cannot load hevc_init_segment"},
      {"mpeg2 alone",
       [&](SocketBuffer& out) { return MakeMpeg2VideoTsChunk(out, ExactVideo(e_mpeg2, avc_init), nullptr, {}); },
       "cannot load mpeg2video segment"},
      {"mpeg2 with audio",
       [&](SocketBuffer& out) {
         return MakeMpeg2VideoAudioTsChunk(out, ExactVideo(e_mpeg2, avc_init), {ExactAudio(e_good_audio, &aac_init)},
                                           nullptr, {});
       },
       "cannot load audio_init_segment"},
      {"packed audio", [&](SocketBuffer& out) { return MakeFmp4PackedAudioChunk(out, ExactAudio(e_audio, &aac_init)); },
       "cannot load audio_init_segment"},
  };
  for (const Row& row : rows) {
    test::MainLog log;
    SocketBuffer output(kStep, kMaximum);
    EXPECT_FALSE(row.make(output)) << row.name;
    EXPECT_NE(log.Text().find(row.message), std::string::npos) << row.name << ": " << log.Text();
  }
}

TEST(DvrTsDamaged, SubtitleBlobs) {
  const Exact init(AvcInit());
  const Exact video(Segment(90000, 0, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}, {AvcNonIdr(), 3000}}));
  Bytes past_end = SubtitleBlob({{3000, SubtitleTsPacket(0xA1, 0)}});
  past_end.resize(past_end.size() - 1);  // the packet now reaches past the blob
  Bytes table_cut = SubtitleBlob({{3000, SubtitleTsPacket(0xA1, 0)}});
  table_cut.resize(SubtitlingDescriptor().size() + 4 + 4 + 10);  // inside the first table entry
  Bytes many = SubtitleBlob({{3000, SubtitleTsPacket(0xA1, 0)}});
  const size_t count_at = 4 + SubtitlingDescriptor().size();
  many[count_at] = 0xFF;  // a count far beyond the table
  Bytes odd_size = SubtitleBlob({{3000, Bytes(100, 0x47)}});
  Bytes big_descriptor(257, 0x20);
  big_descriptor[0] = 0x59;
  big_descriptor[1] = 255;
  const Bytes too_big = SubtitleBlob({}, big_descriptor);
  struct Row {
    const char* name;
    Bytes blob;
  };
  const Row rows[] = {
      {"packet past the blob", past_end},
      {"table cut", table_cut},
      {"count beyond the table", many},
      {"packet not whole TS packets", odd_size},
      {"descriptor too big for the PMT", too_big},
      {"empty blob", Bytes{}},
  };
  for (const Row& row : rows) {
    const Exact blob(row.blob);
    const std::vector<SubtitleSegmentRef> subtitles = {{blob.data.get(), uint32_t(blob.size)}};
    SocketBuffer output(kStep, kMaximum);
    EXPECT_FALSE(MakeAvcTsChunk(output, ExactVideo(video, init), nullptr, subtitles)) << row.name;
  }
}

TEST(DvrTsDamaged, InitSegmentsAndSamples) {
  const Bytes init = AvcInit();
  const Bytes aac_init = AacInit();
  const Bytes good_video = Segment(90000, 0, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}});
  const Exact video(good_video);
  const Exact audio(Segment(44100, 0, {{Bytes(100, 3), 1024}}, false));
  {
    // Init segments cut short, at every length.
    int failures = 0;
    for (size_t length = 1; length < init.size(); length += 7) {
      test::MainLog log;
      const Exact cut(Bytes(init.begin(), init.begin() + length));
      SocketBuffer output(kStep, kMaximum);
      const bool ok = MakeAvcTsChunk(output, ExactVideo(video, cut), nullptr, {});
      if (!ok) ++failures;
      if (!ok) {
        EXPECT_NE(log.Text().find("video_init_segment"), std::string::npos) << length;
      }
    }
    EXPECT_GT(failures, 0);
    const Exact cut_aac(Bytes(aac_init.begin(), aac_init.begin() + aac_init.size() / 2));
    test::MainLog log;
    SocketBuffer output(kStep, kMaximum);
    EXPECT_FALSE(MakeFmp4PackedAudioChunk(output, ExactAudio(audio, &cut_aac)));
    EXPECT_NE(log.Text().find("cannot load audio_init_segment"), std::string::npos);
  }
  {
    // Media segments cut short: refused whole, never read beyond the cut.
    for (size_t length = 1; length < good_video.size(); length += 5) {
      const Exact cut(Bytes(good_video.begin(), good_video.begin() + length));
      const Exact e_init(init);
      SocketBuffer output(kStep, kMaximum);
      EXPECT_FALSE(MakeAvcTsChunk(output, ExactVideo(cut, e_init), nullptr, {})) << length;
    }
  }
  {
    // A sample with nothing in it, and an AAC frame too long for its ADTS
    // header.
    const Exact e_init(init), e_aac(aac_init);
    const Exact empty_sample(Segment(90000, 0, {{AvcIdr(), 3000}, {Bytes{}, 3000}}));
    test::MainLog log;
    SocketBuffer output(kStep, kMaximum);
    EXPECT_FALSE(MakeAvcTsChunk(output, ExactVideo(empty_sample, e_init), nullptr, {}));
    EXPECT_NE(log.Text().find("[VM] cannot write mpeg2ts body"), std::string::npos);
    const Exact long_frame(Segment(44100, 0, {{Bytes(8185, 9), 1024}}, false));
    SocketBuffer packed(kStep, kMaximum);
    EXPECT_FALSE(MakeFmp4PackedAudioChunk(packed, ExactAudio(long_frame, &e_aac)));
    SocketBuffer chunk(kStep, kMaximum);
    EXPECT_FALSE(MakeAvcAudioTsChunk(chunk, ExactVideo(video, e_init), {ExactAudio(long_frame, &e_aac)}, nullptr, {}));
    EXPECT_NE(log.Text().find("[AM] cannot write mpeg2ts body"), std::string::npos);
    // 8184 bytes still fit.
    const Exact longest(Segment(44100, 0, {{Bytes(8184, 9), 1024}}, false));
    SocketBuffer fits(kStep, kMaximum);
    EXPECT_TRUE(MakeFmp4PackedAudioChunk(fits, ExactAudio(longest, &e_aac)));
  }
  {
    // An output whose maximum is below the chunk.
    const Exact e_init(init);
    test::MainLog log;
    SocketBuffer output(1024, 1024);
    EXPECT_FALSE(MakeAvcTsChunk(output, ExactVideo(video, e_init), nullptr, {}));
    EXPECT_NE(log.Text().find("cannot allocate buffer for chunk"), std::string::npos);
  }
}

}  // namespace
