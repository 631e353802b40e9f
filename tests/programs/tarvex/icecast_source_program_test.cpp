// Icecast sources on the real server: ffmpeg publishes MP3 and AAC to the
// Icecast interface of "IcecastSettings" as broadcasters' encoders do; each
// source plays as HLS and as the Icecast output with the description it sent
// and the titles of its metadata updates; MP3 over Icecast and over RTMP
// makes packed-audio segments whose ID3 times and EXTINF follow from their
// frames, read by ffprobe; wrong or missing credentials, an
// unknown content type, a mount in use, an application with no outputs and
// a source that never sends audio are turned away with a status and a log
// line; libshout's OPTIONS is answered as Icecast answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "live_http_fixture.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;

class IcecastSourceProgramTest : public test::LiveHttpTest {
 protected:
  // Icecast chunks of 2 s unless default_chunks (the shipped 6 s).
  void StartIcecast(const std::string& extra_conf = "", bool default_chunks = false) {
    do icecast_port_ = test::FreeTcpPort();
    while (icecast_port_ == port_ || icecast_port_ == rtmp_plain_ || icecast_port_ == rtmp_tls_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
                               R"({"app":"radio","duration":2,"login":"caster","password":"s3cret",)"
                               R"("protocols":["HLS","DASH","ICECAST","RTMP"]},)"
                               R"({"app":"open","duration":2,"protocols":["HLS","ICECAST"]},)"
                               R"({"app":"empty","protocols":[]}]},)"
                               R"("IcecastSettings":{"hash":"i1","interfaces":[{"ip":"127.0.0.1","port":)" +
                               std::to_string(icecast_port_) + "}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n" +
                                                std::string(default_chunks ? "" : "icecast_chunk_duration_sec = 2\n") +
                                                extra_conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor(
        [&] { return ListeningWithRtmp() && Logged("icecast sources accepted on 127.0.0.1:" + IcecastPort()); }, 30s))
        << MainLog();
  }
  std::string IcecastPort() const { return std::to_string(icecast_port_); }
  // An encoder sending a tone for 60 s, paced in real time.
  void Source(const std::string& mount, const std::string& codec, const std::string& format,
              const std::string& type, const std::string& user = "caster:s3cret", int seconds = 60) {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "sine", "-c:a", codec, "-b:a", "128k", "-t", std::to_string(seconds), "-content_type", type,
                                 "-ice_name", "Tarvex Radio", "-ice_genre", "Jazz", "-f", format,
                                 "icecast://" + user + "@127.0.0.1:" + IcecastPort() + mount},
        dir_.File("source" + std::to_string(publishers_.size()) + ".out")));
  }
  // The status of a request to the Icecast port sent by curl.
  std::string IcecastStatus(const std::vector<std::string>& options, const std::string& path) {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("http://127.0.0.1:" + IcecastPort() + path);
    return test::Run("/usr/bin/curl", args, 30s).output;
  }
  std::string UpdateTitle(const std::string& mount, const std::string& song, const std::string& user) {
    return IcecastStatus({"-u", user}, "/admin/metadata?mode=updinfo&mount=" + mount + "&song=" + song);
  }
  // What ffmpeg says while it decodes path for that long (its errors).
  test::RunResult PlayFor(const std::string& path, int seconds) {
    return test::Run("/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -i '" + base_ + path +
                                           "' -t " + std::to_string(seconds) + " -f null - 2>&1"},
                     90s);
  }

  // ffmpeg's lines other than the null muxer's notes on repeated decode
  // times. ffmpeg's HLS reader gives the MP3 frames its MP3 reader still
  // holds from one segment (it reads 1024-byte blocks across the boundary)
  // the time of the next segment's ID3 tag, so packed-audio MP3 shows them
  // at some segment starts even when every tag's time is exact: a list of
  // hand-built segments does the same. The segments' own times are checked
  // below, with ffprobe, one segment at a time.
  static std::string DecodeErrors(const std::string& output) {
    std::string kept;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      if (line.find("non monotonically increasing dts to muxer") == std::string::npos) kept += line + "\n";
      start = end + 1;
    }
    return kept;
  }

  int icecast_port_ = 0;
};

