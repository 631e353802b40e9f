// The MP4 export session over a socketpair, against an archive of real
// H.264/AAC segments stored in a scratch directory: the file it streams
// (checked box by box and by ffprobe/ffmpeg), the silent frames it puts
// into audio gaps, the refusals before the header, and the length it keeps
// when the archive changes between its two passes.
#include "dvr/dvr_content_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/access_log_entry.h"
#include "core/net/peer_socket.h"
#include "core/server/server.h"
#include "dvr_archive_fixture.h"
#include "formats/aac_frames.h"
#include "platform/selector.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

constexpr uint64_t kT0 = 1700000000000;  // ms
constexpr uint64_t kStart = kT0 / 1000;

uint32_t U32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t U64(const std::string& s, size_t at) { return (uint64_t(U32(s, at)) << 32) | U32(s, at + 4); }

// The segment's sidx earliest_presentation_time (version 1).
uint64_t Ept(const std::string& segment) { return U64(segment, segment.find("sidx") + 16); }
std::string WithEpt(std::string segment, uint64_t ept) {
  const size_t at = segment.find("sidx") + 16;
  for (int i = 0; i < 8; ++i) segment[at + i] = static_cast<char>(ept >> (56 - 8 * i));
  return segment;
}

// Boxes of a buffer by path, as the export's reader would see them.
struct Box {
  size_t offset;
  uint64_t size;
};
class BoxMap {
 public:
  explicit BoxMap(const std::string& data, size_t begin = 0, size_t end = std::string::npos) : data_(data) {
    Walk(begin, end == std::string::npos ? data.size() : end, "");
  }
  std::vector<std::string> top;  // top-level types in order
  bool ok = true;
  bool Has(const std::string& path) const { return boxes_.count(path) != 0; }
  Box Get(const std::string& path) const {
    auto it = boxes_.find(path);
    if (it == boxes_.end()) {
      ADD_FAILURE() << "no box " << path;
      return {0, 0};
    }
    return it->second;
  }
  // The rows of a table box (after its count), as 32-bit words.
  std::vector<uint32_t> Words(const std::string& path, size_t skip = 16) const {
    const Box box = Get(path);
    std::vector<uint32_t> words;
    for (size_t at = box.offset + skip; at + 4 <= box.offset + box.size; at += 4) words.push_back(U32(data_, at));
    return words;
  }

 private:
  void Walk(size_t begin, size_t end, const std::string& prefix) {
    size_t pos = begin;
    while (pos + 8 <= end) {
      uint64_t size = U32(data_, pos);
      size_t header = 8;
      if (size == 1) {
        size = U64(data_, pos + 8);
        header = 16;
      }
      const std::string type = data_.substr(pos + 4, 4);
      if (size < header || pos + size > end) {
        ok = false;
        return;
      }
      if (prefix.empty()) top.push_back(type);
      std::string key = prefix + type;
      for (int n = 2; boxes_.count(key) != 0; ++n) key = prefix + type + "#" + std::to_string(n);
      boxes_[key] = {pos, size};
      size_t inner = 0;
      if (type == "moov" || type == "trak" || type == "edts" || type == "mdia" || type == "minf" || type == "dinf" ||
          type == "stbl") {
        inner = 8;
      } else if (type == "stsd") {
        inner = 16;
      } else if (type == "mp4a") {
        inner = 36;
      }
      if (inner != 0) Walk(pos + inner, pos + size, key + "/");
      pos += size;
    }
    if (pos != end) ok = false;
  }
  const std::string& data_;
  std::map<std::string, Box> boxes_;
};

