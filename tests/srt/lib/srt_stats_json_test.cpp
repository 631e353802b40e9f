// The statistics JSON: member order of one connection, and the compressed
// groups of the panel sync request read back with zlib.
#include "srt/lib/srt_stats_json.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <sstream>
#include <string>

#include "core/base/base64.h"

namespace {

SrtStatistics FilledRecord() {
  SrtStatistics r;
  std::memset(&r, 0, sizeof(r));
  r.msTimeStamp = 6012;
  r.pktFlowWindow = 25600;
  r.pktCongestionWindow = 8192;
  r.pktFlightSize = 3;
  r.msRTT = 0.125;
  r.mbpsBandwidth = 1200;
  r.mbpsMaxBW = 1000.5;
  r.pktRecv = 4100;
  r.pktRcvRetrans = 2;
  r.pktRcvLoss = 5;
  r.pktRcvDrop = 1;
  r.pktRcvBelated = 7;
  r.pktSentNAK = 4;
  r.byteRecv = 5000000000ULL;
  r.byteRcvLoss = 6580;
  r.byteRcvDrop = 1316;
  r.mbpsRecvRate = 2.3456789;
  r.pktSent = 11;
  r.pktSndLoss = 12;
  r.pktSndDrop = 13;
  r.pktRetrans = 14;
  r.pktRecvNAK = 15;
  r.byteSent = 16;
  r.byteSndDrop = 17;
  r.byteRetrans = 18;
  r.mbpsSendRate = 19.25;
  return r;
}

TEST(SrtStatsJson, ReceiverAndSenderMembersInOrder) {
  const SrtStatistics record = FilledRecord();
  const std::string head =
      "\"stats\":{\"time\":6012,\"window\":{\"flow\":25600,\"congestion\":8192,\"flight\":3},"
      "\"link\":{\"rtt\":0.125,\"mbpsBandwidth\":1200,\"mbpsMaxBandwidth\":1000.5},";
  std::ostringstream receiver;
  SrtWriteStatsJson(receiver, record, true);
  EXPECT_EQ(receiver.str(), head +
                                "\"recv\":{\"packetsReceived\":4100,\"packetsReceivedRetransmitted\":2,"
                                "\"packetsLost\":5,\"packetsDropped\":1,\"packetsBelated\":7,\"NAKsSent\":4,"
                                "\"bytesReceived\":5000000000,\"bytesLost\":6580,\"bytesDropped\":1316,"
                                "\"mbpsRate\":2.34568}}");
  std::ostringstream sender;
  SrtWriteStatsJson(sender, record, false);
  EXPECT_EQ(sender.str(), head +
                              "\"send\":{\"packetsSent\":11,\"packetsLost\":12,\"packetsDropped\":13,"
                              "\"packetsRetransmitted\":14,\"NAKsReceived\":15,\"bytesSent\":16,"
                              "\"bytesDropped\":17,\"bytesRetransmitted\":18,\"mbpsRate\":19.25}}");
}

// gunzip of one gzip member.
std::string Gunzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char buffer[1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  for (int guard = 0; guard < 10000 && status == Z_OK; ++guard) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

TEST(SrtStatsJson, GroupsAreGzippedBase64PerRidInOrder) {
  const std::string big(20000, 'x');  // more than one 4096-byte output buffer
  const std::map<std::string, std::string> groups = {
      {"r\"2", "{\"id\":\"b\"}"}, {"r1", "{\"id\":\"a\"},{\"id\":\"c\"}"}, {"r3", "{\"id\":\"" + big + "\"}"}};
  const std::map<std::string, bool> connected = {{"r1", true}, {"r3", false}};
  const std::string text = SrtStatsToJson(groups, connected);

  const struct {
    const char* prefix;
    std::string group;
  } expected[] = {{"{\"rid\":\"r\\\"2\",\"stats\":\"", "{\"id\":\"b\"}"},
                  {"{\"rid\":\"r1\",\"connected\":true,\"stats\":\"", "{\"id\":\"a\"},{\"id\":\"c\"}"},
                  {"{\"rid\":\"r3\",\"connected\":false,\"stats\":\"", "{\"id\":\"" + big + "\"}"}};
  size_t at = 0;
  for (const auto& e : expected) {
    if (at != 0) {
      ASSERT_EQ(text.substr(at, 1), ",");
      ++at;
    }
    ASSERT_EQ(text.compare(at, std::strlen(e.prefix), e.prefix), 0) << text.substr(at, 80);
    at += std::strlen(e.prefix);
    const size_t end = text.find('"', at);
    ASSERT_NE(end, std::string::npos);
    const std::string base64 = text.substr(at, end - at);
    EXPECT_EQ(base64.find('\n'), std::string::npos);
    const std::string gzip = Utils::Base64Decode(base64);
    ASSERT_GE(gzip.size(), 10u);
    // Magic, deflate, no name or comment, modification time 0.
    EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
    EXPECT_EQ(gzip[2], 8);
    EXPECT_EQ(gzip[3] & 0x18, 0);
    EXPECT_EQ(gzip.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(Gunzip(gzip), "[" + e.group + "]");
    at = end + 1;
    ASSERT_EQ(text.substr(at, 1), "}");
    ++at;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(SrtStatsToJson({}, {}), "");
}

}  // namespace
