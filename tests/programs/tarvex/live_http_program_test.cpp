// Live HLS and DASH over HTTP/1.x with the real server: an ffmpeg encoder
// publishes over RTMP; curl, ffprobe and ffmpeg fetch the playlists, chunks,
// segments, manifests and low-latency parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using test::HttpAnswer;
using test::LiveHttpTest;
using test::LastPart;

TEST_F(LiveHttpTest, MpegtsHlsAndDash) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Get("/live/nobody/playlist.m3u8").status, 404);
  Publish("live");
  const HttpAnswer master = WaitFor200("/live/s1/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  EXPECT_EQ(master.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.body.rfind("#EXTM3U\n#EXT-X-VERSION:3\n", 0), 0u) << master.body;
  EXPECT_TRUE(std::regex_search(master.body, std::regex("\nchunks\\.m3u8\\?tarvexsessionid=[1-9][0-9]*\n")))
      << master.body;
  // Chunks exist once the list has an entry.
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 30s));

  const test::RunResult probe = Probe("/live/s1/playlist.m3u8");
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
  EXPECT_EQ(Play("/live/s1/playlist.m3u8").exit_code, 0);

  const HttpAnswer mpd = WaitFor200("/live/s1/manifest.mpd");
  ASSERT_EQ(mpd.status, 200);
  EXPECT_EQ(mpd.Header("Content-Type"), "application/dash+xml");
  const test::RunResult dash = Probe("/live/s1/manifest.mpd");
  EXPECT_NE(dash.output.find("h264"), std::string::npos) << dash.output << mpd.body;
  EXPECT_NE(dash.output.find("aac"), std::string::npos) << dash.output;
  const HttpAnswer init0 = Get("/live/s1/y_0.m4s");
  EXPECT_EQ(init0.status, 200);
  EXPECT_EQ(init0.body.size(), 72u);
  EXPECT_EQ(Get("/live/s1/y_999999.m4s").status, 404);
  EXPECT_EQ(Get("/live/s1/x.m4s").status, 404);  // no known DASH name: answered at once
  EXPECT_EQ(Get("/live/s1/hls.key").status, 404);  // no DRM key configured
}

TEST_F(LiveHttpTest, Fmp4Hls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish("fmp4");
  // The fMP4 master lists its playlists once the codecs are known.
  HttpAnswer master;
  ASSERT_TRUE(test::WaitFor([&] {
    master = Get("/fmp4/s1/playlist.m3u8", 10s);
    return master.status == 200 && master.Has("video.m3u8");
  }, 40s)) << master.status << master.body;
  EXPECT_TRUE(master.Has("#EXT-X-VERSION:6")) << master.body;
  EXPECT_TRUE(master.Has("video.m3u8")) << master.body;
  ASSERT_TRUE(test::WaitFor([&] { return Get("/fmp4/s1/video.m3u8").Has("#EXTINF"); }, 30s));
  const HttpAnswer list = Get("/fmp4/s1/video.m3u8");
  std::smatch map;
  ASSERT_TRUE(std::regex_search(list.body, map, std::regex("#EXT-X-MAP:URI=\"(video_[0-9]+\\.mp4)([^\"]*)\"")))
      << list.body;
  const std::string query = map[2].str();
  const HttpAnswer init = Get("/fmp4/s1/" + map[1].str() + query);
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(init.body.substr(4, 4), "ftyp");
  EXPECT_EQ(Get("/fmp4/s1/video_.mp4" + query).status, 404);
  // Names of earlier versions' lists (stored links, older edges) answer the
  // same bytes.
  std::string old_init = map[1].str();
  old_init.replace(old_init.size() - 4, 4, ".fmp4");
  const HttpAnswer init_by_old_name = Get("/fmp4/s1/" + old_init + query);
  EXPECT_EQ(init_by_old_name.status, 200);
  EXPECT_EQ(init_by_old_name.body, init.body);
  std::smatch segment;
  ASSERT_TRUE(std::regex_search(list.body, segment, std::regex("\n(v_[0-9_]+)\.mp4([^\n]*)\n"))) << list.body;
  const HttpAnswer by_name = Get("/fmp4/s1/" + segment[1].str() + ".mp4" + segment[2].str());
  const HttpAnswer by_old_name = Get("/fmp4/s1/" + segment[1].str() + ".fmp4" + segment[2].str());
  EXPECT_EQ(by_name.status, 200);
  // One type for the init section and the segments of a track.
  EXPECT_EQ(by_name.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(by_old_name.status, 200);
  EXPECT_EQ(by_old_name.body, by_name.body);
  // At ffprobe's and ffmpeg's defaults: the names end as their MP4 reader
  // expects.
  const test::RunResult probe = Probe("/fmp4/s1/playlist.m3u8");
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
  const test::RunResult played = Play("/fmp4/s1/playlist.m3u8");
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "");
  // GStreamer's playbin3 (hlsdemux2, qtdemux) at its defaults, in real
  // time: what 10 s bring to the sinks, and no element reports an error.
  const test::RunResult gst = test::Run(
      "/bin/sh",
      {"-c", "timeout -k 5 -s INT 10 gst-launch-1.0 -e -v playbin3 uri=" + base_ +
                 "/fmp4/s1/playlist.m3u8 video-sink='fakesink name=vsink sync=true silent=false' "
                 "audio-sink='fakesink name=asink sync=true silent=false' 2>&1 | awk '/last-message = chain/ { "
                 "if (index($0, \"vsink\")) v++; else a++; next } { print } END { print \"frames \" v + 0 "
                 "\" \" a + 0 }'"},
      60s);
  EXPECT_EQ(gst.output.find("ERROR"), std::string::npos) << gst.output;
  std::smatch frames;
  ASSERT_TRUE(std::regex_search(gst.output, frames, std::regex("frames ([0-9]+) ([0-9]+)"))) << gst.output;
  // 25 fps video, 1024-sample AAC frames at 44.1 or 48 kHz: 5 s at least.
  EXPECT_GE(std::stoi(frames[1]), 125) << gst.output;
  EXPECT_GE(std::stoi(frames[2]), 200) << gst.output;
}

