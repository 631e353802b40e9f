#pragma once
// A dvrtmux thread over a real archive of real media for the chunk, preview
// and manifest tests: an archive of H.264 and AAC in 2-s segments (period 1)
// with the props the media really has, a source that reads it as the DVR
// manager does (and lets a test edit what a chunk lookup answers), a DRM
// seam, and helpers that run one request and read its item.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "dvr/dvr_transmuxer_thread.h"
#include "vod/vod_drm_adapter.h"
#include "dvr_archive_fixture.h"

namespace dvrplay {

constexpr uint64_t kT0 = 1600000000000;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// A stored file by its path alone (for references a test makes up).
class PathFile final : public IDvrSegmentFile {
 public:
  explicit PathFile(std::string path) : path_(std::move(path)) {}
  std::string GetPath() const override { return path_; }

 private:
  std::string path_;
};

// The archive under "app/stream" (and "cenc/stream", whose application a
// key server protects); edit, when set, changes a chunk lookup's answer.
class ArchiveSource final : public IDvrTransmuxSource {
 public:
  explicit ArchiveSource(DvrArchive& archive) : archive_(archive) {}
  std::string GetHlsChunklist(const std::string& app_stream, const std::string& query, const std::string& path,
                              int url_type) override {
    if (!Known(app_stream)) return std::string();
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetHlsChunklist(query, path, false, url_type);
  }
  bool GetSegmentByChunkName(const std::string& app_stream, const std::string& name, DvrSegmentRef& out) override {
    if (!Known(app_stream)) return false;
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetSegmentByChunkName(name, out);
  }
  std::string GetDashManifest(const std::string& app, const std::string& stream, const std::string& path) override {
    if (!Known(app + "/" + stream)) return std::string();
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetDashManifest(path, live, "");
  }
  bool GetDvrSegmentsForHlsChunk(const std::string& app_stream, const std::string& name,
                                 DvrHlsChunkSegments& out) override {
    if (!Known(app_stream)) return false;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(archive_.GetMutex());
      found = archive_.GetDvrSegmentsForHlsChunk(name, &out);
    }
    if (found && edit) edit(out);
    return found;
  }

  std::function<void(DvrHlsChunkSegments&)> edit;
  bool live = false;

 private:
  static bool Known(const std::string& app_stream) { return app_stream == "app/stream" || app_stream == "cenc/stream"; }
  DvrArchive& archive_;
};

// AES-128 through the DRM manager (its test key), as in the server; the
// application "cenc" is protected through a key server.
class TestDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string& app) override { return real.IsHlsAes128Enabled(app); }
  std::string GetHlsKeyUrl(const std::string& app) override { return real.GetHlsKeyUrl(app); }
  bool IsKeyServerProtected(const std::string& app) override { return app == "cenc"; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override { return false; }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t* data,
                                                         uint32_t size, int, const uint8_t*, uint32_t, bool,
                                                         int) override {
    return std::make_shared<std::vector<uint8_t>>(data, data + size);
  }
  bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t number, bool& encrypted,
                    const std::string& app, const std::string& stream) override {
    return real.GetAes128Key(data, size, output, number, encrypted, app, stream);
  }

  DrmManagerVodDrm real;
};

// The media's own timing: both tracks at timescale 1000.
inline std::shared_ptr<DvrStreamProperties> AudioProps1000() {
  auto props = dvrtest::AudioProps();
  props->timescale = 1000;
  return props;
}

class PlaybackTest : public dvrtest::ArchiveTest {
 protected:
  void SetUp() override {
    archive_ = Open(dvrtest::Settings(1));
    archive_->ResetPeriod();
    const dvrtest::Media& media = dvrtest::RealMedia();
    ASSERT_TRUE(archive_->AddSegment(kDvrVideoInit, dvrtest::Bytes(media.video_init),
                                     static_cast<uint32_t>(media.video_init.size()), kT0, 0, 0,
                                     dvrtest::VideoProps(), 0, 0, nullptr, nullptr));
    ASSERT_TRUE(archive_->AddSegment(kDvrAudioInit, dvrtest::Bytes(media.audio_init),
                                     static_cast<uint32_t>(media.audio_init.size()), kT0, 0, 0, AudioProps1000(), 0,
                                     0, nullptr, nullptr));
    // The writer's counters: each chunk goes on where the one before ended
    // (a made-up but consistent run; what matters is that they are used).
    for (int i = 0; i < static_cast<int>(media.video.size()); ++i) {
      const std::string& video = media.video[static_cast<size_t>(i)];
      ASSERT_TRUE(archive_->AddSegment(kDvrVideoSegment, dvrtest::Bytes(video), static_cast<uint32_t>(video.size()),
                                       kT0 + i * 2000, static_cast<uint64_t>(i) * 2000, 2000, nullptr, 0, 0,
                                       nullptr, nullptr));
      if (static_cast<size_t>(i) < media.audio.size()) {
        const std::string& audio = media.audio[static_cast<size_t>(i)];
        ASSERT_TRUE(archive_->AddSegment(kDvrAudioSegment, dvrtest::Bytes(audio),
                                         static_cast<uint32_t>(audio.size()), kT0 + i * 2000,
                                         static_cast<uint64_t>(i) * 2000, 2000, nullptr, 0, 0, nullptr, nullptr));
      }
    }
    cache_.SetCachePath(dir_.path() + "/cache/");
    source_ = std::make_unique<ArchiveSource>(*archive_);
    thread_ = std::make_unique<DvrTransmuxerThread>(&server_, "dvrtmux1", &cache_, source_.get(), &drm_, &queue_);
  }
  void TearDown() override {
    test::ClearDrm();
    for (CacheItem* item : held_) item->Release();
  }

