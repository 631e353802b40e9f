// The HLS pull player's playlist parser, chunk choice, reload timing, key
// handling, packed audio and cue tags, driven without a connection: every
// body is handed in whole and the request the player would open next is
// read from its next url.
#include "mpegts/mpeg2ts_hls_player.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "support/main_log.h"
#include "ts_test_packets.h"

namespace {

using namespace tsdemux;

const std::string kBase = "http://127.0.0.1:8080/live/";

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1700000000;
};

class CueListener : public RecordingListener {
 public:
  void OnCueMarker(const std::string&, bool is_in, uint64_t duration) override {
    cues.push_back({is_in, duration, pes.size()});
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream& stream, const Mpeg2tsTypeMap& t, const Mpeg2tsDescriptorMap& c,
                         const Mpeg2tsDescriptorMap& l, const Mpeg2tsExtraDescriptorMap& extra,
                         Mpeg2tsPidSet& selected) override {
    extras.clear();
    for (const auto& [pid, buffer] : extra) extras[pid] = Bytes(buffer->Data(), buffer->Data() + buffer->Size());
    RecordingListener::OnProgramsUpdated(stream, t, c, l, extra, selected);
  }
  struct CueRecord {
    bool is_in;
    uint64_t duration;
    size_t pes_before;  // PES packets delivered before the cue
  };
  std::vector<CueRecord> cues;
  std::map<uint16_t, Bytes> extras;
};

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

UDPCameraInfo Hls(const std::string& url) {
  UDPCameraInfo c;
  c.id = "p1";
  c.protocol = CameraProtocol::kHls;
  c.url = url;
  return c;
}

// A media playlist of count entries from sequence first ("s<n>.ts").
std::string Media(uint32_t first, uint32_t count, uint32_t target = 2, const std::string& extra = "",
                  const std::string& suffix = ".ts") {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                     "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n" + extra;
  for (uint32_t i = 0; i < count; ++i) text += "#EXTINF:2.0,\ns" + std::to_string(first + i) + suffix + "\n";
  return text;
}

struct Fixture {
  explicit Fixture(const std::string& url = kBase + "i.m3u8")
      : player(Hls(url), nullptr, url, nullptr, &listener, &clock) {}
  void Playlist(const std::string& text) {
    EXPECT_EQ(player.GetRequestKind(), Mpeg2tsHlsPlayer::kPlaylist);
    player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  void Body(const Bytes& body) { player.DeliverWholeBody(body.data(), static_cast<uint32_t>(body.size())); }
  FakeClock clock;
  CueListener listener;
  Mpeg2tsHlsPlayer player;
};

Bytes NullPackets(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    const Bytes p = Packet(0x1FFF, false, {});
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// AES-128-CBC with PKCS#7 as a packager writes chunks; IV = sequence.
Bytes Encrypt(const Bytes& plain, const Bytes& key, uint64_t sequence) {
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(sequence >> (8 * i));
  Bytes cipher(plain.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(context, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, cipher.data() + n, &last);
  EVP_CIPHER_CTX_free(context);
  cipher.resize(static_cast<size_t>(n + last));
  return cipher;
}

}  // namespace

TEST(HlsPlaylist, FirstLoadTakesTheNewestChunkThenFollowsOn) {
  test::MainLog log;
  Fixture f;
  f.Playlist(Media(100, 5));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s104.ts");
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kChunk);
  EXPECT_TRUE(f.player.GetChunkQueue().empty());
  f.Body(NullPackets(2));  // chunk done: the playlist is loaded again at once
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "i.m3u8");
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kPlaylist);
  EXPECT_FALSE(f.player.IsWaiting());
  f.Playlist(Media(101, 6));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s105.ts");
  ASSERT_EQ(f.player.GetChunkQueue().size(), 1u);
  EXPECT_EQ(f.player.GetChunkQueue().front().sequence, 106u);
}

TEST(HlsPlaylist, TenNewChunksComeThreePerLoadWithImmediateReloads) {
  test::MainLog log;
  Fixture f;
  f.Playlist(Media(100, 1));
  f.Body(NullPackets(1));
  std::vector<std::string> fetched;
  for (int load = 0; load < 4; ++load) {
    ASSERT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kPlaylist) << load;
    ASSERT_FALSE(f.player.IsWaiting()) << load;
    f.Playlist(Media(100, 11));
    while (f.player.GetRequestKind() == Mpeg2tsHlsPlayer::kChunk && fetched.size() < 20) {
      fetched.push_back(f.player.GetNextUrl());
      f.Body(NullPackets(1));
    }
    EXPECT_EQ(fetched.size(), std::min<size_t>(3 * (load + 1), 10)) << load;
  }
  EXPECT_EQ(fetched.front(), kBase + "s101.ts");
  EXPECT_EQ(fetched.back(), kBase + "s110.ts");
  // The fourth load brought one chunk; the fifth brings none and waits.
  f.Playlist(Media(100, 11));
  EXPECT_TRUE(f.player.IsWaiting());
}