// The export's reads over one archive of this test.
class ArchiveSource : public IDvrExportSource {
 public:
  explicit ArchiveSource(std::shared_ptr<DvrArchive> archive) : archive_(std::move(archive)) {}
  bool GetSegmentsInRange(const std::string& stream, uint64_t start, uint64_t end, std::vector<DvrExportSpan>& video,
                          std::vector<DvrExportSpan>& audio) override {
    if (stream != "app/stream") return false;
    std::lock_guard<std::mutex> guard(archive_->GetMutex());
    return archive_->GetSegmentsInRange(start, end, video, audio);
  }
  bool GetSegment(DvrSegmentRef& out, const std::string& stream, uint32_t kind, uint32_t period,
                  uint64_t start) override {
    ++lookups;
    if (refuse && refuse(kind, start)) return false;
    if (redirect) start = redirect(kind, start);
    std::lock_guard<std::mutex> guard(archive_->GetMutex());
    return stream == "app/stream" && archive_->GetSegment(out, kind, period, start);
  }
  // Set by a test to make segments disappear or change.
  std::function<bool(uint32_t kind, uint64_t start)> refuse;
  std::function<uint64_t(uint32_t kind, uint64_t start)> redirect;
  int lookups = 0;

 private:
  std::shared_ptr<DvrArchive> archive_;
};

struct Reply {
  std::string head;
  std::string body;
  bool complete = false;  // the session ended by itself
  std::shared_ptr<AccessLogEntry> entry;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

class Dispatch : public OS::ISelectorEventHandler {
 public:
  explicit Dispatch(DvrContentSender* session) : session_(session) {}
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override { session_->OnSocketEvent(fd, events, now); }

 private:
  DvrContentSender* session_;
};

// Runs one export to its end as the management thread would, reading the
// client's end as it goes. before_wait runs once per round.
Reply Export(std::shared_ptr<IDvrExportSource> source, const std::string& query,
             const std::function<void(DvrContentSender&, int client)>& before_wait = nullptr) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto socket = std::make_shared<PeerSocket>(fds[0], "manage");
  const int client = fds[1];
  OS::SelectBasedSelector selector;
  Reply reply;
  reply.entry = std::make_shared<AccessLogEntry>(true);
  std::string all;
  auto drain = [&] {
    char buffer[65536];
    for (int i = 0; i < 10000; ++i) {
      const ssize_t n = recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
  };
  {
    DvrContentSender session(selector, socket, "app/stream", "/manage/dvr/export_mp4/app/stream" + query, reply.entry,
                             source);
    Dispatch dispatch(&session);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 200000 && std::chrono::steady_clock::now() < deadline; ++round) {
      if (before_wait) before_wait(session, client);
      if (!session.IsIdle()) session.ProcessPendingWork();
      if (session.IsFinished() && round > 0) {
        reply.complete = true;
        break;
      }
      selector.Wait(&dispatch, session.IsIdle() ? 50 : 5);
      drain();
      if (session.IsFinished()) {
        reply.complete = true;
        break;
      }
    }
  }
  drain();
  close(client);
  const size_t end = all.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.head = all.substr(0, end + 2);
    reply.body = all.substr(end + 4);
  } else {
    reply.body = all;
  }
  return reply;
}

std::string ProbeStreams(const test::TempDir& dir, const std::string& file) {
  return test::Run("/usr/bin/ffprobe",
                   {"-v", "error", "-show_entries", "stream=codec_name,duration", "-of", "csv=p=0", dir.File(file)})
      .output;
}

