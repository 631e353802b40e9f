// The ID3v2.4 tag of a stream's metadata, byte for byte and as ffprobe reads
// it in front of ffmpeg-made ADTS audio; the sync-safe helpers and the tag
// length probe; the ICY field parser and the Opus identification header.
#include "formats/id3_tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/id3_timestamp.h"
#include "media_fixtures.h"

namespace {

std::vector<uint8_t> Bytes(const Id3Tag& tag) {
  SocketBuffer out(512, 1024 * 1024);
  EXPECT_TRUE(tag.AppendTo(out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// The frames of a serialised tag: (id, body).
std::vector<std::pair<std::string, std::string>> Frames(const std::vector<uint8_t>& tag) {
  std::vector<std::pair<std::string, std::string>> frames;
  EXPECT_GE(tag.size(), 10u);
  EXPECT_EQ(ReadSyncSafe32(tag.data() + 6) + 10, tag.size());
  size_t at = 10;
  while (at + 10 <= tag.size()) {
    const uint32_t size = ReadSyncSafe32(tag.data() + at + 4);
    EXPECT_LE(at + 10 + size, tag.size());
    frames.emplace_back(std::string(tag.begin() + at, tag.begin() + at + 4),
                        std::string(tag.begin() + at + 10, tag.begin() + at + 10 + size));
    at += 10 + size;
  }
  EXPECT_EQ(at, tag.size());
  return frames;
}

TEST(Id3Tag, TitleAloneIsExactlyTwentyFourBytes) {
  Id3Tag tag;
  EXPECT_EQ(Bytes(tag), std::vector<uint8_t>());  // no frames: nothing, and true
  EXPECT_EQ(tag.GetSize(), 0u);
  tag.SetTitle("ab");
  const std::vector<uint8_t> expected = {0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x54, 0x49,
                                         0x54, 0x32, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x03, 0x61, 0x62, 0x00};
  EXPECT_EQ(Bytes(tag), expected);
  EXPECT_EQ(tag.GetSize(), 24u);
  // Built once, appended again unchanged.
  EXPECT_EQ(Bytes(tag), expected);
}

TEST(Id3Tag, FramesComeOutInKindOrderWithTheirLayouts) {
  Id3Tag tag;
  // Set in reverse order of kind.
  tag.SetCreationDate("2024");
  tag.SetCreatedBy("me");
  tag.SetWebsite("http://w");
  tag.SetArtworkUrl1920("u3");
  tag.SetArtworkUrl1280("u2");
  tag.SetArtworkUrl640("u1");
  tag.SetTitle("T");
  tag.SetArtist("A");
  tag.SetStationOwner("O");
  tag.SetStationName("N");
  tag.SetEncoder("Lavf");
  tag.SetAudioDevice("mic");
  tag.SetAudioChannels(2);
  tag.SetAudioSampleRate(44100);
  tag.SetAudioDataRate(1500000);
  tag.SetAudioCodecId(7);  // no codec: nothing set
  EXPECT_FALSE(tag.HasFrame(Id3Tag::kAudioCodec));
  tag.SetAudioCodecId(2);
  EXPECT_EQ(tag.GetFrame(Id3Tag::kAudioCodec), "MPG/3");
  tag.SetAudioCodecId(10);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TFLT", std::string("\x03MPG/AAC\0", 9)},
      {"TXXX", std::string("\x03" "adr\0" "1.5e+06\0", 13)},
      {"TXXX", std::string("\x03" "asr\0" "44100\0", 11)},
      {"TXXX", std::string("\x03" "ach\0" "2\0", 7)},
      {"TXXX", std::string("\x03" "dev\0" "mic\0", 9)},
      {"TSSE", std::string("\x03" "enc\0" "Lavf\0", 10)},
      {"TRSN", std::string("\x03N\0", 3)},
      {"TRSO", std::string("\x03O\0", 3)},
      {"TPE1", std::string("\x03" "A\0", 3)},
      {"TIT2", std::string("\x03T\0", 3)},
      {"WXXX", std::string("\x03" "artworkURL_640x\0" "u1", 19)},
      {"WXXX", std::string("\x03" "artworkURL_1280x\0" "u2", 20)},
      {"WXXX", std::string("\x03" "artworkURL_1920x\0" "u3", 20)},
      {"WORS", "http://w"},
      {"TXXX", std::string("\x03" "crb\0" "me\0", 8)},
      {"TXXX", std::string("\x03" "crd\0" "2024\0", 10)},
  };
  EXPECT_EQ(Frames(Bytes(tag)), expected);

  // A new onMetaData without links: the links go, the built tag follows.
  tag.ClearArtworkUrls();
  const auto frames = Frames(Bytes(tag));
  ASSERT_EQ(frames.size(), expected.size() - 3);
  EXPECT_EQ(frames[10].first, "WORS");
}

TEST(Id3Tag, SizesAreSyncSafeAndTheLimitHolds) {
  Id3Tag tag;
  tag.SetArtist(std::string(200, 'x'));
  const std::vector<uint8_t> bytes = Bytes(tag);
  ASSERT_EQ(bytes.size(), 10u + 10u + 202u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 14, bytes.begin() + 18), (std::vector<uint8_t>{0, 0, 1, 0x4A}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + 10), (std::vector<uint8_t>{0, 0, 1, 0x54}));

  // A value that takes the tag past 102400 bytes: nothing appended, false;
  // the tag builds again once the value is shorter.
  tag.SetTitle(std::string(102400 - 200, 't'));
  SocketBuffer out(512, 1024 * 1024);
  ASSERT_TRUE(out.AppendString("keep"));
  EXPECT_FALSE(tag.AppendTo(out));
  EXPECT_EQ(out.Size(), 4u);
  EXPECT_EQ(tag.GetSize(), 0u);
  tag.SetTitle("short");
  EXPECT_TRUE(tag.AppendTo(out));
  EXPECT_EQ(out.Size(), 4u + 10 + 212 + 17);
}

TEST(Id3Tag, SyncSafeHelpersAndTagLength) {
  uint8_t bytes[4];
  WriteSyncSafe32(0x0FFFFFFF, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x7F, 0x7F, 0x7F, 0x7F}));
  EXPECT_EQ(ReadSyncSafe32(bytes), 0x0FFFFFFFu);
  WriteSyncSafe32(0x1000000A, bytes);  // bits above 28 dropped
  EXPECT_EQ(ReadSyncSafe32(bytes), 10u);
  const uint8_t unmasked[4] = {0, 0, 0x80, 0};  // read as it stands
  EXPECT_EQ(ReadSyncSafe32(unmasked), 0x4000u);

