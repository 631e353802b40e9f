// The MPEG-TS output manager: settings validation and the hash rule, the
// generation the sender threads poll, the rules-file writer, SRT status
// reports and the restream buffers it owns.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/live/live_ring_settings.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"

namespace {

Mpeg2tsOutputSource Source(const std::string& stream = "cam") {
  Mpeg2tsOutputSource source;
  source.app = "live";
  source.stream = stream;
  source.pmt_pid = 4096;
  source.v_pid = 256;
  source.a_pid = 257;
  return source;
}

Mpeg2tsOutputSettings Output(const std::string& id, Mpeg2tsOutputProtocol protocol = kMpeg2tsOutputUdp) {
  Mpeg2tsOutputSettings output;
  output.id = id;
  output.ip = "127.0.0.1";
  output.port = 5000;
  output.protocol = protocol;
  output.src.push_back(Source());
  return output;
}

RtmpStreamBufferPtr Ring(const std::string& app, const std::string& stream, uint64_t id) {
  return std::make_shared<RtmpStreamBuffer>(app, stream, "test", false, id, LiveRingSettings{});
}

std::string SettingsJson(const Mpeg2tsUDPSenderManager& manager) {
  std::ostringstream out;
  manager.WriteSettingsJson(out);
  return out.str();
}

std::string SendersJson(const Mpeg2tsUDPSenderManager& manager) {
  std::ostringstream out;
  manager.WriteSrtSendersJson(out);
  return out.str();
}

TEST(Mpeg2tsOutputSettingsTest, Validation) {
  struct Case {
    const char* name;
    void (*change)(Mpeg2tsOutputSettings&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](Mpeg2tsOutputSettings&) {}, true},
      {"no id", [](Mpeg2tsOutputSettings& o) { o.id.clear(); }, false},
      {"no ip", [](Mpeg2tsOutputSettings& o) { o.ip.clear(); }, false},
      {"port 0", [](Mpeg2tsOutputSettings& o) { o.port = 0; }, false},
      {"no src no cam", [](Mpeg2tsOutputSettings& o) { o.src.clear(); }, false},
      {"cam only", [](Mpeg2tsOutputSettings& o) { o.src.clear(), o.cam = "c1"; }, true},
      {"mux_rate 0", [](Mpeg2tsOutputSettings& o) { o.mux_rate = 0; }, false},
      {"mux_rate -2", [](Mpeg2tsOutputSettings& o) { o.mux_rate = -2; }, false},
      {"mux_rate 4000", [](Mpeg2tsOutputSettings& o) { o.mux_rate = 4000; }, true},
      {"cbr buffer without rate", [](Mpeg2tsOutputSettings& o) { o.max_cbr_buffer = 1000; }, false},
      {"cbr start not below max",
       [](Mpeg2tsOutputSettings& o) { o.mux_rate = 3000, o.max_cbr_buffer = 1000, o.start_cbr_buffer = 1000; },
       false},
      {"cbr start below max",
       [](Mpeg2tsOutputSettings& o) { o.mux_rate = 3000, o.max_cbr_buffer = 1000, o.start_cbr_buffer = 500; },
       true},
      {"a_pid 0", [](Mpeg2tsOutputSettings& o) { o.src[0].a_pid = 0; }, false},
      {"a_pid 0 with cam", [](Mpeg2tsOutputSettings& o) { o.src[0].a_pid = 0, o.cam = "c1"; }, true},
      {"v_pid 0", [](Mpeg2tsOutputSettings& o) { o.src[0].v_pid = 0; }, false},
      {"pmt_pid 0", [](Mpeg2tsOutputSettings& o) { o.src[0].pmt_pid = 0; }, false},
      {"no stream", [](Mpeg2tsOutputSettings& o) { o.src[0].stream.clear(); }, false},
      {"second src bad", [](Mpeg2tsOutputSettings& o) { o.src.push_back(Source("")); }, false},
  };
  for (const Case& c : cases) {
    Mpeg2tsOutputSettings output = Output("u1");
    c.change(output);
    EXPECT_EQ(output.IsValid(), c.valid) << c.name;
  }
}