TEST_F(IcecastSourceProgramTest, Mp3AndAacSourcesPlayAsHlsAndIcecastWithTheirMetadata) {
  StartIcecast();
  Source("/radio/mp3", "libmp3lame", "mp3", "audio/mpeg");
  Source("/radio/aac", "aac", "adts", "audio/aac");
  struct Case {
    const char* stream;
    const char* codec;
    const char* type;
  };
  const Case cases[] = {{"mp3", "mp3", "audio/mpeg"}, {"aac", "aac", "audio/aacp"}};
  for (const Case& c : cases) {
    ASSERT_EQ(WaitFor200(std::string("/radio/") + c.stream + "/playlist.m3u8", 40s).status, 200)
        << c.stream << MainLog();
  }
  // Both play 20 s through the packager with no decode error, at once.
  std::vector<std::future<test::RunResult>> plays;
  for (const Case& c : cases) {
    plays.push_back(std::async(std::launch::async,
                               [this, &c] { return PlayFor(std::string("/radio/") + c.stream + "/playlist.m3u8", 20); }));
  }
  for (size_t i = 0; i < plays.size(); ++i) {
    const test::RunResult play = plays[i].get();
    EXPECT_EQ(play.exit_code, 0) << cases[i].stream << play.output;
    EXPECT_EQ(DecodeErrors(play.output), "") << cases[i].stream;
    const test::RunResult probe = Probe(std::string("/radio/") + cases[i].stream + "/playlist.m3u8");
    EXPECT_EQ(probe.output.substr(0, probe.output.find('\n') + 1), std::string(cases[i].codec) + "\n")
        << probe.output;
  }

  // A title update of Icecast's admin interface reaches the listeners that
  // ask for metadata, with the description the source gave.
  EXPECT_EQ(UpdateTitle("/radio/mp3", "First+Song", "caster:wrong"), "401");
  EXPECT_EQ(UpdateTitle("/radio/mp3", "First+Song", "caster:s3cret"), "200");
  EXPECT_EQ(UpdateTitle("/radio/none", "First+Song", "caster:s3cret"), "404");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("icecast metadata for [radio/mp3] from 127.0.0.1: 'First Song'"); },
                            10s))
      << MainLog();
  for (const Case& c : cases) {
    const std::string body = dir_.File(std::string("icy-") + c.stream);
    const std::string headers = dir_.File(std::string("icy-h-") + c.stream);
    test::Run("/usr/bin/curl", {"-s", "-m", "6", "-H", "Icy-MetaData: 1", "-D", headers, "-o", body,
                                base_ + "/radio/" + c.stream + "/icecast.audio"},
              30s);
    const std::string head = test::ReadFile(headers);
    // Some 6 s of a 128-kbit/s source reached the listener.
    EXPECT_GT(test::ReadFile(body).size(), 40000u) << c.stream << MainLog();
    EXPECT_NE(head.find(std::string("Content-Type: ") + c.type), std::string::npos) << head;
    EXPECT_NE(head.find("icy-name: Tarvex Radio\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("icy-genre: Jazz\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("icy-metaint: 8192\r\n"), std::string::npos) << head;
    if (std::string(c.stream) == "mp3") {
      EXPECT_NE(test::ReadFile(body).find("StreamTitle='First Song';"), std::string::npos);
    }
  }
  EXPECT_TRUE(Logged("icecast source for [radio/mp3] from 127.0.0.1 publishing MP3")) << MainLog();
  EXPECT_TRUE(Logged("icecast source for [radio/aac] from 127.0.0.1 publishing AAC")) << MainLog();
  EXPECT_EQ(MainLog().find("s3cret"), std::string::npos);
}

