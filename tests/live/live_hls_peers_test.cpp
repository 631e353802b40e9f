// Live HLS made from a real stream and read by real tools: an FLV from
// Debian's ffmpeg fed tag by tag through the packager's setters and
// entries, the master playlist, the chunklist (closed with ENDLIST so that
// ffmpeg reads it as a finished list) and every listed chunk and part
// written from the shared cache into a directory, then played by ffmpeg,
// probed by ffprobe, walked packet by packet by python3 and decrypted by
// openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "support/main_log.h"

namespace {

namespace fs = std::filesystem;

const char* kAvFlv =
    "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -c:v libx264 -profile:v high -level:v 3.0 "
    "-bf 0 -g 50 -sc_threshold 0 -c:a aac";

// Program dates follow the media time of the newest tag, as if it came in
// real time.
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

// The numbers of a chunk or part name, in order (store index, start,
// sequence[, part]).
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

class LiveHlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveStreamInfo::SetUtcClock(MediaClock);
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override {
    DataCache::SetInstance(nullptr);
    test::ClearDrm();
  }

  std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t protocols, uint32_t part_duration = 0) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "t";
    params.protocols = protocols;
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

  // Writes playlist.m3u8, chunks.m3u8 and every listed chunk and part;
  // returns the chunklist body.
  std::string WriteHls(LiveStreamInfo& stream) {
    std::ostringstream master;
    stream.WriteMasterPlaylist(master, "", "");
    master_ = master.str();
    test::WriteFile(dir_.File("playlist.m3u8"), master_);
    std::ostringstream body;
    stream.Lock();
    const int written = stream.WriteLowLatencyChunklist(body, "");
    stream.Unlock();
    EXPECT_EQ(written, 0);
    test::WriteFile(dir_.File("chunks.m3u8"), "#EXTM3U\n#EXT-X-VERSION:3\n" + body.str() + "#EXT-X-ENDLIST\n");
    chunks_.clear();
    parts_.clear();
    for (const std::string& line : Lines(body.str())) {
      std::string name;
      if (!line.empty() && line[0] != '#') {
        name = line;
        chunks_.push_back(name);
      } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
        name = QuotedUri(line);
        parts_.push_back(name);
      }
      if (name.empty()) continue;
      const std::string bytes = CachedBytes(name);
      EXPECT_FALSE(bytes.empty()) << name;
      test::WriteFile(dir_.File(name), bytes);
    }
    return body.str();
  }

  // Packet layout of consecutive MPEG-TS chunks, checked by python3.
  void CheckPackets(const std::vector<std::string>& names, bool pcr_on_audio) {
    const std::string script = R"PY(
import sys
pcr_on_audio = sys.argv[1] == '1'
def pid(p): return ((p[1] & 0x1F) << 8) | p[2]
cc = {}
for name in sys.argv[2:]:
    data = open(name, 'rb').read()
    assert len(data) % 188 == 0 and len(data) >= 376, (name, len(data))
    assert pid(data[0:188]) == 0, name
    pat = data[5 + data[4]:]
    pmt_pid = ((pat[10] & 0x1F) << 8) | pat[11]
    assert pid(data[188:376]) == pmt_pid, (name, pmt_pid)
    pmt = data[188 + 5 + data[188 + 4]:]
    pcr_pid = ((pmt[8] & 0x1F) << 8) | pmt[9]
    first_video = None
    pcr_seen = False
    for i in range(0, len(data), 188):
        p = data[i:i + 188]
        assert p[0] == 0x47, (name, i)
        k = pid(p)
        if k == 0x100 and first_video is None:
            first_video = p
        if (p[3] & 0x20) and p[4] > 0 and (p[5] & 0x10) and k == pcr_pid:
            pcr_seen = True
        if p[3] & 0x10:
            c = p[3] & 0x0F
            if k in cc:
                assert c == (cc[k] + 1) % 16, ('cc', name, i, k, c, cc[k])
            cc[k] = c
    if pcr_on_audio:
        assert pcr_pid == 0x101 and pcr_seen, (name, pcr_pid)
    else:
        assert first_video is not None and (first_video[3] & 0x20) and (first_video[5] & 0x40), name
print('ok')
)PY";
    test::WriteFile(dir_.File("check.py"), script);
    std::string command = "python3 " + test::Quote(dir_.File("check.py")) + (pcr_on_audio ? " 1" : " 0");
    for (const std::string& name : names) command += " " + test::Quote(dir_.File(name));
    const auto checked = test::Shell(command);
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    EXPECT_EQ(checked.output, "ok\n");
  }

  std::string Probe(const std::string& path) {
    const auto probed = test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                    "-of default=nw=1 " +
                                    test::Quote(path));
    EXPECT_EQ(probed.exit_code, 0) << probed.output;
    return probed.output;
  }

  // Decrypts a file with the test key and the IV of sequence; the first
  // three bytes in hex.
  std::string DecryptedHead(const std::string& name, uint64_t sequence) {
    char iv[40];
    std::snprintf(iv, sizeof(iv), "%032llx", static_cast<unsigned long long>(sequence));
    const auto decrypted =
        test::Shell("openssl enc -d -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f -iv " + std::string(iv) +
                    " -in " + test::Quote(dir_.File(name)) + " -out " + test::Quote(dir_.File(name + ".clear")));
    EXPECT_EQ(decrypted.exit_code, 0) << name << decrypted.output;
    const std::string clear = test::ReadFile(dir_.File(name + ".clear"));
    char head[16] = {};
    if (clear.size() >= 3) {
      std::snprintf(head, sizeof(head), "%02x %02x %02x", static_cast<uint8_t>(clear[0]),
                    static_cast<uint8_t>(clear[1]), static_cast<uint8_t>(clear[2]));
    }
    return head;
  }

  static void InstallTestKey() { test::InstallAes128Group("live", "000102030405060708090a0b0c0d0e0f"); }
  // The key server answers only once the media reaches from_ms: the chunks
  // cut before fail.
  static void InstallTestKeyFrom(uint32_t from_ms) {
    test::InstallUnavailableKey("live");
    g_key_from_ms = from_ms;
  }

  test::MainLog log_{kLogError};
  test::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<DataCache> cache_;
  std::string master_;
  std::vector<std::string> chunks_;
  std::vector<std::string> parts_;
};