class DvrExportSenderTest : public dvrtest::ArchiveTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dvrtest::RealMedia().video.empty());
    archive_ = Open(dvrtest::Settings(1));
  }
  static std::shared_ptr<DvrStreamProperties> AudioProps() {
    auto props = dvrtest::AudioProps();
    props->timescale = 1000;  // the segmenter keeps FLV's millisecond clock
    return props;
  }
  bool StoreInit(uint32_t kind, const std::string& bytes, uint64_t time) {
    return archive_->AddSegment(kind, dvrtest::Bytes(bytes), static_cast<uint32_t>(bytes.size()), time, 0, 0,
                                kind == kDvrVideoInit ? dvrtest::VideoProps() : AudioProps(), 0, 0, nullptr, nullptr);
  }
  bool Store(uint32_t kind, const std::string& bytes, uint64_t time, uint64_t duration) {
    return archive_->AddSegment(kind, dvrtest::Bytes(bytes), static_cast<uint32_t>(bytes.size()), time, Ept(bytes),
                                duration, nullptr, 0, 0, nullptr, nullptr);
  }
  // A period of the real media: video and/or audio, audio segments
  // optionally changed by patch (index, bytes) first.
  void StorePeriod(uint64_t time, bool video, bool audio,
                   const std::function<std::string(size_t, const std::string&)>& patch = nullptr,
                   const std::string& video_init = std::string()) {
    const dvrtest::Media& media = dvrtest::RealMedia();
    if (video) {
      ASSERT_TRUE(StoreInit(kDvrVideoInit, video_init.empty() ? media.video_init : video_init, time));
    }
    if (audio) {
      ASSERT_TRUE(StoreInit(kDvrAudioInit, media.audio_init, time));
    }
    for (size_t i = 0; i < media.video.size(); ++i) {
      const uint64_t at = time + 2000 * i;
      if (video) {
        ASSERT_TRUE(Store(kDvrVideoSegment, media.video[i], at, 2000));
      }
      if (audio) {
        const std::string bytes = patch ? patch(i, media.audio[i]) : media.audio[i];
        ASSERT_TRUE(Store(kDvrAudioSegment, bytes, at, 2005));
      }
    }
  }
  std::shared_ptr<ArchiveSource> Source() { return std::make_shared<ArchiveSource>(archive_); }
  std::string Range(uint64_t start, uint64_t end) const {
    return "?start=" + std::to_string(start) + "&end=" + std::to_string(end);
  }
  // Writes the file for the real peers.
  std::string Save(const Reply& reply, const std::string& name) {
    test::WriteFile(dir_.File(name), reply.body);
    return name;
  }

  std::shared_ptr<DvrArchive> archive_;
};

