// Live fMP4 HLS made from a real stream and read by real tools: an FLV from
// Debian's ffmpeg fed tag by tag with protocol HLS_FMP4 alone; the master
// playlist, both media playlists (closed with ENDLIST), the init segments by
// map id and every listed segment and part are written into a directory and
// played by ffmpeg, probed by ffprobe, walked box by box by python3 and
// decrypted by openssl. ffmpeg and ffprobe run at their default options:
// Debian's 5.1 refuses a segment extension its MP4 reader does not list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "live/live_test_media.h"
#include "core/base/decimal_seconds.h"
#include "support/main_log.h"

namespace {

const char* kAvFlv =
    "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -c:v libx264 -profile:v high -level:v 3.0 "
    "-bf 0 -g 50 -sc_threshold 0 -c:a aac";

std::atomic<uint64_t> g_media_ms{0};
uint32_t g_key_from_ms = 0;
std::chrono::system_clock::time_point MediaClock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489045ull + g_media_ms.load()));
}

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string QuotedUri(const std::string& line) {
  const size_t begin = line.find("URI=\"");
  if (begin == std::string::npos) return std::string();
  const size_t end = line.find('"', begin + 5);
  return line.substr(begin + 5, end - begin - 5);
}

// The numbers of a segment or part name (store index, start, sequence[,
// part]).
std::vector<uint64_t> NameNumbers(const std::string& name) {
  std::vector<uint64_t> numbers;
  std::string digits;
  for (char c : name.substr(0, name.find('.'))) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (!digits.empty()) {
      numbers.push_back(std::stoull(digits));
      digits.clear();
    }
  }
  if (!digits.empty()) numbers.push_back(std::stoull(digits));
  return numbers;
}

// One media playlist as written into the directory.
struct MediaList {
  std::string body;
  std::vector<std::string> segments;
  std::vector<std::string> parts;
  std::vector<std::string> maps;
};

class Fmp4HlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveStreamInfo::SetUtcClock(MediaClock);
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override {
    DataCache::SetInstance(nullptr);
    test::ClearDrm();
    LiveStreamInfo::SetUtcClock(nullptr);
  }

  std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t part_duration = 0) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "t";
    params.protocols = LiveProtocolFlags::kHlsFmp4;
    params.chunk_duration = 2;
    params.chunk_count = 5;
    params.part_duration = part_duration;
    return AsLiveStreamInfo(MakeLiveStreamInfo(params));
  }

  static void Feed(LiveStreamInfo& stream, const test::FlvMedia& media) {
    test::FeedFlv(stream, media.tags, [](uint32_t timestamp) {
      g_media_ms = timestamp;
      if (g_key_from_ms != 0 && timestamp >= g_key_from_ms) {
        g_key_from_ms = 0;
        InstallTestKey();
      }
    });
  }

  std::string CachedBytes(const std::string& name, std::string* type = nullptr) {
    CacheItem* item = cache_->Find("/live/t/" + name);
    if (item == nullptr) return std::string();
    std::string bytes(reinterpret_cast<const char*>(item->Data()), item->GetSize());
    if (type != nullptr) *type = item->GetContentType();
    item->Release();
    return bytes;
  }

  MediaList WriteList(LiveStreamInfo& stream, bool video) {
    MediaList list;
    std::ostringstream body;
    stream.Lock();
    const int written = video ? stream.WriteFmp4VideoChunklist(body, "") : stream.WriteFmp4AudioChunklist(body, "");
    stream.Unlock();
    EXPECT_EQ(written, 0);
    list.body = body.str();
    test::WriteFile(dir_.File(video ? "video.m3u8" : "audio.m3u8"),
                    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n" + list.body + "#EXT-X-ENDLIST\n");
    for (const std::string& line : Lines(list.body)) {
      std::string name;
      if (!line.empty() && line[0] != '#') {
        name = line;
        list.segments.push_back(name);
      } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
        name = QuotedUri(line);
        list.parts.push_back(name);
      } else if (line.rfind("#EXT-X-MAP:", 0) == 0) {
        const std::string map = QuotedUri(line);
        list.maps.push_back(map);
        const uint64_t id = NameNumbers(map)[0];
        std::vector<uint8_t> init;
        EXPECT_TRUE(video ? stream.GetFmp4VideoInitSegment(id, init) : stream.GetFmp4AudioInitSegment(id, init))
            << map;
        test::WriteFile(dir_.File(map), std::string(init.begin(), init.end()));
      }
      if (name.empty()) continue;
      std::string type;
      const std::string bytes = CachedBytes(name, &type);
      EXPECT_FALSE(bytes.empty()) << name;
      EXPECT_EQ(type, video ? "video/mp4" : "audio/mp4") << name;
      test::WriteFile(dir_.File(name), bytes);
    }
    return list;
  }

  void WriteAll(LiveStreamInfo& stream, bool with_video = true) {
    std::ostringstream master;
    stream.WriteMasterPlaylist(master, "", "");
    master_ = master.str();
    test::WriteFile(dir_.File("playlist.m3u8"), master_);
    if (with_video) video_ = WriteList(stream, true);
    audio_ = WriteList(stream, false);
  }

  test::RunResult Shell(const std::string& command) {
    return test::Shell("cd " + test::Quote(dir_.path()) + " && " + command);
  }

  static void InstallTestKey() { test::InstallAes128Group("live", "000102030405060708090a0b0c0d0e0f"); }
  // The key server answers only once the media reaches from_ms: the
  // segments and parts cut before fail.
  static void InstallTestKeyFrom(uint32_t from_ms) {
    test::InstallUnavailableKey("live");
    g_key_from_ms = from_ms;
  }

  // Decrypts a file with the test key and the IV of sequence into
  // name.clear.
  void Decrypt(const std::string& name, uint64_t sequence) {
    char iv[40];
    std::snprintf(iv, sizeof(iv), "%032llx", static_cast<unsigned long long>(sequence));
    const auto decrypted = Shell("openssl enc -d -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f -iv " +
                                 std::string(iv) + " -in " + name + " -out " + name + ".clear");
    EXPECT_EQ(decrypted.exit_code, 0) << name << decrypted.output;
  }

  test::MainLog log_{kLogError};
  test::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<DataCache> cache_;
  std::string master_;
  MediaList video_;
  MediaList audio_;
};