TEST_F(LiveHlsPeers, MpegtsChunksPlayInFfmpeg) {
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 30");
  auto stream = MakeStream(LiveProtocolFlags::kHls);
  Feed(*stream, media);
  const std::string body = WriteHls(*stream);

  const std::vector<std::string> master = Lines(master_);
  ASSERT_EQ(master.size(), 4u) << master_;
  EXPECT_EQ(master[0], "#EXTM3U");
  EXPECT_EQ(master[1], "#EXT-X-VERSION:3");
  EXPECT_TRUE(std::regex_match(
      master[2], std::regex("#EXT-X-STREAM-INF:BANDWIDTH=[1-9][0-9]*,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\"")))
      << master[2];
  EXPECT_EQ(master[3], "chunks.m3u8");

  const std::vector<std::string> lines = Lines(body);
  ASSERT_GE(lines.size(), 12u) << body;
  EXPECT_EQ(lines[0], "#EXT-X-TARGETDURATION:2");
  EXPECT_EQ(lines[1], "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(NameNumbers(chunks_.front())[2]));
  ASSERT_EQ(chunks_.size(), 5u) << body;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    EXPECT_EQ(lines[2 + 2 * i], "#EXTINF:2,");
    EXPECT_TRUE(std::regex_match(chunks_[i], std::regex("l_[0-9]+_[0-9]+_[0-9]+\\.ts"))) << chunks_[i];
    if (i > 0) {
      EXPECT_EQ(NameNumbers(chunks_[i])[2], NameNumbers(chunks_[i - 1])[2] + 1);
    }
  }

  const auto played = test::Shell("cd " + test::Quote(dir_.path()) + " && ffmpeg -nostdin -v error -i playlist.m3u8 -c copy -y o.ts");
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "");
  const std::string probed = Probe(dir_.File("o.ts"));
  EXPECT_NE(probed.find("codec_name=h264\nwidth=640\nheight=360"), std::string::npos) << probed;
  EXPECT_NE(probed.find("codec_name=aac\nsample_rate=48000"), std::string::npos) << probed;
  CheckPackets({chunks_[1], chunks_[2]}, false);
}