// The file layout every complete export has.
void ExpectFileShape(const Reply& reply, const char* type) {
  ASSERT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.head;
  EXPECT_EQ(reply.Header("Content-Type"), type);
  EXPECT_EQ(reply.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  const std::string& f = reply.body;
  ASSERT_GT(f.size(), 40u);
  EXPECT_EQ(f.substr(0, 24), std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00" "isomavc1", 24));
  EXPECT_EQ(U32(f, 24), 1u);
  EXPECT_EQ(f.substr(28, 4), "mdat");
  BoxMap boxes(f);
  ASSERT_TRUE(boxes.ok);
  EXPECT_EQ(boxes.top, (std::vector<std::string>{"ftyp", "mdat", "moov", "free"}));
  const Box free = boxes.Get("free");
  EXPECT_GE(free.size, 8u);
  EXPECT_EQ(f.substr(free.offset + 8), std::string(free.size - 8, '\xFF'));
  EXPECT_EQ(reply.entry->GetStatus(), 200);
  EXPECT_EQ(reply.entry->BytesSent(), reply.head.size() + 2 + f.size());
}

TEST_F(DvrExportSenderTest, VideoWithAudioIsAPlayableProgressiveFile) {
  StorePeriod(kT0, true, true);
  const Reply reply = Export(Source(), Range(kStart, kStart + 6));
  ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
  EXPECT_TRUE(reply.complete);
  BoxMap boxes(reply.body);
  for (const char* trak : {"moov/trak", "moov/trak#2"}) {
    EXPECT_TRUE(boxes.Has(std::string(trak) + "/mdia/minf/stbl/co64")) << trak;
    EXPECT_FALSE(boxes.Has(std::string(trak) + "/mdia/minf/stbl/stco")) << trak;
  }
  // Three video chunks; each followed by its audio.
  EXPECT_EQ(boxes.Words("moov/trak/mdia/minf/stbl/co64").size(), 6u);
  // The mdat's largesize covers exactly the media.
  EXPECT_EQ(U64(reply.body, 32), boxes.Get("moov").offset - 24);
  // The first chunk starts right behind the mdat header.
  EXPECT_EQ(U64(reply.body, boxes.Get("moov/trak/mdia/minf/stbl/co64").offset + 16), 40u);

  const std::string file = Save(reply, "x.mp4");
  const std::string probe = ProbeStreams(dir_, file);
  double video = 0, audio = 0;
  ASSERT_EQ(std::sscanf(probe.c_str(), "h264,%lf\naac,%lf", &video, &audio), 2) << probe;
  EXPECT_NEAR(video, 6.0, 0.5);
  EXPECT_NEAR(audio, video, 0.1);
  const auto decode =
      test::Run("/bin/sh", {"-c", "ffmpeg -nostdin -v error -i '" + dir_.File(file) + "' -f null - 2>&1"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.output, "");
}

TEST_F(DvrExportSenderTest, AudioOnlyAndVideoOnlyRecordings) {
  struct Case {
    bool video, audio;
    const char* type;
    const char* codec;
  };
  for (const Case& c : {Case{false, true, "audio/mp4", "aac"}, Case{true, false, "video/mp4", "h264"}}) {
    SCOPED_TRACE(c.type);
    archive_ = std::make_shared<DvrArchive>("app", "stream", dir_.File(c.codec), dvrtest::Settings(1));
    ASSERT_TRUE(archive_->LoadArchive());
    StorePeriod(kT0, c.video, c.audio);
    const Reply reply = Export(Source(), Range(kStart, kStart + 6));
    ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, c.type));
    BoxMap boxes(reply.body);
    EXPECT_FALSE(boxes.Has("moov/trak#2"));
    if (c.audio) {
      // One chunk per segment, no silence and no empty edit.
      EXPECT_EQ(boxes.Words("moov/trak/mdia/minf/stbl/co64").size(), 6u);
      EXPECT_EQ(boxes.Get("moov/trak/edts/elst").size, 36u);
      EXPECT_EQ(U32(reply.body, boxes.Get("moov/mvhd").offset + 28), 1000u);
    } else {
      EXPECT_EQ(boxes.Get("free").size, 8u);
    }
    const std::string probe = ProbeStreams(dir_, Save(reply, std::string(c.codec) + ".mp4"));
    EXPECT_EQ(probe.rfind(std::string(c.codec) + ",", 0), 0u) << probe;
    EXPECT_EQ(probe.find('\n'), probe.size() - 1) << probe;
  }
}

TEST_F(DvrExportSenderTest, RefusalsBeforeTheHeader) {
  StorePeriod(kT0, true, true);
  // A range outside the timeline says so: the management thread answers
  // "no such archive" with other words.
  auto outside = [](uint64_t start, uint64_t end) {
    return R"({"status": "Failed","message":"the archive 'app\/stream' has nothing recorded from start=)" +
           std::to_string(start) + " to end=" + std::to_string(end) +
           R"j( (outside its timeline: \/manage\/dvr_status\/app\/stream?timeline=true lists it)"})j";
  };
  struct Case {
    std::string stream_query;
    const char* status;
    std::string body;
  };
  const Case cases[] = {
      {Range(kStart - 100, kStart - 50), "HTTP/1.1 404 Not Found", outside(kStart - 100, kStart - 50)},
      {Range(kStart + 100, kStart + 200), "HTTP/1.1 404 Not Found", outside(kStart + 100, kStart + 200)},
      {"?start=17x&end=", "HTTP/1.1 400 Bad Request",
       R"({"status": "Failed","message":"start and end are Unix seconds: start='17x' end=''"})"},
      {"?start=" + std::to_string(kStart) + "&end=-5", "HTTP/1.1 400 Bad Request",
       R"({"status": "Failed","message":"start and end are Unix seconds: start=')" + std::to_string(kStart) +
           R"(' end='-5'"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_query);
    const Reply reply = Export(Source(), c.stream_query);
    EXPECT_EQ(reply.head.rfind(std::string(c.status) + "\r\n", 0), 0u) << reply.head;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_TRUE(reply.complete);
  }
  // No archive for the stream at all.
  class NoArchive : public ArchiveSource {
   public:
    using ArchiveSource::ArchiveSource;
    bool GetSegmentsInRange(const std::string&, uint64_t, uint64_t, std::vector<DvrExportSpan>&,
                            std::vector<DvrExportSpan>&) override {
      return false;
    }
  };
  const Reply none = Export(std::make_shared<NoArchive>(archive_), Range(kStart, kStart + 6));
  EXPECT_EQ(none.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << none.head;
}

