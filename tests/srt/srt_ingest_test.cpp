// SRT ingest in process against real peers: the Debian ffmpeg and
// srt-live-transmit (and libsrt itself as a second caller) on 127.0.0.1,
// ports chosen at run time. The pull and listen processors run on the test
// thread, turn by turn, into a listener that records what the
// demultiplexer delivers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "core/live/live_stream_manager.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/ts_test_packets.h"
#include "srt/lib/srt_library.h"
#include "srt/srt_listen_thread.h"
#include "srt/srt_pull_thread.h"
#include "srt/srt_stream_id.h"
#include "support/main_log.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// libsrt keeps allocations of its own start-up that it never frees.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

using namespace std::chrono_literals;

class RecordingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return true; }
  void OnPesPacket(const std::string& name, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t, bool) override {
    Count(name);
  }
  void OnVideoFrame(const std::string& name, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t) override {
    Count(name);
  }
  void OnAudioFrame(const std::string& name, uint16_t, const uint8_t*, uint32_t, int64_t) override { Count(name); }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pid, type] : types) {
      selected.insert(pid);
      types_.insert(type);
    }
  }
  bool OnTransportStreamOpened(const std::string& name, std::atomic<bool>*, bool transient, std::atomic<bool>*,
                               const std::string& publisher) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(name + (transient ? " transient " : " ") + publisher);
    return true;
  }
  void OnTransportStreamClosed(const std::string& name, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.push_back(name);
  }

  uint64_t Packets(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_[name];
  }
  bool HasType(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_.count(type) != 0;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  std::vector<std::string> Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  void Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packets_[name];
  }
  std::mutex mutex_;
  std::map<std::string, uint64_t> packets_;
  std::set<uint8_t> types_;
  std::vector<std::string> opened_;
  std::vector<std::string> closed_;
};

// A blocking libsrt caller in this process; true when the connection was
// made (it is closed again at once).
// Calls the listener and returns the connected socket (-1 when the call
// failed); the caller closes it.
int OpenCall(int port, const std::string& stream_id, const std::string& passphrase = "") {
  SrtFunctionTable& api = SrtApi();
  const int s = api.srt_create_socket();
  if (s == -1) return -1;
  const int timeout = 2500;
  api.srt_setsockopt(s, 0, SRTO_CONNTIMEO, &timeout, sizeof(timeout));
  if (!stream_id.empty()) api.srt_setsockopt(s, 0, SRTO_STREAMID, stream_id.data(), static_cast<int>(stream_id.size()));
  if (!passphrase.empty()) {
    api.srt_setsockopt(s, 0, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (api.srt_connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    api.srt_close(s);
    return -1;
  }
  return s;
}

bool TryCall(int port, const std::string& stream_id, const std::string& passphrase = "") {
  const int s = OpenCall(port, stream_id, passphrase);
  if (s == -1) return false;
  SrtApi().srt_close(s);
  return true;
}

class SrtIngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}

  void SetUp() override {
    ASSERT_TRUE(LoadSrtLibraries());
    ASSERT_EQ(SrtApi().srt_startup(), 0);
    input_ = dir_.File("in.ts");
    // 10 s of h264 + aac, as an encoder would send it.
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "10",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
                                     "mpegts"},
                                    "ts", input_, &error))
        << error;
  }
  void TearDown() override {
    for (pid_t group : groups_) kill(-group, SIGKILL);
    children_.clear();
    SrtApi().srt_cleanup();
  }

  // ffmpeg sending the input in a loop to an SRT URL.
  test::ChildProcess& Send(const std::string& url) {
    children_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-stream_loop",
                                 "-1", "-i", input_, "-c", "copy", "-f", "mpegts", url},
        dir_.File("ffmpeg" + std::to_string(children_.size()) + ".out")));
    return *children_.back();
  }
  // ffmpeg | srt-live-transmit file://con <url>, as one shell pipeline in
  // a process group of its own (KillGroup ends both).
  // reconnect: srt-live-transmit calls again when the server drops it.
  test::ChildProcess& Transmit(const std::string& url, bool reconnect = true) {
    const std::string command = "exec /usr/bin/ffmpeg -hide_banner -nostdin -nostats -loglevel error -re "
                                "-stream_loop -1 -i '" + input_ + "' -c copy -f mpegts - | "
                                "exec /usr/bin/srt-live-transmit -q " + (reconnect ? "" : "-a:no ") + "file://con '" +
                                url + "'";
    children_.push_back(std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", command},
        dir_.File("transmit" + std::to_string(children_.size()) + ".out")));
    groups_.push_back(children_.back()->pid());
    return *children_.back();
  }
  static void KillGroup(test::ChildProcess& child) { kill(-child.pid(), SIGKILL); }

  // Turns until done holds or the time is up.
  template <typename Processor>
  bool Pump(Processor& processor, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      processor.Turn(50);
      if (done()) return true;
    }
    return false;
  }

  void SetCameras(const std::vector<UDPCameraInfo>& cameras) { manager_.SetCameras(cameras, "h" + std::to_string(++hash_)); }

  UDPCameraInfo Camera(const std::string& id, int mode, int port) {
    UDPCameraInfo camera;
    camera.id = id;
    camera.rid = "r-" + id;
    camera.protocol = CameraProtocol::kSrt;
    camera.receive_mode = mode;
    camera.ip = "127.0.0.1";
    camera.port = static_cast<uint16_t>(port);
    return camera;
  }

  test::TempDir dir_;
  std::string input_;
  Mpeg2TsCameraManager manager_;
  RecordingListener listener_;
  std::vector<std::unique_ptr<test::ChildProcess>> children_;
  std::vector<pid_t> groups_;
  int hash_ = 0;
};