// DASH of audio-only sources: every Representation names its
// Initialization Segment (ISO/IEC 23009-1), an MP3 one too, its codecs say
// what the init segment's esds says (RFC 6381 3.3: MPEG-1 audio is
// "mp4a.6B", not MPEG-4 audio's "mp4a.40.34"), and ffmpeg at its defaults
// decodes 20 s of each with no error line.
TEST_F(IcecastSourceProgramTest, Mp3AndAacSourcesPlayAsDash) {
  StartIcecast();
  Source("/radio/mp3", "libmp3lame", "mp3", "audio/mpeg");
  Source("/radio/aac", "aac", "adts", "audio/aac");
  const std::regex initialization("<SegmentTemplate [^>]*initialization=\"(i_[0-9]+\\.m4s)[^\"]*\"");
  const struct {
    const char* stream;
    const char* codecs;
    const char* probed;  // ffprobe's codec_name and codec_tag_string
    uint8_t object_type;  // the esds objectTypeIndication
  } tracks[] = {{"mp3", "mp4a.6B", "mp3,mp4a", 0x6B}, {"aac", "mp4a.40.2", "aac,mp4a", 0x40}};
  for (const auto& track : tracks) {
    const char* stream = track.stream;
    SCOPED_TRACE(stream);
    const std::string path = std::string("/radio/") + stream + "/manifest.mpd";
    test::HttpAnswer mpd;
    ASSERT_TRUE(test::WaitFor([&] {
      mpd = Get(path, 10s);
      return mpd.status == 200 && test::CountOccurrences(mpd.body, "<S ") + test::CountOccurrences(mpd.body, "duration=") > 0;
    }, 40s)) << mpd.status << mpd.body << MainLog();
    std::smatch init;
    ASSERT_TRUE(std::regex_search(mpd.body, init, initialization)) << mpd.body;
    const test::HttpAnswer init_segment = Get(std::string("/radio/") + stream + "/" + init[1].str());
    EXPECT_EQ(init_segment.status, 200);
    EXPECT_NE(init_segment.body.find("moov"), std::string::npos);
    EXPECT_NE(mpd.body.find(std::string("codecs=\"") + track.codecs + "\""), std::string::npos) << mpd.body;
    // esds: ES_Descriptor (3), then the DecoderConfigDescriptor (4) whose
    // first byte is the object type.
    const size_t esds = init_segment.body.find("esds");
    ASSERT_NE(esds, std::string::npos);
    ASSERT_GT(init_segment.body.size(), esds + 19);
    EXPECT_EQ(static_cast<uint8_t>(init_segment.body[esds + 8]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(init_segment.body[esds + 13]), 0x04);
    EXPECT_EQ(static_cast<uint8_t>(init_segment.body[esds + 15]), track.object_type);
    const std::string file = dir_.File(std::string(stream) + "-init.mp4");
    test::WriteFile(file, init_segment.body);
    EXPECT_EQ(test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,codec_tag_string",
                                             "-of", "csv=p=0", file},
                        30s)
                  .output,
              std::string(track.probed) + "\n");
  }
  std::vector<std::future<test::RunResult>> plays;
  for (const char* stream : {"mp3", "aac"}) {
    plays.push_back(std::async(std::launch::async, [this, stream] {
      return PlayFor(std::string("/radio/") + stream + "/manifest.mpd", 20);
    }));
  }
  for (auto& play : plays) {
    const test::RunResult run = play.get();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(DecodeErrors(run.output), "");
  }
}

// The 90-kHz time of a packed-audio segment's ID3 timestamp tag as ffprobe
// prints it (the eight bytes, non-printable ones as \xNN), or -1.
int64_t Id3Timestamp(const std::string& probe) {
  std::smatch match;
  if (!std::regex_search(probe, match, std::regex("transportStreamTimestamp=([^\n]*)\n"))) return -1;
  const std::string text = match[1];
  int64_t value = 0;
  int bytes = 0;
  for (size_t i = 0; i < text.size(); ++bytes) {
    int byte = static_cast<unsigned char>(text[i]);
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      byte = std::stoi(text.substr(i + 2, 2), nullptr, 16);
      i += 4;
    } else if (text.compare(i, 2, "\\\\") == 0) {
      byte = '\\';
      i += 2;
    } else {
      ++i;
    }
    value = value * 256 + byte;
  }
  return bytes == 8 ? value : -1;
}