// Parts after a chunk's first carry a PAT/PMT of their own (the chunk's,
// byte for byte) in front of their share of the chunk: without it they add
// up to the chunk. Every part's first video access unit carries the
// parameter sets, so that a player joining at any part can transmux it;
// the part that opens with a key frame (here a chunk's first) is the
// independent one.
TEST_F(LiveHlsPeers, LowLatencyPartsAddUpToTheirChunks) {
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 14");
  auto stream = MakeStream(LiveProtocolFlags::kHls, 1000);
  Feed(*stream, media);
  const std::string body = WriteHls(*stream);
  EXPECT_NE(body.find("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=3\n#EXT-X-PART-INF:PART-TARGET=1\n"),
            std::string::npos)
      << body;
  const std::regex date("#EXT-X-PROGRAM-DATE-TIME:[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
  const std::regex part("#EXT-X-PART:DURATION=1,URI=\"l_[0-9]+_[0-9]+_[0-9]+_[0-9]+\\.ts\"(,INDEPENDENT=YES)?");
  size_t dates = 0;
  size_t hints = 0;
  size_t checked = 0;
  std::string pending;
  std::vector<std::string> heads;  // the first 376 bytes of each later part
  for (const std::string& line : Lines(body)) {
    if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, date)) << line;
      ++dates;
    } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, part)) << line;
      const std::string bytes = test::ReadFile(dir_.File(QuotedUri(line)));
      const bool first = NameNumbers(QuotedUri(line)).back() == 0;
      EXPECT_EQ(line.ends_with(",INDEPENDENT=YES"), first) << line;
      ASSERT_GT(bytes.size(), 376u) << line;
      EXPECT_EQ(bytes[0], 0x47) << line;
      EXPECT_EQ(bytes[1] & 0x1F, 0) << line;  // PID 0: the PAT first
      EXPECT_EQ(bytes[2], 0) << line;
      if (!first) heads.push_back(bytes.substr(0, 376));
      pending += first ? bytes : bytes.substr(376);
    } else if (line.rfind("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"", 0) == 0) {
      ++hints;
    } else if (!line.empty() && line[0] != '#') {
      const std::string chunk = test::ReadFile(dir_.File(line));
      if (!pending.empty()) {
        EXPECT_TRUE(pending == chunk) << line;
        for (const std::string& head : heads) EXPECT_TRUE(head == chunk.substr(0, 376)) << line;
        ++checked;
      }
      pending.clear();
      heads.clear();
    }
  }
  EXPECT_EQ(dates, chunks_.size());
  EXPECT_EQ(hints, 1u);
  EXPECT_GE(checked, 2u) << body;
  // Each part, fetched alone as a player joining at it would, shows the
  // programme.
  ASSERT_GE(parts_.size(), 4u);
  for (const std::string& name : parts_) {
    // A later part starts inside a GOP: the decoder's complaints about
    // that go, the stream list stays.
    const auto probed = test::Shell("ffprobe -v quiet -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                    test::Quote(dir_.File(name)) + " 2>/dev/null | sort -u");
    EXPECT_EQ(probed.output, "\naac\nh264,640,360\n") << name;
  }
  EXPECT_EQ(body.find("#EXT-X-DISCONTINUITY"), std::string::npos) << body;
  // The first date is the wall time of the stream's first frame.
  EXPECT_NE(body.find("#EXT-X-PROGRAM-DATE-TIME:2024-03-05T07:08:"), std::string::npos) << body;
}

