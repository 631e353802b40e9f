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
#include "core/base/text_templates.h"
#include "core/base/time_service.h"
#include "formats/id3_timestamp.h"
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
  // As the live stream manager: it raises the update flag itself.
  bool OnTransportStreamOpened(const std::string&, std::atomic<bool>* flag, bool, std::atomic<bool>*,
                               const std::string&) override {
    update_flag = flag;
    return true;
  }
  std::atomic<bool>* update_flag = nullptr;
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

// The tag texts the player reads, so the lists below are written in the
// player's own terms.
std::string T(std::string_view tag) { return std::string(tag); }
const HlsListTags& kTag = kHlsListTags;

// A media playlist of count entries from sequence first ("s<n>.ts").
std::string Media(uint32_t first, uint32_t count, uint32_t target = 2, const std::string& extra = "",
                  const std::string& suffix = ".ts") {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n" + T(kTag.target_duration) + std::to_string(target) + "\n" +
                     T(kTag.media_sequence) + std::to_string(first) + "\n" + extra;
  for (uint32_t i = 0; i < count; ++i) text += T(kTag.inf) + "2.0,\ns" + std::to_string(first + i) + suffix + "\n";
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

// PAT, PMT (H.264 on 0x100) and two PES: the first is delivered, the
// second held until the stream is flushed.
Bytes SmallStreamForCues() {
  std::vector<Bytes> packets = {Packet(0, true, WithPointer(Pat({{1, 0x1000}}))),
                                Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}})))};
  for (int i = 0; i < 2; ++i) {
    for (const Bytes& p : Packetize(0x100, Pes(90000 + 3600 * i, -1, Bytes(100, 0xAB)))) packets.push_back(p);
  }
  Bytes out;
  for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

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