TEST(Mpeg2tsOutputSettingsTest, TextsAndSourceEquality) {
  EXPECT_EQ(Mpeg2tsOutputProtocolFromText("srt"), kMpeg2tsOutputSrt);
  EXPECT_EQ(Mpeg2tsOutputProtocolFromText("rist"), kMpeg2tsOutputRist);
  EXPECT_EQ(Mpeg2tsOutputProtocolFromText("SRT"), kMpeg2tsOutputUdp);
  EXPECT_EQ(Mpeg2tsOutputProtocolFromText(""), kMpeg2tsOutputUdp);
  EXPECT_EQ(Mpeg2tsOutputSendModeFromText("listen"), kMpeg2tsSendListen);
  EXPECT_EQ(Mpeg2tsOutputSendModeFromText("rendezvous"), kMpeg2tsSendRendezvous);
  EXPECT_EQ(Mpeg2tsOutputSendModeFromText("Listen"), kMpeg2tsSendPush);

  const Mpeg2tsOutputSource base = Source();
  EXPECT_TRUE(base.Equals(Source()));
  Mpeg2tsOutputSource other = base;
  other.service_name = "Svc";
  EXPECT_FALSE(base.Equals(other));
  other = base;
  other.program_number = 5;
  EXPECT_FALSE(base.Equals(other));
}

TEST(Mpeg2tsUDPSenderManagerTest, HashGenerationAndProtocolMask) {
  Mpeg2tsUDPSenderManager manager;
  uint64_t udp_generation = 0;
  uint64_t srt_generation = 0;
  std::vector<Mpeg2tsOutputSettings> outputs;
  Mpeg2tsUDPSenderManager::StreamMap streams;
  EXPECT_FALSE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));

  manager.ApplySettings("h1", {Output("u1"), Output("s1", kMpeg2tsOutputSrt), Output("r1", kMpeg2tsOutputRist)});
  EXPECT_EQ(manager.GetSettingsHash(), "h1");
  ASSERT_TRUE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "u1");
  EXPECT_FALSE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));
  ASSERT_TRUE(manager.GetSettings(srt_generation, outputs, streams, kMpeg2tsOutputSrt));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "s1");

  // The same hash with another list changes nothing.
  manager.ApplySettings("h1", {Output("other")});
  EXPECT_FALSE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));
  uint64_t fresh = 0;
  ASSERT_TRUE(manager.GetSettings(fresh, outputs, streams, kMpeg2tsOutputUdp));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "u1");

  // Any stream registration moves the generation, used or not.
  const RtmpStreamBufferPtr ring = Ring("other", "x", 1);
  manager.OnStreamAdded(ring);
  ASSERT_TRUE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));
  ASSERT_EQ(streams.count("other/x"), 1u);
  manager.OnStreamRemoved(ring);
  ASSERT_TRUE(manager.GetSettings(udp_generation, outputs, streams, kMpeg2tsOutputUdp));
  EXPECT_TRUE(streams.empty());
}

TEST(Mpeg2tsUDPSenderManagerTest, RemovalOfReplacedRingKeepsNewOne) {
  Mpeg2tsUDPSenderManager manager;
  const RtmpStreamBufferPtr old_ring = Ring("live", "cam", 1);
  const RtmpStreamBufferPtr new_ring = Ring("live", "cam", 2);
  manager.OnStreamAdded(old_ring);
  manager.OnStreamAdded(new_ring);
  manager.OnStreamRemoved(old_ring);
  uint64_t generation = 0;
  std::vector<Mpeg2tsOutputSettings> outputs;
  Mpeg2tsUDPSenderManager::StreamMap streams;
  ASSERT_TRUE(manager.GetSettings(generation, outputs, streams, 0xFF));
  ASSERT_EQ(streams.count("live/cam"), 1u);
  EXPECT_EQ(streams["live/cam"], new_ring);
}

