// The "UDPSenderSettings" section: how each target element reads, which
// survive, and a round trip through the settings processor and the rebuilt
// rules file into the output manager.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "panel/mpegts_sections.h"
#include "panel/settings_test_support.h"

namespace {

constexpr const char* kSource = R"("src":[{"app":"live","stream":"cam","pmt_pid":4096,"v_pid":256,"a_pid":257}])";

std::vector<Mpeg2tsOutputSettings> Read(const std::string& array) {
  json_object* value = json_tokener_parse(array.c_str());
  EXPECT_NE(value, nullptr) << array;
  auto outputs = ReadUDPSenderSettings(value, array);
  json_object_put(value);
  return outputs;
}

std::string Element(const std::string& members) {
  return R"({"id":"u1","ip":"127.0.0.1","port":5000,)" + members + "}";
}

TEST(UDPSenderSettingsSection, ElementsRead) {
  struct Case {
    std::string element;
    bool kept;
    std::function<void(const Mpeg2tsOutputSettings&)> check;
  };
  const Case cases[] = {
      {Element(kSource), true,
       [](const Mpeg2tsOutputSettings& o) {
         EXPECT_EQ(o.protocol, kMpeg2tsOutputUdp);
         EXPECT_EQ(o.ttl, 1);
         EXPECT_EQ(o.mux_rate, -1);
         EXPECT_EQ(o.rid, "") << "a UDP output keeps an empty rid";
         ASSERT_EQ(o.src.size(), 1u);
         EXPECT_EQ(o.src[0].a_pid, 257);
       }},
      {Element(R"("mux_rate":"4000","mux_delay":100,"max_mux_delay":"5000",)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) {
         EXPECT_EQ(o.mux_rate, 4000);
         EXPECT_EQ(o.mux_delay, 100u);
         EXPECT_EQ(o.max_mux_delay, 5000u);
       }},
      {Element(R"("mux_rate":"-1",)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) { EXPECT_EQ(o.mux_rate, -1); }},
      {Element(R"("mux_rate":0,)" + std::string(kSource)), false, nullptr},
      {Element(R"("mux_rate":"-2",)" + std::string(kSource)), false, nullptr},
      {Element(R"("mux_rate":"fast",)" + std::string(kSource)), false, nullptr},  // reads as 0
      {Element(R"("max_cbr_buffer":"1000",)" + std::string(kSource)), false, nullptr},
      {Element(R"("mux_rate":3000,"max_cbr_buffer":"1000","start_cbr_buffer":"1000",)" + std::string(kSource)),
       false, nullptr},
      {Element(R"("mux_rate":3000,"max_cbr_buffer":"1000","start_cbr_buffer":"500",)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) {
         EXPECT_EQ(o.max_cbr_buffer, 1000u);
         EXPECT_EQ(o.start_cbr_buffer, 500u);
       }},
      {Element(R"("protocol":"srt","send_mode":"listen",)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) {
         EXPECT_EQ(o.protocol, kMpeg2tsOutputSrt);
         EXPECT_EQ(o.send_mode, kMpeg2tsSendListen);
         EXPECT_EQ(o.rid, "u1") << "an SRT output takes its id as rid";
       }},
      {Element(R"("protocol":"SRT","send_mode":"bogus",)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) {
         EXPECT_EQ(o.protocol, kMpeg2tsOutputUdp);
         EXPECT_EQ(o.send_mode, kMpeg2tsSendPush);
       }},
      {Element(R"("ttl":261,"local_port":70000,"transport_stream_id":65537,)" + std::string(kSource)), true,
       [](const Mpeg2tsOutputSettings& o) {
         // Beyond their ranges: refused with a line, never cut to 8 or 16 bits.
         EXPECT_EQ(o.ttl, 1);
         EXPECT_EQ(o.local_port, 0);
         EXPECT_EQ(o.transport_stream_id, 0);
       }},
      {Element(R"("parameters":[{"name":"latency","value":"100"},{"name":"","value":"x"},)"
               R"({"name":"pbkeylen","value":""},{"name":"latency","value":"200"}],)" +
               std::string(kSource)),
       true,
       [](const Mpeg2tsOutputSettings& o) {
         ASSERT_EQ(o.parameters.size(), 1u);
         EXPECT_EQ(o.parameters.at("latency"), "200");
       }},
      {Element(R"("src":[{"app":"live","stream":"cam","pmt_pid":4096,"v_pid":256,"a_pid":0}])"), false, nullptr},
      {Element(R"("cam":"c1","src":[{"app":"live","stream":"cam","pmt_pid":4096,"v_pid":256,"a_pid":0}])"), true,
       [](const Mpeg2tsOutputSettings& o) { EXPECT_EQ(o.cam, "c1"); }},
      {Element(R"("src":[])"), false, nullptr},
      {R"({"id":"u1","ip":"127.0.0.1",)" + std::string(kSource) + "}", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto outputs = Read("[" + c.element + "]");
    ASSERT_EQ(outputs.size(), c.kept ? 1u : 0u) << c.element;
    if (c.kept && c.check) c.check(outputs[0]);
  }
  // Elements that are not objects are skipped, the rest kept in order.
  const auto mixed = Read("[5," + Element(kSource) + ",\"x\"," +
                          R"({"id":"u2","ip":"127.0.0.1","port":5001,)" + kSource + "}]");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].id, "u1");
  EXPECT_EQ(mixed[1].id, "u2");
}

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success",)" + members + "}}";
}

std::string ManagerSettings() {
  std::ostringstream out;
  Mpeg2tsUDPSenderManager::Instance().WriteSettingsJson(out);
  return out.str();
}

TEST(UDPSenderSettingsSection, RoundTripThroughTheRulesFile) {
  paneltest::Directories dirs;
  const std::string section =
      R"("UDPSenderSettings":{"hash":"o1","settings":[)" + Element(kSource) + "," +
      R"({"id":"s\"1","ip":"127.0.0.1","port":9000,"protocol":"srt","send_mode":"rendezvous",)"
      R"("rendezvous_ip":"127.0.0.2","rendezvous_port":9001,"mux_rate":"4000","mux_delay":"100",)"
      R"("max_mux_delay":"5000","parameters":[{"name":"passphrase","value":"0123456789"}],"cam":"c1"}]})";
  paneltest::Owners first;
  ASSERT_TRUE(first.Apply(Reply(section), true));
  Mpeg2tsUDPSenderManager& manager = Mpeg2tsUDPSenderManager::Instance();
  EXPECT_EQ(manager.GetSettingsHash(), "o1");
  uint64_t generation = 0;
  std::vector<Mpeg2tsOutputSettings> outputs;
  Mpeg2tsUDPSenderManager::StreamMap streams;
  ASSERT_TRUE(manager.GetSettings(generation, outputs, streams, kMpeg2tsOutputSrt));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "s\"1");
  EXPECT_EQ(outputs[0].rid, "s\"1");
  EXPECT_EQ(outputs[0].rendezvous_port, 9001);

  ASSERT_TRUE(dirs.HasRulesFile());
  const std::string rules = dirs.RulesFile();
  const std::string written = ManagerSettings();
  EXPECT_NE(rules.find(written), std::string::npos) << rules;

  // Read back from the rules file: the same section, written the same way.
  const std::string body = rules.substr(rules.find('{'));
  json_object* parsed = json_tokener_parse(body.c_str());
  ASSERT_NE(parsed, nullptr) << "the rules file stays valid JSON with a quote in an id";
  json_object_put(parsed);
  manager.ApplySettings("", {});
  EXPECT_EQ(ManagerSettings(), R"("UDPSenderSettings":{"hash":"","settings":[]})");
  paneltest::Owners second;
  ASSERT_TRUE(second.Apply(body, false));
  EXPECT_EQ(ManagerSettings(), written);

  // The same hash with another list changes nothing.
  second.Apply(Reply(R"("UDPSenderSettings":{"hash":"o1","settings":[]})"), true);
  EXPECT_EQ(ManagerSettings(), written);
  // Not an object: logged, the outputs stay.
  second.Apply(Reply(R"("UDPSenderSettings":["x"])"), true);
  EXPECT_EQ(ManagerSettings(), written);
  EXPECT_NE(dirs.Log().find("invalid json object type=5"), std::string::npos);
}

}  // namespace