namespace {

// An ID3v2.4 tag: the timestamp PRIV when pts >= 0, then a TIT2 frame with
// title when it is not empty.
Bytes Id3(int64_t pts, const std::string& title) {
  Bytes tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  if (pts >= 0) {
    Bytes priv(kId3TimestampTagSize);
    WriteId3TimestampTag(priv.data());
    WriteId3TransportStreamTimestamp(priv.data() + kId3TimestampTemplateSize, static_cast<uint64_t>(pts));
    tag.insert(tag.end(), priv.begin() + 10, priv.end());
  }
  if (!title.empty()) {
    Bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, 0, 0, 0, 3};
    frame.insert(frame.end(), title.begin(), title.end());
    WriteId3SynchsafeSize(static_cast<uint32_t>(frame.size() - 10), frame.data() + 4);
    tag.insert(tag.end(), frame.begin(), frame.end());
  }
  WriteId3SynchsafeSize(static_cast<uint32_t>(tag.size() - 10), tag.data() + 6);
  return tag;
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
Bytes Mp3Frames(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes frame(417, static_cast<uint8_t>(i));
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = 0x90;
    frame[3] = 0x00;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(HlsPackedAudio, AacTimestampAndProgramUpdatesOnlyWhenTheTagChanges) {
  test::MainLog log;
  Fixture f;
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 7, 7, 7, 7};
  f.Playlist(Media(1, 1, 2, "", ".aac"));
  f.Body(Join(Id3(900000, "one"), adts));
  ASSERT_EQ(f.listener.pes.size(), 1u);
  EXPECT_EQ(f.listener.pes[0].pid, 257);
  EXPECT_EQ(f.listener.pes[0].pts, 900000);
  EXPECT_EQ(f.listener.pes[0].data, adts);
  EXPECT_EQ(f.listener.updates, 1);
  EXPECT_EQ(f.listener.types, (Mpeg2tsTypeMap{{257, 0x0F}}));
  // The rebuilt tag keeps the text frame, not the PRIV frame.
  const Bytes rebuilt = Id3(-1, "one");
  EXPECT_EQ(f.listener.extras.at(257), rebuilt);
  EXPECT_EQ(f.player.GetProgramsStamp(), 0x0Fu);
  EXPECT_TRUE(f.player.TakeActivity());
  EXPECT_FALSE(f.player.TakeActivity());

  const std::pair<Bytes, int> next[] = {
      {Join(Id3(903600, "one"), adts), 1},  // same metadata: no update
      {Join(Id3(907200, "two"), adts), 2},  // changed title: update
      {Join(Id3(-1, ""), adts), 3},         // no metadata frames: changed again
      {Join(Id3(-1, ""), adts), 3},
  };
  uint32_t sequence = 2;
  for (const auto& [chunk, updates] : next) {
    f.Playlist(Media(1, sequence++, 2, "", ".aac"));
    f.Body(chunk);
    EXPECT_EQ(f.listener.updates, updates);
  }
  EXPECT_EQ(f.listener.pes.back().pts, -1) << "no timestamp frame: no pts";
  EXPECT_EQ(f.listener.pes.size(), 5u);
  // The listener asks for a new program list: the same tag updates again.
  f.listener.update_flag->store(true);
  f.Playlist(Media(1, sequence++, 2, "", ".aac"));
  f.Body(Join(Id3(-1, ""), adts));
  EXPECT_EQ(f.listener.updates, 4);
  EXPECT_TRUE(f.listener.extras.empty()) << "no metadata: no extra descriptor";
}

TEST(HlsPackedAudio, Mp3FramesGoInGroupsOfThree) {
  test::MainLog log;
  struct Case {
    const char* suffix;
    uint8_t type;
  };
  const Case cases[] = {{".mp3?token=1", 4}, {".MP3", 15}};
  for (const Case& c : cases) {
    Fixture f;
    f.Playlist(Media(1, 1, 2, "", c.suffix));
    f.Body(Join(Id3(90000, ""), Mp3Frames(7)));
    EXPECT_EQ(f.listener.types, (Mpeg2tsTypeMap{{257, c.type}})) << c.suffix;
    if (c.type == 15) {
      ASSERT_EQ(f.listener.pes.size(), 1u) << "AAC: the rest of the chunk as one PES";
      continue;
    }
    ASSERT_EQ(f.listener.pes.size(), 3u);
    EXPECT_EQ(f.listener.pes[0].data.size(), 3 * 417u);
    EXPECT_EQ(f.listener.pes[1].data.size(), 3 * 417u);
    EXPECT_EQ(f.listener.pes[2].data.size(), 417u);
    EXPECT_EQ(f.listener.pes[0].pts, 90000);
    EXPECT_EQ(f.listener.pes[1].pts, -1);
    EXPECT_EQ(f.listener.pes[2].pts, -1);
    EXPECT_EQ(f.listener.pes[2].data[4], 6);
  }
}

TEST(HlsPackedAudio, BrokenTagsAndCutFramesDropData) {
  test::MainLog log;
  struct Case {
    const char* name;
    Bytes chunk;
    size_t pes;
    size_t bytes;  // of the PES packets together
  };
  Bytes long_tag = Id3(90000, "x");
  WriteId3SynchsafeSize(5000, long_tag.data() + 6);  // runs past the chunk
  Bytes bad_frame = Id3(-1, "abc");
  WriteId3SynchsafeSize(100, bad_frame.data() + 14);  // frame larger than its tag
  Bytes cut = Mp3Frames(4);
  cut.resize(cut.size() - 100);
  const Case cases[] = {
      {"tag past the chunk", Join(long_tag, Mp3Frames(2)), 0, 0},
      {"frame past its tag", Join(bad_frame, Mp3Frames(2)), 0, 0},
      {"last frame cut", Join(Id3(1, ""), cut), 1, 3 * 417},
      {"garbage after the frames", Join(Join(Id3(1, ""), Mp3Frames(1)), Bytes(50, 0x11)), 1, 417},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Playlist(Media(1, 1, 2, "", ".mp3"));
    f.Body(c.chunk);
    size_t bytes = 0;
    for (const auto& p : f.listener.pes) bytes += p.data.size();
    EXPECT_EQ(f.listener.pes.size(), c.pes) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
    EXPECT_FALSE(f.player.GetNextUrl().empty()) << c.name << ": the next request follows";
  }
  EXPECT_NE(log.Text().find("failed to process incomplete hls packed audio mp3 chunk, url=" + kBase + "s1.mp3"),
            std::string::npos);
}

TEST(HlsCues, CueTagsBecomeMarkersAndSplicesAfterEarlierData) {
  test::MainLog log;
  Configure("scte35_processing_enabled = true\n");
  Fixture f;
  f.Playlist(Media(1, 1));
  // Two PES started: the second is held until something flushes it.
  f.Body(SmallStreamForCues());
  ASSERT_EQ(f.listener.pes.size(), 1u);
  const std::string section_hex = "0xFC302000000000000000FFF00506FE000000000000";
  f.Playlist("#EXTM3U\n" + T(kTag.media_sequence) + "1\n" + T(kTag.inf) + "1,\ns1.ts\n" + T(kTag.cue_out) + ":" +
             T(kTag.duration) + "30\n" + T(kTag.cue_out) + "-CONT:ElapsedTime=1\n" + T(kTag.daterange) +
             "ID=\"a\",START-DATE=\"2026-01-01T00:00:00Z\"," + T(kTag.scte35_out) + section_hex + "\n" +
             T(kTag.cue_in) + "\n" + T(kTag.splicepoint_scte35) + "/DAgAAAAAAAAAP/wBQb+AAAAAAAA\n" + T(kTag.inf) +
             "1,\ns2.ts\n" + T(kTag.cue_out) + ":12.5\n" + T(kTag.inf) + "1,\ns3.ts\n");
  ASSERT_EQ(f.listener.cues.size(), 2u);
  EXPECT_FALSE(f.listener.cues[0].is_in);
  EXPECT_EQ(f.listener.cues[0].duration, 2700000u);
  EXPECT_EQ(f.listener.cues[0].pes_before, 2u) << "the held PES went first";
  EXPECT_TRUE(f.listener.cues[1].is_in);
  ASSERT_EQ(f.listener.splices.size(), 2u);
  const Bytes section = {0xFC, 0x30, 0x20, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF0, 0x05, 0x06, 0xFE, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(f.listener.splices[0].pid, 0);
  EXPECT_EQ(f.listener.splices[0].data, section);
  EXPECT_EQ(f.listener.splices[1].data, section) << "the splice point carries the same section in Base64";
  f.Body(NullPackets(1));
  ASSERT_EQ(f.listener.cues.size(), 3u);
  EXPECT_EQ(f.listener.cues[2].duration, 12500u * 90);

  Configure("scte35_processing_enabled = false\n");
  Fixture off;
  off.Playlist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-CUE-OUT:DURATION=30\n#EXT-X-CUE-IN\n#EXTINF:1,\ns1.ts\n");
  EXPECT_TRUE(off.listener.cues.empty());
  EXPECT_EQ(off.player.GetNextUrl(), kBase + "s1.ts");
}