  CacheItem* Run(const std::string& chunk_name, const std::string& app_stream = "app/stream") {
    const std::string key = "/" + app_stream + "/" + chunk_name + "." + std::to_string(++runs_);
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    held_.push_back(item);
    auto request = std::make_shared<DvrTransmuxerRequest>();
    request->app_stream = app_stream;
    request->chunk_name = chunk_name;
    request->cache_item_key = key;
    thread_->ProcessRequest(request);
    return item;
  }
  static std::string Body(CacheItem* item) {
    return std::string(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  }
  // The body of a ready item, or "" after a failed expectation.
  std::string Made(const std::string& chunk_name, const char* type, const std::string& app_stream = "app/stream") {
    CacheItem* item = Run(chunk_name, app_stream);
    EXPECT_EQ(item->GetState(), CacheItemState::Ready) << chunk_name;
    if (item->GetState() != CacheItemState::Ready) return std::string();
    EXPECT_EQ(item->GetContentType(), type);
    return Body(item);
  }
  void ExpectCanceled(const std::string& chunk_name, const std::string& app_stream = "app/stream") {
    CacheItem* item = Run(chunk_name, app_stream);
    EXPECT_EQ(item->GetState(), CacheItemState::Canceled) << chunk_name;
    EXPECT_EQ(item->GetCancelReason(), 0u);
  }
  // The stored file of the video (or audio) segment a chunk name uses.
  std::string StoredPath(const std::string& chunk_name, bool audio = false) {
    DvrHlsChunkSegments segments;
    std::lock_guard<std::mutex> guard(archive_->GetMutex());
    if (!archive_->GetDvrSegmentsForHlsChunk(chunk_name, &segments)) return std::string();
    if (audio) return segments.audio_segments.empty() ? "" : segments.audio_segments[0].segment.file->GetPath();
    return segments.video_segment.file ? segments.video_segment.file->GetPath() : std::string();
  }
  // The program and its streams as ffprobe lists them first
  // ("program_id=1|codec_name=h264|id=0x100\ncodec_name=aac|id=0x101\n").
  std::string Streams(const std::string& bytes) {
    std::string text = Probe(bytes, {"-show_entries", "program=program_id:stream=id,codec_name"}, "compact=p=0");
    const size_t blank = text.find("\n\n");
    if (blank != std::string::npos) text.resize(blank + 1);
    return text;
  }
  // The size field of the first run entry of a stored segment (after the
  // data offset, and the first sample's flags when present).
  static size_t FirstSampleSizeAt(const std::string& segment) {
    const size_t trun = segment.find("trun");
    if (trun == std::string::npos) return std::string::npos;
    const uint8_t low_flags = static_cast<uint8_t>(segment[trun + 7]);
    size_t at = trun + 12;
    if (low_flags & 0x01) at += 4;
    if (low_flags & 0x04) at += 4;
    return at + 4;
  }
  // ffprobe's lines of what it finds in bytes.
  std::string Probe(const std::string& bytes, const std::vector<std::string>& entries,
                    const std::string& format = "csv=p=0") {
    const std::string file = dir_.File("probe.in");
    test::WriteFile(file, bytes);
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), entries.begin(), entries.end());
    args.insert(args.end(), {"-of", format, file});
    return test::Run("/usr/bin/ffprobe", args, std::chrono::seconds(60)).output;
  }

  std::shared_ptr<DvrArchive> archive_;
  FixedClock clock_;
  DataCache cache_{64ull * 1048576, &clock_};
  Server server_;
  DvrTransmuxerQueue queue_{2000};
  TestDrm drm_;
  std::unique_ptr<ArchiveSource> source_;
  std::unique_ptr<DvrTransmuxerThread> thread_;
  std::vector<CacheItem*> held_;
  int runs_ = 0;
};

}  // namespace dvrplay