// Box walk over consecutive segments of one track: mfhd +1, tfdt = previous
// tfdt + previous sidx duration, trun flags.
const char* kBoxWalker = R"PY(
import struct, sys
trun_flags = int(sys.argv[1], 16)
def boxes(data, start, end):
    i = start
    while i + 8 <= end:
        size, kind = struct.unpack('>I4s', data[i:i + 8])
        if size < 8: break
        yield kind.decode('latin1'), i, i + size
        i += size
prev = None
for name in sys.argv[2:]:
    data = open(name, 'rb').read()
    top = {k: (s, e) for k, s, e in boxes(data, 0, len(data))}
    s, e = top['sidx']
    version = data[s + 8]
    timescale = struct.unpack('>I', data[s + 16:s + 20])[0]
    off = s + 20 + (16 if version == 1 else 8) + 4
    duration = struct.unpack('>I', data[off + 4:off + 8])[0]
    s, e = top['moof']
    inner = {k: (a, b) for k, a, b in boxes(data, s + 8, e)}
    seq = struct.unpack('>I', data[inner['mfhd'][0] + 12:inner['mfhd'][0] + 16])[0]
    ts, te = inner['traf']
    traf = {k: (a, b) for k, a, b in boxes(data, ts + 8, te)}
    a = traf['tfdt'][0]
    tfdt = struct.unpack('>Q', data[a + 12:a + 20])[0] if data[a + 8] == 1 else struct.unpack('>I', data[a + 12:a + 16])[0]
    a = traf['trun'][0]
    flags = struct.unpack('>I', data[a + 8:a + 12])[0] & 0xFFFFFF
    assert flags == trun_flags, (name, hex(flags))
    if prev is not None:
        assert seq == prev[0] + 1, (name, seq, prev)
        assert tfdt == prev[1] + prev[2], (name, tfdt, prev)
    prev = (seq, tfdt, duration)
print('ok')
)PY";