// MP3 reaching the packager over RTMP and as an Icecast source, and AAC as
// an Icecast source: each packed-audio segment's ID3 time plus its frames'
// duration is the next segment's ID3 time, and its EXTINF is that
// duration.
TEST_F(IcecastSourceProgramTest, PackedAudioSegmentsFollowOnInTimeAndDuration) {
  StartIcecast();
  Source("/radio/mp3", "libmp3lame", "mp3", "audio/mpeg", "caster:s3cret", 150);
  Source("/radio/aac", "aac", "adts", "audio/aac", "caster:s3cret", 150);
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                               "-i", "sine", "-c:a", "libmp3lame", "-b:a", "128k", "-t", "150", "-f", "flv",
                               "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/mp3"},
      dir_.File("rtmp.out")));
  struct Case {
    std::string stream;
    const char* extension;
    int samples;  // a frame's: MPEG-1 Layer III 1152, AAC 1024
  };
  for (const Case& c : {Case{"/radio/mp3", "mp3", 1152}, Case{"/live/mp3", "mp3", 1152}, Case{"/radio/aac", "aac", 1024}}) {
    const std::string& stream = c.stream;
    SCOPED_TRACE(stream);
    const test::HttpAnswer master = WaitFor200(stream + "/playlist.m3u8", 40s);
    ASSERT_EQ(master.status, 200) << MainLog();
    std::smatch chunks;
    ASSERT_TRUE(std::regex_search(master.body, chunks, std::regex("\n(chunks\\.m3u8[^\n]*)\n"))) << master.body;
    // Four segments listed together: three boundaries between them.
    const std::regex entry(std::string("#EXTINF:([0-9.]+),\n(l_[^\n?]*\\.") + c.extension + "[^\n]*)\n");
    std::vector<std::pair<double, std::string>> entries;
    std::string list;
    ASSERT_TRUE(test::WaitFor([&] {
      list = Get(stream + "/" + chunks[1].str()).body;
      entries.clear();
      for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it) {
        entries.emplace_back(std::stod((*it)[1]), (*it)[2]);
      }
      return entries.size() >= 4;
    }, 40s)) << list;
    int64_t previous_end = -1;
    for (const auto& [extinf, uri] : entries) {
      SCOPED_TRACE(uri);
      const test::HttpAnswer segment = Get(stream + "/" + uri);
      ASSERT_EQ(segment.status, 200);
      const std::string path = dir_.File(std::string("segment.") + c.extension);
      test::WriteFile(path, segment.body);
      const std::string probe =
          test::Run("/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-show_entries",
                                         "stream=sample_rate,nb_read_packets:format_tags", "-of", "default=nw=1",
                                         path},
                    60s)
              .output;
      const int64_t time = Id3Timestamp(probe);
      std::smatch rate;
      std::smatch frames;
      ASSERT_TRUE(std::regex_search(probe, rate, std::regex("sample_rate=([0-9]+)\n")) &&
                  std::regex_search(probe, frames, std::regex("nb_read_packets=([0-9]+)\n")))
          << probe;
      ASSERT_GE(time, 0) << probe;
      const double duration_90k = std::stod(frames[1]) * c.samples * 90000 / std::stod(rate[1]);
      if (previous_end >= 0) {
        EXPECT_LE(std::abs(time - previous_end), 1) << probe;
      }
      previous_end = time + std::llround(duration_90k);
      EXPECT_NEAR(extinf, duration_90k / 90000, 0.0015) << list;
    }
    // And the stream plays.
    const test::RunResult play = PlayFor(stream + "/playlist.m3u8", 15);
    EXPECT_EQ(play.exit_code, 0) << play.output;
    EXPECT_EQ(DecodeErrors(play.output), "");
    // A second player over the segment joins: GStreamer's decoded buffers
    // follow on from each other (identity reports any gap or overlap), where
    // ffmpeg's MP3 reader complains of its own re-timed frames. A fault here
    // is a frame or more (23-26 ms); hlsdemux times a segment it joins from
    // the list's EXTINF sums, written to the millisecond, so a reload that
    // comes late on a busy machine may count from another segment and be a
    // millisecond or two off: the bound is 5 ms.
    const test::RunResult gst = test::Run(
        "/bin/sh", {"-c", "timeout -s INT 14 gst-launch-1.0 -m souphttpsrc location=" + base_ + stream +
                              "/playlist.m3u8 ! hlsdemux ! decodebin ! audioconvert ! identity"
                              " check-imperfect-timestamp=true check-imperfect-offset=false ! fakesink sync=true 2>&1;"
                              " true"},
        60s);
    EXPECT_EQ(gst.output.find("ERROR"), std::string::npos) << gst.output;
    size_t joins = 0;
    const std::regex imperfect("imperfect-timestamp, delta=\\(gint64\\)(-?[0-9]+)");
    for (auto it = std::sregex_iterator(gst.output.begin(), gst.output.end(), imperfect);
         it != std::sregex_iterator(); ++it) {
      ++joins;
      EXPECT_LE(std::llabs(std::stoll((*it)[1])), 5000000) << (*it)[0];
    }
    std::printf("%s: GStreamer checked %zu buffer joins\n", stream.c_str(), joins);
  }
}

