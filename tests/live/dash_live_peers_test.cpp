// Live DASH with real tools: an ffmpeg FLV fed through the packager with
// the DASH output on; the init segments, the cached segments and the
// Representation elements are written out, walked box by box by a python3
// reader, and decoded by ffmpeg and ffprobe, clear and with 'cenc'.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/base/string_utils.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/isobmff_encryption.h"
#include "live/fmp4_init_segments.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* kFlvArguments =
    "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 11 "
    "-c:v libx264 -bf 0 -g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 1";

// Checks the segment structure the DASH players rely on. Arguments: the init
// segment, then media segments in timeline order; prints the total sample
// count, or the first fault.
const char* kBoxWalker = R"PY(
import struct, sys

def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    pos = start
    while pos < end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        assert size >= 8 and pos + size <= end, 'box size at %d' % pos
        yield kind.decode(), pos + 8, pos + size
        pos += size
    assert pos == end, 'boxes do not fill their parent'

def child(data, start, end, name):
    for kind, s, e in boxes(data, start, end):
        if kind == name:
            return s, e
    raise AssertionError('no ' + name)

video = sys.argv[1] == 'video'
init = open(sys.argv[2], 'rb').read()
top = list(boxes(init))
assert [k for k, _, _ in top] == ['ftyp', 'moov'], top
s, e = top[0][1], top[0][2]
assert init[s:s + 4] == b'isom'
brands = [init[i:i + 4] for i in range(s + 8, e, 4)]
assert brands == ([b'isom', b'avc1', b'dash'] if video else [b'isom', b'dash']), brands
ms, me = child(init, top[1][1], top[1][2], 'mvex')
ts, te = child(init, ms, me, 'trex')
flags = struct.unpack('>I', init[ts + 20:ts + 24])[0]
assert flags == (0x00010000 if video else 0), hex(flags)

total = 0
previous = None
for path in sys.argv[3:]:
    seg = open(path, 'rb').read()
    top = list(boxes(seg))
    assert [k for k, _, _ in top] == ['styp', 'sidx', 'moof', 'mdat'], top
    s = top[0][1]
    assert seg[s:s + 4] == b'msdh' and seg[s + 8:s + 16] == b'msdhmsix'
    s = top[1][1]
    assert seg[s] == 1, 'sidx version'
    sidx_duration = struct.unpack('>I', seg[s + 36:s + 40])[0]
    moof_s, moof_e = top[2][1], top[2][2]
    fs, fe = child(seg, moof_s, moof_e, 'mfhd')
    sequence = struct.unpack('>I', seg[fs + 4:fs + 8])[0]
    traf = child(seg, moof_s, moof_e, 'traf')
    ds, de = child(seg, traf[0], traf[1], 'tfdt')
    assert seg[ds] == 1
    tfdt = struct.unpack('>Q', seg[ds + 4:ds + 12])[0]
    rs, re_ = child(seg, traf[0], traf[1], 'trun')
    tflags = struct.unpack('>I', seg[rs:rs + 4])[0] & 0xFFFFFF
    assert tflags == (0x000305 if video else 0x000301), hex(tflags)
    count = struct.unpack('>I', seg[rs + 4:rs + 8])[0]
    row = rs + 12 + (4 if video else 0)
    durations = sizes = 0
    for i in range(count):
        d, z = struct.unpack('>II', seg[row:row + 8])
        durations += d
        sizes += z
        row += 8
    assert row == re_
    assert top[3][2] - top[3][1] + 8 == sizes + 8, 'mdat = trun sizes + 8'
    if previous is not None:
        assert sequence == previous[0] + 1, 'mfhd +1'
        assert tfdt == previous[1] + previous[2], 'tfdt continues the previous fragment'
    previous = (sequence, tfdt, durations)
    total += count
print(total)
)PY";

struct Timeline {
  std::vector<uint64_t> starts;
};

// The segment start times of an S element list.
std::vector<uint64_t> Starts(const std::string& representation) {
  std::vector<uint64_t> starts;
  std::smatch m;
  std::string rest = representation;
  uint64_t t = 0;
  const std::regex element("<S (t=\"(\\d+)\" )?d=\"(\\d+)\"( r=\"(\\d+)\")?/>");
  while (std::regex_search(rest, m, element)) {
    if (m[2].matched) t = std::stoull(m[2]);
    const uint64_t d = std::stoull(m[3]);
    const uint64_t r = m[5].matched ? std::stoull(m[5]) : 0;
    for (uint64_t i = 0; i <= r; ++i) {
      starts.push_back(t);
      t += d;
    }
    rest = m.suffix();
  }
  return starts;
}

class DashPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(256 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override {
    DataCache::SetInstance(nullptr);
    test::ClearDrm();
  }

  std::shared_ptr<LiveStreamInfo> Feed(const std::string& name, uint32_t kind) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = name;
    params.protocols = LiveProtocolFlags::kDash;
    params.chunk_duration = 2;
    params.chunk_count = 5;
    params.dash_template = kind;
    auto stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
    stream->SetInterleavingSettings({});
    test::FeedFlv(*stream, media_.tags);
    return stream;
  }

  // Writes init + segments into the directory; returns the segment paths
  // in timeline order.
  std::vector<std::string> Save(LiveStreamInfo& stream, bool video, const std::string& representation,
                                const std::string& prefix) {
    Bytes init;
    if (video) {
      stream.GetDashVideoInitSegment(init);
    } else {
      stream.GetDashAudioInitSegment(init);
    }
    EXPECT_FALSE(init.empty());
    test::WriteFile(dir_.File(prefix + "init.mp4"), std::string(init.begin(), init.end()));
    std::vector<std::string> paths;
    std::string all(init.begin(), init.end());
    const std::string id = std::to_string(stream.GetDashSegmentList().GetId());
    for (uint64_t start : Starts(representation)) {
      const std::string key =
          "/live/" + stream.GetStream() + "/" + (video ? "v_" : "a_") + id + "_" + std::to_string(start) + ".m4s";
      CacheItem* item = cache_->Find(key);
      EXPECT_NE(item, nullptr) << key;
      if (item == nullptr) continue;
      const std::string bytes(reinterpret_cast<const char*>(item->Data()), item->GetSize());
      item->Release();
      paths.push_back(dir_.File(prefix + std::to_string(start) + ".m4s"));
      test::WriteFile(paths.back(), bytes);
      all += bytes;
    }
    test::WriteFile(dir_.File(prefix + "all.mp4"), all);
    return paths;
  }

  test::MainLog log_{kLogInfo};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
  test::TempDir dir_;
  test::FlvMedia media_ = test::MakeFlv(dir_, kFlvArguments);
};

TEST_F(DashPeers, TimelineSegmentsPlayInFfmpeg) {
  auto stream = Feed("t", 1);
  std::ostringstream audio, video;
  SpliceCommandList splices;
  stream->Lock();
  ASSERT_TRUE(stream->WriteDashRepresentations(audio, video, "", 0, 0, splices));
  const std::string id = std::to_string(stream->GetDashSegmentList().GetId());
  stream->Unlock();

  EXPECT_NE(video.str().find("<Representation id=\"v_" + id +
                             "\" mimeType=\"video/mp4\" codecs=\"avc1.64001e\" width=\"640\" height=\"360\" "
                             "bandwidth=\""),
            std::string::npos)
      << video.str();
  EXPECT_NE(video.str().find("\" frameRate=\"25/1\" scanType=\"progressive\"><SegmentTemplate timescale=\"1000\" "
                             "media=\"v_" + id + "_$Time$.m4s\" initialization=\"y_" + id + ".m4s\">"),
            std::string::npos)
      << video.str();
  EXPECT_NE(video.str().find("d=\"2000\""), std::string::npos);
  EXPECT_NE(audio.str().find("<Representation id=\"a_" + id +
                             "\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\""),
            std::string::npos)
      << audio.str();
  EXPECT_NE(audio.str().find("audio_channel_configuration:2011\" value=\"1\"/>"), std::string::npos);

  for (bool is_video : {true, false}) {
    SCOPED_TRACE(is_video ? "video" : "audio");
    const std::string prefix = is_video ? "v" : "a";
    const std::vector<std::string> paths = Save(*stream, is_video, is_video ? video.str() : audio.str(), prefix);
    ASSERT_EQ(paths.size(), 5u);
    test::WriteFile(dir_.File("walk.py"), kBoxWalker);
    std::string command = "python3 " + test::Quote(dir_.File("walk.py")) + (is_video ? " video " : " audio ") +
                          test::Quote(dir_.File(prefix + "init.mp4"));
    for (const std::string& path : paths) command += " " + test::Quote(path);
    const auto walked = test::Shell(command);
    ASSERT_EQ(walked.exit_code, 0) << walked.output;
    const std::string samples = walked.output.substr(0, walked.output.find('\n'));

    const std::string file = test::Quote(dir_.File(prefix + "all.mp4"));
    const auto decoded = test::Shell("ffmpeg -nostdin -v error -i " + file + " -f null -");
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.output, "");
    const auto counted = test::Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                                     file);
    EXPECT_EQ(counted.output, samples + "\n");
  }
}

