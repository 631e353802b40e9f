// Stored AAC and MP3 audio read into ring items: exact times at any item
// timescale, the AAC sequence header, CRC-protected and multi-block frames,
// and the items written out as FLV, which ffmpeg plays and ffprobe times.
#include "core/live/audio_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/audio_file_fixtures.h"
#include "formats/mpeg_audio_loader.h"
#include "support/flv_reader.h"

namespace {

struct Items {
  std::vector<RtmpBufferItemPtr> list;
  bool ended = false;
};

// StartAt(0), then ReadNextItem to the end (bounded).
Items ReadAll(BaseReader& reader) {
  Items items;
  bool end = false;
  RtmpBufferItemPtr item;
  EXPECT_TRUE(reader.StartAt(end, 0, item));
  if (end) {
    items.ended = true;
    return items;
  }
  EXPECT_NE(item, nullptr);
  items.list.push_back(item);
  for (int i = 0; i < 100000; ++i) {
    EXPECT_TRUE(reader.ReadNextItem(end, item, false));
    if (end) {
      items.ended = true;
      break;
    }
    EXPECT_NE(item, nullptr);
    if (item == nullptr) break;
    items.list.push_back(item);
  }
  return items;
}

std::vector<uint8_t> Bytes(const RtmpBufferItemPtr& item) {
  return std::vector<uint8_t>(item->GetData(), item->GetData() + item->GetSize());
}

TEST(AudioReader, AacTimesFollowTheSampleCountAndPlayAsFlv) {
  test::TempDir dir;
  const std::vector<uint8_t> file = test::MakeAdts(dir, "a.aac", 44100, 3, 2);
  const auto frames = test::AdtsFrameSpans(file);
  ASSERT_GT(frames.size(), 100u);
  AACLoader loader(file.data(), file.size());
  AudioReader reader(&loader, ReaderSample::kAac);
  EXPECT_FALSE(reader.SelectTracks(1));
  ASSERT_TRUE(reader.SelectTracks(2));
  EXPECT_EQ(reader.GetAudioStreamType(), 15);
  uint64_t duration = 1;
  uint32_t timescale = 0;
  EXPECT_TRUE(reader.GetAudioDuration(duration, timescale));
  EXPECT_EQ(duration, 0u);
  EXPECT_EQ(timescale, 1000u);
  RtmpBufferItemPtr item;
  EXPECT_FALSE(reader.GetVideoSequenceHeader(item));
  RtmpBufferItemPtr header;
  ASSERT_TRUE(reader.GetAudioSequenceHeader(header));
  EXPECT_EQ(Bytes(header), (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x10}));  // LC, 44.1 kHz, stereo

  const Items items = ReadAll(reader);
  EXPECT_TRUE(items.ended);
  ASSERT_EQ(items.list.size(), frames.size());
  for (size_t n = 0; n < 50; ++n) {
    SCOPED_TRACE(n);
    const RtmpBufferItemPtr& it = items.list[n];
    EXPECT_EQ(it->GetType(), RtmpBufferItemType::AudioFrame);
    EXPECT_EQ(it->GetTimestamp(), n * 1024 * 1000 / 44100);
    EXPECT_EQ(it->GetTimestampMs64(), n * 1024 * 1000 / 44100);
    // AF 01 and the raw frame, the 7-byte header gone.
    const auto& [offset, length] = frames[n];
    std::vector<uint8_t> expected = {0xAF, 0x01};
    expected.insert(expected.end(), file.begin() + offset + 7, file.begin() + offset + length);
    EXPECT_EQ(Bytes(it), expected);
  }
  // The end of the last item, in the item timescale, at 90 kHz.
  const uint64_t last = (frames.size() - 1) * 1024 * 1000 / 44100;
  EXPECT_EQ(reader.GetPosition(), (last + 1024 * 1000 / 44100) * 90);

  // Written out as FLV tags: ffmpeg plays them silently, ffprobe shows the
  // item times.
  std::string flv;
  test::AppendFlvHeader(flv, true, false);
  test::AppendFlvTag(flv, test::kFlvTagAudio, 0, header->GetData(), header->GetSize());
  std::string times;
  for (const RtmpBufferItemPtr& it : items.list) {
    test::AppendFlvTag(flv, test::kFlvTagAudio, it->GetTimestampMs(), it->GetData(), it->GetSize());
    times += std::to_string(it->GetTimestampMs()) + "\n";
  }
  test::WriteFile(dir.File("items.flv"), flv);
  const test::RunResult play =
      test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir.File("items.flv")) + " -f null -");
  EXPECT_EQ(play.exit_code, 0);
  EXPECT_EQ(play.output, "");
  const test::RunResult packets = test::Shell("ffprobe -v error -show_entries packet=pts -of csv=p=0 " +
                                              test::Quote(dir.File("items.flv")));
  EXPECT_EQ(packets.output, times);
}