TEST(HlsPlaylist, IdleReloadWaitsHalfTheTargetDurationAtMostFour) {
  test::MainLog log;
  const std::pair<uint32_t, int64_t> cases[] = {{6, 3}, {10, 4}, {1, 1}, {2, 1}, {8, 4}};
  for (const auto& [target, wait] : cases) {
    Fixture f;
    f.Playlist(Media(100, 2, target));
    f.Body(NullPackets(1));
    f.Playlist(Media(100, 2, target));  // nothing new
    ASSERT_TRUE(f.player.IsWaiting()) << target;
    EXPECT_EQ(f.player.GetWaitTime() - f.clock.now, wait) << target;
    EXPECT_TRUE(f.player.GetNextUrl().empty());
    EXPECT_NE(log.Text().find("waiting for chunks url='" + kBase + "i.m3u8' wakeup_in=" + std::to_string(wait)),
              std::string::npos);
  }
}

TEST(HlsPlaylist, SequenceJumpsRestartAtTheNewestChunk) {
  test::MainLog log;
  Fixture f;
  f.Playlist(Media(100, 3));
  f.Body(NullPackets(1));  // 102 fetched
  // Exactly one window behind: first = last + 1 still restarts.
  f.Playlist(Media(103, 3));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s105.ts");
  EXPECT_NE(log.Text().find("media sequence reset for url='" + kBase + "i.m3u8' prev=102 new=104 current=103 chunks=3"),
            std::string::npos);
}

TEST(HlsPlaylist, RefusedPlaylistsStopThePlayer) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"vod", Media(1, 3) + "#EXT-X-ENDLIST\n", "pulling HLS VOD stream url='" + kBase + "i.m3u8' is not supported"},
      {"no sequence", "#EXTM3U\n#EXTINF:2,\na.ts\n",
       "nothing to download url_='" + kBase + "i.m3u8' ('" + kBase + "i.m3u8')"},
      {"no entries", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n", "nothing to download url_="},
      {"sample-aes", Media(1, 2, 2, "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k.key\"\n"),
       "unsupported encryption METHOD=SAMPLE-AES, playlist url='" + kBase + "i.m3u8'"},
      {"empty body", "", "nothing to download url_="},
  };
  for (const Case& c : cases) {
    test::MainLog log;
    Fixture f;
    f.Playlist(c.text);
    EXPECT_EQ(f.player.GetState(), Mpeg2tsHlsPlayer::kClosed) << c.name;
    EXPECT_TRUE(f.player.GetNextUrl().empty()) << c.name;
    EXPECT_FALSE(f.player.IsWaiting()) << c.name;
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.name << "\n" << log.Text();
  }
}

TEST(HlsPlaylist, MasterFollowsTheFirstVariantAndOneRendition) {
  test::MainLog log;
  Fixture f(kBase + "m.m3u8");
  f.Playlist(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",URI=\"subs.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\",URI=\"x/aud.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",URI=\"other.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"aud\"\n"
      "v1.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=500,AUDIO=\"aud\"\n"
      "v2.m3u8\n");
  const auto& renditions = f.player.GetRenditions();
  ASSERT_EQ(renditions.size(), 2u);
  EXPECT_EQ(renditions.at(256).playlist_url, kBase + "v1.m3u8");
  EXPECT_EQ(renditions.at(257).playlist_url, kBase + "x/aud.m3u8");
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "v1.m3u8");
  // Each rendition's chunks resolve against its own playlist url.
  f.Playlist(Media(7, 1));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "x/aud.m3u8");
  f.Playlist(Media(9, 1, 2, "", ".aac"));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s7.ts");
  ASSERT_EQ(f.player.GetChunkQueue().size(), 1u);
  EXPECT_EQ(f.player.GetChunkQueue().front().url, kBase + "x/s9.aac");
  EXPECT_EQ(f.player.GetChunkQueue().front().rendition, 257);
}

