#include "srt/srt_refusal_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <syslog.h>

#include <string>

#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

class SrtRefusalLogTest : public MainLogTest {
 protected:
  static sockaddr_in Peer(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }
  void Refuse(const char* ip, uint16_t port, const char* stream_id, int64_t now) {
    const sockaddr_in peer = Peer(ip, port);
    NoteSrtCaller(reinterpret_cast<const sockaddr*>(&peer), stream_id);
    HandleSrtLogLine(LOG_WARNING, "processConnectRequest: rsp(REJECT): 1010 - Incorrect passphrase", now);
  }
};

TEST_F(SrtRefusalLogTest, OneLinePerCallerAddressAndWindowWithTheRestCounted) {
  Refuse("10.0.0.1", 5000, "live/c1?srtauth=u:p", 1000);
  Refuse("10.0.0.1", 5001, "live/c1?srtauth=u:p", 1003);  // same address, another port
  Refuse("10.0.0.2", 6000, nullptr, 1004);
  Refuse("10.0.0.1", 5002, "live/c1%3Fsrtauth%3Du:p", 1000 + kSrtRefusalLogSeconds);
  // A refusal without a caller noted on this thread (the callback was not
  // asked) still says what was refused.
  HandleSrtLogLine(LOG_WARNING, "processConnectRequest: rsp(REJECT): 1011 - Password required or unexpected", 1100);
  // Other lines of the library are no refusals.
  HandleSrtLogLine(LOG_WARNING, "KMREQ/rcv: (snd) Rx process failure - BADSECRET", 1101);
  const std::string log = Log();
  EXPECT_EQ(test::CountOccurrences(log, "refused SRT handshake"), 4u) << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.1:5000 streamid=[live/c1?srtauth=***]: 1010 - Incorrect "
                     "passphrase\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.2:6000 streamid=[(none)]: 1010"), std::string::npos) << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.1:5002 streamid=[live/c1%3Fsrtauth%3D***]: 1010 - "
                     "Incorrect passphrase (1 more like it from this address in the last 10s)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("W: refused SRT handshake from unknown streamid=[(none)]: 1011 - Password required"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("u:p"), std::string::npos) << log;
}

// The listen callback's refusals carry their own reason, which stands for
// libsrt's "1000 - Unknown or erroneous" of the same handshake; each reason
// of one address has its line, a reason repeated is counted.
TEST_F(SrtRefusalLogTest, EachReasonOfTheCallbackAndAfterTheHandshakeHasItsLine) {
  const sockaddr_in peer = Peer("10.0.0.5", 7000);
  const auto* address = reinterpret_cast<const sockaddr*>(&peer);
  const char kUnknown[] = "processConnectRequest: rsp(REJECT): 1000 - Unknown or erroneous";
  for (const char* reason : {"unknown user", "user of another stream", "unknown user"}) {
    NoteSrtCaller(address, "live/c5?srtauth=mallory");
    RefuseSrtCaller(reason, " ('mallory' for [live/c5] in [pw.json])");
    HandleSrtLogLine(LOG_WARNING, kUnknown, 3000);
  }
  // The next handshake libsrt refuses itself is logged as before.
  NoteSrtCaller(address, "live/c5?srtauth=alice");
  HandleSrtLogLine(LOG_WARNING, "processConnectRequest: rsp(REJECT): 1011 - Password required or unexpected", 3001);
  RefuseSrtPublish("10.0.0.5", 7001, "live/c5?srtauth=u:secret-pw", "url auth failed");
  RefuseSrtPublish("10.0.0.5", 7002, "live/c5", "stream already published");
  const std::string log = Log();
  EXPECT_EQ(test::CountOccurrences(log, "refused SRT"), 5u) << log;
  EXPECT_EQ(log.find("1000 - Unknown"), std::string::npos) << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.5:7000 streamid=[live/c5?srtauth=***]: unknown user "
                     "('mallory' for [live/c5] in [pw.json])\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(test::CountOccurrences(log, "]: unknown user"), 1u) << log;
  EXPECT_NE(log.find("]: user of another stream ('mallory'"), std::string::npos) << log;
  EXPECT_NE(log.find("]: 1011 - Password required or unexpected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("W: refused SRT publish from 10.0.0.5:7001 streamid=[live/c5?srtauth=***]: url auth failed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("W: refused SRT publish from 10.0.0.5:7002 streamid=[live/c5]: stream already published\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-pw"), std::string::npos) << log;
}

// Datagrams to the listener that are no handshake: libsrt names the sender
// in a notice, which counts against the same window as its other refusals.
TEST_F(SrtRefusalLogTest, GarbageToTheListenerIsARefusalOfItsSender) {
  const char kInvalid[] = "worker_ProcessConnectionRequest: Listener managed the connection request from: "
                          "10.0.0.9:4000 result:INVALID";
  for (int64_t now : {2000, 2001, 2002}) HandleSrtLogLine(LOG_NOTICE, kInvalid, now);
  Refuse("10.0.0.9", 4001, "live/c9", 2003);
  HandleSrtLogLine(LOG_NOTICE, kInvalid, 2000 + kSrtRefusalLogSeconds);
  // A connection libsrt goes on with, and a sender it names with bytes
  // that are no address.
  HandleSrtLogLine(LOG_NOTICE,
                   "worker_ProcessConnectionRequest: Listener managed the connection request from: "
                   "10.0.0.8:4000 result:waveahand",
                   2000);
  HandleSrtLogLine(LOG_NOTICE, "Listener managed the connection request from: \x01\xff result:INVALID", 2000);
  const std::string log = Log();
  EXPECT_EQ(test::CountOccurrences(log, "refused SRT handshake"), 4u) << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.9:4000 streamid=[(none)]: not an SRT handshake\n"),
            std::string::npos)
      << log;
  // The passphrase refusal between has its own line: one per reason.
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.9:4001 streamid=[live/c9]: 1010 - Incorrect passphrase\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("W: refused SRT handshake from 10.0.0.9:4000 streamid=[(none)]: not an SRT handshake (2 more "
                     "like it from this address in the last 10s)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("10.0.0.8"), std::string::npos) << log;
}

}  // namespace
