// Advertisements in continuous Icecast responses on the real server. One
// encoder publishes pink noise over RTMP to four radio applications and
// writes the very AAC frames it sends to a file of its own: that file is
// the live audio as the server got it. A listener's body is split into
// ADTS frames; the ad's frames must appear byte for byte, and every live
// frame is found in the encoder's file, which tells where live audio was
// cut and where it resumed. Rules on stream time at 3 s, chunks of 6 s:
// "radio" plays a 2-s ad (two listeners, one with ICY metadata), "long" a
// 10-s ad, "stop" a missing content with "onerror" "stop", and "handler"
// asks a session handler that cannot be reached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

// Whole ADTS frames from the first byte on; a frame cut by the end of the
// bytes (the listener's time limit) is left out. false: bytes that are not
// frames.
bool SplitAdts(const std::string& bytes, std::vector<std::string>& frames) {
  frames.clear();
  size_t at = 0;
  while (at + 7 <= bytes.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;
    const size_t length = (size_t(b[3] & 3) << 11) | (size_t(b[4]) << 3) | (b[5] >> 5);
    if (length < 7) return false;
    if (at + length > bytes.size()) break;
    frames.push_back(bytes.substr(at, length));
    at += length;
  }
  return true;
}

// The raw data of a frame: the header differs between writers.
std::string Payload(const std::string& frame) {
  const size_t header = (static_cast<unsigned char>(frame[1]) & 1) ? 7 : 9;
  return frame.size() > header ? frame.substr(header) : std::string();
}

// Where a listener's frames came from.
struct Layout {
  bool ok = false;
  std::string error;
  size_t live_before = 0;  // live frames before the ad
  size_t ad_frames = 0;
  size_t live_after = 0;
  // Encoder frames between the last live frame before the ad and the first
  // after it: the live audio the ad displaced.
  long skipped = 0;
};

Layout Analyse(const std::vector<std::string>& heard, const std::vector<std::string>& ad,
               const std::vector<std::string>& encoded) {
  Layout layout;
  std::unordered_map<std::string, size_t> where;
  for (size_t i = 0; i < encoded.size(); ++i) where.emplace(Payload(encoded[i]), i);
  size_t ad_at = heard.size();
  for (size_t i = 0; !ad.empty() && i + ad.size() <= heard.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < ad.size() && same; ++k) same = heard[i + k] == ad[k];
    if (same) {
      ad_at = i;
      break;
    }
  }
  if (ad_at == heard.size()) {
    layout.error = "the ad's frames are not in the response";
    return layout;
  }
  // Each live run is one stretch of the encoder's frames.
  auto run = [&](size_t from, size_t to, size_t& start) {
    if (from == to) return true;
    const auto first = where.find(Payload(heard[from]));
    if (first == where.end()) return false;
    start = first->second;
    for (size_t k = from; k < to; ++k) {
      if (start + (k - from) >= encoded.size() || Payload(heard[k]) != Payload(encoded[start + (k - from)])) {
        return false;
      }
    }
    return true;
  };
  size_t before = 0;
  size_t after = 0;
  if (!run(0, ad_at, before)) {
    layout.error = "the live audio before the ad is not one stretch of the stream";
    return layout;
  }
  if (!run(ad_at + ad.size(), heard.size(), after)) {
    layout.error = "the live audio after the ad is not one stretch of the stream";
    return layout;
  }
  layout.ok = true;
  layout.live_before = ad_at;
  layout.ad_frames = ad.size();
  layout.live_after = heard.size() - ad_at - ad.size();
  layout.skipped = static_cast<long>(after) - static_cast<long>(before + ad_at);
  return layout;
}

std::string Describe(const Layout& layout) {
  return layout.error + " before=" + std::to_string(layout.live_before) + " ad=" + std::to_string(layout.ad_frames) +
         " after=" + std::to_string(layout.live_after) + " skipped=" + std::to_string(layout.skipped);
}

// 44.1 kHz AAC: 1024 samples a frame.
size_t Frames(double seconds) { return static_cast<size_t>(seconds * 44100 / 1024); }