TEST_F(LiveHttpTest, PlaylistsAskedBeforeTheFirstChunkAreHeld) {
  ASSERT_NO_FATAL_FAILURE(Start("debug"));
  Publish("slow", 150);
  const HttpAnswer master = WaitFor200("/slow/s1/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  // Asked at once, before the first 6-s chunk: held until it exists.
  HttpAnswer list;
  HttpAnswer mpd;
  std::thread dash([&] { mpd = Get("/slow/s1/manifest.mpd", 40s); });
  list = Get("/slow/s1/chunks.m3u8", 40s);
  dash.join();
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.Has("#EXTINF")) << list.body;
  EXPECT_EQ(mpd.status, 200);
  EXPECT_TRUE(Logged("WorkerThread::AddStreamObserver stream='slow/s1'"));
}

TEST_F(LiveHttpTest, LowLatencyBlockingReloadAndParts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  test::ChildProcess& publisher = Publish("ll");
  ASSERT_EQ(WaitFor200("/ll/s1/playlist.m3u8").status, 200) << MainLog();
  HttpAnswer list;
  std::string part_name;
  int64_t segment = 0;
  int64_t part = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/ll/s1/chunks.m3u8");
    return LastPart(list.body, part_name, segment, part);
  }, 30s)) << list.body;
  EXPECT_TRUE(list.Has("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=")) << list.body;
  EXPECT_TRUE(list.Has("#EXT-X-PART:DURATION=")) << list.body;
  std::smatch hint;
  ASSERT_TRUE(std::regex_search(list.body, hint,
                                std::regex("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"(l_[0-9_]+\\.ts)([^\"]*)\"")))
      << list.body;

  // The hinted part, asked before it exists, comes once stored.
  const HttpAnswer hinted = Get("/ll/s1/" + hint[1].str() + hint[2].str());
  EXPECT_EQ(hinted.status, 200);
  ASSERT_FALSE(hinted.body.empty());
  EXPECT_EQ(hinted.body.size() % 188, 0u);
  EXPECT_EQ(static_cast<uint8_t>(hinted.body[0]), 0x47);
  EXPECT_EQ(Get("/ll/s1/l_1_2_3_4.ts" + hint[2].str()).status, 404);

  const std::string s1 = std::to_string(segment + 1);
  const HttpAnswer blocked = Get("/ll/s1/chunks.m3u8?_HLS_msn=" + s1 + "&_HLS_part=0");
  EXPECT_EQ(blocked.status, 200);
  EXPECT_TRUE(blocked.Has("_" + s1 + "_0.ts")) << blocked.body;
  EXPECT_EQ(Get("/ll/s1/chunks.m3u8?_HLS_msn=" + std::to_string(segment + 5)).status, 400);
  EXPECT_EQ(Get("/ll/s1/chunks.m3u8?_HLS_msn=abc").status, 400);
  EXPECT_EQ(Get("/ll/s1/chunks.m3u8?_HLS_part=1").status, 200);
  const test::RunResult probe = Probe("/ll/s1/chunks.m3u8");
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

  // A wait the stream never satisfies: the publisher goes away.
  list = Get("/ll/s1/chunks.m3u8");
  ASSERT_TRUE(LastPart(list.body, part_name, segment, part));
  HttpAnswer gone;
  std::thread waiter([&] { gone = Get("/ll/s1/chunks.m3u8?_HLS_msn=" + std::to_string(segment + 2) + "&_HLS_part=2"); });
  std::this_thread::sleep_for(300ms);
  publisher.Signal(SIGKILL);
  waiter.join();
  EXPECT_EQ(gone.status, 404) << gone.body;
}

// A part's DURATION is the media it holds (RFC 8216bis 4.4.4.9), and a
// segment's parts add up to its EXTINF, with B-frames too: the last part of
// a segment ends where the next segment's key frame is decoded, not where
// it is shown (two frames later here).
TEST_F(LiveHttpTest, LowLatencyTsPartsLastWhatTheyHold) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish("ll", 50, {"-bf", "2"});
  ASSERT_EQ(WaitFor200("/ll/s1/playlist.m3u8").status, 200) << MainLog();
  struct Segment {
    double extinf = 0;
    std::vector<std::pair<double, std::string>> parts;  // DURATION, URI
  };
  const std::regex part_line("#EXT-X-PART:DURATION=([0-9.]+),URI=\"([^\"]+)\"");
  std::vector<Segment> whole;
  HttpAnswer list;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/ll/s1/chunks.m3u8");
    whole.clear();
    Segment current;
    std::istringstream lines(list.body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, part_line)) {
        current.parts.emplace_back(std::stod(m[1]), m[2]);
      } else if (line.rfind("#EXTINF:", 0) == 0) {
        current.extinf = std::stod(line.substr(8));
      } else if (!line.empty() && line[0] != '#') {
        // A segment listed with its parts from its first one on.
        if (!current.parts.empty() && current.parts[0].second.find("_0.ts") != std::string::npos) {
          whole.push_back(current);
        }
        current = Segment();
      }
    }
    return whole.size() >= 2;
  }, 40s)) << list.body;
  for (const Segment& segment : whole) {
    double sum = 0;
    for (const auto& [duration, uri] : segment.parts) {
      sum += duration;
      const HttpAnswer part = Get("/ll/s1/" + uri);
      ASSERT_EQ(part.status, 200) << uri;
      const std::string path = dir_.File("held-" + uri.substr(0, uri.find('?')));
      test::WriteFile(path, part.body);
      const test::RunResult frames =
          test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                                         "stream=nb_read_packets", "-of", "csv=p=0", path},
                    30s);
      ASSERT_EQ(frames.exit_code, 0) << frames.output;
      // 25 fps: within one frame of what it holds.
      EXPECT_NEAR(duration, std::stoi(frames.output) * 0.04, 0.041) << uri << "\n" << list.body;
    }
    EXPECT_NEAR(sum, segment.extinf, 0.041) << list.body;
  }
}

