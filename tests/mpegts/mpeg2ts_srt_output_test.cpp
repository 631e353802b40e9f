// The SRT outputs' rules that need no connection: which source lists are a
// "{STREAM_ID}" template, host:port parsing, and when a listen-mode output's
// listening socket must be replaced.
#include <gtest/gtest.h>

#include "core/live/live_ring_settings.h"
#include "mpegts/mpeg2ts_srt_server_thread.h"

namespace {

Mpeg2tsOutputSource Source(const std::string& app, const std::string& stream) {
  Mpeg2tsOutputSource source;
  source.app = app;
  source.stream = stream;
  source.pmt_pid = 4096;
  source.v_pid = 256;
  source.a_pid = 257;
  return source;
}

Mpeg2tsOutputSettings Listen(std::vector<Mpeg2tsOutputSource> sources) {
  Mpeg2tsOutputSettings output;
  output.id = "s1";
  output.ip = "127.0.0.1";
  output.port = 9000;
  output.protocol = kMpeg2tsOutputSrt;
  output.send_mode = kMpeg2tsSendListen;
  output.src = std::move(sources);
  return output;
}

TEST(Mpeg2tsSrtOutputTest, StreamIdTemplate) {
  struct Case {
    std::vector<Mpeg2tsOutputSource> sources;
    bool is_template;
  };
  const Case cases[] = {
      {{Source("{STREAM_ID}", "{STREAM_ID}")}, true},
      {{Source(" \t{STREAM_ID}\r\n", "\n{STREAM_ID} ")}, true},
      {{Source("{STREAM_ID}", "cam")}, false},
      {{Source("{stream_id}", "{stream_id}")}, false},
      {{Source("{STREAM_ID}", "{STREAM_ID}"), Source("{STREAM_ID}", "{STREAM_ID}")}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(IsStreamIdTemplate(Listen(cases[i].sources)), cases[i].is_template) << "case " << i;
  }
}

TEST(Mpeg2tsSrtOutputTest, HostPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"10.0.0.2:9000", true, "10.0.0.2", 9000},
      {"10.0.0.3", false, "", 0},
      {"name.example:1", true, "name.example", 1},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ParseHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(Mpeg2tsSrtOutputTest, ListenServerKeepsItsSocketOnlyForCompatibleChanges) {
  Mpeg2tsUDPSenderManager manager;
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "cam", "test", false, 1, LiveRingSettings{});
  const Mpeg2tsBaseSrtServer::StreamMap streams = {{"live/cam", ring}};
  const Mpeg2tsOutputSettings plain = Listen({Source("live", "cam")});
  const Mpeg2tsOutputSettings templated = Listen({Source("{STREAM_ID}", "{STREAM_ID}")});

  Mpeg2tsBaseSrtServer server(nullptr, plain, streams, &manager);
  EXPECT_FALSE(server.HasNoSource());
  Mpeg2tsOutputSettings faster = plain;
  faster.mux_rate = 3000;
  EXPECT_TRUE(server.ApplySettings(faster, streams));
  // The stream goes: nothing to send, the socket should go too.
  EXPECT_TRUE(server.ApplySettings(faster, {}));
  EXPECT_TRUE(server.HasNoSource());
  Mpeg2tsOutputSettings moved = plain;
  moved.port = 9001;
  EXPECT_FALSE(server.ApplySettings(moved, streams));
  EXPECT_FALSE(server.ApplySettings(templated, streams)) << "a template serves its callers differently";

  // A template listens without any stream registered.
  Mpeg2tsBaseSrtServer any(nullptr, templated, {}, &manager);
  EXPECT_TRUE(any.IsTemplate());
  EXPECT_FALSE(any.HasNoSource());
}

}  // namespace
