// The box writers against real demuxers and decoders: ffmpeg makes the
// media, the fmp4_segmenter tool writes init and media segments (or a
// one-sample MP4) with the server's boxes, and ffprobe/ffmpeg read them back.
#include <gtest/gtest.h>

#include <glob.h>

#include "formats/media_fixtures.h"
#include "formats/mp4_box_tree.h"
#include "support/test_support.h"

namespace {

using test::Quote;
using test::Shell;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kKeyId[] = "0102030405060708090a0b0c0d0e0f10";

// ffmpeg's test sources: 6 s of 640x360 H.264 (a key frame every 2 s, with
// B-frames) and AAC, as the live ring's fixture.
std::string MakeFlv(const test::TempDir& dir) {
  const std::string path = dir.File("in.flv");
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=640x360:r=25", "-f", "lavfi", "-i",
                                   "sine=r=48000", "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "50",
                                   "-c:a", "aac", "-f", "flv"},
                                  "flv", path, &error))
      << error;
  return path;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;
}

void RunSegmenter(const std::vector<std::string>& args) {
  const auto run = test::Run(test::ToolPath("fmp4_segmenter"), args, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// Joins <prefix>init.mp4 and the numbered segments of dir, in order, into
// <prefix>all.mp4 and returns its path.
std::string Join(const std::string& dir, const std::string& prefix, size_t segments) {
  EXPECT_EQ(Glob(dir + "/" + prefix + "[0-9]*.m4s").size(), segments);
  std::string all = test::ReadFile(dir + "/" + prefix + "init.mp4");
  for (size_t i = 1; i <= segments; ++i) all += test::ReadFile(dir + "/" + prefix + std::to_string(i) + ".m4s");
  const std::string path = dir + "/" + prefix + "all.mp4";
  test::WriteFile(path, all);
  return path;
}

// ffmpeg decodes the whole file and says nothing.
void ExpectCleanDecode(const std::string& path) {
  const auto decoded = Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null -");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "") << path;
}

// pts,dts,size of every packet of one stream kind ("v" or "a").
std::string Packets(const std::string& path, const char* kind) {
  const auto probed = Shell(std::string("ffprobe -v error -select_streams ") + kind +
                            " -show_entries packet=pts,dts,size -of csv=p=0 " + Quote(path));
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  return probed.output;
}

// The decoded frames' sizes and hashes (timestamps left out) of ffmpeg's
// input arguments.
std::string FrameHashes(const std::string& input, bool must_decode = true) {
  const auto hashed =
      Shell("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null | grep -v '^#' | cut -d, -f5-");
  if (must_decode) {
    EXPECT_NE(hashed.output, "");
  }
  return hashed.output;
}

std::string StreamField(const std::string& path, const std::string& field) {
  const auto probed = Shell("ffprobe -v error -show_entries stream=" + field + " -of default=nw=1:nk=1 " + Quote(path));
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  return probed.output.substr(0, probed.output.find('\n'));
}

// The boxes of each media segment: the one shape stored segments are read
// back in.
void ExpectSegmentShape(const std::string& dir, const std::string& prefix, uint32_t trun_flags,
                        const std::vector<std::string>& traf) {
  const auto files = Glob(dir + "/" + prefix + "[0-9]*.m4s");
  ASSERT_FALSE(files.empty());
  for (size_t i = 1; i <= files.size(); ++i) {
    SCOPED_TRACE(prefix + std::to_string(i));
    const auto bytes = test::ReadBytes(dir + "/" + prefix + std::to_string(i) + ".m4s");
    const auto boxes = test::ParseBoxes(bytes);
    ASSERT_EQ(test::TypesOf(boxes), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
    EXPECT_EQ(boxes[1].Version(), 1);
    EXPECT_EQ(test::Be32(boxes[1].Body() + 24), 1u);  // reference_count
    EXPECT_EQ(test::Be32(boxes[1].Body() + 28), bytes.size() - 76);
    EXPECT_EQ(test::Be32(boxes[1].Body() + 36), 0x90000000u);
    EXPECT_EQ(test::Be32(boxes[2].Find("mfhd")->Body()), i);
    EXPECT_EQ(boxes[2].Child("traf")->ChildTypes(), traf);
    EXPECT_EQ(test::Be32(boxes[2].Find("traf/tfhd")->Body()), 1u);
    EXPECT_EQ(boxes[2].Find("traf/trun")->Flags(), trun_flags);
  }
}

TEST(Fmp4Peers, FlvTracksReadBackPacketForPacket) {
  test::TempDir dir;
  const std::string flv = MakeFlv(dir);
  ASSERT_FALSE(HasFailure());
  const std::string out = dir.path();
  RunSegmenter({"flv", flv, out});
  const std::string video = Join(out, "v_", 3);
  const std::string audio = Join(out, "a_", 3);
  ASSERT_FALSE(HasFailure());
  ExpectCleanDecode(video);
  ExpectCleanDecode(audio);
  const std::string flv_video = Packets(flv, "v");
  EXPECT_EQ(std::count(flv_video.begin(), flv_video.end(), '\n'), 150);
  EXPECT_EQ(Packets(video, "v"), flv_video);
  EXPECT_EQ(Packets(audio, "a"), Packets(flv, "a"));
  // B-frames: composition offsets and first-sample flags on video.
  ExpectSegmentShape(out, "v_", 0x000B05, {"tfhd", "tfdt", "trun"});
  ExpectSegmentShape(out, "a_", 0x000301, {"tfhd", "tfdt", "trun"});
  EXPECT_EQ(StreamField(video, "width"), "640");
}

TEST(Fmp4Peers, ThumbnailOfTheFirstKeyFrame) {
  test::TempDir dir;
  const std::string flv = MakeFlv(dir);
  ASSERT_FALSE(HasFailure());
  const std::string thumb = dir.File("thumb.mp4");
  const auto run = test::Run(test::ToolPath("fmp4_segmenter"), {"thumb", flv, thumb});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto probed = Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of "
                            "default=nw=1 " +
                            Quote(thumb));
  EXPECT_EQ(probed.output, "width=640\nheight=360\nnb_read_frames=1\n");
  const auto png = Shell("ffmpeg -nostdin -v error -i " + Quote(thumb) + " -frames:v 1 " + Quote(dir.File("x.png")));
  EXPECT_EQ(png.exit_code, 0) << png.output;
  EXPECT_EQ(png.output, "");
  EXPECT_TRUE(test::FileExists(dir.File("x.png")));
}

// Encrypted tracks decrypt in ffmpeg to exactly the clear frames. ffmpeg
// 5.1 reads a seekable file's moofs ahead when no sidx covers the whole
// file, and then decrypts with the last fragment's entries; a pipe (as a
// player receiving one segment after the other) keeps it in step.
void ExpectDecryptsToClear(const char* scheme) {
  test::TempDir dir;
  const std::string flv = MakeFlv(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string clear_dir = dir.File("clear"), protected_dir = dir.File(scheme);
  ASSERT_EQ(Shell("mkdir " + Quote(clear_dir) + " " + Quote(protected_dir)).exit_code, 0);
  RunSegmenter({"flv", flv, clear_dir});
  RunSegmenter({"flv", flv, protected_dir, scheme, kKey, kKeyId});
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const char* prefix : {"a_", "v_"}) {
    SCOPED_TRACE(prefix);
    const std::string clear_path = Join(clear_dir, prefix, 3);
    const std::string encrypted_path = Join(protected_dir, prefix, 3);
    const std::string expected = FrameHashes("-i " + Quote(clear_path));
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 100);
    EXPECT_EQ(FrameHashes("-decryption_key " + std::string(kKey) + " -i - < " + Quote(encrypted_path)), expected);
    // Without the key the samples do not decode to the clear frames.
    EXPECT_NE(FrameHashes("-i - < " + Quote(encrypted_path), false), expected);

    const auto init_bytes = test::ReadBytes(protected_dir + "/" + prefix + "init.mp4");
    const auto init = test::ParseBoxes(init_bytes);
    ASSERT_EQ(init.size(), 2u);
    EXPECT_NE(init[1].Child("pssh"), nullptr);
    const bool is_video = prefix[0] == 'v';
    const test::Mp4Box* entry =
        init[1].Find(std::string("trak/mdia/minf/stbl/stsd/") + (is_video ? "encv" : "enca"));
    ASSERT_NE(entry, nullptr);
    const test::Mp4Box* tenc = entry->Find("sinf/schi/tenc");
    ASSERT_NE(tenc, nullptr);
    EXPECT_EQ(test::Be32(entry->Find("sinf/schm")->Body()), std::string(scheme) == "cenc" ? 0x63656E63u : 0x63626373u);
    EXPECT_EQ(std::vector<uint8_t>(tenc->Body() + 4, tenc->Body() + 20),
              test::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    const bool auxiliary = std::string(scheme) == "cenc" || is_video;
    std::vector<std::string> traf = {"tfhd", "tfdt", "sbgp", "sgpd", "trun"};
    if (auxiliary) traf.insert(traf.end(), {"saiz", "saio", "senc"});
    ExpectSegmentShape(protected_dir, prefix, is_video ? 0x000B05 : 0x000301, traf);
  }
}

TEST(Fmp4Peers, CencTracksDecryptToTheClearFrames) { ExpectDecryptsToClear("cenc"); }

TEST(Fmp4Peers, CbcsTracksDecryptToTheClearFrames) { ExpectDecryptsToClear("cbcs"); }

// Other codecs: each file decodes silently, to the same frames as its
// source.
struct CodecCase {
  const char* name;
  const char* encode;  // ffmpeg arguments before the output file
  const char* file;
  const char* mode;  // of the tool
  const char* prefix;
  const char* codec;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class Fmp4CodecPeers : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Fmp4CodecPeers, DecodesLikeItsSource) {
  const CodecCase& c = GetParam();
  test::TempDir dir;
  const std::string source = dir.File(c.file);
  ASSERT_FALSE(test::MakeFixtureWithFfmpeg(dir, c.encode, c.file).empty());
  ASSERT_FALSE(HasFailure());
  RunSegmenter({c.mode, source, dir.path()});
  const std::string all = Join(dir.path(), c.prefix, 3);
  ASSERT_FALSE(HasFailure());
  ExpectCleanDecode(all);
  EXPECT_EQ(StreamField(all, "codec_name"), c.codec);
  const std::string expected = FrameHashes("-i " + Quote(source));
  EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 100);
  EXPECT_EQ(FrameHashes("-i " + Quote(all)), expected);
  if (c.prefix[0] == 'a') {
    // Channel code 15: 3/2 with LFE.
    EXPECT_EQ(StreamField(all, "channels"), "6");
    const auto init_bytes = test::ReadBytes(dir.File("a_init.mp4"));
    const auto init = test::ParseBoxes(init_bytes);
    const test::Mp4Box* entry = init[1].Find("trak/mdia/minf/stbl/stsd")->children.data();
    ASSERT_EQ(entry->children.size(), 1u);
    const test::Mp4Box& box = entry->children[0];
    EXPECT_EQ(box.type, std::string(c.codec) == "ac3" ? "dac3" : "dec3");
    const uint32_t code = box.type == "dac3" ? (box.payload[1] >> 2) & 0x0F : box.payload[3] & 0x0F;
    EXPECT_EQ(code, 15u);
  } else {
    EXPECT_EQ(StreamField(all, "width"), c.codec == std::string("av1") ? "320" : "640");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, Fmp4CodecPeers,
    ::testing::Values(
        CodecCase{"hevc",
                  "-f lavfi -i testsrc=s=640x360:r=25 -t 6 -pix_fmt yuv420p -c:v libx265 "
                  "-x265-params bframes=0:keyint=50:min-keyint=50:log-level=error -f hevc",
                  "in.hevc", "hevc", "v_", "hevc"},
        CodecCase{"av1",
                  "-f lavfi -i testsrc=s=320x180:r=25 -t 6 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 50 "
                  "-keyint_min 50 -f ivf",
                  "in.ivf", "av1", "v_", "av1"},
        CodecCase{"ac3", "-f lavfi -i sine=r=48000 -t 6 -ac 6 -c:a ac3 -f ac3", "in.ac3", "ac3", "a_", "ac3"},
        CodecCase{"eac3", "-f lavfi -i sine=r=48000 -t 6 -ac 6 -c:a eac3 -f eac3", "in.eac3", "eac3", "a_", "eac3"}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