// Every part of a low-latency MPEG-TS stream decodes on its own, as a
// player that joins at any part boundary fetches it: each shows the
// programme's H.264 and AAC, not just the chunk's first part.
TEST_F(LiveHttpTest, EveryLowLatencyPartDecodesAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish("ll");
  ASSERT_EQ(WaitFor200("/ll/s1/playlist.m3u8").status, 200) << MainLog();
  const std::regex part_line("#EXT-X-PART:[^\n]*URI=\"(l_[0-9_]*_[0-9]+_([0-9]+)\\.ts)([^\"]*)\"");
  HttpAnswer list;
  std::vector<std::pair<std::string, std::string>> parts;  // name, query
  bool later_part = false;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/ll/s1/chunks.m3u8");
    parts.clear();
    later_part = false;
    for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), part_line); it != std::sregex_iterator();
         ++it) {
      parts.emplace_back((*it)[1], (*it)[3]);
      if (std::stoll((*it)[2]) > 0) later_part = true;
    }
    return parts.size() >= 6 && later_part;
  }, 30s)) << list.body;
  // Fetched at once, while the list still names them, then probed.
  std::vector<std::pair<std::string, std::string>> fetched;
  for (const auto& [name, query] : parts) {
    const HttpAnswer answer = Get("/ll/s1/" + name + query);
    if (answer.status != 200) continue;
    const std::string path = dir_.File("part-" + name);
    test::WriteFile(path, answer.body);
    fetched.emplace_back(name, path);
  }
  ASSERT_GE(fetched.size(), 6u);
  for (const auto& [name, path] : fetched) {
    // The programme's streams and the file's: the same two codecs.
    const test::RunResult probe = test::Run(
        "/usr/bin/ffprobe", {"-v", "quiet", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}, 30s);
    EXPECT_EQ(probe.exit_code, 0) << name;
    std::set<std::string> codecs;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) codecs.insert(line);
    }
    EXPECT_EQ(codecs, (std::set<std::string>{"aac", "h264"})) << name << ": " << probe.output;
  }
  // A part claims independence when it opens with a key frame: with 2-s
  // GOPs in 2-s chunks, each chunk's first part and no other.
  const std::regex claimed("#EXT-X-PART:[^\n]*_([0-9]+)\\.ts[^\"]*\"(,INDEPENDENT=YES)?\n");
  size_t claims = 0;
  for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), claimed); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[2].matched, (*it)[1] == "0") << (*it)[0];
    claims += (*it)[2].matched;
  }
  EXPECT_GE(claims, 1u) << list.body;
}

