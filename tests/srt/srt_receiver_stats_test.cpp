// The camera registry's SRT receiver states as the SRT threads report them:
// one object per caller connection, one per stream-id publisher, retry
// counts, removal with the camera, and the groups of the panel sync request.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "mpegts/mpeg2ts_camera_manager.h"

namespace {

UDPCameraInfo Srt(const std::string& id, const std::string& rid) {
  UDPCameraInfo camera;
  camera.id = id;
  camera.rid = rid;
  camera.protocol = CameraProtocol::kSrt;
  return camera;
}

std::string Receivers(const Mpeg2TsCameraManager& manager) {
  std::ostringstream out;
  manager.WriteSrtReceiversJson(out);
  return out.str();
}

TEST(SrtReceiverStats, ConnectionsPublishersAndRetries) {
  Mpeg2TsCameraManager manager;
  const UDPCameraInfo pull = Srt("a", "r1");
  const UDPCameraInfo listen = Srt("b", "r2");
  manager.SetCameras({pull, listen}, "h1");
  SrtStatistics stats;
  std::memset(&stats, 0, sizeof(stats));
  stats.msTimeStamp = 77;
  stats.pktRecv = 5;

  EXPECT_EQ(Receivers(manager), "\"SrtReceivers\":[]");
  // A retry counts only once the receiver is known.
  manager.CountConnectAttempt(pull);
  manager.UpdateSrtReceiverStats(pull, "r1", "127.0.0.1:9000", false, nullptr, "");
  manager.CountConnectAttempt(pull);
  manager.CountConnectAttempt(pull);
  EXPECT_EQ(Receivers(manager),
            "\"SrtReceivers\":[{\"id\":\"127.0.0.1:9000\",\"state\":\"disconnected\",\"retryCount\":2}]");

  manager.UpdateSrtReceiverStats(pull, "r1", "127.0.0.1:9000", true, &stats, "");
  manager.UpdateSrtReceiverStats(listen, "r2", "127.0.0.1:5000->127.0.0.1:9001", true, &stats, "live/c2");
  manager.UpdateSrtReceiverStats(listen, "r2", "127.0.0.1:5001->127.0.0.1:9001", true, &stats, "live/c1");
  const std::string json = Receivers(manager);
  const size_t a = json.find("{\"id\":\"127.0.0.1:9000\",\"state\":\"connected\",\"retryCount\":2,\"stats\":{\"time\":77,");
  const size_t c1 = json.find("{\"id\":\"127.0.0.1:5001->127.0.0.1:9001\",\"streamid\":\"live\\/c1\",\"state\":\"connected\",\"stats\":{");
  const size_t c2 = json.find("\"streamid\":\"live\\/c2\"");
  ASSERT_NE(a, std::string::npos) << json;
  ASSERT_NE(c1, std::string::npos) << json;
  ASSERT_NE(c2, std::string::npos) << json;
  // Camera id order, then stream key order.
  EXPECT_LT(a, c1);
  EXPECT_LT(c1, c2);

  const std::string groups = manager.GetSrtCameraStatsJson();
  EXPECT_EQ(groups.rfind("{\"rid\":\"r1\",\"stats\":\"", 0), 0u) << groups;
  EXPECT_NE(groups.find("},{\"rid\":\"r2\",\"stats\":\""), std::string::npos) << groups;

  // A publisher that left is forgotten; a camera no longer listed too.
  manager.UpdateSrtReceiverStats(listen, "r2", "127.0.0.1:5001->127.0.0.1:9001", false, nullptr, "live/c1");
  EXPECT_EQ(Receivers(manager).find("live\\/c1"), std::string::npos);
  manager.SetCameras({listen}, "h2");
  EXPECT_EQ(Receivers(manager).find("127.0.0.1:9000"), std::string::npos);
  EXPECT_NE(Receivers(manager).find("live\\/c2"), std::string::npos);
}

}  // namespace