TEST_F(IcecastSourceProgramTest, RefusedSourcesGetAStatusAndALogLine) {
  StartIcecast();
  Source("/radio/busy", "libmp3lame", "mp3", "audio/mpeg");
  ASSERT_EQ(WaitFor200("/radio/busy/playlist.m3u8", 40s).status, 200) << MainLog();
  const std::string audio = dir_.File("tone.mp3");
  ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine",
                                          "-t", "2", "-c:a", "libmp3lame", "-y", audio},
                      60s)
                .exit_code,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* mount;
    const char* status;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"wrong password", {"-u", "caster:nope", "-H", "Content-Type: audio/mpeg"}, "/radio/r2", "401",
       "wrong user or password"},
      {"no credentials", {"-H", "Content-Type: audio/mpeg"}, "/radio/r2", "401", "no credentials"},
      {"unknown type", {"-u", "caster:s3cret", "-H", "Content-Type: video/mp4"}, "/radio/r2", "415",
       "content type 'video/mp4' is not MP3 or AAC"},
      {"mount in use", {"-u", "caster:s3cret", "-H", "Content-Type: audio/mpeg"}, "/radio/busy", "403",
       "the mount is in use"},
      {"no mount", {"-u", "caster:s3cret", "-H", "Content-Type: audio/mpeg"}, "/radio", "400",
       "no /app/stream mount"},
      // As RTMP and RTSP publishes to it are, with the same reason.
      {"no outputs", {"-H", "Content-Type: audio/mpeg"}, "/empty/r2", "403", "application 'empty' has no outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"-X", "PUT", "--data-binary", "@" + audio};
    options.insert(options.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(IcecastStatus(options, c.mount), c.status);
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 10s)) << MainLog();
  }
  EXPECT_EQ(IcecastStatus({"-X", "DELETE"}, "/radio/r2"), "405");
  // A client's mistake, not the server's failure.
  EXPECT_TRUE(Logged("W: icecast request for [radio/r2] from 127.0.0.1 refused with 401: wrong user or password"))
      << MainLog();
  EXPECT_FALSE(Logged("E: icecast")) << MainLog();

  // The refusal reads as such by hand, the reason in the answer's body.
  {
    test::RawClient by_hand(icecast_port_);
    ASSERT_TRUE(by_hand.Send("SOURCE /empty/x HTTP/1.0\r\nAuthorization: Basic c291cmNlOng=\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n"));
    bool closed = false;
    const std::string reply = by_hand.ReadFor(10s, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\napplication 'empty' has no outputs ("), std::string::npos) << reply;
    EXPECT_TRUE(closed) << reply;
  }
  // Credentials that are no Base64 of user:password are refused at once,
  // where the application asks for a login and where it does not.
  for (const char* mount : {"/radio/r3", "/open/r3"}) {
    SCOPED_TRACE(mount);
    test::RawClient malformed(icecast_port_);
    ASSERT_TRUE(malformed.Send(std::string("SOURCE ") + mount +
                               " HTTP/1.0\r\nAuthorization: Basic !!!###\r\nContent-Type: audio/mpeg\r\n\r\n"));
    bool closed = false;
    const std::string reply = malformed.ReadFor(3s, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm="), std::string::npos) << reply;
    EXPECT_TRUE(closed) << reply;
  }
  EXPECT_TRUE(Logged("W: icecast request for [open/r3] from 127.0.0.1 refused with 401: malformed Basic credentials"))
      << MainLog();
  // libshout's question before each connect and title update: Icecast's
  // answer, and no refusal.
  {
    test::RawClient options(icecast_port_);
    ASSERT_TRUE(options.Send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: libshout/2.4.6\r\n"
                             "Connection: Upgrade\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n\r\n"));
    const std::string reply = options.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nAllow: GET, OPTIONS, PUT, SOURCE\r\n"), std::string::npos) << reply;
    EXPECT_FALSE(Logged("method OPTIONS")) << MainLog();
  }

  // ffmpeg and libshout's ezstream on the mount in use: Icecast's 403,
  // which both report as a refusal.
  const test::RunResult second = test::Run(
      "/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -re -i " + audio +
                            " -c copy -content_type audio/mpeg -f mp3 icecast://caster:s3cret@127.0.0.1:" +
                            IcecastPort() + "/radio/busy 2>&1"},
      60s);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.output.find("403 Forbidden"), std::string::npos) << second.output;
  if (test::FileExists("/usr/bin/ezstream")) {
    const std::string config = dir_.File("ezstream.xml");
    // libshout reports any refusal as "Login failed", whatever the status
    // and body.
    for (const char* mount : {"/radio/busy", "/empty/ez"}) {
      SCOPED_TRACE(mount);
      test::WriteFile(config, "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname>"
                              "<port>" + IcecastPort() +
                                  "</port><user>caster</user><password>s3cret</password></server></servers>"
                                  "<streams><stream><mountpoint>" + mount + "</mountpoint><format>MP3</format>"
                                  "</stream></streams><intakes><intake><filename>" + audio +
                                  "</filename></intake></intakes></ezstream>\n");
      const test::RunResult ezstream = test::Run(
          "/bin/sh", {"-c", "chmod 600 " + config + " && exec /usr/bin/ezstream -c " + config + " 2>&1"}, 60s);
      EXPECT_NE(ezstream.exit_code, 0) << ezstream.output;
      EXPECT_NE(ezstream.output.find("Login failed"), std::string::npos) << ezstream.output;
    }
    EXPECT_TRUE(Logged("icecast request for [empty/ez] from 127.0.0.1 refused with 403: application 'empty' has no "
                       "outputs"))
        << MainLog();
  }
  // The refused sources registered nothing; the busy mount still plays.
  EXPECT_EQ(Get("/radio/r2/playlist.m3u8").status, 404);
  EXPECT_EQ(Get("/radio/busy/playlist.m3u8").status, 200);
  EXPECT_EQ(MainLog().find("s3cret"), std::string::npos);

  // A source that goes quiet after its request is let go as an idle RTMP
  // publisher would be (three checks ten seconds apart), and its stream
  // with it.
  test::RawClient quiet(icecast_port_);
  ASSERT_TRUE(quiet.Send("SOURCE /open/quiet ICE/1.0\r\nContent-Type: audio/mpeg\r\n\r\n"));
  EXPECT_EQ(quiet.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("icecast source for [open/quiet] from 127.0.0.1 publishing MP3"); },
                            10s));
  bool closed = false;
  quiet.Read(45s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Logged("icecast connection for [open/quiet] from 127.0.0.1 inactive, closing")) << MainLog();
}

