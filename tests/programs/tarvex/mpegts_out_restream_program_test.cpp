// Restream output from the real server: a UDP camera is fed by a python3
// sender replaying an ffmpeg-made transport stream in 1316-byte datagrams,
// and an output naming the camera forwards what arrives unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class MpegtsOutRestreamProgramTest : public test::LiveHttpTest {};

TEST_F(MpegtsOutRestreamProgramTest, ForwardsTheCamerasPacketsUnchanged) {
  const int camera = test::FreeTcpPort();
  int out = test::FreeTcpPort();
  while (out == camera) out = test::FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(StartWithRules(
      R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":)" +
          std::to_string(rtmp_plain_) +
          R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP","MPEG2TS"]},)"
          R"("CamerasHash":"c1","Cameras":[{"id":"c1","protocol":"udp","ip":"127.0.0.1","port":)" +
          std::to_string(camera) +
          R"(}],"StreamsHash":"s1","Streams":[{"id":"s1","app":"live","stream":"u1","video":{"cam":"c1"},)"
          R"("audio":{"cam":"c1"}}],)"
          R"("UDPSenderSettings":{"hash":"o1","settings":[{"id":"r1","ip":"127.0.0.1","port":)" +
          std::to_string(out) + R"(,"protocol":"udp","cam":"c1"}]}}})"
          "\n"));

  const std::string ts = dir_.File("in.ts");
  ASSERT_NO_FATAL_FAILURE(MakeCameraTs(ts));
  // The sender replays the file (looped, about 1.5 Mbit/s) while the
  // receiver keeps what the output sends; then the longest run of
  // datagrams that follow each other in the file is measured.
  const std::string script = R"PY(
import socket, sys, threading, time
data = open(sys.argv[1], "rb").read()
data = data[:len(data) // 1316 * 1316]
cam, out = int(sys.argv[2]), int(sys.argv[3])
stop = False
def send():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    i = 0
    while not stop:
        s.sendto(data[i:i + 1316], ("127.0.0.1", cam))
        i = (i + 1316) % len(data)
        time.sleep(0.005)
threading.Thread(target=send, daemon=True).start()
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
r.bind(("127.0.0.1", out))
r.settimeout(1.0)
got = []
deadline = time.time() + 40
while time.time() < deadline and len(got) < 600:
    try:
        got.append(r.recv(65536))
    except socket.timeout:
        pass
stop = True
looped = data + data
best = run = 0
expect = None
for d in got:
    if expect is not None and looped[expect:expect + len(d)] == d:
        run += 1
    else:
        at = looped.find(d)
        run = 1 if at >= 0 and at % 1316 == 0 else 0
        expect = at if at >= 0 else None
    if expect is not None:
        expect = (expect + len(d)) % len(data)
    best = max(best, run)
print("datagrams", len(got), "sizes", sorted(set(len(d) for d in got)), "run", best)
)PY";
  test::WriteFile(dir_.File("restream.py"), script);
  const test::RunResult result =
      test::Run("/usr/bin/python3", {dir_.File("restream.py"), ts, std::to_string(camera), std::to_string(out)}, 90s);
  ASSERT_EQ(result.exit_code, 0) << result.output << MainLog();
  int datagrams = 0, run = 0;
  std::sscanf(result.output.c_str(), "datagrams %d", &datagrams);
  const size_t at = result.output.find("run ");
  if (at != std::string::npos) std::sscanf(result.output.c_str() + at, "run %d", &run);
  EXPECT_GE(datagrams, 100) << result.output << MainLog();
  EXPECT_NE(result.output.find("sizes [1316]"), std::string::npos) << result.output;
  EXPECT_GE(run, 100) << result.output;
}

}  // namespace