class IcecastAdsProgramTest : public test::LiveHttpTest {
 protected:
  void StartRadio() {
    ad_ = dir_.File("ad.aac");
    long_ad_ = dir_.File("long.aac");
    for (const auto& [file, seconds] : {std::pair{ad_, "2"}, std::pair{long_ad_, "10"}}) {
      std::string error;
      ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i",
                                       std::string("sine=frequency=880:sample_rate=44100:duration=") + seconds, "-c:a",
                                       "aac", "-b:a", "96k"},
                                      "aac", file, &error))
          << error;
    }
    const std::string ads = dir_.File("ads.json");
    auto rule = [](const std::string& id, const std::string& app, const std::string& group) {
      return "{\"id\":\"" + id + "\",\"protocols\":[\"icecast\"],\"type\":\"app\",\"app\":\"" + app +
             "\",\"time_offset\":\"3\",\"contents\":[" + group + "]}";
    };
    test::WriteFile(
        ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"file://" + ad_ + "\"},{\"id\":\"ad10\",\"uri\":\"file://" +
                 long_ad_ + "\"},{\"id\":\"gone\",\"uri\":\"file://" + dir_.File("missing.aac") + "\"}],\"rules\":[" +
                 rule("r1", "radio", "{\"id\":\"ad1\"}") + "," + rule("r10", "long", "{\"id\":\"ad10\"}") + "," +
                 rule("rs", "stop", "{\"id\":\"gone\",\"onerror\":\"stop\"}") + "," +
                 rule("rh", "handler", "{\"id\":\"ad1\"}") +
                 "],\"session_handler\":{\"url\":\"http://127.0.0.1:9/rules\",\"apps\":[\"handler\"],"
                 "\"onerror\":\"stop\"}}");
    const std::string rules = dir_.File("rules.json");
    std::string apps;
    for (const char* app : {"radio", "long", "stop", "handler"}) {
      apps += std::string(apps.empty() ? "" : ",") + "{\"app\":\"" + app +
              "\",\"duration\":2,\"generate_icecast_metadata\":true,\"protocols\":[\"ICECAST\",\"RTMP\"]}";
    }
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":["RTMP"],"apps":[)" + apps +
                               "]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nlogging = debug\nmax_cache_size = 128\nicecast_chunk_duration_sec = 6\n"
                        "advertising_url = file://" + ads + "\nlog_advertisements = true\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded cached content id='ad10'"); }, 20s)) << MainLog();
    // One encoding to every application, its frames also to a file.
    encoded_ = dir_.File("encoded.aac");
    std::string outputs;
    for (const char* app : {"radio", "long", "stop", "handler"}) {
      outputs += "[f=flv]rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + app + "/s2|";
    }
    outputs += "[f=adts]" + encoded_;
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "anoisesrc=color=pink:seed=7:amplitude=0.3:sample_rate=44100", "-map", "0:a",
                                 "-c:a", "aac", "-b:a", "128k", "-t", "90", "-f", "tee", outputs},
        dir_.File("radio.out")));
  }

  struct Listen {
    int status = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  // One listener for at most seconds, once the stream answers (a stream
  // not published yet answers 500).
  Listen Read(const std::string& app, int seconds, bool metadata) {
    Listen listen;
    const std::string name = app + std::to_string(++reads_);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> args = {"-sN", "--max-time", std::to_string(seconds), "-o", dir_.File(name), "-w",
                                       "%{http_code}"};
      if (metadata) args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
      args.push_back(base_ + "/" + app + "/s2/icecast.audio");
      const auto started = std::chrono::steady_clock::now();
      const test::RunResult run = test::Run("/usr/bin/curl", args, std::chrono::seconds(seconds + 20));
      listen.took = std::chrono::steady_clock::now() - started;
      listen.status = std::atoi(run.output.c_str());
      if (listen.status != 500 && listen.status != 0) break;
      std::this_thread::sleep_for(500ms);
    }
    listen.body = test::ReadFile(dir_.File(name));
    if (metadata && listen.status == 200) {
      // The audio without the metadata blocks.
      const std::string audio = dir_.File(name + ".aac");
      const test::RunResult strip = test::Run(
          "/usr/bin/python3",
          {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/icy_reader.py", dir_.File(name), "8192", audio},
          60s);
      EXPECT_EQ(strip.exit_code, 0) << strip.output;
      listen.body = test::ReadFile(audio);
    }
    return listen;
  }

  // The encoding has reached the server: a listener of "stop" is answered
  // (it ends at its break, reporting nothing).
  // (the route of an application not published yet answers 404).
  void WaitForStream() {
    ASSERT_TRUE(test::WaitFor([&] { return Read("stop", 2, false).status == 200; }, 60s)) << MainLog();
  }

  // The listener's frames against the ad and the encoder's file, which
  // is read once it holds the listener's last frame (its writes lag).
  Layout Locate(const std::string& body, const std::string& ad_file) {
    std::vector<std::string> heard, ad, encoded;
    if (!SplitAdts(body, heard) || !SplitAdts(test::ReadFile(ad_file), ad) || heard.empty()) {
      Layout layout;
      layout.error = "not ADTS frames";
      return layout;
    }
    const std::string last = Payload(heard.back());
    test::WaitFor([&] {
      SplitAdts(test::ReadFile(encoded_), encoded);
      for (auto it = encoded.rbegin(); it != encoded.rend(); ++it) {
        if (Payload(*it) == last) return true;
      }
      return false;
    }, 20s);
    return Analyse(heard, ad, encoded);
  }

  std::string ad_;
  std::string long_ad_;
  std::string encoded_;
  // Two listeners read at once: each needs its own output file.
  std::atomic<int> reads_{0};
};