TEST_F(SrtIngestTest, PullCameraReceivesAndReportsStatistics) {
  const int port = test::FreeTcpPort();
  Send("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener");
  SetCameras({Camera("s1", 1, port)});
  SrtPullProcessor pull(&manager_, &listener_);
  ASSERT_TRUE(Pump(pull, [&] { return listener_.Packets("s1") > 100 && listener_.HasType(0x1b) && listener_.HasType(0x0f); },
                   40s))
      << listener_.Packets("s1");
  // The statistics pass runs every 5 s; a busy machine may need a second one.
  const std::string head = "\"SrtReceivers\":[{\"id\":\"127.0.0.1:" + std::to_string(port) +
                           "\",\"state\":\"connected\",\"stats\":{\"time\":";
  auto receivers = [&] {
    std::ostringstream out;
    manager_.WriteSrtReceiversJson(out);
    return out.str();
  };
  Pump(pull, [&] { return receivers().rfind(head, 0) == 0; }, 15s);
  const std::string json = receivers();
  EXPECT_EQ(json.rfind(head, 0), 0u) << json;
  for (const char* key : {"\"window\":{\"flow\":", "\"link\":{\"rtt\":", "\"recv\":{\"packetsReceived\":"}) {
    EXPECT_NE(json.find(key), std::string::npos) << json;
  }
  EXPECT_EQ(json.find("\"send\""), std::string::npos);
  EXPECT_EQ(json.find("retryCount"), std::string::npos) << json;
  EXPECT_NE(manager_.GetSrtCameraStatsJson().find("{\"rid\":\"r-s1\",\"stats\":\""), std::string::npos);

  // A changed parameter closes the connection and opens a new one.
  UDPCameraInfo changed = Camera("s1", 1, port);
  changed.parameters["latency"] = "300";
  auto before = pull.FindActive("s1");
  SetCameras({changed});
  ASSERT_TRUE(Pump(pull, [&] { return pull.FindActive("s1") != nullptr && pull.FindActive("s1") != before; }, 15s));
}