// Encoders that send "source", Icecast's own source user, with the
// application's publish password publish; libshout (ezstream) does so when
// no user is configured.
TEST_F(IcecastSourceProgramTest, IcecastSourceUserPublishes) {
  StartIcecast();
  Source("/radio/src", "libmp3lame", "mp3", "audio/mpeg", "source:s3cret");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("icecast source for [radio/src] from 127.0.0.1 publishing MP3"); },
                            30s))
      << MainLog();
  if (test::FileExists("/usr/bin/ezstream")) {
    const std::string audio = dir_.File("tone.mp3");
    ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine",
                                            "-t", "20", "-c:a", "libmp3lame", "-y", audio},
                        60s)
                  .exit_code,
              0);
    const std::string config = dir_.File("ezstream.xml");
    test::WriteFile(config, "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                                IcecastPort() +
                                "</port><password>s3cret</password></server></servers>"
                                "<streams><stream><mountpoint>/radio/ez</mountpoint><format>MP3</format></stream>"
                                "</streams><intakes><intake><filename>" + audio +
                                "</filename></intake></intakes></ezstream>\n");
    test::ChildProcess ezstream("/bin/sh", {"-c", "chmod 600 " + config + " && exec /usr/bin/ezstream -c " + config},
                                dir_.File("ezstream.out"));
    EXPECT_TRUE(test::WaitFor([&] { return Logged("icecast source for [radio/ez] from 127.0.0.1 publishing MP3"); },
                              30s))
        << MainLog() << test::ReadFile(dir_.File("ezstream.out"));
    ezstream.Signal(SIGTERM);
    // Its OPTIONS before the connect was answered, not refused.
    EXPECT_FALSE(Logged("method OPTIONS")) << MainLog();
  }
}