TEST_F(IcecastAdsProgramTest, ShortAdReplacesLiveAudioThatResumesInsideTheSameChunk) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  // Once the stream is there, two listeners at once: pure audio, and
  // audio with metadata blocks.
  ASSERT_NO_FATAL_FAILURE(WaitForStream());
  Listen plain, framed;
  std::thread other([&] { framed = Read("radio", 14, true); });
  plain = Read("radio", 14, false);
  other.join();
  std::vector<std::string> ad;
  ASSERT_TRUE(SplitAdts(test::ReadFile(ad_), ad));
  for (const Listen* listen : {&plain, &framed}) {
    ASSERT_EQ(listen->status, 200);
    const Layout layout = Locate(listen->body, ad_);
    ASSERT_TRUE(layout.ok) << Describe(layout);
    // Whole frames within the first 3 s of the response.
    EXPECT_EQ(layout.live_before, Frames(3.0)) << Describe(layout);
    // Live audio resumes where the ad ends, within the first chunk: 3 s
    // plus the ad's 2 s are behind the cut.
    EXPECT_NEAR(layout.skipped, static_cast<long>(ad.size()), 2) << Describe(layout);
    EXPECT_LT(layout.live_before + static_cast<size_t>(layout.skipped), Frames(6.0)) << Describe(layout);
    EXPECT_GT(layout.live_after, Frames(2.0)) << Describe(layout);
  }
  // Reported once per listener.
  std::string ads_log;
  test::WaitFor([&] {
    ads_log = test::ReadFile(log_ + "/advertisements.log");
    return test::CountOccurrences(ads_log, "\n") >= 2;
  }, 10s);
  EXPECT_EQ(test::CountOccurrences(ads_log, "\"/radio/s2\" \"ad1\" \"r1\" \"file://"), 2u) << ads_log;
  EXPECT_EQ(test::CountOccurrences(ads_log, "\n"), 2u) << ads_log;
}

TEST_F(IcecastAdsProgramTest, LongAdMovesOnPastTheChunksItDisplaced) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(WaitForStream());
  const Listen listen = Read("long", 24, false);
  ASSERT_EQ(listen.status, 200);
  const Layout layout = Locate(listen.body, long_ad_);
  ASSERT_TRUE(layout.ok) << Describe(layout);
  EXPECT_EQ(layout.live_before, Frames(3.0)) << Describe(layout);
  // 13 s of the stream lie behind the cut: the rest of the first chunk
  // and the whole second are never sent; live audio goes on in the third.
  EXPECT_NEAR(layout.skipped, static_cast<long>(layout.ad_frames), 4) << Describe(layout);
  EXPECT_GT(layout.live_before + static_cast<size_t>(layout.skipped), Frames(12.0)) << Describe(layout);
  EXPECT_GT(layout.live_after, Frames(2.0)) << Describe(layout);
}

TEST_F(IcecastAdsProgramTest, MissingContentWithStopEndsTheResponseAtTheBreak) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(WaitForStream());
  // Stream time starts with each response: every listener gets 3 s.
  const Listen listen = Read("stop", 20, false);
  ASSERT_EQ(listen.status, 200) << MainLog();
  EXPECT_LT(listen.took, 15s);
  std::vector<std::string> heard;
  ASSERT_TRUE(SplitAdts(listen.body, heard));
  EXPECT_EQ(heard.size(), Frames(3.0));
  EXPECT_TRUE(Logged("stop on advertising content error id=gone")) << MainLog();
}

TEST_F(IcecastAdsProgramTest, FailedRulesRequestAnswers404) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(WaitForStream());
  const Listen listen = Read("handler", 20, false);
  EXPECT_EQ(listen.status, 404) << MainLog();
  EXPECT_LT(listen.took, 15s);
  // Refused for its rules, not for want of a route or a stream.
  EXPECT_TRUE(Logged("failed to get advertising rules for handler/s2")) << MainLog();
}

}  // namespace
