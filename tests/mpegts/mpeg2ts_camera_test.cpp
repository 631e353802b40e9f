// The UDP camera and the camera thread's processor on real sockets with a
// fake clock, and the camera manager's status and settings replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/time_service.h"
#include "mpegts/mpeg2ts_camera.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_camera_thread.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "ts_test_packets.h"

namespace {

using namespace tsdemux;
using namespace std::chrono_literals;

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1700000000;
};

using test::FreeUdpPort;

class Sender {
 public:
  explicit Sender(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~Sender() { close(fd_); }
  void Send(const Bytes& datagram) {
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

UDPCameraInfo Udp(const std::string& id, int port) {
  UDPCameraInfo c;
  c.id = id;
  c.ip = "127.0.0.1";
  c.port = static_cast<uint16_t>(port);
  return c;
}

// PAT, PMT (H.264 0x100, AAC 0x101), then one small PES on 0x100 and the
// start of the next (which delivers the first): seven packets.
Bytes SevenPackets() {
  std::vector<Bytes> packets = {Packet(0, true, WithPointer(Pat({{1, 0x1000}}))),
                                Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}})))};
  const Bytes pes = Pes(90000, -1, Bytes(100, 0xAB));
  for (int i = 0; i < 2; ++i) {
    for (const Bytes& p : Packetize(0x100, pes)) packets.push_back(p);
  }
  while (packets.size() < 7) packets.push_back(Packet(0x1FFF, false, {}));
  Bytes out;
  for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes WithRtpHeader(const Bytes& payload) {
  Bytes out = {0x80, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs passes until the predicate holds (bounded).
bool PumpUntil(Mpeg2TSProcessor& processor, const std::function<bool()>& done) {
  for (int i = 0; i < 40 && !done(); ++i) processor.Process();
  return done();
}

TEST(UdpCamera, PlainAndRtpDatagramsGiveTheSamePackets) {
  const int port = FreeUdpPort();
  RecordingListener listener;
  OS::SelectBasedSelector selector;
  Mpeg2TSUDPCamera camera(Udp("c1", port), &selector, &listener);
  ASSERT_TRUE(camera.Open());
  EXPECT_EQ(selector.RegisteredEvents(camera.GetSocket()), 0x2001u);
  Sender sender(port);
  sender.Send(SevenPackets());
  ASSERT_TRUE(test::WaitFor([&] { return camera.OnSocketEvent(1) && !listener.pes.empty(); }, 5s));
  EXPECT_EQ(listener.pes[0].pid, 0x100);
  EXPECT_EQ(listener.pes[0].pts, 90000);
  // The same bytes behind a fixed RTP header: one more PES.
  sender.Send(WithRtpHeader(SevenPackets()));
  ASSERT_TRUE(test::WaitFor([&] { return camera.OnSocketEvent(1) && listener.pes.size() >= 3; }, 5s));
  EXPECT_EQ(listener.pes[2].data, listener.pes[0].data);
  // A camera never reports itself inactive; the first sample is about 0.
  EXPECT_TRUE(camera.IsActive());
  Mpeg2tsCameraStatus sample;
  ASSERT_TRUE(camera.TakeBitrateSample(1700000000, sample));
  EXPECT_EQ(sample.bytes, 2 * 7 * 188u + 12);
  EXPECT_EQ(sample.bitrate, 0u);
  EXPECT_EQ(sample.offline, 0);
  EXPECT_FALSE(camera.TakeBitrateSample(1700000010, sample)) << "one sample per 11 s";
  sender.Send(SevenPackets());
  ASSERT_TRUE(test::WaitFor([&] { return camera.OnSocketEvent(1) && listener.pes.size() >= 4; }, 5s));
  ASSERT_TRUE(camera.TakeBitrateSample(1700000011, sample));
  EXPECT_EQ(sample.bitrate, 7u * 188 * 8 / 11);
  const int fd = camera.GetSocket();
  camera.Close();
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UdpCamera, GarbageIsSkippedUpToTheNextSyncByte) {
  test::MainLog log;
  const int port = FreeUdpPort();
  RecordingListener listener;
  OS::SelectBasedSelector selector;
  Mpeg2TSUDPCamera camera(Udp("c1", port), &selector, &listener);
  ASSERT_TRUE(camera.Open());
  Sender sender(port);
  Bytes datagram(50, 0x11);
  const Bytes seven = SevenPackets();
  datagram.insert(datagram.end(), seven.begin(), seven.end());
  sender.Send(datagram);
  // An empty datagram is not a closed connection.
  sender.Send({});
  ASSERT_TRUE(test::WaitFor([&] { return camera.OnSocketEvent(1) && !listener.pes.empty(); }, 5s));
  EXPECT_TRUE(camera.OnSocketEvent(1));
  EXPECT_EQ(test::CountOccurrences(log.Text(), "camera stream reset s="), 1u) << log.Text();
}

TEST(CameraProcessor, PortInUseIsRetriedAtTheNextApply) {
  test::MainLog log;
  FakeClock clock;
  Mpeg2TsCameraManager cameras;
  RecordingListener listener;
  const int port = FreeUdpPort();
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Mpeg2TSProcessor processor(&cameras, &clock, &listener);
  const std::vector<UDPCameraInfo> list = {Udp("c1", port)};
  processor.ApplyCameras(list, "h1");
  EXPECT_EQ(processor.GetCameraCount(), 0u);
  EXPECT_EQ(processor.GetAppliedHash(), "") << "the same list applies again at the next fetch";
  // A bind, named as every listener's, with the errno text.
  EXPECT_NE(log.Text().find("E: failed to bind UDP camera socket 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use (the listeners already bound stay"),
            std::string::npos)
      << log.Text();
  close(blocker);
  processor.ApplyCameras(list, "h1");
  EXPECT_EQ(processor.GetCameraCount(), 1u);
  EXPECT_EQ(processor.GetAppliedHash(), "h1");
}

// The thread's fetch: a camera that could not bind is tried again at the
// next fetch, 30 s later, not before.
TEST(CameraProcessor, ThreadFetchRetriesEveryThirtySeconds) {
  test::MainLog log;
  FakeClock clock;
  Mpeg2TsCameraManager cameras;
  RecordingListener listener;
  MPEG2TSLiveStreamManager streams;
  const int port = FreeUdpPort();
  cameras.SetCameras({Udp("c1", port)}, "h1");
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Mpeg2TSProcessor processor(&cameras, &clock, &listener);
  Mpeg2TsCameraThreadPasses passes(&cameras, 0, 1);
  const int64_t start = 1700000000;
  passes.Run(processor, start, &streams);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to bind UDP camera socket"), 1u);
  close(blocker);
  for (int64_t t = start + 1; t < start + 30; ++t) passes.Run(processor, t, &streams);
  EXPECT_EQ(processor.GetCameraCount(), 0u) << "no fetch before 30 s";
  passes.Run(processor, start + 30, &streams);
  EXPECT_EQ(processor.GetCameraCount(), 1u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to bind UDP camera socket"), 1u);
}

TEST(CameraProcessor, WhichChangesRecreateTheCamera) {
  test::MainLog log;
  FakeClock clock;
  Mpeg2TsCameraManager cameras;
  RecordingListener listener;
  Mpeg2TSProcessor processor(&cameras, &clock, &listener);
  const int port = FreeUdpPort();
  const UDPCameraInfo base = Udp("c1", port);
  processor.ApplyCameras({base}, "h0");
  auto first = processor.FindCamera("c1");
  ASSERT_NE(first, nullptr);
  // An unchanged hash applies nothing, whatever the list says.
  processor.ApplyCameras({Udp("c1", FreeUdpPort())}, "h0");
  EXPECT_EQ(processor.FindCamera("c1"), first);
  first.reset();

  struct Case {
    const char* field;
    std::function<void(UDPCameraInfo&)> change;
    bool recreated;
  };
  const std::vector<Case> cases = {
      {"ip", [](UDPCameraInfo& c) { c.ip = "127.0.0.2"; }, true},
      {"port", [](UDPCameraInfo& c) { c.port = static_cast<uint16_t>(FreeUdpPort()); }, true},
      {"miface", [](UDPCameraInfo& c) { c.miface = "127.0.0.1"; }, true},
      {"sourceaddr", [](UDPCameraInfo& c) { c.sourceaddr = "127.0.0.1"; }, true},
      {"reuse", [](UDPCameraInfo& c) { c.reuse = "true"; }, true},
      {"rid", [](UDPCameraInfo& c) { c.rid = "r9"; }, false},
      {"probe_interval", [](UDPCameraInfo& c) { c.probe_interval = 60; }, false},
      {"fallback_urls", [](UDPCameraInfo& c) { c.fallback_urls.push_back({"http://x/", 2}); }, false},
      {"parameters", [](UDPCameraInfo& c) { c.parameters["latency"] = "200"; }, false},
  };
  int hash = 1;
  UDPCameraInfo current = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::weak_ptr<Mpeg2TSBaseCamera> before = processor.FindCamera("c1");
    UDPCameraInfo changed = current;
    c.change(changed);
    processor.ApplyCameras({changed}, "h" + std::to_string(hash++));
    ASSERT_NE(processor.FindCamera("c1"), nullptr) << log.Text();
    // The old camera (and with it its socket) is gone before the new one
    // binds the same port.
    EXPECT_EQ(before.expired(), c.recreated);
    current = changed;
  }
}

TEST(CameraProcessor, ThreadEndClosesEverySocket) {
  FakeClock clock;
  Mpeg2TsCameraManager cameras;
  RecordingListener listener;
  Mpeg2TSProcessor processor(&cameras, &clock, &listener);
  processor.ApplyCameras({Udp("a", FreeUdpPort()), Udp("b", FreeUdpPort()), Udp("c", FreeUdpPort())}, "h1");
  const std::vector<int> sockets = processor.GetSockets();
  ASSERT_EQ(sockets.size(), 3u);
  for (int fd : sockets) EXPECT_TRUE(IsOpen(fd));
  processor.ApplyCameras({}, "invalid_hash");
  EXPECT_EQ(processor.GetCameraCount(), 0u);
  for (int fd : sockets) EXPECT_FALSE(IsOpen(fd)) << fd;
}

TEST(CameraProcessor, PullCameraThatCannotOpenIsRetriedAtTheNextFetch) {
  test::MainLog log;
  FakeClock clock;
  RecordingListener listener;
  Mpeg2TSProcessor processor(nullptr, &clock, &listener);
  for (int protocol : {CameraProtocol::kHls, CameraProtocol::kHttp}) {
    UDPCameraInfo pull;
    pull.id = "h";
    pull.protocol = protocol;
    pull.url = "rtmp://127.0.0.1:1/a.m3u8";
    processor.ApplyCameras({pull}, "h1");
    EXPECT_EQ(processor.GetCameraCount(), 0u) << protocol;
    EXPECT_EQ(processor.GetAppliedHash(), "") << protocol;
  }
}

TEST(CameraProcessor, StatusPassReportsProgramsAndBitrate) {
  FakeClock clock;
  Mpeg2TsCameraManager cameras;
  const int port = FreeUdpPort();
  cameras.SetCameras({Udp("c1", port)}, "c1");
  RecordingListener listener;
  Mpeg2TSProcessor processor(&cameras, &clock, &listener);
  std::vector<UDPCameraInfo> list;
  std::string hash;
  cameras.GetCamerasByProtocol(list, hash, Mpeg2TsCameraThread::kProtocolMask, 0, 1);
  processor.ApplyCameras(list, hash);
  Sender sender(port);
  sender.Send(SevenPackets());
  ASSERT_TRUE(PumpUntil(processor, [&] { return !listener.pes.empty(); }));
  clock.now += 31;
  processor.Process();
  const std::string status = cameras.WriteStatusJson(clock.now);
  EXPECT_NE(status.find("\"id\":\"c1\",\"st\":\"online\",\"tr\":\"1316\",\"bw\":\"0\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"pmts\":[{\"id\":4096,\"pids\":[{\"pid\":256,\"t\":27},{\"pid\":257,\"t\":15}]}]"),
            std::string::npos)
      << status;
  // "tr" is counted once.
  EXPECT_NE(cameras.WriteStatusJson(clock.now).find("\"tr\":\"0\""), std::string::npos);
}

TEST(CameraManager, ThreadsPartitionTheCamerasByIdDigest) {
  Mpeg2TsCameraManager cameras;
  std::vector<UDPCameraInfo> all;
  for (int i = 0; i < 40; ++i) all.push_back(Udp("cam" + std::to_string(i), 5000 + i));
  UDPCameraInfo srt = Udp("srt", 6000);
  srt.protocol = CameraProtocol::kSrt;
  all.push_back(srt);
  cameras.SetCameras(all, "h1");
  std::map<std::string, int> owner;
  for (int index = 0; index < 4; ++index) {
    std::vector<UDPCameraInfo> list;
    std::string hash;
    cameras.GetCamerasByProtocol(list, hash, 7, index, 4);
    EXPECT_EQ(hash, "h1");
    for (const UDPCameraInfo& c : list) {
      EXPECT_TRUE(owner.emplace(c.id, index).second) << c.id << " on two threads";
      EXPECT_EQ(Utils::Md5FirstWordModulo(c.id, 4), static_cast<uint32_t>(index));
    }
    // The same hash: the list is left as it is.
    list.clear();
    cameras.GetCamerasByProtocol(list, hash, 7, index, 4);
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(owner.size(), 40u) << "every udp camera once, the srt one never";
  std::vector<UDPCameraInfo> list;
  std::string hash;
  cameras.GetCamerasByProtocol(list, hash, 7, 0, 0);
  EXPECT_TRUE(list.empty());
}

TEST(CameraManager, StatusJson) {
  Mpeg2TsCameraManager cameras;
  cameras.SetCameras({Udp("a", 1), Udp("b", 2)}, "h1");
  const int64_t now = 1700000000;
  Mpeg2tsCameraStatus sample;
  sample.bytes = 1000;
  sample.bitrate = 800;
  sample.offline = 0;
  sample.time = now;
  cameras.UpdateBitrate("a", sample);
  sample.current_url = "http://backup/x.ts";
  cameras.UpdateBitrate("b", sample);
  Mpeg2tsProgramsInfo info;
  info.stamp = 7;
  info.programs[4096] = {{256, 27}, {257, 15}};
  cameras.SetProgramsInfo("a", info);
  EXPECT_EQ(cameras.GetProgramsStamp("a"), 7u);
  EXPECT_EQ(cameras.WriteStatusJson(now),
            "\"Cameras\":[{\"id\":\"a\",\"st\":\"online\",\"tr\":\"1000\",\"bw\":\"800\",\"pmts\":[{\"id\":4096,"
            "\"pids\":[{\"pid\":256,\"t\":27},{\"pid\":257,\"t\":15}]}]},{\"id\":\"b\",\"st\":\"online\",\"tr\":"
            "\"1000\",\"bw\":\"800\",\"fh\":\"" +
                Utils::Md5ShortHex("http://backup/x.ts") + "\",\"pmts\":[]}]");
  // Over a minute without a sample: offline with no bitrate.
  const std::string late = cameras.WriteStatusJson(now + 61);
  EXPECT_NE(late.find("{\"id\":\"a\",\"st\":\"offline\",\"tr\":\"0\",\"bw\":\"0\""), std::string::npos) << late;
  // A camera that leaves the list leaves the report.
  cameras.SetCameras({Udp("b", 2)}, "h2");
  EXPECT_EQ(cameras.WriteStatusJson(now).find("\"a\""), std::string::npos);
  EXPECT_EQ(cameras.GetProgramsStamp("a"), 0u);
  EXPECT_EQ(cameras.GetRestreamIds(), (std::set<std::string>{"b"}));
}

TEST(CameraManager, SettingsJsonEscapesAndMasks) {
  Mpeg2TsCameraManager cameras;
  UDPCameraInfo plain = Udp("c1", 5000);
  UDPCameraInfo odd = Udp("c\"2\\", 5001);
  odd.miface = "1.2.3.4\"";
  odd.reuse = "false";
  odd.fallback_urls = {{"http://a/\"x", 0}, {"http://b/", 4}};
  UDPCameraInfo srt = Udp("s", 9000);
  srt.protocol = CameraProtocol::kSrt;
  srt.receive_mode = 2;
  srt.rendezvous_ip = "10.0.0.1";
  srt.rendezvous_port = 9001;
  srt.parameters = {{"passphrase", "secret\"pass"}, {"latency", "200"}};
  cameras.SetCameras({plain, odd, srt}, "h\"1");
  std::ostringstream rules;
  cameras.WriteSettingsJson(rules);
  const std::string text = rules.str();
  EXPECT_EQ(text.substr(0, text.find(",{")),
            "\"CamerasHash\":\"h\\\"1\",\"Cameras\":[{\"id\":\"c1\",\"ip\":\"127.0.0.1\",\"port\":5000,\"protocol\":"
            "\"udp\"}");
  EXPECT_NE(text.find("{\"id\":\"c\\\"2\\\\\",\"ip\":\"127.0.0.1\",\"port\":5001,\"miface\":\"1.2.3.4\\\"\","
                      "\"reuse\":\"false\",\"protocol\":\"udp\",\"fallback_urls\":[\"http:\\/\\/a\\/\\\"x\",{\"url\":"
                      "\"http:\\/\\/b\\/\",\"protocol\":\"hls\"}]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"receive_mode\":\"rendezvous\",\"rendezvous_ip\":\"10.0.0.1\",\"rendezvous_port\":9001,"
                      "\"parameters\":[{\"name\":\"latency\",\"value\":\"200\"},{\"name\":\"passphrase\","
                      "\"value\":\"secret\\\"pass\"}]"),
            std::string::npos)
      << text;
  json_object* parsed = json_tokener_parse(("{" + text + "}").c_str());
  ASSERT_NE(parsed, nullptr) << text;
  json_object_put(parsed);
  std::ostringstream reply;
  cameras.WriteSettingsJson(reply, Mpeg2TsCameraManager::SettingsForm::kManagement);
  EXPECT_EQ(reply.str().find("secret"), std::string::npos);
  EXPECT_NE(reply.str().find("{\"name\":\"passphrase\",\"value\":\"********\"}"), std::string::npos);
}

}  // namespace