TEST_F(DvrExportSenderTest, EmptyStartAndEndExportTheWholeArchive) {
  StorePeriod(kT0, true, true);
  const Reply reply = Export(Source(), "?start=&end=");
  ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
  EXPECT_EQ(BoxMap(reply.body).Words("moov/trak/mdia/minf/stbl/co64").size(), 6u);
}

// The silent frame of the recording's AudioSpecificConfig (channel
// configuration in its second byte).
std::string Silence() {
  const std::string& init = dvrtest::RealMedia().audio_init;
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(dvrtest::Bytes(init), init.size()));
  const CodecInfo info = loader.GetMoov().FirstAudioTrak()->Stsd().GetCodecInfo();
  EXPECT_GE(info.length, 2u);
  const auto frame = GetAacSilenceFrame((info.data[1] >> 3) & 15);
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

TEST_F(DvrExportSenderTest, LateFirstAudioGetsSilentFramesAndAnEmptyEdit) {
  // Video starts at 80 (ms); the first audio sample 2.5 frames later.
  // M = 1000 * 1024 / 48000 = 21.
  const uint64_t video_start = Ept(dvrtest::RealMedia().video[0]);
  StorePeriod(kT0, true, true, [&](size_t i, const std::string& bytes) {
    return i == 0 ? WithEpt(bytes, video_start + 52) : bytes;
  });
  const Reply reply = Export(Source(), Range(kStart, kStart + 6));
  ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
  BoxMap boxes(reply.body);
  const Box elst = boxes.Get("moov/trak#2/edts/elst");
  ASSERT_EQ(elst.size, 56u);
  EXPECT_EQ(U32(reply.body, elst.offset + 12), 2u);
  EXPECT_EQ(U64(reply.body, elst.offset + 16), 1000u * (21 / 2) / 1000);
  EXPECT_EQ(U64(reply.body, elst.offset + 24), ~0ull);
  const auto sizes = boxes.Words("moov/trak#2/mdia/minf/stbl/stsz", 20);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], Silence().size());
  EXPECT_EQ(sizes[1], Silence().size());
  EXPECT_GT(sizes[2], 24u);
  // The first audio chunk holds the two silent frames, sent as they are.
  const auto stsc = boxes.Words("moov/trak#2/mdia/minf/stbl/stsc");
  EXPECT_EQ(stsc[0], 1u);
  EXPECT_EQ(stsc[1], 2u);
  const uint64_t first = U64(reply.body, boxes.Get("moov/trak#2/mdia/minf/stbl/co64").offset + 16);
  EXPECT_EQ(reply.body.substr(first, 2 * Silence().size()), Silence() + Silence());
  const auto decode = test::Run(
      "/bin/sh", {"-c", "ffmpeg -nostdin -v error -i '" + dir_.File(Save(reply, "late.mp4")) + "' -f null - 2>&1"});
  EXPECT_EQ(decode.exit_code, 0) << decode.output;
}