// The chunk start times of a chunk list (the name's second-last number);
// names receives each chunk's URI (name and session query).
std::vector<uint64_t> ChunkStarts(const std::string& list, std::vector<std::string>* names) {
  std::vector<uint64_t> starts;
  const std::regex chunk_line("\n(l_(?:[0-9]+_)?([0-9]+)_[0-9]+\\.ts[^\n]*)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), chunk_line); it != std::sregex_iterator(); ++it) {
    starts.push_back(std::stoull((*it)[2]));
    if (names != nullptr) names->push_back((*it)[1]);
  }
  return starts;
}

// The presentation times ffprobe reads in a chunk, in seconds.
std::vector<double> PacketTimes(const std::string& path) {
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path}, 30s);
  std::vector<double> times;
  std::istringstream in(probe.output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  }
  return times;
}

// One listed segment: its EXTINF and URI.
struct ListedSegment {
  double extinf = 0;
  std::string uri;
};

// The segments of a media playlist by media sequence; map receives the
// EXT-X-MAP URI when there is one.
std::map<uint64_t, ListedSegment> ListedSegments(const std::string& list, std::string* map) {
  std::map<uint64_t, ListedSegment> out;
  std::smatch match;
  if (!std::regex_search(list, match, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) return out;
  uint64_t sequence = std::stoull(match[1]);
  if (map != nullptr && std::regex_search(list, match, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) *map = match[1];
  const std::regex entry("#EXTINF:([0-9.]+),\n([^#\n][^\n]*)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it) {
    out[sequence++] = ListedSegment{std::stod((*it)[1]), (*it)[2]};
  }
  return out;
}

// The earliest and the latest video presentation time ffprobe reads in a
// segment, in seconds.
bool VideoTimes(const std::string& path, double& first, double& last) {
  const test::RunResult probe =
      test::Run("/usr/bin/ffprobe",
                {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path},
                30s);
  std::istringstream in(probe.output);
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "N/A") continue;
    const double t = std::stod(line);
    first = any ? std::min(first, t) : t;
    last = any ? std::max(last, t) : t;
    any = true;
  }
  return any;
}

struct BframeCase {
  const char* name;
  const char* app;
  const char* list;
};

class LiveBframeDurationTest : public LiveHttpTest, public ::testing::WithParamInterface<BframeCase> {};