// Hostile sources: framing the server cannot follow gets 400 (RFC 9112
// 6.3), a body that is not the type announced (MP3 when none is) 415, a
// mount too long 400; each answer reaches a client still sending, and
// registers nothing.
TEST_F(IcecastSourceProgramTest, HostileSourcesGetTheirStatus) {
  StartIcecast();
  const std::string audio = dir_.File("tone.mp3");
  ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine",
                                          "-t", "10", "-c:a", "libmp3lame", "-y", audio},
                      60s)
                .exit_code,
            0);
  const std::string mp3 = test::ReadFile(audio);
  std::string random(20 << 20, '\0');
  uint32_t state = 12345;
  for (char& byte : random) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  auto chunked = [](const std::string& size_line, const std::string& data) {
    return size_line + "\r\n" + data + "\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    const std::string* body;
    const char* status;
    const char* logged;
  };
  const std::string none;
  const std::string bad_chunk = chunked("zz", mp3.substr(0, 4096));
  const std::string good_chunks = chunked("1000", mp3.substr(0, 4096)) + chunked("1000", mp3.substr(4096, 4096));
  const Case cases[] = {
      {"random bytes and no type", "SOURCE /open/rnd ICE/1.0\r\n\r\n", &random, "415",
       "the body is not MP3 as announced"},
      {"MP3 announced as AAC", "PUT /open/aac HTTP/1.1\r\nContent-Type: audio/aac\r\n\r\n", &mp3, "415",
       "the body is MP3, not ADTS AAC as announced"},
      {"length beyond 64 bits",
       "PUT /open/big HTTP/1.1\r\nContent-Type: audio/mpeg\r\nContent-Length: 18446744073709551616\r\n\r\n", &mp3,
       "400", "Content-Length is not one plain number"},
      {"negative length", "PUT /open/neg HTTP/1.1\r\nContent-Type: audio/mpeg\r\nContent-Length: -5\r\n\r\n",
       &none, "400", "Content-Length is not one plain number"},
      {"chunk size zz", "PUT /open/zz HTTP/1.1\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
       &bad_chunk, "400", "bad chunk size 'zz'"},
      {"unknown transfer coding",
       "PUT /open/gz HTTP/1.1\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: gzip\r\n\r\n", &mp3, "501",
       "transfer coding other than chunked"},
      {"mount of 10 KB", "PUT /open/" + std::string(10240, 'm') + " HTTP/1.1\r\nContent-Type: audio/mpeg\r\n\r\n",
       &mp3, "400", "mount longer than 256 bytes"},
      {"MP3 of a given length",
       "PUT /open/sized HTTP/1.1\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(mp3.size()) +
           "\r\n\r\n",
       &mp3, "200", "icecast source for [open/sized] from 127.0.0.1 publishing MP3"},
      {"chunked MP3", "PUT /open/chunks HTTP/1.1\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
       &good_chunks, "200", "icecast source for [open/chunks] from 127.0.0.1 publishing MP3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient client(icecast_port_);
    ASSERT_TRUE(client.ok());
    // The head and the body at once, as a client that does not wait: the
    // answer waits for the first frames only when audio came with the
    // head (a client that waits for the answer gets it at once).
    const size_t first = std::min<size_t>(c.body->size(), 65536);
    client.Send(c.head + c.body->substr(0, first));
    for (size_t at = first; at < c.body->size(); at += 65536) {
      if (!client.Send(c.body->substr(at, 65536))) break;
    }
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.0 ") + c.status + " ", 0), 0u) << reply;
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 10s)) << MainLog();
  }
  EXPECT_EQ(Get("/open/rnd/playlist.m3u8").status, 404);
  EXPECT_EQ(MainLog().find(std::string(100, 'm')), std::string::npos);
}

// A listener of a new source is served at once, not answered 404 until the
// first chunk, and stays close to live; one arriving later gets a first
// burst of a few seconds, not the whole ring (2-s chunks here, 128 kbit/s:
// 16000 bytes a second).
TEST_F(IcecastSourceProgramTest, ListenersAreServedAtOnceAndStayNearLive) {
  StartIcecast();
  Source("/radio/now", "libmp3lame", "mp3", "audio/mpeg");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("icecast source for [radio/now] from 127.0.0.1 publishing MP3"); },
                            30s))
      << MainLog();
  const auto started = std::chrono::steady_clock::now();
  const std::string first = dir_.File("first.mp3");
  auto listen = [&](const std::string& file, const char* seconds) {
    return test::Run("/usr/bin/curl", {"-s", "-m", seconds, "-o", file, "-w", "%{http_code} %{time_starttransfer}",
                                       base_ + "/radio/now/icecast.audio"},
                     60s)
        .output;
  };
  const std::string answer = listen(first, "16");
  const double listened =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
  const double first_audio = std::stod(answer.substr(4));
  const double received = static_cast<double>(test::ReadFile(first).size()) / 16000;
  std::printf("first listener: audio after %.2f s, %.1f s of audio in %.1f s\n", first_audio, received, listened);
  // The first chunk, once complete (2 s), with its packaging.
  EXPECT_LE(first_audio, 3.0);
  EXPECT_GE(received, listened - 5) << MainLog();

  const std::string late = dir_.File("late.mp3");
  const std::string late_answer = listen(late, "1");
  const double burst = static_cast<double>(test::ReadFile(late).size()) / 16000;
  std::printf("late listener: %.1f s of audio in its first second\n", burst);
  EXPECT_EQ(late_answer.substr(0, 4), "200 ") << late_answer;
  // 64 KiB (4 s here) and the second itself; the whole ring (four chunks)
  // and more before.
  EXPECT_GT(burst, 0.5);
  EXPECT_LE(burst, 6.5);
}