TEST_F(DvrExportSenderTest, AGapOfOneAndAHalfFramesGetsOneSilentFrame) {
  auto silent_count = [&](int shift) {
    const uint64_t second = Ept(dvrtest::RealMedia().audio[1]);
    archive_ = std::make_shared<DvrArchive>("app", "stream", dir_.File("gap" + std::to_string(shift)),
                                            dvrtest::Settings(1));
    EXPECT_TRUE(archive_->LoadArchive());
    StorePeriod(kT0, true, true, [&](size_t i, const std::string& bytes) {
      return i == 1 ? WithEpt(bytes, second + shift) : bytes;
    });
    const Reply reply = Export(Source(), Range(kStart, kStart + 6));
    ExpectFileShape(reply, "video/mp4");
    int silent = 0;
    for (uint32_t size : BoxMap(reply.body).Words("moov/trak#2/mdia/minf/stbl/stsz", 20)) silent += size <= 24;
    return silent;
  };
  const int seamless = silent_count(0);
  EXPECT_EQ(silent_count(31), seamless + 1);  // 1.5 frames of 21
  EXPECT_EQ(silent_count(15), seamless);      // under one frame: left as it is
}

TEST_F(DvrExportSenderTest, NewPeriodsReuseOrAddSampleEntries) {
  // The second period's avcC differs in its level byte.
  std::string changed = dvrtest::RealMedia().video_init;
  changed[changed.find("avcC") + 7] ^= 1;
  for (const bool differ : {false, true}) {
    SCOPED_TRACE(differ);
    archive_ = std::make_shared<DvrArchive>("app", "stream", dir_.File(differ ? "p2" : "p1"), dvrtest::Settings(1));
    ASSERT_TRUE(archive_->LoadArchive());
    StorePeriod(kT0, true, true);
    archive_->ResetPeriod();
    StorePeriod(kT0 + 60000, true, true, nullptr, differ ? changed : std::string());
    const Reply reply = Export(Source(), Range(kStart, kStart + 100));
    ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
    BoxMap boxes(reply.body);
    EXPECT_EQ(U32(reply.body, boxes.Get("moov/trak/mdia/minf/stbl/stsd").offset + 12), differ ? 2u : 1u);
    // stsc rows: first_chunk, samples, description index; six video chunks.
    const auto stsc = boxes.Words("moov/trak/mdia/minf/stbl/stsc");
    ASSERT_EQ(stsc.size(), 18u);
    for (size_t chunk = 0; chunk < 6; ++chunk) {
      EXPECT_EQ(stsc[chunk * 3 + 2], chunk >= 3 && differ ? 2u : 1u) << chunk;
    }
  }
}

TEST_F(DvrExportSenderTest, ASegmentGoneBetweenThePassesIsPaddedToTheAnnouncedLength) {
  StorePeriod(kT0, true, true);
  const uint64_t gone = Ept(dvrtest::RealMedia().video[1]);
  auto source = Source();
  DvrContentSender* exporting = nullptr;
  source->refuse = [&](uint32_t kind, uint64_t start) {
    const bool sending = exporting != nullptr && exporting->GetState() >= DvrContentSender::kSendVideo;
    return sending && kind == kDvrVideoSegment && start == gone;
  };
  test::MainLog log;
  const Reply reply =
      Export(source, Range(kStart, kStart + 6), [&](DvrContentSender& session, int) { exporting = &session; });
  ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
  BoxMap boxes(reply.body);
  EXPECT_EQ(boxes.Words("moov/trak/mdia/minf/stbl/co64").size(), 4u);
  const Box moov = boxes.Get("moov");
  const uint64_t missing = dvrtest::RealMedia().video[1].size();
  // The tail of the mdat is the fill; at least the missing segment's media.
  const std::string tail = reply.body.substr(moov.offset - 64, 64);
  EXPECT_EQ(tail, std::string(64, '\xFF'));
  EXPECT_LT(missing, moov.offset);
  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to get video segment period="), std::string::npos);
  EXPECT_NE(text.find("extra bytes into mixed mdat stream=app/stream"), std::string::npos);
}