// A source with B-frames: each segment's EXTINF is the time from its first
// presented frame to the next segment's, as a player sees it (the reorder
// delay is no media time), and over 30 s they add up to the media's span.
TEST_P(LiveBframeDurationTest, ExtinfIsTheSegmentsPresentedDuration) {
  const BframeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  Publish(c.app, 50, {"-bf", "2"});
  const std::string list_path = std::string("/") + c.app + "/s1/" + c.list;
  std::map<uint64_t, ListedSegment> seen;
  std::map<uint64_t, std::pair<double, double>> times;  // first and last video time
  std::string init;
  const double frame = 0.04;
  // Consecutive segments covering 30 s, each fetched while it is listed.
  auto covered = [&] {
    double sum = 0;
    uint64_t expected = times.empty() ? 0 : times.begin()->first;
    for (const auto& [sequence, span] : times) {
      if (sequence != expected++) return false;
      sum += seen[sequence].extinf;
    }
    return sum >= 30.0;
  };
  ASSERT_TRUE(test::WaitFor([&] {
    std::string map;
    const HttpAnswer list = Get(list_path, 10s);
    for (const auto& [sequence, segment] : ListedSegments(list.body, &map)) {
      if (times.count(sequence) != 0) continue;
      if (!map.empty() && init.empty()) {
        const HttpAnswer got = Get(std::string("/") + c.app + "/s1/" + map);
        if (got.status != 200) return false;
        init = got.body;
      }
      // The newest segment may still be growing in a player's view of the
      // list; every listed one is whole.
      const HttpAnswer got = Get(std::string("/") + c.app + "/s1/" + segment.uri);
      if (got.status != 200) continue;
      const std::string path = dir_.File("seg" + std::to_string(sequence));
      test::WriteFile(path, init + got.body);
      double first = 0, last = 0;
      if (!VideoTimes(path, first, last)) continue;
      seen[sequence] = segment;
      times[sequence] = {first, last};
    }
    if (covered()) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 90s)) << MainLog();

  double sum = 0;
  for (auto it = times.begin(); it != times.end(); ++it) {
    const auto next = std::next(it);
    sum += seen[it->first].extinf;
    // Its own span: up to its last presented frame and that frame's time.
    const double own = it->second.second + frame - it->second.first;
    EXPECT_NEAR(seen[it->first].extinf, own, 0.001) << "segment " << it->first;
    if (next != times.end()) {
      EXPECT_NEAR(seen[it->first].extinf, next->second.first - it->second.first, 0.001) << "segment " << it->first;
    }
  }
  const double media = times.rbegin()->second.second + frame - times.begin()->second.first;
  EXPECT_NEAR(sum, media, frame) << times.size() << " segments";
}

INSTANTIATE_TEST_SUITE_P(Lists, LiveBframeDurationTest,
                         ::testing::Values(BframeCase{"MpegtsHls", "live", "chunks.m3u8"},
                                           BframeCase{"Fmp4Hls", "fmp4", "video.m3u8"}),
                         [](const ::testing::TestParamInfo<BframeCase>& info) { return info.param.name; });

// An encoder whose timestamps pass 2^31 ms (about 24.8 days) a few seconds
// in. ffmpeg writes the FLV time as a signed 32-bit number, so its RTMP
// timestamps wrap to 0 there (and at 2^32 ms, past its own 2^31 wrap, the
// same happens again): the stream's timeline goes on, the HLS chunks
// follow it without a discontinuity and their PTS keep rising.
class LiveTimelineTest : public LiveHttpTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LiveTimelineTest, HlsRunsOnAcrossTheTimestampWrap) {
  const std::string offset = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  // About 3.6 s before the point, at twice real time.
  Publish("live", 50, {"-output_ts_offset", offset}, "2");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  HttpAnswer list;
  std::vector<std::string> names;
  std::vector<uint64_t> starts;
  // The stream's timeline starts at the first timestamp ffmpeg sends, its
  // offset cut to 31 bits, so both runs pass 2^31 ms of it.
  const uint64_t first = std::stoull(offset) * 1000 % 2147483648ull;
  const uint64_t wrap = 2147483648ull;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/live/s1/chunks.m3u8");
    names.clear();
    starts = ChunkStarts(list.body, &names);
    return starts.size() >= 2 && starts.front() < wrap && starts.back() >= wrap + 2000;
  }, 40s)) << list.body << MainLog();
  EXPECT_GE(starts.front(), first - 1000);
  EXPECT_EQ(list.body.find("#EXT-X-DISCONTINUITY"), std::string::npos) << list.body;
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GT(starts[i], starts[i - 1]) << list.body;

  // The chunk that ends at the point's side and the one after it.
  size_t after = 0;
  while (after < starts.size() && starts[after] < wrap) ++after;
  ASSERT_GT(after, 0u);
  ASSERT_LT(after, starts.size());
  std::vector<std::vector<double>> times;
  for (size_t i : {after - 1, after}) {
    const HttpAnswer chunk = Get("/live/s1/" + names[i]);
    ASSERT_EQ(chunk.status, 200) << names[i];
    const std::string path = dir_.File("chunk" + std::to_string(i) + ".ts");
    test::WriteFile(path, chunk.body);
    times.push_back(PacketTimes(path));
    ASSERT_FALSE(times.back().empty()) << names[i];
  }
  const double before_last = *std::max_element(times[0].begin(), times[0].end());
  const double after_first = *std::min_element(times[1].begin(), times[1].end());
  // Both chunks sit on one 33-bit clock: the second starts where the first
  // ends, within a frame or two, and its times keep rising.
  EXPECT_GT(after_first, before_last - 0.1);
  EXPECT_LT(after_first, before_last + 0.2);
  EXPECT_NEAR(after_first, static_cast<double>((starts[after] * 90) % 8589934592ull) / 90000.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Offsets, LiveTimelineTest, ::testing::Values("2147480", "4294964"));

}  // namespace