// At the shipped 6-s chunks a listener hears the source as it sends, not
// in chunk-sized lumps: audio within 2 s of the source's start, no wait of
// a second between reads, within 5 s of live, metadata blocks every
// icy-metaint bytes throughout; one joining later gets a first burst of
// about 64 KiB (Icecast's burst-size) that starts on a frame, and both
// decode without an error line.
TEST_F(IcecastSourceProgramTest, ListenersFollowTheSourceAsItSendsAtTheDefaultChunks) {
  StartIcecast("", true);
  const auto epoch = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double source_start = epoch();
  Source("/radio/pace", "libmp3lame", "mp3", "audio/mpeg", "caster:s3cret", 60);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("icecast source for [radio/pace] from 127.0.0.1 publishing MP3"); },
                            30s))
      << MainLog();
  struct Heard {
    std::map<std::string, std::string> values;
    double Number(const std::string& key) const {
      auto it = values.find(key);
      return it == values.end() ? -1 : std::atof(it->second.c_str());
    }
    std::string Text(const std::string& key) const {
      auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    }
  };
  auto listen = [this](const std::string& name, int seconds, bool metadata, double since) {
    const test::RunResult run = test::Run(
        "/usr/bin/python3",
        {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/icecast_pacing_reader.py",
         base_ + "/radio/pace/icecast.audio", std::to_string(seconds), metadata ? "1" : "0", dir_.File(name),
         std::to_string(since)},
        std::chrono::seconds(seconds + 30));
    Heard heard;
    const std::regex pair("(\\w+)=(\\S+)");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), pair), end; it != end; ++it) {
      heard.values[(*it)[1].str()] = (*it)[2].str();
    }
    heard.values["output"] = run.output;
    return heard;
  };
  auto first = std::async(std::launch::async, [&] { return listen("first.mp3", 22, true, source_start); });
  // A title halfway, which the first listener's blocks carry from then on.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(UpdateTitle("/radio/pace", "Pace+Song", "caster:s3cret"), "200");
  std::this_thread::sleep_for(6s);
  const double late_start = epoch();
  const Heard late = listen("late.mp3", 8, false, late_start);
  const Heard heard = first.get();
  const std::string& output = heard.values.at("output");
  std::printf("first listener: %s", output.c_str());
  std::printf("late listener: %s", late.values.at("output").c_str());

  ASSERT_EQ(heard.Text("status"), "200") << output << MainLog();
  EXPECT_EQ(heard.Text("metaint"), "8192") << output;
  EXPECT_EQ(heard.Text("bad"), "-") << output;
  EXPECT_GE(heard.Number("first"), 0) << output;
  EXPECT_LE(heard.Number("first"), 2.0) << output;
  EXPECT_LE(heard.Number("gap"), 1.0) << output;
  // Blocks at every interval of what came (the reader checks their text
  // where they fall), the new title among them.
  EXPECT_GE(heard.Number("blocks"), std::floor(heard.Number("audio") / 8192) - 1) << output;
  EXPECT_GE(heard.Number("titled"), 1) << output;
  const test::RunResult probe =
      test::Run("/usr/bin/ffprobe",
                {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", dir_.File("first.mp3")}, 60s);
  const double decoded = std::atof(probe.output.c_str());
  const double behind = heard.Number("end") - decoded;
  std::printf("first listener: %.2f s decoded by %.2f s after the source started: %.2f s behind live\n", decoded,
              heard.Number("end"), behind);
  // The listener joined at the source's start, so its audio starts there.
  EXPECT_LE(behind, 5.0) << output << probe.output;
  EXPECT_GT(decoded, 10.0) << probe.output;

  ASSERT_EQ(late.values.at("status"), "200") << late.values.at("output");
  EXPECT_LE(late.Number("gap"), 1.0) << late.values.at("output");
  // 64 KiB, and what came during that second (16000 bytes a second; a
  // second more for a source or a machine that sends in bursts). Whole
  // chunks gave 12 s here.
  EXPECT_GE(late.Number("first_second"), 32768) << late.values.at("output");
  EXPECT_LE(late.Number("first_second"), 65536 + 2 * 16000) << late.values.at("output");
  const std::string late_audio = test::ReadFile(dir_.File("late.mp3"));
  ASSERT_GE(late_audio.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(late_audio[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(late_audio[1]) & 0xE0, 0xE0);
  // Behind live by its burst (what its first second held beyond the
  // second itself) and by what it fell back after that.
  const double burst = late.Number("first_second") / 16000 - 1.0;
  const double fell_back = (late.Number("end") - late.Number("first") - 1.0) -
                           (late.Number("audio") - late.Number("first_second")) / 16000;
  const double late_behind = burst + fell_back;
  std::printf("late listener: about %.2f s behind live\n", late_behind);
  EXPECT_LE(late_behind, 5.0) << late.values.at("output");
  for (const char* file : {"first.mp3", "late.mp3"}) {
    const test::RunResult decode = test::Run(
        "/bin/sh", {"-c", std::string("exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -i '") + dir_.File(file) +
                              "' -f null - 2>&1"},
        60s);
    EXPECT_EQ(decode.exit_code, 0) << file << decode.output;
    EXPECT_EQ(decode.output, "") << file;
  }
}

}  // namespace
