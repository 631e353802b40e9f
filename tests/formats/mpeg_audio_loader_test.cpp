// Stored AAC and MP3 files cut into chunks, written as MPEG-TS and packed
// audio and walked frame by frame; ffprobe and ffmpeg read the chunks back.
// The sample counters that time them.
#include "formats/mpeg_audio_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio_file_fixtures.h"
#include "formats/aac_frames.h"
#include "formats/audio_sample_counter.h"
#include "ts_parse.h"

namespace {

constexpr uint32_t kBig = 4 * 1024 * 1024;

std::vector<uint8_t> TsChunk(BaseMpegAudioLoader& loader, const MpegAudioChunk& chunk, uint32_t index) {
  std::vector<uint8_t> out(kBig);
  uint32_t position = 0;
  loader.WriteMpegtsChunk(chunk, out.data(), kBig, position, index);
  out.resize(position);
  return out;
}

std::vector<uint8_t> PackedChunk(BaseMpegAudioLoader& loader, const MpegAudioChunk& chunk) {
  std::vector<uint8_t> out(kBig);
  uint32_t position = 0;
  loader.WritePackedAudioChunk(chunk, out.data(), kBig, position);
  out.resize(position);
  return out;
}

// The PES units after the two table packets.
tstest::TsStream PesOf(const std::vector<uint8_t>& ts) {
  EXPECT_GE(ts.size(), 376u);
  return tstest::Parse(ts.data() + 376, ts.size() - 376);
}

// ffprobe's stream lines (each stream is listed under its program as well:
// printed once).
std::string ProbeStreams(const std::string& path, const std::string& fields) {
  return test::Shell("ffprobe -v error -show_entries stream=" + fields + " -of csv=p=0 " + test::Quote(path) +
                     " | grep . | sort -u")
      .output;
}

// Chunks cover the scanned bytes back to back from offset 0.
void ExpectContiguous(const std::vector<MpegAudioChunk>& chunks) {
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, chunks[i - 1].offset + chunks[i - 1].size) << i;
  }
}

TEST(AudioSampleCounter, DurationsPerRate) {
  AudioSampleCounter aac;
  for (int i = 0; i < 47; ++i) aac.AddFrames(1, 3);
  uint64_t seconds = 0, ms = 0;
  aac.GetSecondsAndMillis(seconds, ms);
  EXPECT_EQ(seconds, 1u);
  EXPECT_EQ(ms, 2u);
  EXPECT_EQ(aac.GetDuration(), 47u * 1920);
  aac.AddFrames(255, 13);  // no rate: counted, never timed
  EXPECT_EQ(aac.GetDuration(), 47u * 1920);
  AudioSampleCounter copy;
  copy.CopyFrom(aac);
  copy.AddFrames(2, 4);  // + 2048 samples at 44100
  EXPECT_EQ(copy.GetDuration(), 47u * 1920 + 2048u * 90000 / 44100);
  copy.Reset();
  EXPECT_EQ(copy.GetDuration(), 0u);

  MpegAudioSampleCounter mpeg;
  mpeg.AddSamples(1152 * 125, 1, 3);  // MPEG-1 48 kHz: 3 s
  mpeg.AddSamples(576 * 50, 0, 2);    // MPEG-2 22.05 kHz
  mpeg.AddSamples(1000, 0, 1);        // reserved version: never timed
  mpeg.GetSecondsAndMillis(seconds, ms);
  EXPECT_EQ(seconds, 4u);
  EXPECT_EQ(ms, 306u);  // 28800 / 22050 = 1.306...
  EXPECT_EQ(mpeg.GetDuration(), 270000u + 28800u * 90000 / 22050);
}

class AacLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    file_ = new std::vector<uint8_t>(test::MakeAdts(*dir_, "a.aac", 48000, 20));
  }
  static void TearDownTestSuite() {
    delete file_;
    delete dir_;
  }
  static test::TempDir* dir_;
  static std::vector<uint8_t>* file_;
};
test::TempDir* AacLoaderTest::dir_ = nullptr;
std::vector<uint8_t>* AacLoaderTest::file_ = nullptr;