TEST_F(SrtIngestTest, RedundancyAddressThenBackToThePrimaryAfterItsProbeDelivered) {
  const int primary = test::FreeTcpPort();
  const int backup = test::FreeTcpPort();
  Send("srt://127.0.0.1:" + std::to_string(backup) + "?mode=listener");
  UDPCameraInfo camera = Camera("s1", 1, primary);
  camera.redundancy_addresses = {{"127.0.0.1", backup}};
  camera.probe_interval = 2;
  SetCameras({camera});
  SrtPullProcessor pull(&manager_, &listener_);
  ASSERT_TRUE(Pump(pull, [&] { return listener_.Packets("s1") > 50; }, 30s));
  ASSERT_NE(pull.FindActive("s1"), nullptr);
  EXPECT_EQ(pull.FindActive("s1")->GetCurrentPort(), backup);

  Send("srt://127.0.0.1:" + std::to_string(primary) + "?mode=listener");
  ASSERT_TRUE(Pump(
      pull, [&] { return pull.FindActive("s1") != nullptr && pull.FindActive("s1")->GetCurrentPort() == primary; },
      40s));
  EXPECT_EQ(pull.FindProbe("s1"), nullptr);
  EXPECT_FALSE(pull.FindActive("s1")->IsProbing());
  // The promoted camera feeds the stream.
  const uint64_t count = listener_.Packets("s1");
  ASSERT_TRUE(Pump(pull, [&] { return listener_.Packets("s1") > count + 20; }, 10s));
}

TEST_F(SrtIngestTest, RendezvousNeedsNumericAddresses) {
  test::MainLog log;
  // Debian's ffmpeg and srt-live-transmit bind the port they call, so on
  // one host the two peers differ by address: the source binds 127.0.0.2
  // and calls 127.0.0.1, the camera binds 127.0.0.1 and calls 127.0.0.2.
  const int port = test::FreeTcpPort();
  Transmit("srt://127.0.0.1:" + std::to_string(port) + "?mode=rendezvous&adapter=127.0.0.2");
  UDPCameraInfo camera = Camera("r1", 2, port);
  camera.ip = "127.0.0.2";
  camera.rendezvous_ip = "127.0.0.1";
  camera.rendezvous_port = static_cast<uint16_t>(port);
  SetCameras({camera});
  {
    SrtPullProcessor pull(&manager_, &listener_);
    ASSERT_TRUE(Pump(pull, [&] { return listener_.Packets("r1") > 50; }, 30s)) << log.Text();
    const auto started = std::chrono::steady_clock::now();
    Pump(pull, [&] { return std::chrono::steady_clock::now() - started > 6500ms; }, 8s);
    std::ostringstream out;
    manager_.WriteSrtReceiversJson(out);
    const std::string id = "\"id\":\"127.0.0.2:" + std::to_string(port) + "->127.0.0.1:" + std::to_string(port) + "\"";
    EXPECT_NE(out.str().find(id), std::string::npos) << out.str();
  }
  OS::SrtBasedSelector selector;
  camera.ip = "localhost";
  Mpeg2TsSrtCamera named(camera, &selector, nullptr, -1, -1, "", "", 0, &listener_);
  EXPECT_FALSE(named.Open());
  camera.receive_mode = 1;
  Mpeg2TsSrtCamera caller(camera, &selector, nullptr, -1, -1, "", "", 0, &listener_);
  EXPECT_TRUE(caller.Open());  // a caller resolves names
}