TEST_F(DashPeers, NumberedSegments) {
  auto stream = Feed("n", 0);
  std::ostringstream audio, video;
  SpliceCommandList splices;
  stream->Lock();
  ASSERT_TRUE(stream->WriteDashRepresentations(audio, video, "", 0, 0, splices));
  const std::string id = std::to_string(stream->GetDashSegmentList().GetId());
  stream->Unlock();
  EXPECT_NE(video.str().find("<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"0\" media=\"v_" +
                             id + "_$Number$.m4s\""),
            std::string::npos)
      << video.str();
  CacheItem* item = cache_->Find("/live/n/v_" + id + "_0.m4s");
  ASSERT_NE(item, nullptr);
  item->Release();
}

TEST_F(DashPeers, CencSegmentsDecryptToTheClearFrames) {
  const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  const Cenc::Block16 kid = Cenc::MakeBlock16(std::string("tarvex-key-id-01"));
  test::CencTestKey cpix_key;
  cpix_key.kid = Utils::UuidBytesToText(kid);
  cpix_key.key.assign(reinterpret_cast<const char*>(key), 16);
  test::InstallCencKey("live", "e", cpix_key);
  auto encrypted = Feed("e", 1);
  test::ClearDrm();
  auto clear = Feed("c", 1);
  EXPECT_TRUE(encrypted->IsDashVideoEncrypted());
  EXPECT_TRUE(encrypted->IsDashAudioEncrypted());
  EXPECT_FALSE(clear->IsDashVideoEncrypted());

  std::string hex;
  for (uint8_t b : key) {
    char text[3];
    snprintf(text, sizeof(text), "%02x", b);
    hex += text;
  }
  for (bool is_video : {true, false}) {
    SCOPED_TRACE(is_video ? "video" : "audio");
    std::string md5[2];
    int n = 0;
    for (LiveStreamInfo* stream : {encrypted.get(), clear.get()}) {
      std::ostringstream audio, video;
      SpliceCommandList splices;
      stream->Lock();
      stream->WriteDashRepresentations(audio, video, "", 0, 0, splices);
      stream->Unlock();
      const std::string prefix = stream->GetStream() + (is_video ? "v" : "a");
      const auto paths = Save(*stream, is_video, is_video ? video.str() : audio.str(), prefix);
      EXPECT_EQ(paths.size(), 5u);
      // Through a pipe, as a player receives the segments one after another.
      const auto run = test::Shell("ffmpeg -nostdin -v error " +
                                   std::string(n == 0 ? "-decryption_key " + hex + " " : "") + "-i - -map 0 -f framemd5 - < " +
                                   test::Quote(dir_.File(prefix + "all.mp4")));
      EXPECT_EQ(run.exit_code, 0) << run.output;
      md5[n++] = run.output;
    }
    EXPECT_GT(md5[1].size(), 1000u);
    EXPECT_EQ(md5[0], md5[1]);
  }
}