TEST_F(AacLoaderTest, SixSecondChunksOf282Frames) {
  const std::vector<uint8_t>& file = *file_;
  const auto frames = test::AdtsFrameSpans(file);
  ASSERT_GT(frames.size(), 900u);
  AACLoader loader(file.data(), file.size());
  EXPECT_EQ(loader.GetStreamType(), 15);
  std::vector<MpegAudioChunk> chunks(3);  // cleared first
  loader.BuildChunks(chunks, 6);
  ASSERT_EQ(chunks.size(), (frames.size() + 281) / 282);
  ExpectContiguous(chunks);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].start, i * 541440);
    EXPECT_EQ(chunks[i].offset, frames[i * 282].first);
    EXPECT_EQ(chunks[i].duration.Seconds(), 6u);
    EXPECT_EQ(chunks[i].duration.Milliseconds(), 16u);
  }
  const MpegAudioChunk& last = chunks.back();
  EXPECT_EQ(last.offset + last.size, file.size());
  const uint64_t rest = frames.size() - (chunks.size() - 1) * 282;
  EXPECT_EQ(last.duration.TotalMs(), rest * 1024 * 1000 / 48000);
}

TEST_F(AacLoaderTest, MpegtsChunksPlayWithExactTimes) {
  const std::vector<uint8_t>& file = *file_;
  AACLoader loader(file.data(), file.size());
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, 6);
  ASSERT_GE(chunks.size(), 3u);
  const auto frames = test::AdtsFrameSpans(file);
  for (uint32_t n = 0; n < chunks.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> ts = TsChunk(loader, chunks[n], n);
    ASSERT_EQ(ts.size() % 188, 0u);
    EXPECT_EQ(ts[0], 0x47);
    EXPECT_EQ(ts[3] & 0x0F, n & 15);    // PAT
    EXPECT_EQ(ts[188 + 3] & 0x0F, n & 15);  // PMT
    const tstest::TsStream pes = PesOf(ts);
    ASSERT_FALSE(pes.pes.empty());
    EXPECT_EQ(pes.pes.size(), std::min<size_t>(282, frames.size() - n * 282));
    EXPECT_EQ(pes.pes[0].pid, 0x101);
    EXPECT_EQ(pes.pes[0].pts, n * 541440ull);
    EXPECT_EQ(pes.pes[1].pts, n * 541440ull + 1920);
    EXPECT_EQ(pes.packets[0].counter, 0);  // audio counter restarts per chunk
    // The frame goes out whole, ADTS header included.
    const auto& [offset, length] = frames[n * 282];
    EXPECT_EQ(pes.pes[0].payload, std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + length));

    const std::string path = dir_->File("c" + std::to_string(n) + ".ts");
    test::WriteBytes(path, ts.data(), ts.size());
    EXPECT_EQ(ProbeStreams(path, "codec_name,sample_rate,id"), "aac,48000,0x101\n");
    const test::RunResult decode = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(path) + " -f null -");
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.output, "");
  }
  // Index 17: the table counters wrap to 1.
  const std::vector<uint8_t> ts = TsChunk(loader, chunks[1], 17);
  EXPECT_EQ(ts[3] & 0x0F, 1);
  EXPECT_EQ(ts[188 + 3] & 0x0F, 1);
}