TEST_F(DvrExportSenderTest, ASegmentGrownBetweenThePassesEndsTheFileShortNeverLong) {
  StorePeriod(kT0, true, false);
  const dvrtest::Media& media = dvrtest::RealMedia();
  ASSERT_GT(media.video[0].size(), media.video[2].size());
  // The sending pass gets the larger first segment in place of the last.
  const uint64_t last = Ept(media.video[2]);
  const uint64_t first = Ept(media.video[0]);
  DvrContentSender* exporting = nullptr;
  auto source = Source();
  source->redirect = [&](uint32_t kind, uint64_t start) {
    const bool sending = exporting != nullptr && exporting->GetState() >= DvrContentSender::kSendVideo;
    return sending && kind == kDvrVideoSegment && start == last ? first : start;
  };
  test::MainLog log;
  const Reply reply =
      Export(source, Range(kStart, kStart + 6), [&](DvrContentSender& session, int) { exporting = &session; });
  ASSERT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.head;
  EXPECT_LT(reply.body.size(), std::stoull(reply.Header("Content-Length")));
  EXPECT_NE(log.Text().find("export would pass the counted media bytes"), std::string::npos);
}

TEST_F(DvrExportSenderTest, AnExportGivingUpWhileCollectingFreesItsThread) {
  StorePeriod(kT0, true, true);
  auto source = Source();
  // Every video segment is gone: the collecting pass aborts without a reply.
  source->refuse = [](uint32_t kind, uint64_t) { return kind == kDvrVideoSegment; };
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  Server server;
  DvrManagementQueue queue;
  DvrManagementThread thread(&server, "manage_dvr1", &queue,
                             [&](OS::ISelector& selector, const DvrManagementRequest& request) {
                               return std::make_shared<DvrContentSender>(selector, request.socket, request.stream,
                                                                         request.target, request.log_entry, source);
                             });
  auto request = std::make_shared<DvrManagementRequest>();
  request->socket = std::make_shared<PeerSocket>(fds[0], "manage");
  request->stream = "app/stream";
  request->target = "/manage/dvr/export_mp4/app/stream" + Range(kStart, kStart + 6);
  request->log_entry = std::make_shared<AccessLogEntry>(true);
  ASSERT_TRUE(queue.Push(std::move(request)));
  thread.Step(500);
  // One round of the thread: the session is gone and the thread free.
  EXPECT_FALSE(thread.HasSession());
  char byte = 0;
  EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0) << "the connection is closed without a reply";
  close(fds[1]);
}

TEST_F(DvrExportSenderTest, OverlappingVideoSegmentIsLoggedAndKept) {
  const dvrtest::Media& media = dvrtest::RealMedia();
  ASSERT_TRUE(StoreInit(kDvrVideoInit, media.video_init, kT0));
  ASSERT_TRUE(Store(kDvrVideoSegment, media.video[0], kT0, 2000));
  // The same media again, stored one second later: it starts before the
  // first one ends.
  ASSERT_TRUE(archive_->AddSegment(kDvrVideoSegment, dvrtest::Bytes(media.video[0]),
                                   static_cast<uint32_t>(media.video[0].size()), kT0 + 1000, Ept(media.video[0]) + 1000,
                                   2000, nullptr, 0, 0, nullptr, nullptr));
  test::MainLog log;
  const Reply reply = Export(Source(), Range(kStart, kStart + 6));
  ASSERT_NO_FATAL_FAILURE(ExpectFileShape(reply, "video/mp4"));
  EXPECT_EQ(BoxMap(reply.body).Words("moov/trak/mdia/minf/stbl/stsz", 20).size(), 100u);
  EXPECT_NE(log.Text().find("overlapped video segment period="), std::string::npos) << log.Text();
}