TEST_F(SrtIngestTest, SinglePublisherRefusesASecondCallerUntilItLeaves) {
  const int port = test::FreeTcpPort();
  SetCameras({Camera("l1", 0, port)});
  SrtListenProcessor listen(&manager_, &listener_);
  Pump(listen, [] { return true; }, 1s);
  test::ChildProcess& publisher = Transmit("srt://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(Pump(listen, [&] { return listener_.Packets("l1") > 50; }, 30s));
  EXPECT_EQ(listen.GetPublisherCount(), 1u);

  auto second = std::async(std::launch::async, [&] { return TryCall(port, ""); });
  Pump(listen, [&] { return second.wait_for(0s) == std::future_status::ready; }, 10s);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(listen.GetPublisherCount(), 1u);

  KillGroup(publisher);
  // srt-live-transmit dies with the pipeline; the connection then times out
  // or is closed, and the listener opens again.
  ASSERT_TRUE(Pump(listen, [&] { return listen.GetPublisherCount() == 0; }, 30s));
  auto third = std::async(std::launch::async, [&] { return TryCall(port, ""); });
  Pump(listen, [&] { return third.wait_for(0s) == std::future_status::ready; }, 10s);
  EXPECT_TRUE(third.get());
}

// A publisher's burst is released by the receiver all at once, far more
// messages than one readiness event reads: the rest must come with the
// next turns, none lost or left waiting.
TEST_F(SrtIngestTest, BurstLargerThanOneEventsReadArrivesWhole) {
  using namespace tsdemux;
  const int port = test::FreeTcpPort();
  SetCameras({Camera("b1", 0, port)});
  SrtListenProcessor listen(&manager_, &listener_);
  Pump(listen, [] { return true; }, 1s);
  auto call = std::async(std::launch::async, [&] { return OpenCall(port, ""); });
  ASSERT_TRUE(Pump(listen, [&] { return call.wait_for(0s) == std::future_status::ready; }, 10s));
  const int caller = call.get();
  ASSERT_NE(caller, -1);
  // Paced at 20 MB/s: the burst must not overrun the receiving UDP buffer
  // of a loaded machine, which the test is not about.
  const int64_t rate = 20'000'000;
  ASSERT_EQ(SrtApi().srt_setsockopt(caller, 0, SRTO_MAXBW, &rate, sizeof(rate)), 0);
  // Each message: 7 packets, each a whole PES of declared length.
  auto message = [](int first) {
    Bytes bytes;
    for (int i = 0; i < 7; ++i) {
      const Bytes packet = Packet(0x100, true, Pes(first + i, -1, Bytes(150, static_cast<uint8_t>(i)), true), 164);
      bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
  };
  Bytes programs = Packet(0, true, WithPointer(Pat({{1, 0x1000}})));
  const Bytes pmt = Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}})));
  programs.insert(programs.end(), pmt.begin(), pmt.end());
  ASSERT_EQ(SrtApi().srt_sendmsg(caller, reinterpret_cast<const char*>(programs.data()),
                                 static_cast<int>(programs.size()), -1, 1),
            static_cast<int>(programs.size()));
  const int messages = 5 * Mpeg2TsSrtCamera::kMaxMessagesPerEvent;
  for (int m = 0; m < messages; ++m) {
    const Bytes bytes = message(m * 7);
    ASSERT_EQ(SrtApi().srt_sendmsg(caller, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                   -1, 1),
              static_cast<int>(bytes.size()));
  }
  // Past the receiver's latency every message is ready before the first
  // turn reads.
  std::this_thread::sleep_for(1s);
  const uint64_t expected = static_cast<uint64_t>(messages) * 7;
  EXPECT_TRUE(Pump(listen, [&] { return listener_.Packets("b1") >= expected; }, 20s)) << listener_.Packets("b1");
  EXPECT_EQ(listener_.Packets("b1"), expected);
  EXPECT_EQ(listen.GetPublisherCount(), 1u);
  SrtApi().srt_close(caller);
}