TEST_F(AacLoaderTest, PackedAudioChunkAndBufferLimits) {
  const std::vector<uint8_t>& file = *file_;
  AACLoader loader(file.data(), file.size());
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, 6);
  ASSERT_GE(chunks.size(), 2u);
  const MpegAudioChunk& chunk = chunks[1];
  ASSERT_EQ(chunk.start, 541440u);
  const std::vector<uint8_t> packed = PackedChunk(loader, chunk);
  ASSERT_EQ(packed.size(), 73 + chunk.size);
  EXPECT_EQ(std::string(packed.begin(), packed.begin() + 3), "ID3");
  EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 68, packed.begin() + 73),
            (std::vector<uint8_t>{0x00, 0x00, 0x08, 0x43, 0x00}));
  EXPECT_TRUE(std::equal(packed.begin() + 73, packed.end(), file.begin() + chunk.offset));

  // Buffers that cannot hold a chunk, and a chunk past the file.
  std::vector<uint8_t> small(400);
  uint32_t position = 0;
  EXPECT_THROW(loader.WriteMpegtsChunk(chunk, small.data(), 300, position, 0),
               BufferTooSmallMPEGAudioLoaderException);
  position = 0;
  // Room for the tables but not the frames: the muxer's own exception does
  // not leave the loader.
  EXPECT_THROW(loader.WriteMpegtsChunk(chunk, small.data(), 400, position, 0),
               BufferTooSmallMPEGAudioLoaderException);
  position = 0;
  EXPECT_THROW(loader.WritePackedAudioChunk(chunk, small.data(), 400, position),
               BufferTooSmallMPEGAudioLoaderException);
  std::vector<uint8_t> big(kBig);
  position = 0;
  MpegAudioChunk beyond = chunks.back();
  beyond.size += 1;
  EXPECT_THROW(loader.WritePackedAudioChunk(beyond, big.data(), kBig, position),
               InvalidFileformatMPEGAudioLoaderException);
}

TEST(AacLoader, RateChangeKeepsExactChunkStarts) {
  test::TempDir dir;
  const std::vector<uint8_t> file = test::Concat(
      {test::MakeAdts(dir, "a.aac", 48000, 5), test::MakeAdts(dir, "b.aac", 44100, 5)});
  // The expected table from the file's own frames: (frames at 48 kHz,
  // frames at 44.1 kHz) before each chunk, exact sums of both.
  std::vector<uint64_t> starts;
  std::vector<uint64_t> offsets;
  uint64_t n48 = 0, n44 = 0, c48 = 0, c44 = 0, start_offset = 0;
  starts.push_back(0);
  offsets.push_back(0);
  for (const auto& [pos, length] : test::AdtsFrameSpans(file)) {
    const bool is48 = AacSamplingFrequency((file[pos + 2] >> 2) & 15) == 48000;
    (is48 ? n48 : n44)++;
    (is48 ? c48 : c44)++;
    // Whole seconds of the chunk: c48 x 1024 / 48000 + c44 x 1024 / 44100.
    if ((c48 * 1024 * 44100 + c44 * 1024 * 48000) / (48000ull * 44100) >= 2) {
      starts.push_back(n48 * 1920 + n44 * 1024 * 90000 / 44100);
      offsets.push_back(start_offset = pos + length);
      c48 = c44 = 0;
    }
  }
  ASSERT_GT(n44, 200u);
  if (offsets.back() == file.size()) {
    starts.pop_back();
    offsets.pop_back();
  }
  AACLoader loader(file.data(), file.size());
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, 2);
  ASSERT_EQ(chunks.size(), starts.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].start, starts[i]) << i;
    EXPECT_EQ(chunks[i].offset, offsets[i]) << i;
  }
  // The chunk across the switch times its second half at 44.1 kHz.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<uint8_t> ts = TsChunk(loader, chunks[i], static_cast<uint32_t>(i));
    const tstest::TsStream pes = PesOf(ts);
    ASSERT_FALSE(pes.pes.empty());
    EXPECT_EQ(pes.pes[0].pts, starts[i]) << i;
  }
}

TEST(AacLoader, CrcProtectedFramesCutLikeThePlainOnes) {
  test::TempDir dir;
  const std::vector<uint8_t> plain = test::MakeAdts(dir, "a.aac", 44100, 4, 2);
  const std::vector<uint8_t> crc = test::WithAdtsCrc(plain);
  ASSERT_EQ(crc.size(), plain.size() + 2 * test::AdtsFrameSpans(plain).size());
  AACLoader a(plain.data(), plain.size());
  AACLoader b(crc.data(), crc.size());
  std::vector<MpegAudioChunk> ca, cb;
  a.BuildChunks(ca, 1);
  b.BuildChunks(cb, 1);
  ASSERT_EQ(ca.size(), cb.size());
  for (size_t i = 0; i < ca.size(); ++i) {
    EXPECT_EQ(ca[i].start, cb[i].start);
    EXPECT_EQ(ca[i].duration, cb[i].duration);
  }
  // ffmpeg reads the protected chunk as AAC too.
  const std::vector<uint8_t> ts = TsChunk(b, cb[1], 1);
  test::WriteBytes(dir.File("crc.ts"), ts.data(), ts.size());
  EXPECT_EQ(ProbeStreams(dir.File("crc.ts"), "codec_name,sample_rate"), "aac,44100\n");
}