TEST_F(DvrExportSenderTest, EmptyMdatSegmentsAnswer404) {
  const dvrtest::Media& media = dvrtest::RealMedia();
  // A run of no samples and an 8-byte mdat.
  std::string empty = media.video[0].substr(0, media.video[0].find("mdat") + 4);
  const size_t trun = empty.find("trun");
  for (int i = 0; i < 4; ++i) empty[trun + 8 + i] = 0;
  const size_t mdat = empty.size() - 8;
  empty[mdat] = empty[mdat + 1] = empty[mdat + 2] = 0;
  empty[mdat + 3] = 8;
  ASSERT_TRUE(StoreInit(kDvrVideoInit, media.video_init, kT0));
  ASSERT_TRUE(Store(kDvrVideoSegment, empty, kT0, 2000));
  const Reply reply = Export(Source(), Range(kStart, kStart + 6));
  EXPECT_EQ(reply.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply.head;
  EXPECT_EQ(reply.body, "");
}

TEST_F(DvrExportSenderTest, Ac3AudioIsRefusedWith500BeforeTheHeader) {
  const dvrtest::Media& media = dvrtest::RealMedia();
  ASSERT_TRUE(StoreInit(kDvrVideoInit, media.video_init, kT0));
  auto props = AudioProps();
  props->object_type = 3;
  ASSERT_TRUE(archive_->AddSegment(kDvrAudioInit, dvrtest::Bytes("AC3"), 3, kT0, 0, 0, props, 0, 0, nullptr, nullptr));
  for (size_t i = 0; i < media.video.size(); ++i) {
    ASSERT_TRUE(Store(kDvrVideoSegment, media.video[i], kT0 + 2000 * i, 2000));
    ASSERT_TRUE(Store(kDvrAudioSegment, media.audio[i], kT0 + 2000 * i, 2005));
  }
  test::MainLog log;
  const Reply reply = Export(Source(), Range(kStart, kStart + 6));
  EXPECT_EQ(reply.head.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply.head;
  EXPECT_EQ(reply.body, "");
  EXPECT_NE(log.Text().find("cannot export audio codec AC-3 (codec 129)"), std::string::npos) << log.Text();
}

TEST_F(DvrExportSenderTest, PeerClosingWhileCollectingEndsTheSession) {
  // More segments than one collecting step takes.
  const dvrtest::Media& media = dvrtest::RealMedia();
  ASSERT_TRUE(StoreInit(kDvrVideoInit, media.video_init, kT0));
  for (uint64_t i = 0; i < 25; ++i) {
    const std::string bytes = WithEpt(media.video[i % media.video.size()], 2000 * i + 80);
    ASSERT_TRUE(Store(kDvrVideoSegment, bytes, kT0 + 2000 * i, 2000));
  }
  auto source = Source();
  int rounds = 0;
  const Reply reply = Export(source, Range(kStart, kStart + 100), [&](DvrContentSender& session, int client) {
    if (rounds++ == 1) {
      EXPECT_EQ(session.GetState(), DvrContentSender::kCollectVideo);
      shutdown(client, SHUT_RDWR);
    }
  });
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.head, "");
  EXPECT_EQ(reply.body, "");
  // Two collecting steps of at most 10 segments ran, not the whole range.
  EXPECT_LE(source->lookups, 2 * 10 + 2);
}

TEST(DvrExportTime, DecimalOnly) {
  const std::tuple<std::string, bool, uint64_t> cases[] = {
      {"", true, 0},       {"0", true, 0},   {"1700000000", true, 1700000000}, {"18446744073709551616", false, 0},
      {"-1", false, 0},    {"+1", false, 0}, {"1x", false, 0},               {" 1", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& [text, ok, value] : cases) {
    uint64_t parsed = 7;
    EXPECT_EQ(ParseExportTime(text, &parsed), ok) << text;
    if (ok) {
      EXPECT_EQ(parsed, value) << text;
    }
  }
}

}  // namespace