TEST(Mpeg2tsUDPSenderManagerTest, WritesSettingsBackInOrder) {
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsOutputSettings udp = Output("u1");
  udp.src[0].program_number = 1;
  udp.src[0].service_type = 1;
  udp.src[0].provider_name = "Prov";
  udp.src[0].service_name = "Svc";
  Mpeg2tsOutputSettings srt = Output("s1", kMpeg2tsOutputSrt);
  srt.rid = "s1";
  srt.send_mode = kMpeg2tsSendRendezvous;
  srt.rendezvous_ip = "127.0.0.2";
  srt.rendezvous_port = 7000;
  srt.mux_rate = 4000;
  srt.mux_delay = 100;
  srt.max_mux_delay = 5000;
  srt.parameters = {{"passphrase", "secret12345"}, {"latency", "200"}};
  srt.transport_stream_id = 1;
  Mpeg2tsOutputSettings rist = Output("r1", kMpeg2tsOutputRist);
  rist.send_mode = kMpeg2tsSendRendezvous;
  rist.src.clear();
  rist.cam = "c1";
  manager.ApplySettings("o1", {udp, srt, rist});
  EXPECT_EQ(SettingsJson(manager),
            "\"UDPSenderSettings\":{\"hash\":\"o1\",\"settings\":["
            "{\"id\":\"u1\",\"ip\":\"127.0.0.1\",\"protocol\":\"udp\",\"port\":5000,\"ttl\":1,"
            "\"src\":[{\"app\":\"live\",\"stream\":\"cam\",\"pmt_pid\":4096,\"v_pid\":256,\"a_pid\":257,"
            "\"program_number\":1,\"service_type\":1,\"provider_name\":\"Prov\",\"service_name\":\"Svc\"}]},"
            "{\"id\":\"s1\",\"rid\":\"s1\",\"ip\":\"127.0.0.1\",\"protocol\":\"srt\",\"port\":5000,\"ttl\":1,"
            "\"mux_rate\":\"4000\",\"mux_delay\":\"100\",\"max_mux_delay\":\"5000\",\"send_mode\":\"rendezvous\","
            "\"rendezvous_ip\":\"127.0.0.2\",\"rendezvous_port\":7000,\"transport_stream_id\":1,"
            "\"parameters\":[{\"name\":\"latency\",\"value\":\"200\"},{\"name\":\"passphrase\",\"value\":"
            "\"secret12345\"}],"
            "\"src\":[{\"app\":\"live\",\"stream\":\"cam\",\"pmt_pid\":4096,\"v_pid\":256,\"a_pid\":257}]},"
            "{\"id\":\"r1\",\"ip\":\"127.0.0.1\",\"protocol\":\"rist\",\"port\":5000,\"ttl\":1,"
            "\"send_mode\":\"push\",\"cam\":\"c1\"}]}");
}

TEST(Mpeg2tsUDPSenderManagerTest, QuotesInEveryStringStayValidJson) {
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsOutputSettings output = Output("u\"1", kMpeg2tsOutputSrt);
  output.ip = "a\"b";
  output.local_ip = "c\\d";
  output.send_mode = kMpeg2tsSendRendezvous;
  output.rendezvous_ip = "e\"f";
  output.src[0].app = "li\"ve";
  output.src[0].stream = "ca\"m";
  manager.ApplySettings("h\"", {output});
  const std::string text = "{" + SettingsJson(manager) + "}";
  json_object* parsed = json_tokener_parse(text.c_str());
  ASSERT_NE(parsed, nullptr) << text;
  json_object* section = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(parsed, "UDPSenderSettings", &section));
  json_object* settings = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(section, "settings", &settings));
  json_object* first = json_object_array_get_idx(settings, 0);
  json_object* value = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(first, "id", &value));
  EXPECT_STREQ(json_object_get_string(value), "u\"1");
  ASSERT_TRUE(json_object_object_get_ex(first, "rendezvous_ip", &value));
  EXPECT_STREQ(json_object_get_string(value), "e\"f");
  ASSERT_TRUE(json_object_object_get_ex(first, "local_ip", &value));
  EXPECT_STREQ(json_object_get_string(value), "c\\d");
  json_object_put(parsed);
}