  const uint8_t v4[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x07, 0x68};
  const uint8_t v3[10] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x07, 0x68};
  EXPECT_EQ(GetId3TagSize(v4, 10), 1010);
  EXPECT_EQ(GetId3TagSize(v4, 7), -1);
  EXPECT_EQ(GetId3TagSize(v4, 3), 0);
  EXPECT_EQ(GetId3TagSize(v3, 10), 0);
  EXPECT_EQ(GetId3TagSize(nullptr, 10), 0);
}

TEST(Id3Tag, FfprobeReadsTheTagInFrontOfAdtsAudio) {
  test::TempDir dir;
  const std::vector<uint8_t> audio =
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=r=48000:d=1 -c:a aac", "plain.aac");
  ASSERT_FALSE(audio.empty());
  Id3Tag tag;
  tag.SetAudioCodecId(10);
  tag.SetAudioSampleRate(48000);
  tag.SetEncoder("Lavf59");
  tag.SetArtist("Band B");
  tag.SetTitle("Song A");
  tag.SetArtworkUrl640("http://127.0.0.1/a.png");
  std::vector<uint8_t> file = Bytes(tag);
  // ffprobe 5.1 does not report WXXX frames: the link is checked here.
  const std::string link = "artworkURL_640x";
  EXPECT_NE(std::search(file.begin(), file.end(), link.begin(), link.end()), file.end());
  file.insert(file.end(), audio.begin(), audio.end());
  test::WriteFile(dir.File("tagged.aac"), std::string(file.begin(), file.end()));

  const test::RunResult probe =
      test::Shell("ffprobe -v error -show_entries format_tags " + test::Quote(dir.File("tagged.aac")));
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_NE(probe.output.find("TAG:title=Song A\n"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("TAG:artist=Band B\n"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("MPG/AAC"), std::string::npos) << probe.output;
  const test::RunResult decode = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir.File("tagged.aac")) +
                                             " -f null -");
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.output, "");
}

TEST(IcyMetadataField, TitleUrlAndUnclosedValues) {
  char text[128];
  std::snprintf(text, sizeof(text), "StreamTitle='%s';StreamUrl='%s';", "Artist - Song", "");
  std::string title = "old", url = "old";
  ParseIcyMetadataField(text, "StreamTitle='", title);
  ParseIcyMetadataField(text, "StreamUrl='", url);
  EXPECT_EQ(title, "Artist - Song");
  EXPECT_EQ(url, "");

  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"StreamTitle='no end", "kept"},            // no "';" after the key
      {"StreamUrl='x';", "kept"},                 // no key
      {"StreamTitle='it's';x';", "it's"},         // inner quote kept, first "';" ends
      {"a StreamTitle='\\'b\\'';", "\\'b\\'"},    // nothing unescaped
  };
  for (const Case& c : cases) {
    std::string value = "kept";
    ParseIcyMetadataField(c.text, "StreamTitle='", value);
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

TEST(OpusHead, ChannelCountsAndFamilies) {
  struct Case {
    uint8_t channels;
    uint8_t count;
    uint8_t family;
  };
  for (const Case& c : {Case{6, 6, 1}, Case{2, 2, 0}, Case{1, 1, 0}, Case{0, 2, 255}}) {
    std::vector<uint8_t> head(40, 0xAA);
    BuildOpusHead(head, c.channels);
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(head[8], 1);
    EXPECT_EQ(head[9], c.count) << int(c.channels);
    EXPECT_EQ(head[18], c.family) << int(c.channels);
    for (int i = 10; i < 18; ++i) EXPECT_EQ(head[i], 0) << i;
  }
}

}  // namespace
