// Live DASH manifests of RTMP publishes, read by real tools: two ffmpeg
// publishers (1280x720 and 640x360) into the in-process listener and
// registry, grouped as live/abr. The manifests the registry writes are
// parsed with libxml2, and every file they name is fetched the way HTTP
// delivery finds it (init segments by DASH id, segments from the shared
// cache under the stream's name) into one directory, where ffprobe and
// ffmpeg read the manifest as a static one (StaticCopy).
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <thread>

#include "core/base/json_file_reader.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "live/live_stream_info.h"
#include "rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Segment {
  std::string file;
  bool video = false;
  bool init = false;
  uint32_t dash_id = 0;
};

std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

bool Named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::vector<xmlNode*> Children(xmlNode* node, const char* name) {
  std::vector<xmlNode*> out;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (Named(child, name)) out.push_back(child);
  }
  return out;
}

// What a parsed manifest holds: the representations' ids per set, and the
// files they name.
struct ParsedMpd {
  bool ok = false;
  std::string error;
  std::vector<std::vector<std::string>> sets;  // Representation ids per AdaptationSet
  std::vector<std::string> set_langs;
  std::vector<Segment> files;
};

uint32_t DashIdOf(const std::string& name) {
  static const std::regex id(R"(^[aviy]_(\d+)(_|\.))");
  std::smatch match;
  return std::regex_search(name, match, id) ? static_cast<uint32_t>(std::stoull(match[1])) : 0;
}

ParsedMpd ParseMpd(const std::string& text) {
  ParsedMpd parsed;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "manifest.mpd", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    parsed.error = "not well-formed";
    return parsed;
  }
  xmlNode* mpd = xmlDocGetRootElement(doc);
  if (mpd == nullptr || !Named(mpd, "MPD") || mpd->ns == nullptr ||
      xmlStrcmp(mpd->ns->href, reinterpret_cast<const xmlChar*>("urn:mpeg:dash:schema:mpd:2011")) != 0) {
    parsed.error = "no MPD element in the DASH namespace";
    xmlFreeDoc(doc);
    return parsed;
  }
  for (xmlNode* period : Children(mpd, "Period")) {
    for (xmlNode* set : Children(period, "AdaptationSet")) {
      parsed.sets.emplace_back();
      parsed.set_langs.push_back(Attribute(set, "lang"));
      for (xmlNode* representation : Children(set, "Representation")) {
        parsed.sets.back().push_back(Attribute(representation, "id"));
        const bool video = Attribute(representation, "mimeType") == "video/mp4";
        for (xmlNode* templ : Children(representation, "SegmentTemplate")) {
          const std::string init = Attribute(templ, "initialization");
          if (!init.empty()) parsed.files.push_back({init, video, true, DashIdOf(init)});
          const std::string media = Attribute(templ, "media");
          const size_t marker = media.find("$Time$");
          if (marker == std::string::npos) continue;
          for (xmlNode* timeline : Children(templ, "SegmentTimeline")) {
            uint64_t t = 0;
            for (xmlNode* s : Children(timeline, "S")) {
              if (!Attribute(s, "t").empty()) t = std::stoull(Attribute(s, "t"));
              const uint64_t d = std::stoull(Attribute(s, "d"));
              const uint64_t r = Attribute(s, "r").empty() ? 0 : std::stoull(Attribute(s, "r"));
              for (uint64_t i = 0; i <= r; ++i, t += d) {
                std::string file = media;
                file.replace(marker, 6, std::to_string(t));
                parsed.files.push_back({file, video, false, DashIdOf(file)});
              }
            }
          }
        }
      }
    }
  }
  parsed.ok = true;
  xmlFreeDoc(doc);
  return parsed;
}

// manifest as a static presentation of what it lists. A live manifest read
// from files goes on being placed against the wall clock: ffmpeg moves its
// window along with the time that passes after the fetch (seconds on two
// slow cores) and then waits for segments that never come, however much
// was fetched. The files hold what was fetched and no more.
std::string StaticCopy(std::string manifest) {
  static const std::string kDynamic = R"(type="dynamic")";
  const size_t type = manifest.find(kDynamic);
  if (type != std::string::npos) manifest.replace(type, kDynamic.size(), R"(type="static")");
  static const std::regex live_only(R"( (minimumUpdatePeriod|timeShiftBufferDepth|suggestedPresentationDelay)="[^"]*")");
  return std::regex_replace(manifest, live_only, "");
}

class DashManifestPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(512 << 20, &cache_clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }

  // Every file the manifest names into dir, as HTTP delivery would find
  // it. False when one is gone (the stream moved on meanwhile).
  bool Fetch(LiveStreamManager& registry, const ParsedMpd& mpd, const std::string& dir) {
    for (const Segment& segment : mpd.files) {
      std::vector<uint8_t> bytes;
      if (segment.init) {
        const bool found = segment.video ? registry.GetDashVideoInitSegment(segment.dash_id, bytes)
                                         : registry.GetDashAudioInitSegment(segment.dash_id, bytes);
        if (!found) return false;
      } else {
        std::string key = "/";
        if (!registry.WriteStreamNameById(segment.dash_id, key)) return false;
        key += "/" + segment.file;
        CacheItem* item = cache_->Find(key);
        if (item == nullptr) return false;
        bytes.assign(item->Data(), item->Data() + item->GetSize());
        item->Release();
      }
      test::WriteFile(dir + "/" + segment.file, std::string(bytes.begin(), bytes.end()));
    }
    return true;
  }

  TimeService cache_clock_;
  std::unique_ptr<DataCache> cache_;
};

std::vector<std::string> Publisher(int port, const std::string& size, const std::string& stream) {
  return test::PreEncodedPublisher(
      {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc2=s=" + size + ":r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264", "-preset", "ultrafast",
       "-g", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-t", "90"},
      {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + stream});
}

TEST_F(DashManifestPeers, StreamAndGroupManifestsPlay) {
  test::MainLog log(kLogInfo);
  test::TempDir dir;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  const int port = test::FreeTcpPort();
  LiveStreamSettings global;
  global.protocols = LiveProtocolFlags::kDash;
  global.chunk_duration = 2;
  global.chunk_count = 6;
  const std::string groups =
      R"([{"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
      R"({"app":"live","stream":"s480","bandwidth":"800000"}]}])";
  JsonObjectPtr abr_json = ParseJsonText(groups);
  ASSERT_NE(abr_json.get(), nullptr);
  AbrSettings abr;
  ReadAbrSettings(abr_json.get(), groups, abr);
  registry.SetRtmpSettings("h1", RtmpInterfaceList{RtmpInterface{"127.0.0.1", port, false}}, global, {}, abr);

  Server server;
  test::ManualClock clock;
  RtmpContextQueue queue{16};
  RTMPCameraThread thread(&server, &clock, &queue, &registry, nullptr);
  ASSERT_TRUE(thread.Start());
  // However the test ends (a failed assertion returns early), the listener
  // thread stops before the objects it uses go.
  struct StopAtExit {
    Server& server;
    RTMPCameraThread& thread;
    ~StopAtExit() {
      server.Stop();
      thread.Join();
    }
  } stop_at_exit{server, thread};
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetBoundCount() == 1; }));

  std::string out;
  // Before anything is published the group may still come: parked.
  EXPECT_EQ(registry.GetDashManifest("live", "abr", "", "", out), 2);

  test::ChildProcess hd("/usr/bin/ffmpeg", Publisher(port, "1280x720", "s720"));
  test::ChildProcess sd("/usr/bin/ffmpeg", Publisher(port, "640x360", "s480"));
  // Registered, but no segment yet: parked too. A publisher sending a
  // copy starts at once, so on a busy machine the first segment may be
  // made before this look: then the manifest is there, never a refusal.
  ASSERT_TRUE(test::WaitFor([&] { return registry.FindStream("live/s720") != nullptr; }, 20s)) << log.Text();
  out.clear();
  const int registered = registry.GetDashManifest("live", "s720", "", "", out);
  if (registered == 2) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(registered, 0);
    EXPECT_NE(out.find("<MPD"), std::string::npos) << out;
  }

  // Four segments of each track of both streams.
  auto enough = [&](const std::string& stream) {
    out.clear();
    if (registry.GetDashManifest("live", stream, "", "", out) != 0) return false;
    const ParsedMpd mpd = ParseMpd(out);
    size_t media = 0;
    for (const Segment& segment : mpd.files) media += segment.init ? 0 : 1;
    return media >= 8;
  };
  // Two real-time encoders fall behind on a busy machine: the wait is generous.
  ASSERT_TRUE(test::WaitFor([&] { return enough("s720") && enough("s480"); }, 60s)) << log.Text() << out;

  struct Case {
    const char* stream;
    const char* subdir;
    // ffprobe's codec_name,codec_type[,width,height] lines, sorted, each
    // stream once (it also lists them under the manifest's program).
    const char* expected_streams;
    size_t sets;
  };
  const Case cases[] = {
      {"s720", "one", "aac,audio\nh264,video,1280,720\n", 2},
      {"abr", "group", "aac,audio\naac,audio\nh264,video,1280,720\nh264,video,640,360\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const std::string target = dir.File(c.subdir);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    std::string manifest;
    ParsedMpd mpd;
    bool fetched = false;
    for (int attempt = 0; attempt < 5 && !fetched; ++attempt) {
      manifest.clear();
      ASSERT_EQ(registry.GetDashManifest("live", c.stream, "", "", manifest), 0);
      mpd = ParseMpd(manifest);
      ASSERT_TRUE(mpd.ok) << mpd.error << "\n" << manifest;
      fetched = Fetch(registry, mpd, target);
    }
    ASSERT_TRUE(fetched) << manifest;
    EXPECT_EQ(mpd.sets.size(), c.sets) << manifest;
    EXPECT_EQ(manifest.find('\n'), std::string::npos);
    EXPECT_NE(manifest.find(R"(<MPD type="dynamic")"), std::string::npos) << manifest;
    test::WriteFile(target + "/manifest.mpd", StaticCopy(manifest));

    const test::RunResult probe =
        test::Run("/bin/sh",
                  {"-c", "ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height -of csv=p=0 '" +
                             target + "/manifest.mpd' 2>&1 | grep . | LC_ALL=C sort -u | cut -d, -f2- | LC_ALL=C sort"},
                  60s);
    EXPECT_EQ(probe.exit_code, 0);
    EXPECT_EQ(probe.output, c.expected_streams) << manifest;

    // Decodes from start to end without a complaint.
    const test::RunResult play = test::Run(
        "/bin/sh",
        {"-c", "ffmpeg -nostdin -v error -i '" + target + "/manifest.mpd' -map 0 -t 5 -f null - 2>&1"}, 60s);
    EXPECT_EQ(play.exit_code, 0);
    EXPECT_EQ(play.output, "") << manifest;
  }

  // The publishers run far longer than a slow (sanitizer) build needs to get
  // here, so that neither stream ends under the checks above; they stop now.
  hd.Signal(SIGTERM);
  sd.Signal(SIGTERM);
  EXPECT_NE(hd.Wait(20s), -1);
  EXPECT_NE(sd.Wait(20s), -1);
  EXPECT_TRUE(test::WaitFor([&] { return registry.GetStreamCount() == 0; }, 10s)) << log.Text();
  // With both renditions gone the group is parked again.
  EXPECT_EQ(registry.GetDashManifest("live", "abr", "", "", out), 2);
}

}  // namespace