TEST(AudioReader, TimescalesOffsetsAndTheEnd) {
  test::TempDir dir;
  const std::vector<uint8_t> file = test::MakeAdts(dir, "a.aac", 48000, 1, 2);
  const size_t frames = test::AdtsFrameSpans(file).size();
  AACLoader loader(file.data(), file.size());
  {
    AudioReader reader(&loader, ReaderSample::kAac);
    reader.SelectTracks(2);
    RtmpBufferItemPtr header;
    ASSERT_TRUE(reader.GetAudioSequenceHeader(header));
    EXPECT_EQ(Bytes(header), (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x90}));
    uint8_t object_type = 0, index = 0, channels = 0;
    header->GetAudioConfig(object_type, index, channels);
    EXPECT_EQ(object_type, 2);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(channels, 2);
    // A live stream at 48 kHz audio timescale, content starting at 10 s.
    reader.SetAudioTimescale(48000);
    reader.SetAudioTimeOffset(10000, 1000);
    const Items items = ReadAll(reader);
    ASSERT_EQ(items.list.size(), frames);
    EXPECT_EQ(items.list[3]->GetTimestamp(), 480000u + 3 * 1024);
    EXPECT_EQ(items.list[3]->GetTimestampMs64(), 10000u + 3 * 1024 / 48);
  }
  {
    // A timescale of 0 counts as 1000 rather than dividing by it.
    AudioReader reader(&loader, ReaderSample::kAac);
    reader.SelectTracks(2);
    reader.SetAudioTimescale(0);
    reader.SetAudioTimeOffset(5, 0);
    const Items items = ReadAll(reader);
    ASSERT_EQ(items.list.size(), frames);
    EXPECT_EQ(items.list[10]->GetTimestamp(), 5u + 10 * 1024 * 1000 / 48000);
  }
  {
    // Starting after the last frame: the end, no item.
    AudioReader reader(&loader, ReaderSample::kAac);
    reader.SelectTracks(2);
    bool end = false;
    RtmpBufferItemPtr item;
    EXPECT_TRUE(reader.StartAt(end, frames * 1920 + 1, item));
    EXPECT_TRUE(end);
    EXPECT_EQ(item, nullptr);
  }
  {
    // Starting midway: the first frame at or after the time lands at the
    // offset itself.
    AudioReader reader(&loader, ReaderSample::kAac);
    reader.SelectTracks(2);
    reader.SetAudioTimeOffset(777, 1000);
    bool end = false;
    RtmpBufferItemPtr item;
    ASSERT_TRUE(reader.StartAt(end, 10 * 1920 + 1, item));
    ASSERT_FALSE(end);
    EXPECT_EQ(item->GetTimestamp(), 777u);
    EXPECT_EQ(reader.GetPosition(), (11u * 1024 * 1000 / 48000 + 1024 * 1000 / 48000) * 90);
    ASSERT_TRUE(reader.ReadNextItem(end, item, false));
    EXPECT_EQ(item->GetTimestamp(), 777u + (12 * 1024 * 1000 / 48000 - 11 * 1024 * 1000 / 48000));
  }
}

TEST(AudioReader, CrcProtectedAndMultiBlockFrames) {
  test::TempDir dir;
  const std::vector<uint8_t> plain = test::MakeAdts(dir, "a.aac", 44100, 2, 2);
  const std::vector<uint8_t> crc = test::WithAdtsCrc(plain);
  AACLoader plain_loader(plain.data(), plain.size());
  AACLoader crc_loader(crc.data(), crc.size());
  AudioReader a(&plain_loader, ReaderSample::kAac);
  AudioReader b(&crc_loader, ReaderSample::kAac);
  a.SelectTracks(2);
  b.SelectTracks(2);
  RtmpBufferItemPtr ha, hb;
  ASSERT_TRUE(a.GetAudioSequenceHeader(ha));
  ASSERT_TRUE(b.GetAudioSequenceHeader(hb));
  EXPECT_EQ(Bytes(ha), Bytes(hb));
  const Items ia = ReadAll(a);
  const Items ib = ReadAll(b);
  ASSERT_EQ(ia.list.size(), ib.list.size());
  ASSERT_GT(ia.list.size(), 50u);
  for (size_t i = 0; i < ia.list.size(); ++i) {
    ASSERT_EQ(Bytes(ia.list[i]), Bytes(ib.list[i])) << i;
    ASSERT_EQ(ia.list[i]->GetTimestamp(), ib.list[i]->GetTimestamp()) << i;
  }

  // Frame 5 claims two raw data blocks: it is not sent, and the frames
  // after it are timed as if it were 2048 samples long.
  std::vector<uint8_t> multi = plain;
  const auto spans = test::AdtsFrameSpans(multi);
  multi[spans[5].first + 6] |= 1;
  AACLoader multi_loader(multi.data(), multi.size());
  AudioReader c(&multi_loader, ReaderSample::kAac);
  c.SelectTracks(2);
  const Items ic = ReadAll(c);
  ASSERT_EQ(ic.list.size(), spans.size() - 1);
  EXPECT_EQ(ic.list[4]->GetTimestamp(), 4u * 1024 * 1000 / 44100);
  EXPECT_EQ(ic.list[5]->GetTimestamp(), 7u * 1024 * 1000 / 44100);
  EXPECT_EQ(Bytes(ic.list[5]), Bytes(ia.list[6]));
}