TEST_F(Fmp4HlsPeers, SegmentsPlayInFfmpeg) {
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 16");
  auto stream = MakeStream();
  Feed(*stream, media);
  WriteAll(*stream);

  const std::vector<std::string> master = Lines(master_);
  ASSERT_EQ(master.size(), 6u) << master_;
  EXPECT_EQ(master[0], "#EXTM3U");
  EXPECT_EQ(master[1], "#EXT-X-VERSION:6");
  EXPECT_EQ(master[2], "#EXT-X-INDEPENDENT-SEGMENTS");
  EXPECT_EQ(master[3], "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,URI=\"audio.m3u8\"");
  EXPECT_TRUE(std::regex_match(master[4], std::regex("#EXT-X-STREAM-INF:BANDWIDTH=[1-9][0-9]*,CODECS=\"avc1.64001e,"
                                                     "mp4a.40.2\",RESOLUTION=640x360,AUDIO=\"audio\"")))
      << master[4];
  EXPECT_EQ(master[5], "video.m3u8");

  for (const MediaList* list : {&video_, &audio_}) {
    const bool video = list == &video_;
    const std::vector<std::string> lines = Lines(list->body);
    ASSERT_GE(lines.size(), 4u) << list->body;
    // Audio segments end at the first frame past the slot: 2.005 s rounds
    // up to 3.
    EXPECT_EQ(lines[0], video ? "#EXT-X-TARGETDURATION:2" : "#EXT-X-TARGETDURATION:3") << list->body;
    ASSERT_EQ(list->segments.size(), 5u) << list->body;
    ASSERT_EQ(list->maps.size(), 1u) << list->body;
    EXPECT_EQ(list->maps[0], video ? "video_1.mp4" : "audio_1.mp4");
    EXPECT_EQ(lines[2], std::string("#EXT-X-MAP:URI=\"") + (video ? "video_1.mp4" : "audio_1.mp4") + "\"");
    const std::regex name(video ? "v_[0-9]+_[0-9]+_[0-9]+\\.mp4" : "a_[0-9]+_[0-9]+_[0-9]+\\.mp4");
    for (size_t i = 0; i < list->segments.size(); ++i) {
      EXPECT_TRUE(std::regex_match(list->segments[i], name)) << list->segments[i];
      if (i > 0) {
        EXPECT_EQ(NameNumbers(list->segments[i])[2], NameNumbers(list->segments[i - 1])[2] + 1);
      }
    }
    if (video) {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("#EXTINF:", 0) == 0) {
          EXPECT_EQ(lines[i], "#EXTINF:2,");
        }
      }
    }
  }
  const std::string init = test::ReadFile(dir_.File("video_1.mp4"));
  ASSERT_GT(init.size(), 32u);
  EXPECT_EQ(init.substr(4, 8), "ftypisom");
  EXPECT_NE(init.substr(0, 32).find("avc1"), std::string::npos);
  EXPECT_NE(init.substr(0, 32).find("dash"), std::string::npos);

  const auto played = Shell("ffmpeg -nostdin -v error -i playlist.m3u8 -f null - 2>&1");
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "");
  const auto probed = Shell("ffprobe -v error -show_entries stream=codec_name,width,height "
                            "-of default=nw=1 playlist.m3u8 2>&1");
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  EXPECT_NE(probed.output.find("codec_name=h264\nwidth=640\nheight=360"), std::string::npos) << probed.output;
  EXPECT_NE(probed.output.find("codec_name=aac"), std::string::npos) << probed.output;

  test::WriteFile(dir_.File("walk.py"), kBoxWalker);
  std::string command = "python3 walk.py 000305";
  for (const std::string& segment : video_.segments) command += " " + segment;
  const auto walked = Shell(command + " 2>&1");
  EXPECT_EQ(walked.exit_code, 0) << walked.output;
  EXPECT_EQ(walked.output, "ok\n");
}

TEST_F(Fmp4HlsPeers, LowLatencyPartsAddUpToTheirSegments) {
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 14");
  auto stream = MakeStream(1000);
  Feed(*stream, media);
  WriteAll(*stream);
  ASSERT_NE(stream->GetHlsSequenceTracker(true), nullptr);
  EXPECT_NE(stream->GetHlsSequenceTracker(true), stream->GetHlsSequenceTracker(false));

  for (const MediaList* list : {&video_, &audio_}) {
    const bool video = list == &video_;
    const std::string& body = list->body;
    if (video) {
      EXPECT_NE(body.find("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=3\n#EXT-X-PART-INF:PART-TARGET=1\n"),
                std::string::npos)
          << body;
    } else {
      // Audio parts end at the first frame past the second.
      EXPECT_TRUE(std::regex_search(body, std::regex("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=3\\.[0-9]+\n"
                                                     "#EXT-X-PART-INF:PART-TARGET=1\\.[0-9]+\n")))
          << body;
    }
    const std::regex date("#EXT-X-PROGRAM-DATE-TIME:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    const std::regex part(video ? "#EXT-X-PART:DURATION=1,URI=\"v_[0-9]+_[0-9]+_[0-9]+_([0-9]+)\\.mp4\"(,INDEPENDENT=YES)?"
                                : "#EXT-X-PART:DURATION=[0-9.]+,URI=\"a_[0-9]+_[0-9]+_[0-9]+_([0-9]+)\\.mp4\"");
    size_t dates = 0;
    size_t hints = 0;
    size_t checked = 0;
    uint64_t part_ms = 0;
    bool had_parts = false;
    for (const std::string& line : Lines(body)) {
      std::smatch match;
      if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
        EXPECT_TRUE(std::regex_match(line, date)) << line;
        ++dates;
      } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
        ASSERT_TRUE(std::regex_match(line, match, part)) << line;
        if (video) {
          EXPECT_EQ(match[2].matched, match[1] == "0") << line;
        }
        DecimalSeconds duration;
        duration.Parse(line.substr(21, line.find(',') - 21));
        part_ms += duration.TotalMs();
        had_parts = true;
      } else if (line.rfind("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"", 0) == 0) {
        ++hints;
      } else if (line.rfind("#EXTINF:", 0) == 0) {
        if (had_parts && !video) {
          DecimalSeconds duration;
          duration.Parse(line.substr(8));
          EXPECT_EQ(part_ms, duration.TotalMs()) << line;
          ++checked;
        }
        part_ms = 0;
        had_parts = false;
      } else if (!line.empty() && line[0] != '#') {
        if (video && had_parts) ++checked;
      }
    }
    EXPECT_EQ(dates, list->segments.size()) << body;
    EXPECT_EQ(hints, 1u) << body;
    EXPECT_FALSE(list->parts.empty()) << body;
    if (!video) {
      EXPECT_GE(checked, 2u) << body;
    }
    EXPECT_EQ(body.find("#EXT-X-DISCONTINUITY"), std::string::npos) << body;
  }
  // Parts play: the init segment and the video parts of the newest listed
  // segments decode.
  std::string concat = test::ReadFile(dir_.File("video_1.mp4"));
  for (const std::string& name : video_.parts) concat += test::ReadFile(dir_.File(name));
  test::WriteFile(dir_.File("parts.mp4"), concat);
  const auto decoded = Shell("ffmpeg -nostdin -v error -i parts.mp4 -f null - 2>&1");
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
}

TEST_F(Fmp4HlsPeers, Aes128SegmentsAndPartsDecryptWithTheirSequence) {
  InstallTestKeyFrom(2001);
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 14");
  auto stream = MakeStream(1000);
  Feed(*stream, media);
  WriteAll(*stream);
  EXPECT_NE(video_.body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n"), std::string::npos) << video_.body;
  ASSERT_FALSE(video_.segments.empty());
  ASSERT_FALSE(video_.parts.empty());
  for (const MediaList* list : {&video_, &audio_}) {
    for (const std::string& name : list->segments) {
      Decrypt(name, NameNumbers(name)[2]);
      EXPECT_EQ(test::ReadFile(dir_.File(name + ".clear")).substr(4, 4), "styp") << name;
    }
    // A part's IV is its parent segment's media sequence.
    for (const std::string& name : list->parts) {
      Decrypt(name, NameNumbers(name)[2]);
      EXPECT_EQ(test::ReadFile(dir_.File(name + ".clear")).substr(4, 4), "styp") << name;
    }
  }
}

TEST_F(Fmp4HlsPeers, AudioOnlyHasOneVariant) {
  const test::FlvMedia media = test::MakeFlv(dir_, "-f lavfi -i sine=r=48000 -c:a aac -t 10");
  auto stream = MakeStream();
  Feed(*stream, media);
  WriteAll(*stream, false);
  const std::vector<std::string> master = Lines(master_);
  ASSERT_EQ(master.size(), 5u) << master_;
  EXPECT_TRUE(std::regex_match(master[3], std::regex("#EXT-X-STREAM-INF:BANDWIDTH=[1-9][0-9]*,CODECS=\"mp4a.40.2\"")))
      << master[3];
  EXPECT_EQ(master[4], "audio.m3u8");
  EXPECT_EQ(master_.find("EXT-X-MEDIA:"), std::string::npos);
  EXPECT_EQ(master_.find("RESOLUTION"), std::string::npos);
  ASSERT_GE(audio_.segments.size(), 3u) << audio_.body;
  const auto played = Shell("ffmpeg -nostdin -v error -i playlist.m3u8 -f null - 2>&1");
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "");
}

}  // namespace
