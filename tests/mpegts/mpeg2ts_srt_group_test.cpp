// Bonded SRT outputs against the stand-in libsrt: Debian's libsrt exports
// the group calls but is built without bonding, so which endpoints join the
// group, how the group is opened and what a send tells about its members
// are checked through the calls the stand-in records.
#include <gtest/gtest.h>

#include "core/live/live_ring_settings.h"
#include "core/live/rtmp_stream_buffer.h"
#include "mpegts/mpeg2ts_srt_sender.h"
#include "srt/lib/srt_selector.h"
#include "srt/lib/srt_stub_library.h"
#include "support/main_log.h"

namespace {

Mpeg2tsOutputSettings Bonded(const std::map<std::string, std::string>& extra = {}) {
  Mpeg2tsOutputSettings output;
  output.id = "g1";
  output.ip = "127.0.0.1";
  output.port = 9000;
  output.protocol = kMpeg2tsOutputSrt;
  output.send_mode = kMpeg2tsSendPush;
  Mpeg2tsOutputSource source;
  source.app = "live";
  source.stream = "cam";
  source.pmt_pid = 4096;
  source.v_pid = 256;
  source.a_pid = 257;
  output.src.push_back(source);
  output.parameters = {{"srt-bonding-enabled", "true"}, {"srt-group-type", "broadcast"}};
  for (const auto& [name, value] : extra) output.parameters[name] = value;
  return output;
}

class SrtGroupOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.built());
    ASSERT_TRUE(stub_.Load());
    stub_.Clear();
    ring_ = std::make_shared<RtmpStreamBuffer>("live", "cam", "test", false, 1, LiveRingSettings{});
    streams_ = {{"live/cam", ring_}};
  }
  void TearDown() override { ResetSrtLibraryForTesting(); }

  template <typename Function>
  Function* Stub(const char* name) const {
    return stub_.Get<Function>(name);
  }

  test::SrtStubLibrary stub_;
  RtmpStreamBufferPtr ring_;
  Mpeg2tsBaseSender::StreamMap streams_;
};

TEST_F(SrtGroupOutput, EndpointsAreTheTargetAndEveryWellFormedNode) {
  test::MainLog log;
  OS::SrtBasedSelector selector;
  // The blank piece is dropped, the node without a port never joins.
  Mpeg2tsSrtSender sender(Bonded({{"srt-group-nodes", "127.0.0.1:9001, ,10.0.0.3,\t127.0.0.2:9002\r\n"}}), &selector,
                          streams_);
  ASSERT_TRUE(sender.Open()) << stub_.Calls();
  EXPECT_EQ(sender.GetState(), kMpeg2tsSenderConnecting);
  EXPECT_EQ(sender.GetDescription(), "to 'srt://127.0.0.1:9000 srt://127.0.0.1:9001 srt://127.0.0.2:9002' mode='push'");
  const std::string calls = stub_.Calls();
  EXPECT_NE(calls.find("create_group type=1;"), std::string::npos) << calls;
  EXPECT_NE(calls.find("n=3;member family=2 port=9000;member family=2 port=9001;member family=2 port=9002;"),
            std::string::npos)
      << calls;
  const std::string text = log.Text();
  for (int member : {500, 501, 502}) {
    EXPECT_NE(text.find("sock=" + std::to_string(member) + " state=connecting"), std::string::npos) << text;
  }
}

TEST_F(SrtGroupOutput, OpenRefusals) {
  struct Case {
    const char* name;
    Mpeg2tsOutputSettings settings;
    bool fail_connect;
    const char* logged;  // nullptr: nothing at error level
  };
  Mpeg2tsOutputSettings listen = Bonded();
  listen.send_mode = kMpeg2tsSendListen;
  Mpeg2tsOutputSettings rendezvous = Bonded();
  rendezvous.send_mode = kMpeg2tsSendRendezvous;
  const Case cases[] = {
      {"listen", listen, false, nullptr},
      {"rendezvous", rendezvous, false, nullptr},
      // Only the lower-case names make a group.
      {"capitalised type", Bonded({{"srt-group-type", "Broadcast"}}), false, nullptr},
      {"no type", [] {
         Mpeg2tsOutputSettings s = Bonded();
         s.parameters.erase("srt-group-type");
         return s;
       }(),
       false, nullptr},
      {"connect fails", Bonded(), true, "failed to connect srt group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MainLog log;
    OS::SrtBasedSelector selector;
    Stub<void(int)>("stub_group_fail_connect")(c.fail_connect ? 1 : 0);
    {
      Mpeg2tsSrtSender sender(c.settings, &selector, streams_);
      EXPECT_FALSE(sender.Open());
      EXPECT_EQ(sender.GetState(), kMpeg2tsSenderFailed);
    }
    const std::string text = log.Text();
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
  }
}

TEST_F(SrtGroupOutput, SendsEachMessageToTheGroupAndLogsMemberChanges) {
  test::MainLog log;
  OS::SrtBasedSelector selector;
  Mpeg2tsSrtSender sender(Bonded({{"srt-group-nodes", "127.0.0.1:9001"}}), &selector, streams_);
  ASSERT_TRUE(sender.Open());
  stub_.Clear();
  Stub<void(int, int)>("stub_group_flip_on_send")(1, 5);
  std::vector<uint8_t> packets(3000, 0x47);
  sender.MutableOutput().Append(packets.data(), uint32_t(packets.size()));
  ASSERT_TRUE(sender.SendPending());
  // Two whole seven-packet messages, each with both members' data; the rest
  // waits for more packets.
  const std::string calls = stub_.Calls();
  size_t sends = 0;
  for (size_t at = calls.find("n=1316 members=2;"); at != std::string::npos; at = calls.find("n=1316 members=2;", at + 1)) {
    ++sends;
  }
  EXPECT_EQ(sends, 2u) << calls;
  EXPECT_EQ(sender.GetOutput().Size(), 368u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("sock=501 state=connecting=>connected"), std::string::npos) << text;
  EXPECT_EQ(text.find("sock=500 state=connecting=>"), std::string::npos) << text;
}

TEST_F(SrtGroupOutput, WithoutGroupSupportTheOpenSaysSo) {
  ResetSrtLibraryForTesting();
  test::SrtStubLibrary partial({"NO_GROUP_DATA"});
  ASSERT_TRUE(partial.built());
  ASSERT_TRUE(partial.Load());
  test::MainLog log;
  OS::SrtBasedSelector selector;
  Mpeg2tsSrtSender sender(Bonded(), &selector, streams_);
  EXPECT_FALSE(sender.Open());
  EXPECT_NE(log.Text().find("srt built without group support. please install srt with group support"),
            std::string::npos)
      << log.Text();
}

}  // namespace
