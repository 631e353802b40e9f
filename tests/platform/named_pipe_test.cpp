#include "platform/named_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_log.h"

namespace {

std::vector<std::string> g_lines;
int ErrorLevel() { return Platform::kPlatformLogError; }
void Capture(int, const char* text) { g_lines.emplace_back(text); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    Platform::SetLogSink(ErrorLevel, Capture);
    Platform::ResetPipeDirectoryForTesting();
  }
  void TearDown() override {
    Platform::SetLogSink(nullptr, nullptr);
    Platform::RemovePipeDirectory();
  }
};

TEST_F(NamedPipeTest, PipeNamesMapIntoAPrivateDirectory) {
  const std::string dir = Platform::PipeDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, std::string(Platform::kPipeRootDir) + "/" + std::to_string(getpid()));
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(stat(Platform::kPipeRootDir, &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"\\\\.\\pipe\\tarvex.video.frame.7", dir + "/tarvex.video.frame.7"},
      {"tarvex.ndi.list.1", dir + "/tarvex.ndi.list.1"},
      {"/tmp/elsewhere.sock", "/tmp/elsewhere.sock"},
      {"\\\\.\\pipe\\..", ""},
      {"\\\\.\\pipe\\a/../../etc", ""},
      {"", ""},
      {std::string(200, 'x'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Platform::PipePath(c.name), c.path) << c.name;

  Platform::RemovePipeDirectory();
  EXPECT_NE(stat(dir.c_str(), &info), 0);
}

TEST_F(NamedPipeTest, DirectoriesOfDeadServersAreSweptAndLiveOnesKept) {
  ASSERT_FALSE(Platform::PipeDirectory().empty());
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string dead_dir = std::string(Platform::kPipeRootDir) + "/" + std::to_string(dead);
  const std::string live_dir = std::string(Platform::kPipeRootDir) + "/" + std::to_string(getppid());
  ASSERT_EQ(mkdir(dead_dir.c_str(), 0700), 0);
  const bool made_live = mkdir(live_dir.c_str(), 0700) == 0;
  Platform::ResetPipeDirectoryForTesting();
  ASSERT_FALSE(Platform::PipeDirectory().empty());
  struct stat info {};
  EXPECT_NE(stat(dead_dir.c_str(), &info), 0);
  EXPECT_EQ(stat(live_dir.c_str(), &info), 0);
  if (made_live) rmdir(live_dir.c_str());
}

TEST_F(NamedPipeTest, ConnectAcceptsAnEarlyClientAtOnceAndThenRemovesThePath) {
  const std::string path = Platform::PipePath("tarvex.video.pkt.1");
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  std::string error;
  const int client = Platform::PipeConnect(path, &error);
  ASSERT_GE(client, 0) << error;
  // A wait far longer than a busy machine ever keeps this thread from
  // running, so "at once" is told from "the whole wait" everywhere.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener.Connect(10000));
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_GE(listener.connection(), 0);
  // One instance: the path is gone, so a second client cannot reach it.
  struct stat info {};
  EXPECT_NE(stat(path.c_str(), &info), 0);
  EXPECT_LT(Platform::PipeConnect(path, &error), 0);

  const char text[] = "abc";
  const Platform::PipeSlice slice{text, 3};
  ASSERT_TRUE(Platform::PipeSendAll(client, &slice, 1));
  char got[3] = {};
  ASSERT_EQ(read(listener.connection(), got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  close(client);
}

TEST_F(NamedPipeTest, ConnectWithoutClientWaitsTheWholeTimeAndKeepsThePath) {
  const std::string path = Platform::PipePath("tarvex.video.log.2");
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(listener.Connect(1000));
  EXPECT_GE(ElapsedMs(start), 990);
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  listener.Close();
  EXPECT_NE(stat(path.c_str(), &info), 0);
}

TEST_F(NamedPipeTest, OpeningAMissingPipeFailsAtOnce) {
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(Platform::PipeConnect(Platform::PipePath("tarvex.audio.frame.3"), &error), 0);
  // One refused connect, not a wait: a second leaves a busy machine room.
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(error.empty());
}

TEST_F(NamedPipeTest, StaleSocketIsReplaced) {
  const std::string path = Platform::PipePath("tarvex.ndi.frame.4");
  // A socket bound and abandoned, as a crashed process leaves it.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(stale);
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  std::string error;
  const int client = Platform::PipeConnect(path, &error);
  EXPECT_GE(client, 0) << error;
  EXPECT_TRUE(listener.Connect(1000));
  close(client);
}

TEST_F(NamedPipeTest, AClientThatIsNotTheStartedChildIsRefusedAndTheChildThenConnects) {
  const std::string path = Platform::PipePath("tarvex.audio.pkt.5");
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    if (read(ready[0], &go, 1) != 1) _exit(2);
    const int fd = Platform::PipeConnect(path, nullptr);
    if (fd < 0) _exit(3);
    char byte = 0;
    // Held open until the parent closes its end.
    (void)read(fd, &byte, 1);
    _exit(0);
  }
  listener.SetExpectedPeer(child);
  // This process connects first and must be turned away.
  std::string error;
  const int intruder = Platform::PipeConnect(path, &error);
  ASSERT_GE(intruder, 0) << error;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)write(ready[1], "g", 1);
  });
  EXPECT_TRUE(listener.Connect(3000));
  release.join();
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines[0].find("refused a client"), std::string::npos) << g_lines[0];
  EXPECT_NE(g_lines[0].find("pid=" + std::to_string(getpid())), std::string::npos) << g_lines[0];
  // The intruder's connection was closed.
  char byte = 0;
  EXPECT_EQ(read(intruder, &byte, 1), 0);
  close(intruder);
  listener.Close();
  int status = 0;
  for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedPipeTest, AWriterWhoseReaderStopsReadingFailsAfterTheSendTimeOut) {
  const std::string path = Platform::PipePath("tarvex.video.frame.6");
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  const int client = Platform::PipeConnect(path, nullptr);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(listener.Connect(1000));
  // Far more than both socket buffers hold; nobody reads.
  std::vector<uint8_t> block(64u << 20, 0x5a);
  const Platform::PipeSlice slice{block.data(), block.size()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Platform::PipeSendAll(client, &slice, 1));
  const int64_t waited = ElapsedMs(start);
  EXPECT_GE(waited, Platform::kPipeSendTimeoutMs - 100);
  EXPECT_LT(waited, 4 * Platform::kPipeSendTimeoutMs);
  close(client);
}

TEST_F(NamedPipeTest, WritingToAClosedReaderFailsWithoutSignal) {
  const std::string path = Platform::PipePath("tarvex.ndi.sender.frame.8");
  Platform::PipeListener listener(path);
  ASSERT_TRUE(listener.Create());
  const int client = Platform::PipeConnect(path, nullptr);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(listener.Connect(1000));
  listener.Close();
  const char text[] = "x";
  const Platform::PipeSlice slice{text, 1};
  bool failed = false;
  // The first send may still land in the buffer of the closed peer.
  for (int i = 0; i < 10 && !failed; ++i) failed = !Platform::PipeSendAll(client, &slice, 1);
  EXPECT_TRUE(failed);
  close(client);
}

}  // namespace