TEST_F(SrtIngestTest, StreamIdPublishersWithoutPasswordFile) {
  test::MainLog log;
  LiveStreamSettings global;
  global.login = "u";
  global.password = "p";
  global.protocols = LiveProtocolFlags::kRtmp;  // a publish needs somewhere to go
  LiveStreamManager::GetInstance().SetRtmpSettings("h", {}, global, {}, {});
  const int port = test::FreeTcpPort();
  UDPCameraInfo camera = Camera("f1", 0, port);
  camera.parameters[kSrtPasswordPathParameter] = "none";
  SetCameras({camera});
  SrtListenProcessor listen(&manager_, &listener_);
  Pump(listen, [] { return true; }, 1s);
  const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=";
  Transmit(url + "live/c1?srtauth=u:p");
  ASSERT_TRUE(Pump(listen, [&] { return listener_.Packets("live/c1") > 50; }, 30s)) << log.Text();
  EXPECT_EQ(listen.GetRegisteredPaths(), std::set<std::string>{"live/c1"});
  const auto opened = listener_.Opened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "live/c1 transient 127.0.0.1"), opened.end());

  const struct {
    const char* stream_id;
    const char* line;
  } refused[] = {
      {"live/c3?srtauth=u:x", "streamid=[live/c3?srtauth=***]: url auth failed\n"},
      {"live/c1?srtauth=u:p", "streamid=[live/c1?srtauth=***]: stream already published\n"},
      {"live", "W: refused SRT publish from 127.0.0.1:"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.stream_id);
    auto call = std::async(std::launch::async, [&] { return OpenCall(port, c.stream_id); });
    Pump(listen, [&] { return call.wait_for(0s) == std::future_status::ready; }, 10s);
    // libsrt completes the handshake before the server looks at the id; the
    // caller stays connected until it did, or a busy machine sees only the
    // closed socket.
    const int caller = call.get();
    const bool refused = Pump(listen, [&] { return log.Text().find(c.line) != std::string::npos; }, 10s);
    if (caller != -1) SrtApi().srt_close(caller);
    ASSERT_TRUE(refused) << log.Text();
    EXPECT_EQ(listen.GetRegisteredPaths(), std::set<std::string>{"live/c1"});
  }
  EXPECT_NE(log.Text().find("streamid=[live]: invalid streamid (not APP/STREAM)\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("u:x"), std::string::npos);

  // Statistics per publisher, named by its stream key.
  const auto started = std::chrono::steady_clock::now();
  Pump(listen, [&] { return std::chrono::steady_clock::now() - started > 6500ms; }, 8s);
  std::ostringstream out;
  manager_.WriteSrtReceiversJson(out);
  EXPECT_NE(out.str().find("->127.0.0.1:" + std::to_string(port) + "\",\"streamid\":\"live\\/c1\",\"state\":\"connected\""),
            std::string::npos)
      << out.str();
}

TEST_F(SrtIngestTest, PendingSignatureAnswerHoldsTheDataUntilItComes) {
  test::MainLog log;
  PayPerPublishManager& signatures = PayPerPublishManager::Instance();
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth");
  const int port = test::FreeTcpPort();
  UDPCameraInfo camera = Camera("g1", 0, port);
  camera.parameters[kSrtPasswordPathParameter] = "none";
  SetCameras({camera});
  SrtListenProcessor listen(&manager_, &listener_);
  Pump(listen, [] { return true; }, 1s);
  const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=";
  Transmit(url + "live/p1?publishsign=" + test::MakePlainPublishSign("cam", "/live/p1", "secret", nullptr));
  ASSERT_TRUE(Pump(listen, [&] { return signatures.GetQueuedCount() == 1; }, 20s)) << log.Text();
  // Registered for errors only: nothing is read before the answer.
  Pump(listen, [] { return false; }, 2s);
  EXPECT_EQ(listener_.Packets("live/p1"), 0u);
  EXPECT_EQ(listen.GetRegisteredPaths(), std::set<std::string>{"live/p1"});
  // The answer comes from another thread, as the signature service's does.
  std::thread([] { test::DecideQueuedPublishers(true); }).join();
  ASSERT_TRUE(Pump(listen, [&] { return listener_.Packets("live/p1") > 50; }, 20s)) << log.Text();

  // A refusal: the sweep closes the publisher and frees its stream name
  // (a publisher that called again would take the name back at once).
  Transmit(url + "live/p2?publishsign=" + test::MakePlainPublishSign("cam", "/live/p2", "secret", nullptr), false);
  ASSERT_TRUE(Pump(listen, [&] { return signatures.GetQueuedCount() == 1; }, 20s)) << log.Text();
  EXPECT_EQ(listen.GetRegisteredPaths(), (std::set<std::string>{"live/p1", "live/p2"}));
  std::thread([] { test::DecideQueuedPublishers(false); }).join();
  // The sweep runs every 5 s; a sanitized build on a busy machine needs more.
  ASSERT_TRUE(Pump(listen, [&] { return listen.GetRegisteredPaths().count("live/p2") == 0; }, 30s)) << log.Text();
  EXPECT_EQ(listener_.Packets("live/p2"), 0u);
  EXPECT_EQ(listen.GetRegisteredPaths(), std::set<std::string>{"live/p1"});
  test::ClearPayPerPublish();
}

TEST_F(SrtIngestTest, PasswordFileDecidesInTheHandshake) {
  test::MainLog log;
  const std::string path = dir_.File("publishers.json");
  test::WriteFile(path, R"({"streams":{"live/c2":{"users":{"alice":{"passphrase":"0123456789abcdef"},"bob":{}}}}})");
  const int port = test::FreeTcpPort();
  UDPCameraInfo camera = Camera("p1", 0, port);
  camera.parameters[kSrtPasswordPathParameter] = path;
  SetCameras({camera});
  SrtListenProcessor listen(&manager_, &listener_);
  Pump(listen, [] { return true; }, 1s);

  const struct {
    const char* stream_id;
    const char* passphrase;
    bool connects;
  } callers[] = {
      {"live/c2?srtauth=alice", "", false},
      {"live/c2?srtauth=alice", "wrong-passphrase", false},
      {"live/c2?srtauth=alice:pw", "0123456789abcdef", false},
      {"live?srtauth=alice", "0123456789abcdef", false},
      // A user without options is accepted as it calls.
      {"live/c2?srtauth=bob", "", true},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(std::string(c.stream_id) + " " + c.passphrase);
    auto call = std::async(std::launch::async, [&] { return TryCall(port, c.stream_id, c.passphrase); });
    Pump(listen, [&] { return call.wait_for(0s) == std::future_status::ready; }, 10s);
    EXPECT_EQ(call.get(), c.connects);
    Pump(listen, [&] { return listen.GetPublisherCount() == 0; }, 10s);
  }
  EXPECT_NE(log.Text().find("]: url auth failed: password should be removed from 'srtauth'"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("alice:pw"), std::string::npos);

  Transmit("srt://127.0.0.1:" + std::to_string(port) + "?passphrase=0123456789abcdef&streamid=live/c2?srtauth=alice");
  ASSERT_TRUE(Pump(listen, [&] { return listener_.Packets("live/c2") > 50; }, 30s)) << log.Text();

  // An edit applies to the next caller: deny 127.0.0.1 even though allowed.
  test::WriteFile(path, R"({"publishers":{"allow":"127.0.0.1/32","deny":"127.0.0.1/32"},)"
                        R"("streams":{"live/c9":{"users":{"bob":{}}}}})");
  auto call = std::async(std::launch::async, [&] { return TryCall(port, "live/c9?srtauth=bob"); });
  Pump(listen, [&] { return call.wait_for(0s) == std::future_status::ready; }, 10s);
  EXPECT_FALSE(call.get());
  EXPECT_NE(log.Text().find("publisher denied by ip"), std::string::npos);
  EXPECT_EQ(listen.GetRegisteredPaths(), std::set<std::string>{"live/c2"});
}

}  // namespace
