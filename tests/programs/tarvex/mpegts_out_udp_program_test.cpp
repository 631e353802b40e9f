// MPEG-TS over UDP from the real server: an ffmpeg encoder publishes over
// RTMP, the rules file names a UDP output for the stream, and ffprobe and
// ffmpeg read the datagrams on a loopback port; a python3 receiver checks
// the datagram sizes and the constant-rate stuffing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mpegts_out_fixture.h"

namespace {

using namespace std::chrono_literals;

using MpegtsOutUdpProgramTest = test::MpegtsOutProgramTest;

TEST_F(MpegtsOutUdpProgramTest, FfprobeSeesTheProgramAndFfmpegDecodesIt) {
  const int out = test::FreeTcpPort();
  StartWithOutput(out, "udp", "");
  Publish("live", 50, {}, "", "cam");
  // The output opens at the settings pass after the publish (about 6 s).
  const std::string url = "udp://127.0.0.1:" + std::to_string(out) + "?timeout=5000000";
  const test::RunResult probe = ProbeUntilProgram(url, 60s);
  ASSERT_EQ(probe.exit_code, 0) << probe.output << MainLog();
  EXPECT_NE(probe.output.find("programs.program.0.program_num=1"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("service_name=\"Svc\""), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("service_provider=\"Prov\""), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("id=\"0x100\""), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("id=\"0x101\""), std::string::npos) << probe.output;

  // Errors included, a clean stream prints nothing, except what any
  // receiver that joins a running stream between two key frames prints
  // until the next one (slices before their parameter sets). The receiver's
  // own buffer must not overrun on a loaded machine, nor its read time out
  // (a sanitized server beside eight other tests once left 5 s between
  // datagrams). Loopback UDP still drops datagrams when the receiver is not
  // scheduled for a while, and a lost datagram makes the decoder complain
  // like a broken stream does; a stream the server breaks fails every try,
  // a loss does not come back three times in a row. The socket's own buffer
  // is asked for 4 MB (some 16 s of this stream; the system's cap applies)
  // instead of ffmpeg's 384 KB, which a sanitized suite on every core once
  // outran three times.
  const std::string patient = "udp://127.0.0.1:" + std::to_string(out) + "?timeout=20000000";
  std::string outputs;
  bool clean = false;
  for (int attempt = 0; attempt < 3 && !clean; ++attempt) {
    const test::RunResult decode = test::Run(
        "/bin/sh", {"-c", "/usr/bin/ffmpeg -hide_banner -nostdin -v error -i '" + patient +
                              "&overrun_nonfatal=1&fifo_size=100000&buffer_size=4194304' -t 4 -f null - 2>&1 | grep -v -E "
                              "'non-existing PPS|decode_slice_header error|no frame!|Last message repeated'; true"},
        60s);
    EXPECT_EQ(decode.exit_code, 0);
    clean = decode.exit_code == 0 && decode.output.empty();
    outputs += "attempt " + std::to_string(attempt + 1) + ":\n" + decode.output;
  }
  EXPECT_TRUE(clean) << outputs;
}

TEST_F(MpegtsOutUdpProgramTest, ConstantRateCapture) {
  const int out = test::FreeTcpPort();
  StartWithOutput(out, "udp", R"(,"mux_rate":"4000","mux_delay":"100","max_mux_delay":"5000")");
  Publish("live", 50, {}, "", "cam");
  // 6 s of datagrams: sizes, null and PCR-only packets, the rate on the
  // PCR clock, PCR gaps and the table repetitions.
  const std::string script = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.settimeout(1.0)
data = bytearray()
sizes = set()
deadline = time.time() + 40
started = None
while time.time() < deadline:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    if started is None:
        started = time.time()
    sizes.add(len(d))
    data += d
    if time.time() - started > 6:
        break
def pcr(p):
    if p[3] & 0x20 and p[4] > 0 and p[5] & 0x10:
        b = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
        return b * 300 + (((p[10] & 1) << 8) | p[11])
    return None
# A loaded machine may drop datagrams on the way to this receiver: the
# capture is cut into runs without a continuity gap on the video PID, and
# every figure comes from within runs.
nulls = pcr_only = 0
runs = [[]]
tables = []
last_cc = None
for i in range(0, len(data) - 187, 188):
    p = data[i:i + 188]
    pid = ((p[1] & 0x1F) << 8) | p[2]
    if pid == 0x1FFF:
        nulls += p[3] == 0x10 and all(x == 0xFF for x in p[4:])
    if pid == 0x100 and p[3] & 0x10:
        cc = p[3] & 0x0F
        if last_cc is not None and cc != (last_cc + 1) % 16:
            runs.append([])
        last_cc = cc
    v = pcr(p)
    if pid == 0x100 and v is not None:
        if not (p[3] & 0x10):
            pcr_only += 1
        runs[-1].append(("pcr", i, v))
    if pid in (0, 0x11) and (p[1] & 0x40):
        runs[-1].append((pid, i, None))
gap = 0
best = None
pat = sdt = 0
for run in runs:
    pcrs = [(i, v) for kind, i, v in run if kind == "pcr"]
    if len(pcrs) < 2:
        continue
    gap = max(gap, max(b[1] - a[1] for a, b in zip(pcrs, pcrs[1:])))
    (i0, c0), (i1, c1) = pcrs[0], pcrs[-1]
    if best is None or i1 - i0 > best[0]:
        best = (i1 - i0, (i1 - i0) * 8 * 27000000 / (c1 - c0) / 1000)
    def clock(o):
        return c0 + (o - i0) * (c1 - c0) / (i1 - i0)
    for pid in (0, 0x11):
        at = [clock(i) for kind, i, v in run if kind == pid and i0 <= i <= i1]
        if len(at) > 1:
            worst = max(b - a for a, b in zip(at, at[1:])) / 27000
            if pid == 0: pat = max(pat, worst)
            else: sdt = max(sdt, worst)
rate = best[1] if best else 0
print("runs", len(runs))
print("sizes", sorted(sizes))
print("nulls", nulls, "pcr_only", pcr_only)
print("rate %.0f" % rate)
print("gap_ms %.2f" % (gap / 27000))
print("pat_ms %.1f sdt_ms %.1f" % (pat, sdt))
)PY";
  test::WriteFile(dir_.File("capture.py"), script);
  const test::RunResult capture = test::Run("/usr/bin/python3", {dir_.File("capture.py"), std::to_string(out)}, 90s);
  ASSERT_EQ(capture.exit_code, 0) << capture.output << MainLog();
  const std::string& o = capture.output;
  EXPECT_NE(o.find("sizes [1316]"), std::string::npos) << o;
  int nulls = -1, pcr_only = -1;
  double rate = 0, gap = 0, pat = 0, sdt = 0;
  sscanf(o.c_str() + o.find("nulls"), "nulls %d pcr_only %d", &nulls, &pcr_only);
  sscanf(o.c_str() + o.find("rate"), "rate %lf", &rate);
  sscanf(o.c_str() + o.find("gap_ms"), "gap_ms %lf", &gap);
  sscanf(o.c_str() + o.find("pat_ms"), "pat_ms %lf sdt_ms %lf", &pat, &sdt);
  EXPECT_GT(nulls, 0) << o;
  EXPECT_GT(pcr_only, 0) << o;
  EXPECT_NEAR(rate, 4000, 200) << o;
  EXPECT_LE(gap, 20.0 + 0.4) << o;  // one packet at 4000 kbit/s is 0.376 ms
  // Tables go between PES: a repetition that falls due inside a key frame
  // (up to about 100 ms at this rate) waits for its end.
  EXPECT_GE(pat, 99.0) << o;
  EXPECT_LE(pat, 100.0 + 150) << o;
  EXPECT_GE(sdt, 499.0) << o;
  EXPECT_LE(sdt, 500.0 + 150) << o;
}

}  // namespace