TEST(AudioReader, SequenceHeaderChecks) {
  test::TempDir dir;
  std::vector<uint8_t> file = test::MakeAdts(dir, "a.aac", 48000, 1, 1);
  // Sampling frequency index 13: no rate, no header (and no frame for the
  // loader either, so the header is looked for in the next frame: mark
  // every frame).
  std::vector<uint8_t> odd = file;
  for (const auto& [pos, length] : test::AdtsFrameSpans(file)) odd[pos + 2] = (odd[pos + 2] & 0xC3) | (13 << 2);
  AACLoader odd_loader(odd.data(), odd.size());
  AudioReader reader(&odd_loader, ReaderSample::kAac);
  reader.SelectTracks(2);
  RtmpBufferItemPtr header;
  EXPECT_FALSE(reader.GetAudioSequenceHeader(header));
  EXPECT_EQ(header, nullptr);
  AudioReader none(nullptr, ReaderSample::kAac);
  EXPECT_FALSE(none.GetAudioSequenceHeader(header));
  bool end = false;
  EXPECT_FALSE(none.ReadAudioSample(end, *std::make_unique<ReaderSample>()));
  // The header comes from the next frame and does not consume it.
  AACLoader loader(file.data(), file.size());
  AudioReader good(&loader, ReaderSample::kAac);
  good.SelectTracks(2);
  ASSERT_TRUE(good.GetAudioSequenceHeader(header));
  EXPECT_EQ(Bytes(header), (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x88}));
  EXPECT_EQ(ReadAll(good).list.size(), test::AdtsFrameSpans(file).size());
  // The raw helper: object type x 8 + index / 2, (index mod 2) x 128 +
  // channels x 8.
  EXPECT_EQ(Bytes(BaseReader::MakeAacSequenceHeader(5, 6, 1)), (std::vector<uint8_t>{0xAF, 0x00, 0x2B, 0x08}));
}

TEST(AudioReader, Mp3ItemsCarryWholeFrames) {
  test::TempDir dir;
  const std::vector<uint8_t> frames = test::MakeMp3(dir, "a.mp3", 44100, 2, "128k");
  const std::vector<uint8_t> file = test::Concat({test::Id3v2Tag(1000), frames, test::Id3v1Trailer()});
  MP3Loader loader(file.data(), file.size());
  AudioReader reader(&loader, ReaderSample::kMp3);
  reader.SelectTracks(2);
  EXPECT_EQ(reader.GetAudioStreamType(), 4);
  RtmpBufferItemPtr header;
  EXPECT_TRUE(reader.GetAudioSequenceHeader(header));
  EXPECT_EQ(header, nullptr);
  const Items items = ReadAll(reader);
  ASSERT_GT(items.list.size(), 70u);
  size_t offset = 1010;
  for (size_t n = 0; n < items.list.size(); ++n) {
    SCOPED_TRACE(n);
    const RtmpBufferItemPtr& it = items.list[n];
    ASSERT_EQ(it->GetHeaderSize(), 1u);
    EXPECT_EQ(it->GetData()[0], 0x2F);
    ASSERT_LE(offset + it->GetPayloadSize(), file.size() - 128);
    EXPECT_TRUE(std::equal(it->GetPayload(), it->GetPayload() + it->GetPayloadSize(), file.begin() + offset));
    EXPECT_EQ(it->GetTimestamp(), n * 1152 * 1000 / 44100);
    offset += it->GetPayloadSize();
  }
  EXPECT_EQ(offset, file.size() - 128);

  // A tag that runs past the file: the reader ends at once, nothing thrown.
  std::vector<uint8_t> broken = file;
  broken[7] = 0x7F;
  MP3Loader broken_loader(broken.data(), broken.size());
  AudioReader broken_reader(&broken_loader, ReaderSample::kMp3);
  broken_reader.SelectTracks(2);
  const Items none = ReadAll(broken_reader);
  EXPECT_TRUE(none.ended);
  EXPECT_TRUE(none.list.empty());
}

}  // namespace