TEST(Mpeg2tsUDPSenderManagerTest, SrtStatusLifecycle) {
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsOutputSettings srt = Output("s1", kMpeg2tsOutputSrt);
  srt.rid = "s1";
  manager.ApplySettings("h1", {srt});

  // No entry yet: nothing to count.
  manager.IncrementRetryCount("s1");
  EXPECT_EQ(SendersJson(manager), "\"SrtSenders\":[]");

  manager.SetSrtSenderStatus(srt, "127.0.0.1:5000", false, nullptr);
  manager.IncrementRetryCount("s1");
  manager.IncrementRetryCount("s1");
  EXPECT_EQ(SendersJson(manager),
            "\"SrtSenders\":[{\"id\":\"127.0.0.1:5000\",\"state\":\"disconnected\",\"retryCount\":2}]");

  SrtStatistics stats{};
  stats.pktSentTotal = 42;
  manager.SetSrtSenderStatus(srt, "127.0.0.1:5000", true, &stats);
  manager.SetListenerClientStatus("127.0.0.1:6000->127.0.0.1:40000", "l1", &stats);
  const std::string connected = SendersJson(manager);
  EXPECT_NE(connected.find("{\"id\":\"127.0.0.1:5000\",\"state\":\"connected\",\"retryCount\":2,\"stats\":{"),
            std::string::npos)
      << connected;
  EXPECT_NE(connected.find("\"send\":{"), std::string::npos) << connected;
  EXPECT_NE(connected.find("{\"id\":\"127.0.0.1:6000->127.0.0.1:40000\",\"state\":\"connected\",\"stats\":{"),
            std::string::npos)
      << connected;
  EXPECT_FALSE(manager.BuildSrtSenderStats().empty());

  manager.SetListenerClientStatus("127.0.0.1:6000->127.0.0.1:40000", "l1", nullptr);
  // Leaving the settings drops the status; coming back counts from 0.
  manager.ApplySettings("h2", {Output("u1")});
  EXPECT_EQ(SendersJson(manager), "\"SrtSenders\":[]");
  manager.ApplySettings("h3", {srt});
  manager.SetSrtSenderStatus(srt, "127.0.0.1:5000", false, nullptr);
  EXPECT_EQ(SendersJson(manager), "\"SrtSenders\":[{\"id\":\"127.0.0.1:5000\",\"state\":\"disconnected\"}]");
  manager.RemoveSrtSenderStatus("s1");
  EXPECT_EQ(SendersJson(manager), "\"SrtSenders\":[]");
  EXPECT_TRUE(manager.BuildSrtSenderStats().empty());
}

TEST(Mpeg2tsUDPSenderManagerTest, RestreamBuffersFollowCamerasAndOutputs) {
  Mpeg2tsUDPSenderManager manager;
  EXPECT_EQ(manager.GetRestreamBuffer("c1"), nullptr);
  manager.AddRestreamBuffers({"c1", "c2"});
  const auto fed = manager.GetRestreamBuffer("c1");
  ASSERT_NE(fed, nullptr);
  uint8_t packet[188] = {0x47};
  fed->AddPacket(packet);
  EXPECT_EQ(fed->GetBlockCount(), 0u);  // nobody forwards it yet

  Mpeg2tsOutputSettings restream = Output("r1");
  restream.src.clear();
  restream.cam = "c1";
  manager.ApplySettings("h1", {restream});
  ASSERT_EQ(manager.GetRestreamBuffer("c1", true), fed);
  for (int i = 0; i < 7; ++i) fed->AddPacket(packet);
  EXPECT_EQ(fed->GetBlockCount(), 1u);

  // No output names c1 any more: stopped, still registered.
  manager.ApplySettings("h2", {Output("u1")});
  EXPECT_EQ(fed->GetBlockCount(), 0u);
  EXPECT_FALSE(fed->IsClosed());
  EXPECT_EQ(manager.GetRestreamBuffer("c1"), fed);

  // A camera announced again gets a new buffer; the old one is closed.
  manager.AddRestreamBuffers({"c1"});
  EXPECT_TRUE(fed->IsClosed());
  const auto again = manager.GetRestreamBuffer("c1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, fed);
  manager.RemoveRestreamBuffers({"c1", "c9"});
  EXPECT_TRUE(again->IsClosed());
  EXPECT_EQ(manager.GetRestreamBuffer("c1"), nullptr);
  EXPECT_NE(manager.GetRestreamBuffer("c2"), nullptr);
}

}  // namespace