// MPEG-2 and MPEG-1 Layer III bit rates (kbit/s) by index.
constexpr uint32_t kMpeg2L3Rates[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

TEST(Mp3Loader, TagsAroundTheFramesStayOutOfTheAudio) {
  test::TempDir dir;
  const std::vector<uint8_t> frames = test::MakeMp3(dir, "a.mp3", 44100, 8, "128k");
  const std::vector<uint8_t> id3 = test::Id3v2Tag(1000);
  const std::vector<uint8_t> file = test::Concat({id3, frames, test::Id3v1Trailer()});
  ASSERT_EQ(id3.size(), 1010u);
  MP3Loader loader(file.data(), file.size());
  EXPECT_EQ(loader.GetStreamType(), 4);
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, 2);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(loader.Size(), file.size() - 128);
  ExpectContiguous(chunks);
  EXPECT_EQ(chunks[0].offset, 0u);
  for (const MpegAudioChunk& chunk : chunks) EXPECT_LE(chunk.offset + chunk.size, file.size() - 128);
  EXPECT_EQ(chunks.back().offset + chunks.back().size, file.size() - 128);

  // MPEG-TS: the first PES carries the frame behind the tag.
  const std::vector<uint8_t> ts = TsChunk(loader, chunks[0], 0);
  const tstest::TsStream pes = PesOf(ts);
  ASSERT_FALSE(pes.pes.empty());
  const std::vector<uint8_t>& first = pes.pes[0].payload;
  ASSERT_GE(first.size(), 4u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin() + 1010));
  EXPECT_EQ(pes.pes[0].pts, 0u);
  EXPECT_EQ(pes.pes[1].pts, 1152u * 90000 / 44100);
  test::WriteBytes(dir.File("c0.ts"), ts.data(), ts.size());
  EXPECT_EQ(ProbeStreams(dir.File("c0.ts"), "codec_name,sample_rate"), "mp3,44100\n");
  // The last chunk holds no trailer bytes as audio.
  const tstest::TsStream tail = PesOf(TsChunk(loader, chunks.back(), 9));
  for (const tstest::Pes& unit : tail.pes) EXPECT_EQ(unit.payload[0], 0xFF);

  // Packed audio: the timestamp tag, then the file's own tag and frames.
  const std::vector<uint8_t> packed = PackedChunk(loader, chunks[0]);
  ASSERT_EQ(packed.size(), 73 + chunks[0].size);
  EXPECT_TRUE(std::equal(id3.begin(), id3.end(), packed.begin() + 73));

  // NextFrame starts behind the tag as well.
  uint64_t position = 0;
  const uint8_t* frame = nullptr;
  uint32_t size = 0, samples = 0, rate = 0;
  EXPECT_TRUE(loader.NextFrame(position, frame, size, samples, rate));
  EXPECT_EQ(frame, file.data() + 1010);
  EXPECT_EQ(samples, 1152u);
  EXPECT_EQ(rate, 44100u);
}