TEST(HlsPlaylist, SegmentUrlsResolveIndependently) {
  test::MainLog log;
  Fixture f("http://u:p@127.0.0.1:8080/live/sub/i.m3u8");
  f.Playlist(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\nd1/a.ts\n#EXTINF:1,\nd2/b.ts\n#EXTINF:1,\n/root/c.ts\n"
      "#EXTINF:1,\nhttps://cdn.example/d.ts\n");
  // The first load takes the newest only: check the choice of a reload.
  f.Body(NullPackets(1));
  f.Playlist(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\n#EXTINF:1,\nd2/b.ts\n#EXTINF:1,\n/root/c.ts\n"
      "#EXTINF:1,\nhttps://cdn.example/d.ts\n#EXTINF:1,\nd1/../e.ts\n#EXTINF:1,\nd3/f.ts\n");
  std::vector<std::string> urls = {f.player.GetNextUrl()};
  for (const auto& chunk : f.player.GetChunkQueue()) urls.push_back(chunk.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://u:p@127.0.0.1:8080/live/sub/d1/../e.ts",
                                            "http://u:p@127.0.0.1:8080/live/sub/d3/f.ts"}));
}

TEST(HlsKeys, KeysAreFetchedOnceCachedByTheirUriAndRefusedWhenNot16Bytes) {
  test::MainLog log;
  Fixture f;
  const std::string key_line = "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k1\",IV=0x0000000000000000000000000000002A\n";
  f.Playlist(Media(5, 3, 2, key_line));
  EXPECT_EQ(f.player.GetNextUrl(), "https://keys.example/k1");
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kKey);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  f.Body(Bytes(key, key + 16));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s7.ts");
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kChunk);

  // The IV attribute (42) is used, not the sequence number (7).
  f.Body(Encrypt(NullPackets(2), Bytes(key, key + 16), 42));
  EXPECT_EQ(f.player.GetState(), Mpeg2tsHlsPlayer::kClosed) << "no socket: each request shuts down";
  EXPECT_EQ(log.Text().find("failed to decrypt"), std::string::npos);
  // The next cycle uses the cached key: no key request.
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kPlaylist);
  f.Playlist(Media(6, 3, 2, key_line));
  EXPECT_EQ(f.player.GetNextUrl(), kBase + "s8.ts");
  // Bytes that are no cipher text of this key stop the player.
  f.Body(Bytes(32, 0x55));
  EXPECT_NE(log.Text().find("failed to decrypt chunk=" + kBase + "s8.ts, hls camera s=-1"), std::string::npos);
  EXPECT_TRUE(f.player.GetNextUrl().empty());

  Fixture g;
  g.Playlist(Media(5, 1, 2, key_line));
  g.Body(Bytes(32, 1));
  EXPECT_NE(log.Text().find("invalid encryption key length=32, uri=https://keys.example/k1"), std::string::npos);
  EXPECT_TRUE(g.player.GetNextUrl().empty());
}

TEST(HlsKeys, AFourthKeyEvictsTheFirst) {
  test::MainLog log;
  Fixture f;
  f.Playlist(Media(10, 1));
  f.Body(NullPackets(1));
  // Chunks 11 to 15 under keys k1, k2, k3, k4 and k1 again.
  std::string playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:1,\ns10.ts\n";
  for (int n = 11; n <= 15; ++n) {
    const int key_number = n == 15 ? 1 : n - 10;
    playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"k" + std::to_string(key_number) + "\"\n#EXTINF:1,\ns" +
                std::to_string(n) + ".ts\n";
  }
  f.Playlist(playlist);
  std::vector<std::string> requests;
  for (int step = 0; step < 20 && !f.player.GetNextUrl().empty() && requests.size() < 12; ++step) {
    const std::string name = f.player.GetNextUrl().substr(kBase.size());
    requests.push_back(name);
    if (f.player.GetRequestKind() == Mpeg2tsHlsPlayer::kKey) {
      f.Body(Bytes(16, static_cast<uint8_t>(name[1])));
    } else if (f.player.GetRequestKind() == Mpeg2tsHlsPlayer::kChunk) {
      const int n = std::stoi(name.substr(1));
      const char key_digit = static_cast<char>('0' + (n == 15 ? 1 : n - 10));
      f.Body(Encrypt(NullPackets(1), Bytes(16, static_cast<uint8_t>(key_digit)), n));
    } else {
      f.Playlist(playlist);
    }
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"k1", "s11.ts", "k2", "s12.ts", "k3", "s13.ts", "i.m3u8", "k4",
                                                "s14.ts", "k1", "s15.ts", "i.m3u8"}))
      << log.Text();
  EXPECT_EQ(log.Text().find("failed to decrypt"), std::string::npos);
}