TEST_F(LiveHlsPeers, Aes128ChunksAndPartsDecryptWithTheirSequence) {
  InstallTestKey();
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 12");
  auto stream = MakeStream(LiveProtocolFlags::kHls, 1000);
  Feed(*stream, media);
  const std::string body = WriteHls(*stream);
  size_t keys = 0;
  for (size_t at = body.find("#EXT-X-KEY:"); at != std::string::npos; at = body.find("#EXT-X-KEY:", at + 1)) ++keys;
  EXPECT_EQ(keys, 1u);
  EXPECT_NE(body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n"), std::string::npos) << body;
  ASSERT_FALSE(chunks_.empty());
  ASSERT_FALSE(parts_.empty());
  for (const std::string& name : chunks_) EXPECT_EQ(DecryptedHead(name, NameNumbers(name)[2]), "47 40 00") << name;
  for (const std::string& name : parts_) EXPECT_EQ(DecryptedHead(name, NameNumbers(name)[2]).substr(0, 2), "47") << name;
}

TEST_F(LiveHlsPeers, KeyFailuresListNothingAndLaterChunksDecrypt) {
  // The chunks from 0 and 2 s are cut around the key frame at 4 s, before
  // the key is there; the one from 4 s is cut at 6 s, after.
  InstallTestKeyFrom(4500);
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 12");
  auto stream = MakeStream(LiveProtocolFlags::kHls);
  Feed(*stream, media);
  const std::string body = WriteHls(*stream);
  size_t failures = 0;
  const std::string text = log_.Text();
  const std::string line = "hls chunk encryption failed for [live/t]";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++failures;
  // The two chunks refused are logged at verbose: the key wait says it
  // once, with the key server's reason.
  EXPECT_EQ(failures, 0u) << text;
  EXPECT_EQ(test::CountOccurrences(text, "gives no key for 'live"), 1u) << text;
  ASSERT_EQ(chunks_.size(), 3u) << body;
  EXPECT_EQ(NameNumbers(chunks_[0])[2], 0u);
  // The first two (from about 0 and 2 s) were lost.
  EXPECT_GE(NameNumbers(chunks_[0])[1], 4000u);
  EXPECT_LT(NameNumbers(chunks_[0])[1], 4100u);
  for (const std::string& name : chunks_) EXPECT_EQ(DecryptedHead(name, NameNumbers(name)[2]), "47 40 00") << name;
}

TEST_F(LiveHlsPeers, AudioOnlyPackedAndTransportStream) {
  const test::FlvMedia media = test::MakeFlv(dir_, "-f lavfi -i sine=r=48000 -c:a aac -t 10");
  {
    auto stream = MakeStream(LiveProtocolFlags::kHls);
    Feed(*stream, media);
    WriteHls(*stream);
    ASSERT_FALSE(chunks_.empty());
    EXPECT_TRUE(std::regex_match(chunks_[0], std::regex("l_[0-9]+_[0-9]+_[0-9]+\\.aac"))) << chunks_[0];
    std::string type;
    const std::string bytes = CachedBytes(chunks_[0], &type);
    EXPECT_EQ(type, "audio/aac");
    ASSERT_GT(bytes.size(), 73u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("ID3\x04\x00\x00\x00\x00\x00\x3F", 10));
    EXPECT_EQ(bytes.substr(10, 4), "PRIV");
    EXPECT_EQ(bytes.substr(20, 45), std::string("com.apple.streaming.transportStreamTimestamp\0", 45));
    EXPECT_EQ(bytes.substr(65, 3), std::string(3, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(bytes[73]), 0xFF);  // ADTS follows
    EXPECT_NE(Probe(dir_.File(chunks_[0])).find("codec_name=aac"), std::string::npos);
  }
  {
    auto stream = MakeStream(LiveProtocolFlags::kHlsMpegts);
    Feed(*stream, media);
    WriteHls(*stream);
    ASSERT_GE(chunks_.size(), 2u);
    EXPECT_TRUE(std::regex_match(chunks_[0], std::regex("l_[0-9]+_[0-9]+_[0-9]+\\.ts"))) << chunks_[0];
    CheckPackets({chunks_[0], chunks_[1]}, true);
    EXPECT_NE(Probe(dir_.File(chunks_[0])).find("codec_name=aac"), std::string::npos);
  }
}

TEST_F(LiveHlsPeers, ChunksPastTheRamLimitGoToDiskAndExpire) {
  const test::FlvMedia media = test::MakeFlv(dir_, std::string(kAvFlv) + " -t 30");
  cache_ = std::make_unique<DataCache>(1 << 20, &clock_);
  cache_->SetCachePath(dir_.path() + "/cache/");
  cache_->SetDiskLimit(64 << 20);
  DataCache::SetInstance(cache_.get());
  auto stream = MakeStream(LiveProtocolFlags::kHls);
  Feed(*stream, media);
  WriteHls(*stream);
  std::vector<std::string> on_disk;
  for (const std::string& name : chunks_) {
    const std::string path = dir_.path() + "/cache/hls/live/t/" + name;
    if (!fs::exists(path)) continue;
    EXPECT_TRUE(test::ReadFile(path) == test::ReadFile(dir_.File(name))) << name;
    on_disk.push_back(path);
  }
  EXPECT_FALSE(on_disk.empty());
  stream.reset();
  clock_.now += 46;
  cache_->Invalidate();
  for (const std::string& path : on_disk) EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace
