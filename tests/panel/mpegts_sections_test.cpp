// The "Cameras" and "Streams" sections: what each element reads as, what is
// written back, and a round trip through the settings processor and the
// rebuilt rules file.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/base/json_values.h"
#include "core/live/live_stream_manager.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "panel/mpegts_sections.h"
#include "panel/settings_test_support.h"
#include "support/main_log.h"

namespace {

std::vector<UDPCameraInfo> ReadCameras(const std::string& array) {
  json_object* value = json_tokener_parse(array.c_str());
  EXPECT_NE(value, nullptr) << array;
  auto cameras = ReadCamerasSection(value, array);
  json_object_put(value);
  return cameras;
}

std::string WriteCamera(const UDPCameraInfo& camera) {
  std::ostringstream out;
  WriteCameraJson(out, camera, false);
  return out.str();
}

// Each element as read, checked field by field, and as written back.
TEST(CamerasSection, ElementsReadAndWrittenBack) {
  struct Case {
    const char* element;
    std::function<void(const UDPCameraInfo&)> check;
    const char* written;  // null: not compared
    // Every stored field is written (an hls camera drops its ip, a rist
    // one its rendezvous fields, control characters become '.').
    bool lossless = true;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c1","protocol":"udp","ip":"127.0.0.1","port":5000})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.protocol, 1);
         EXPECT_EQ(c.reuse, "");
         EXPECT_EQ(c.probe_interval, 0);
       },
       R"({"id":"c1","ip":"127.0.0.1","port":5000,"protocol":"udp"})"},
      {R"({"id":"c2","protocol":"smoke","port":"5001","ip":null,"reuse":"false","probe_interval":-5})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.protocol, 1) << "unknown protocols read as udp";
         EXPECT_EQ(c.port, 5001) << "numeric strings are parsed";
         EXPECT_EQ(c.ip, "");
         EXPECT_EQ(c.reuse, "false") << "a string reuse is read by its text";
         EXPECT_EQ(c.probe_interval, 0);
       },
       R"({"id":"c2","ip":"","port":5001,"reuse":"false","protocol":"udp"})"},
      {R"({"id":"c3","reuse":true,"port":70000.7,"miface":"10.0.0.1","sourceaddr":"10.0.0.2"})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.reuse, "true");
         EXPECT_EQ(c.port, 0) << "a port beyond 65535 is refused, not cut to 16 bits";
       },
       nullptr},
      {R"({"id":"c4","reuse":0})", [](const UDPCameraInfo& c) { EXPECT_EQ(c.reuse, "false"); }, nullptr},
      {R"({"id":"c5","reuse":"TRUE"})", [](const UDPCameraInfo& c) { EXPECT_EQ(c.reuse, "true"); }, nullptr},
      {R"({"id":"c6","reuse":"on"})", [](const UDPCameraInfo& c) { EXPECT_EQ(c.reuse, "true"); }, nullptr},
      // A word that is no yes/no word is not "true" (it used to be).
      {R"({"id":"c7","reuse":"sometimes"})", [](const UDPCameraInfo& c) { EXPECT_EQ(c.reuse, "false"); }, nullptr},
      {R"({"id":"h","protocol":"hls","url":"http://a/b.m3u8","ip":"1.1.1.1","probe_interval":60,)"
       R"("fallback_urls":["http://c/d.ts",{"url":"http://e/f.m3u8","protocol":"hls"},{"url":""},7,)"
       R"({"url":"http://g/h","protocol":"ftp"}]})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.protocol, 4);
         ASSERT_EQ(c.fallback_urls.size(), 3u);
         EXPECT_EQ(c.fallback_urls[0].protocol, 0);
         EXPECT_EQ(c.fallback_urls[1].protocol, 4);
         EXPECT_EQ(c.fallback_urls[2].protocol, 0);
       },
       R"({"id":"h","url":"http:\/\/a\/b.m3u8","protocol":"hls","probe_interval":60,"fallback_urls":)"
       R"(["http:\/\/c\/d.ts",{"url":"http:\/\/e\/f.m3u8","protocol":"hls"},"http:\/\/g\/h"]})", false},
      {R"({"id":"s","protocol":"srt","receive_mode":"sideways","ip":"0.0.0.0","port":9000,)"
       R"("parameters":[{"name":"latency","value":"120"},{"name":"","value":"x"},{"name":"pbkeylen"},"bad",)"
       R"({"name":"latency","value":"200"}],"redundancy_addresses":[{"address":"10.0.0.3","port":9001}]})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.receive_mode, 0) << "unknown modes read as listen";
         EXPECT_EQ(c.parameters, (std::map<std::string, std::string>{{"latency", "200"}}));
         ASSERT_EQ(c.redundancy_addresses.size(), 1u);
       },
       R"({"id":"s","ip":"0.0.0.0","port":9000,"protocol":"srt","receive_mode":"listen",)"
       R"("parameters":[{"name":"latency","value":"200"}],"redundancy_addresses":[{"address":"10.0.0.3","port":9001}]})"},
      {R"({"id":"r","protocol":"rist","receive_mode":"rendezvous","rendezvous_ip":"1.2.3.4"})",
       [](const UDPCameraInfo& c) { EXPECT_EQ(c.receive_mode, 2); },
       R"({"id":"r","ip":"","port":0,"protocol":"rist","receive_mode":"listen"})", false},
      {R"({"id":{"x":1},"rid":12})",
       [](const UDPCameraInfo& c) {
         EXPECT_EQ(c.id, R"({ "x": 1 })") << "a non-string reads as its JSON text";
         EXPECT_EQ(c.rid, "12");
       },
       nullptr},
      {R"({"id":"q\"\\<\/x>\u0001","ip":"a\"b"})", [](const UDPCameraInfo& c) { EXPECT_EQ(c.ip, "a\"b"); },
       R"({"id":"q\"\\<\/x>.","ip":"a\"b","port":0,"protocol":"udp"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const auto cameras = ReadCameras(std::string("[") + c.element + "]");
    ASSERT_EQ(cameras.size(), 1u);
    c.check(cameras[0]);
    const std::string written = WriteCamera(cameras[0]);
    if (c.written != nullptr) {
      EXPECT_EQ(written, c.written);
    }
    // Whatever was read is written as JSON that reads back the same.
    const auto again = ReadCameras("[" + written + "]");
    ASSERT_EQ(again.size(), 1u) << written;
    if (c.lossless) {
      EXPECT_TRUE(again[0] == cameras[0]) << written;
    }
  }
  // Elements that are not objects are skipped; a non-array gives nothing.
  EXPECT_EQ(ReadCameras(R"([1,"x",null,{"id":"ok"}])").size(), 1u);
  EXPECT_TRUE(ReadCameras(R"({"id":"x"})").empty());
}

TEST(StreamsSection, EntriesRead) {
  const std::string text =
      R"([{"id":"s1","app":"live","stream":"u1","video":{"cam":"c1"},"audio":{"cam":"c2","pid":257,"index":1}},)"
      R"({"id":"s2","app":"live","stream":"x","video":{"pid":5},"audio":"c1"},)"
      R"({"id":"r","app":"live","stream":"raw","cam":"c1"}, 5])";
  json_object* value = json_tokener_parse(text.c_str());
  const auto streams = ReadStreamsSection(value, text);
  json_object_put(value);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].video_cam, "c1");
  EXPECT_EQ(streams[0].video_pid, 0);
  EXPECT_EQ(streams[0].video_index, -1);
  EXPECT_EQ(streams[0].audio_cam, "c2");
  EXPECT_EQ(streams[0].audio_pid, 257);
  EXPECT_EQ(streams[0].audio_index, 1);
  EXPECT_EQ(streams[1].video_cam, "") << "a source without a cam is not stored";
  EXPECT_EQ(streams[1].video_pid, 0);
  EXPECT_EQ(streams[1].audio_cam, "") << "a source that is not an object is ignored";
  EXPECT_EQ(streams[2].cam, "c1");
}

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success",)" + members + "}}";
}

struct MpegtsOwners : paneltest::Owners {
  std::string Settings() {
    std::ostringstream out;
    cameras.WriteSettingsJson(out);
    out << ',';
    streams.WriteSettingsJson(out);
    return out.str();
  }
  MPEG2TSLiveStreamManager& streams = mpegts_streams;
};

TEST(MpegtsSections, RoundTripThroughTheRulesFile) {
  paneltest::Directories dirs;
  const std::string members =
      R"("CamerasHash":"c1","Cameras":[{"id":"c1","protocol":"udp","ip":"127.0.0.1","port":5000,"reuse":"false"},)"
      R"({"id":"q\"uote","ip":"239.255.1.1","port":5002,"miface":"127.0.0.1","sourceaddr":"127.0.0.1"},)"
      R"({"id":"s","protocol":"srt","port":9000,"parameters":[{"name":"passphrase","value":"0123456789"}]}],)"
      R"("StreamsHash":"s1","Streams":[{"id":"s1","app":"live","stream":"u1","video":{"cam":"c1"},)"
      R"("audio":{"cam":"c1"}},{"id":"r","app":"live","stream":"raw","cam":"q\"uote"}])";
  MpegtsOwners first;
  ASSERT_TRUE(first.Apply(Reply(members), true));
  EXPECT_EQ(first.cameras.GetCamerasHash(), "c1");
  EXPECT_EQ(first.streams.GetStreamsHash(), "s1");
  ASSERT_NE(first.streams.FindStream("s1"), nullptr);
  ASSERT_TRUE(dirs.HasRulesFile());
  const std::string rules = dirs.RulesFile();
  EXPECT_NE(rules.find(R"("reuse":"false")"), std::string::npos) << rules;
  EXPECT_NE(rules.find("0123456789"), std::string::npos) << "the rules file keeps the passphrase";

  // A second server reads the rules file: the same settings, reuse still
  // false.
  MpegtsOwners second;
  const std::string body = rules.substr(rules.find('{'));
  ASSERT_TRUE(second.Apply(body, false));
  EXPECT_EQ(second.Settings(), first.Settings());
  std::vector<UDPCameraInfo> list;
  std::string hash;
  second.cameras.GetCamerasByProtocol(list, hash, 7, 0, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].reuse, "false");
  EXPECT_EQ(list[1].id, "q\"uote");

  // The same hashes apply nothing, whatever the sections hold.
  const std::string before = first.Settings();
  first.Apply(Reply(R"("CamerasHash":"c1","Cameras":[],"StreamsHash":"s1","Streams":[])"), true);
  EXPECT_EQ(first.Settings(), before);
  // No hash: nothing applied either.
  first.Apply(Reply(R"("Cameras":[],"Streams":[])"), true);
  EXPECT_EQ(first.Settings(), before);
  // A full re-apply gives every section a fresh hash.
  first.Apply(Reply(members), true, true);
  EXPECT_NE(first.cameras.GetCamerasHash(), "c1");
  // Wrong types are logged and leave the owners alone.
  const std::string forced = first.Settings();
  first.Apply(Reply(R"("CamerasHash":"c9","Cameras":{"id":"x"},"StreamsHash":["s9"],"Streams":"no")"), true);
  EXPECT_EQ(first.cameras.GetCamerasHash(), "c9") << "a hash with no list empties the cameras";
  EXPECT_NE(dirs.Log().find("invalid json object type=4"), std::string::npos);
}

}  // namespace

namespace {

// An SRT listener's ip, of a camera or an output, is one listen address:
// anything else is named with its path (and refused by the listener).
TEST(SrtListenAddresses, NoSingleAddressIsNamed) {
  const struct {
    const char* section;  // "Cameras" or "UDPSenderSettings"
    const char* element;
    bool named;
  } cases[] = {
      {"Cameras", R"({"id":"c","protocol":"srt","receive_mode":"listen","ip":"[::1]","port":9000})", false},
      {"Cameras", R"({"id":"c","protocol":"srt","ip":"0.0.0.0","port":9000})", false},
      {"Cameras", R"({"id":"c","protocol":"srt","receive_mode":"listen","ip":"localhost","port":9000})", true},
      {"Cameras", R"({"id":"c","ip":"bogus","protocol":"srt","port":9000})", true},
      // Not a listener: its ip is a peer's.
      {"Cameras", R"({"id":"c","protocol":"srt","receive_mode":"pull","ip":"tv.example","port":9000})", false},
      {"UDPSenderSettings", R"({"id":"o","protocol":"srt","send_mode":"listen","ip":"::","port":9001})", false},
      {"UDPSenderSettings", R"({"id":"o","protocol":"srt","send_mode":"listen","ip":"127.0.0.1 ::1","port":9001})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    test::MainLog log;
    const std::string text = std::string("[") + c.element + "]";
    json_object* value = json_tokener_parse(text.c_str());
    ASSERT_NE(value, nullptr);
    {
      Utils::JsonSectionScope scope(c.section, value);
      if (std::string(c.section) == "Cameras") {
        ReadCamerasSection(value, text);
      } else {
        ReadUDPSenderSettings(value, text);
      }
    }
    json_object_put(value);
    EXPECT_EQ(log.Text().find("key '[0].ip'") != std::string::npos, c.named) << log.Text();
  }
}

}  // namespace