TEST(Mp3Loader, TagPastTheEnd) {
  test::TempDir dir;
  const std::vector<uint8_t> frames = test::MakeMp3(dir, "a.mp3", 44100, 1);
  std::vector<uint8_t> file = test::Concat({test::Id3v2Tag(1000), frames});
  // Size field 0x7F7F7F: far past the file.
  file[6] = 0;
  file[7] = file[8] = file[9] = 0x7F;
  MP3Loader loader(file.data(), file.size());
  std::vector<MpegAudioChunk> chunks;
  EXPECT_THROW(loader.BuildChunks(chunks, 2), InvalidID3FormatMPEGAudioLoaderException);
  MpegAudioChunk chunk;
  chunk.size = file.size();
  std::vector<uint8_t> out(kBig);
  uint32_t write = 0;
  EXPECT_THROW(loader.WriteMpegtsChunk(chunk, out.data(), kBig, write, 0), InvalidID3FormatMPEGAudioLoaderException);
  // A frame walk ends there instead: no exception leaves NextFrame.
  uint64_t position = 0;
  const uint8_t* frame = file.data();
  uint32_t size = 1, samples = 1, rate = 1;
  EXPECT_TRUE(loader.NextFrame(position, frame, size, samples, rate));
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(size + samples + rate, 0u);
}

TEST(Mp3Loader, Mpeg2LayerIIIFrameWalk) {
  test::TempDir dir;
  const std::vector<uint8_t> file = test::MakeMp3(dir, "a.mp3", 22050, 3, "32k");
  MP3Loader loader(file.data(), file.size());
  uint64_t position = 0;
  uint64_t expected_position = 0;
  int count = 0;
  for (; count < 10000; ++count) {
    const uint8_t* frame = nullptr;
    uint32_t size = 0, samples = 0, rate = 0;
    ASSERT_TRUE(loader.NextFrame(position, frame, size, samples, rate));
    if (frame == nullptr) break;
    SCOPED_TRACE(count);
    ASSERT_EQ(frame, file.data() + expected_position);
    EXPECT_EQ((frame[1] >> 3) & 3, 2);  // MPEG-2
    EXPECT_EQ((frame[1] >> 1) & 3, 1);  // Layer III
    const uint32_t bitrate = kMpeg2L3Rates[frame[2] >> 4] * 1000;
    EXPECT_EQ(size, 72 * bitrate / 22050 + ((frame[2] >> 1) & 1));
    EXPECT_EQ(samples, 576u);
    EXPECT_EQ(rate, 22050u);
    expected_position += size;
    EXPECT_EQ(position, expected_position);
  }
  EXPECT_EQ(expected_position, file.size());
  EXPECT_GT(count, 3 * 22050 / 576);
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, 1);
  ASSERT_GE(chunks.size(), 3u);
  // 39 frames of 576 samples pass one second at 22.05 kHz.
  EXPECT_EQ(chunks[1].start, 39u * 576 * 90000 / 22050);
  EXPECT_EQ(chunks[0].duration.TotalMs(), 39u * 576 * 1000 / 22050);
}

// Whatever a byte scan finds in an AC-3 file, both loaders finish it.
TEST(MpegAudioLoaders, Ac3FilesEndInBoundedTime) {
  test::TempDir dir;
  const std::vector<uint8_t> file =
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=r=48000:d=3 -ac 2 -c:a ac3 -b:a 96k -f ac3", "a.ac3");
  ASSERT_GT(file.size(), 10000u);
  AACLoader aac(file.data(), file.size());
  MP3Loader mp3(file.data(), file.size());
  std::vector<uint8_t> out(kBig);
  for (BaseMpegAudioLoader* loader : {static_cast<BaseMpegAudioLoader*>(&aac), static_cast<BaseMpegAudioLoader*>(&mp3)}) {
    std::vector<MpegAudioChunk> chunks;
    try {
      loader->BuildChunks(chunks, 1);
      for (uint32_t i = 0; i < chunks.size(); ++i) {
        uint32_t position = 0;
        loader->WriteMpegtsChunk(chunks[i], out.data(), kBig, position, i);
        position = 0;
        loader->WritePackedAudioChunk(chunks[i], out.data(), kBig, position);
      }
    } catch (const BaseMPEGAudioLoaderException&) {
    }
    uint64_t position = 0;
    int frames = 0;
    for (; frames < 100000; ++frames) {
      const uint8_t* frame = nullptr;
      uint32_t size = 0, samples = 0, rate = 0;
      loader->NextFrame(position, frame, size, samples, rate);
      if (frame == nullptr) break;
      ASSERT_LE(frame + size, file.data() + file.size());
    }
    EXPECT_LT(frames, 100000);
  }
}

}  // namespace
