// The SRT camera's settings rules that need no connection.
#include "srt/srt_camera.h"

#include <gtest/gtest.h>

namespace {

TEST(SrtCamera, InactivityTimeoutDefaultsToThirtySeconds) {
  const struct {
    const char* value;  // null: absent
    int64_t seconds;
  } cases[] = {{nullptr, 30}, {"0", 30}, {"-5", 30}, {"abc", 30}, {"", 30}, {"10", 10}, {" 45s", 45}, {"1", 1}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> parameters;
    if (c.value != nullptr) parameters["inactivity_timeout"] = c.value;
    EXPECT_EQ(SrtInactivityTimeout(parameters), c.seconds) << (c.value ? c.value : "absent");
  }
}

TEST(SrtCamera, OnlyConnectionSettingsCountAsChanges) {
  UDPCameraInfo base;
  base.id = "s1";
  base.ip = "127.0.0.1";
  base.port = 9000;
  base.receive_mode = 1;
  const struct {
    const char* what;
    void (*change)(UDPCameraInfo&);
    bool differs;
  } cases[] = {
      {"ip", [](UDPCameraInfo& c) { c.ip = "127.0.0.2"; }, true},
      {"port", [](UDPCameraInfo& c) { c.port = 9001; }, true},
      {"mode", [](UDPCameraInfo& c) { c.receive_mode = 2; }, true},
      {"rendezvous ip", [](UDPCameraInfo& c) { c.rendezvous_ip = "127.0.0.1"; }, true},
      {"rendezvous port", [](UDPCameraInfo& c) { c.rendezvous_port = 1; }, true},
      {"latency", [](UDPCameraInfo& c) { c.parameters["latency"] = "300"; }, true},
      {"probe", [](UDPCameraInfo& c) { c.probe_interval = 5; }, true},
      {"rid", [](UDPCameraInfo& c) { c.rid = "other"; }, false},
      {"redundancy", [](UDPCameraInfo& c) { c.redundancy_addresses.push_back({"127.0.0.1", 9002}); }, false},
  };
  for (const auto& c : cases) {
    UDPCameraInfo changed = base;
    c.change(changed);
    EXPECT_EQ(SrtSettingsDiffer(base, changed), c.differs) << c.what;
  }
}

}  // namespace