// Stored clear segments (as VOD and DVR keep them) protected through the DRM
// manager's converter: they decode to the clear frames with their times
// kept, by init segment and segments fetched one after another.
TEST_F(DashPeers, StoredSegmentsConvertToProtectedOnes) {
  auto clear = Feed("c", 1);
  LiveCencSegmentConverter converter;
  DrmManager::Instance().SetCencConverter(&converter);
  const std::string key = "0123456789abcdef";
  const std::string hex = "30313233343536373839616263646566";
  for (const char* scheme : {"cenc", "cbcs"}) {
    test::CencTestKey cpix_key;
    cpix_key.scheme = scheme;
    cpix_key.key = key;
    test::InstallCencKey("live", "vod", cpix_key);
    for (bool is_video : {true, false}) {
      SCOPED_TRACE(std::string(scheme) + (is_video ? " video" : " audio"));
      std::ostringstream audio, video;
      SpliceCommandList splices;
      clear->Lock();
      clear->WriteDashRepresentations(audio, video, "", 0, 0, splices);
      clear->Unlock();
      const std::string prefix = std::string(scheme) + (is_video ? "v" : "a");
      const auto paths = Save(*clear, is_video, is_video ? video.str() : audio.str(), prefix);
      ASSERT_EQ(paths.size(), 5u);
      const std::string init = test::ReadFile(dir_.File(prefix + "init.mp4"));
      const auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
      auto protected_init = DrmManager::Instance().encryptCencChunk(
          "live", "vod", bytes(init), static_cast<uint32_t>(init.size()), is_video ? 0 : 1, nullptr, 0, false, 1);
      ASSERT_NE(protected_init, nullptr);
      std::string all(protected_init->begin(), protected_init->end());
      for (const std::string& path : paths) {
        const std::string segment = test::ReadFile(path);
        auto converted = DrmManager::Instance().encryptCencChunk(
            "live", "vod", bytes(segment), static_cast<uint32_t>(segment.size()), is_video ? 2 : 3,
            is_video ? bytes(init) : nullptr, is_video ? static_cast<uint32_t>(init.size()) : 0, false, 1);
        ASSERT_NE(converted, nullptr) << path;
        EXPECT_NE(std::string(converted->begin(), converted->end()), segment);
        all.append(converted->begin(), converted->end());
      }
      const std::string file = dir_.File(prefix + "protected.mp4");
      test::WriteFile(file, all);
      const std::string md5_args = "-i - -map 0 -f framemd5 - < ";
      const auto decrypted =
          test::Shell("ffmpeg -nostdin -v error -decryption_key " + hex + " " + md5_args + test::Quote(file));
      const auto reference =
          test::Shell("ffmpeg -nostdin -v error " + md5_args + test::Quote(dir_.File(prefix + "all.mp4")));
      EXPECT_EQ(decrypted.exit_code, 0) << decrypted.output;
      EXPECT_GT(reference.output.size(), 1000u);
      EXPECT_EQ(decrypted.output, reference.output);
      const auto wrong = test::Shell("ffmpeg -nostdin -v error -decryption_key 000102030405060708090a0b0c0d0e0f " +
                                     md5_args + test::Quote(file));
      EXPECT_NE(wrong.output, reference.output);
    }
  }
  DrmManager::Instance().SetCencConverter(nullptr);
}

// Damaged stored segments give nothing, never a partly clear segment.
TEST_F(DashPeers, DamagedStoredSegmentsAreRefused) {
  auto clear = Feed("d", 1);
  std::ostringstream audio, video;
  SpliceCommandList splices;
  clear->Lock();
  clear->WriteDashRepresentations(audio, video, "", 0, 0, splices);
  clear->Unlock();
  const auto paths = Save(*clear, true, video.str(), "d");
  ASSERT_FALSE(paths.empty());
  const std::string segment = test::ReadFile(paths[0]);
  CencSegmentParams params;
  params.enabled = true;
  params.scheme = Dash::ISOBMFF::kSchemeCenc;
  params.constant_key = true;
  params.keys.emplace_back(std::string("0123456789abcdef"), Cenc::MakeBlock16(std::string("kid")));
  const auto convert = [&](const std::string& bytes) {
    return MakeCencMediaSegment(true, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()), nullptr, 0, params,
                                Dash::ISOBMFF::FourCC("avc1"));
  };
  ASSERT_NE(convert(segment), nullptr);
  std::string grown_sample = segment;
  // The first trun row's sample size (after styp, sidx, moof, mfhd, traf,
  // tfhd and tfdt) made larger than the mdat.
  const size_t trun = grown_sample.find("trun");
  ASSERT_NE(trun, std::string::npos);
  grown_sample.replace(trun + 4 + 12 + 4 + 4, 4, std::string("\x7f\xff\xff\xff", 4));
  const std::string cases[] = {
      segment.substr(0, segment.size() - 1),
      segment.substr(0, segment.find("mdat") - 4),
      segment.substr(segment.find("moof") - 4),
      grown_sample,
      std::string("\0\0\0\x01moof\xff\xff\xff\xff\xff\xff\xff\xff", 16),
      "",
  };
  for (const std::string& bytes : cases) EXPECT_EQ(convert(bytes), nullptr) << bytes.size();
  CencInitParams init_params;
  init_params.scheme = Dash::ISOBMFF::kSchemeCenc;
  for (const std::string& bytes : cases) {
    EXPECT_EQ(MakeCencVideoInitSegment(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), init_params),
              nullptr);
  }
}

}  // namespace
