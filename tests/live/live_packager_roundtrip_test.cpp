// A real stream through the packager: an FLV from Debian's ffmpeg fed tag by
// tag through the setters and entries, the HLS MPEG-TS chunk buffer saved
// with its PAT and PMT and read back by ffprobe, and the ring checked.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/mpeg2ts_tables.h"
#include "live/live_test_media.h"
#include "rtmp/amf0/amf0.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* kFlvArguments =
    "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
    "-c:v libx264 -g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2";

// A PES whose presentation time is its decode time carries the PTS only.
uint64_t DecodeTime(const tstest::Pes& pes) { return pes.dts == ~0ull ? pes.pts : pes.dts; }

// The chunk as a file: the PAT and PMT in the 376 reserved bytes.
std::string SaveChunk(const test::TempDir& dir, const SocketBuffer& chunk) {
  std::string bytes(reinterpret_cast<const char*>(chunk.Data()), chunk.Size());
  Mpeg2tsMux::WritePatPmt(0x1B, 0x0F, reinterpret_cast<uint8_t*>(bytes.data()), 0, false, nullptr, {}, nullptr,
                          nullptr);
  const std::string path = dir.File("chunk.ts");
  test::WriteFile(path, bytes);
  return path;
}

// ffprobe's stream fields, "codec_type.field" -> value.
std::map<std::string, std::string> Probe(const std::string& path) {
  const auto probed = test::Shell("ffprobe -v error -count_frames -show_entries "
                                  "stream=codec_type,codec_name,width,height,sample_rate,nb_read_frames "
                                  "-of default=nw=1 " +
                                  test::Quote(path));
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  std::map<std::string, std::string> fields;
  std::istringstream in(probed.output);
  std::string line;
  std::string type;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "codec_name") {
      fields["pending.codec_name"] = value;
      continue;
    }
    if (key == "codec_type") {
      type = value;
      fields[type + ".codec_name"] = fields["pending.codec_name"];
      continue;
    }
    fields[type + "." + key] = value;
  }
  return fields;
}

TEST(LivePackagerRoundTrip, FlvToMpegtsChunkAndRing) {
  test::TempDir dir;
  const test::FlvMedia media = test::MakeFlv(dir, kFlvArguments);
  ASSERT_FALSE(media.avcc.empty());
  ASSERT_FALSE(media.asc.empty());
  auto stream = test::MakeTestStream("roundtrip", LiveProtocolFlags::kHlsMpegts, 10);
  const test::FedFlv fed = test::FeedFlv(*stream, media.tags);
  ASSERT_GT(fed.video_frames, 90u);

  const auto fields = Probe(SaveChunk(dir, stream->GetHlsChunkBuffer()));
  EXPECT_EQ(fields.at("video.codec_name"), "h264");
  EXPECT_EQ(fields.at("video.width"), "640");
  EXPECT_EQ(fields.at("video.height"), "360");
  EXPECT_EQ(fields.at("video.nb_read_frames"), std::to_string(fed.video_frames));
  EXPECT_EQ(fields.at("audio.codec_name"), "aac");
  EXPECT_EQ(fields.at("audio.sample_rate"), "48000");

  // Every packet well formed, every frame's time as the FLV had it.
  const auto ts = test::ChunkPes(stream->GetHlsChunkBuffer());
  const auto video = test::PesOf(ts, 0x100);
  ASSERT_EQ(video.size(), fed.video_frames);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(DecodeTime(video[i]), fed.video_times[i].first) << i;
    EXPECT_EQ(video[i].pts, fed.video_times[i].second) << i;
  }

  // The ring: the generated onMetaData, both sequence headers, and key
  // frames two seconds apart.
  const RtmpStreamBufferPtr& ring = stream->GetRing();
  uint8_t metadata[1500];
  uint8_t* cursor = metadata;
  ASSERT_TRUE(rtmp_write_on_metadata(cursor, metadata + sizeof(metadata), 640, 360, 27, 15));
  const RtmpBufferItemPtr kept = ring->GetMetadata();
  ASSERT_TRUE(kept);
  EXPECT_EQ(Bytes(kept->GetData(), kept->GetData() + kept->GetSize()), Bytes(metadata, cursor));
  EXPECT_TRUE(ring->GetVideoSequenceHeader());
  EXPECT_TRUE(ring->GetAudioSequenceHeader());
  std::vector<uint32_t> keys;
  for (const auto& item : test::RingItems(ring)) {
    if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) keys.push_back(item->GetTimestampMs());
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], 0u);
  EXPECT_EQ(keys[1], 2000u);
  EXPECT_EQ(test::CountItems(ring, RtmpBufferItemType::AudioFrame), fed.audio_frames);
}

TEST(LivePackagerRoundTrip, InterleavedCompensationKeepsTracksInOrder) {
  test::TempDir dir;
  const test::FlvMedia media = test::MakeFlv(dir, kFlvArguments);
  auto stream =
      test::MakeTestStream("interleaved", LiveProtocolFlags::kHlsMpegts, 10, InterleavedCompensation{true, 1000, 2500, 100});
  test::FeedFlv(*stream, media.tags);

  const auto ts = test::ChunkPes(stream->GetHlsChunkBuffer());
  const auto video = test::PesOf(ts, 0x100);
  const auto audio = test::PesOf(ts, 0x101);
  ASSERT_GT(video.size(), 50u);
  ASSERT_GT(audio.size(), 30u);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(DecodeTime(video[i]), DecodeTime(video[i - 1])) << i;
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_GE(audio[i].pts, audio[i - 1].pts) << i;

  const auto fields = Probe(SaveChunk(dir, stream->GetHlsChunkBuffer()));
  EXPECT_EQ(fields.at("video.codec_name"), "h264");
  EXPECT_EQ(fields.at("audio.codec_name"), "aac");
  EXPECT_EQ(fields.at("video.nb_read_frames"), std::to_string(video.size()));
}

}  // namespace
