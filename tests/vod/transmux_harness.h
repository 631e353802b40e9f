#pragma once
// Real transmuxer threads over a real cache in a scratch directory, asked
// the way HTTP sessions ask: reserve the target, push the request through
// Server::PushTransmuxRequest, wait for the item to be ready or canceled.
// Ready bodies are also written under their names, so ffmpeg can play the
// written lists. Media fixtures are made with ffmpeg once per test binary
// (each test case runs in its own process) in a directory beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/transmuxer_thread.h"
#include "formats/media_fixtures.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "vod/playlists_cache.h"
#include "vod/vod_drm_adapter.h"
#include "vod/vod_transmux_work.h"

namespace vodtest {

using test::Quote;
using test::Shell;

inline std::string FixtureDirectory() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string dir = exe.parent_path().string() + "/" + exe.filename().string() + "_fixtures";
  std::filesystem::create_directories(dir, error);
  return dir;
}

// ffmpeg arguments of each fixture; {dir} is the fixture directory.
inline std::string FixtureCommand(const std::string& name) {
  const std::string video = "-f lavfi -i testsrc2=size=320x240:rate=25 ";
  const std::string audio = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
  const std::string x264 = "-c:v libx264 -preset veryfast -bf 2 -g 50 -sc_threshold 0 -pix_fmt yuv420p ";
  const std::string aac = "-c:a aac -b:a 96k ";
  if (name == "movie.mp4") return video + audio + "-t 20 " + x264 + aac;
  if (name == "hevc.mp4") {
    return video + audio + "-t 20 -c:v libx265 -tag:v hvc1 -preset veryfast -g 50 -sc_threshold 0 -pix_fmt yuv420p "
           "-x265-params log-level=error " + aac;
  }
  if (name == "audio.mp4") return audio + "-t 20 " + aac;
  if (name == "video.mp4") return video + "-t 20 " + x264;
  if (name == "edit.mp4") return "-i {dir}/movie.mp4 -c copy -output_ts_offset 1 ";
  if (name == "song.mp3") return audio + "-t 20 -c:a libmp3lame -b:a 128k ";
  if (name == "tone.aac") return audio + "-t 20 " + aac + "-f adts ";
  if (name == "faststart.mp4") return "-i {dir}/movie.mp4 -c copy -movflags +faststart ";
  if (name == "movie.mkv") return "-i {dir}/movie.mp4 -c copy ";
  return std::string();
}

// The fixture's path, made once per test binary under a lock.
inline std::string Fixture(const std::string& name) {
  const std::string dir = FixtureDirectory();
  const std::string path = dir + "/" + name;
  if (access(path.c_str(), R_OK) == 0) return path;
  if (name == "edit.mp4" || name == "faststart.mp4" || name == "movie.mkv") Fixture("movie.mp4");
  const int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  if (access(path.c_str(), R_OK) != 0) {
    std::string command = FixtureCommand(name);
    const std::string partial = dir + "/partial-" + name;
    if (command.find("{dir}") == std::string::npos) {
      // Encoded from test sources alone: once for every test binary and
      // suite that asks for it (split at spaces, none quotes anything).
      std::vector<std::string> args = {"-v", "error"};
      const std::vector<std::string> words = test::SplitArguments(command);
      args.insert(args.end(), words.begin(), words.end());
      std::string error;
      const bool made = test::FfmpegFixture(args, name.substr(name.rfind('.') + 1), partial, &error);
      EXPECT_TRUE(made) << name << ": " << error;
      std::error_code moved;
      if (made) std::filesystem::rename(partial, path, moved);
      EXPECT_FALSE(moved) << name << ": " << moved.message();
    } else {
      for (size_t at = command.find("{dir}"); at != std::string::npos; at = command.find("{dir}")) {
        command.replace(at, 5, dir);
      }
      const auto made = Shell("ffmpeg -nostdin -v error -y " + command + Quote(partial) + " && mv " +
                              Quote(partial) + " " + Quote(path));
      EXPECT_EQ(made.exit_code, 0) << name << ": " << made.output;
    }
  }
  if (lock >= 0) {
    flock(lock, LOCK_UN);
    close(lock);
  }
  return path;
}

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

struct Answer {
  CacheItemState state = CacheItemState::Reserved;
  uint32_t reason = 0;
  std::string content_type;
  std::string body;
  uint32_t width = 0;
  uint32_t height = 0;
  bool ready() const { return state == CacheItemState::Ready; }
};

inline void LoadSettings(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0) << lines;
}

class TransmuxHarness {
 public:
  // Settings ("key = value" lines) are loaded before anything is made.
  explicit TransmuxHarness(int threads = 1, IVodDrm* drm = nullptr, const std::string& settings = std::string())
      : drm_(drm != nullptr ? drm : &real_drm_) {
    if (!settings.empty()) LoadSettings(settings);
    cache_ = std::make_unique<DataCache>(1024ull * 1048576, &clock_);
    cache_->SetCachePath(cache_dir_.path() + "/");
    cache_->SetDiskLimit(1024ull * 1048576);
    server_.SetTransmuxQueue(std::make_unique<TransmuxerQueue>(QueueCapacity(threads, kTransmuxRequestsPerThread)));
    playlists_ = std::make_unique<PlaylistsCache>(500);
    for (int i = 0; i < threads; ++i) {
      auto thread = std::make_unique<TransmuxerThread>(
          &server_, "tmux" + std::to_string(i + 1), cache_.get(), drm_, server_.GetTransmuxQueue(), &clock_, i == 0,
          [this](TransmuxerThread& t) { return MakeVodTransmuxWork(t, playlists_.get()); });
      threads_.push_back(std::move(thread));
    }
  }
  ~TransmuxHarness() { Stop(); }

  void Start() {
    for (auto& thread : threads_) EXPECT_TRUE(thread->Start());
  }
  void Stop() {
    server_.Stop();
    for (auto& thread : threads_) thread->Join();
  }

  // Asks for name of file and waits (at most 60 s) for the answer; a ready
  // body is written to out/<written_as or name>.
  Answer Ask(const std::string& file, const std::string& name, int32_t video = 0, int32_t audio = 0,
             const std::string& prefix = std::string(), const std::string& written_as = std::string()) {
    const std::string key = "/vod" + file + "/" + std::to_string(video) + "_" + std::to_string(audio) + "_" + prefix +
                            "/" + name;
    CacheItem* item = nullptr;
    Answer answer;
    const int reserved = cache_->GetOrReserve(key, &item, false);
    if (reserved == 2) {
      EXPECT_TRUE(server_.PushTransmuxRequest(file, file_is_cache_key, name, key, video, audio, prefix, nullptr, false,
                                              S3Credentials(), "vod", "stream", ads_enabled));
    }
    if (item == nullptr) {
      ADD_FAILURE() << "no item for " << key;
      return answer;
    }
    CacheItemRef held(item);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (item->GetState() != CacheItemState::Ready && item->GetState() != CacheItemState::Canceled &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    answer.state = item->GetState();
    answer.reason = item->GetCancelReason();
    if (answer.ready()) {
      answer.content_type = item->GetContentType();
      answer.body.assign(reinterpret_cast<const char*>(item->Data()), item->GetSize());
      answer.width = item->GetWidth();
      answer.height = item->GetHeight();
      test::WriteFile(out_.File(written_as.empty() ? name : written_as), answer.body);
    }
    return answer;
  }

  // A list and everything it names (URIs and EXT-X-MAP), written out.
  Answer AskList(const std::string& file, const std::string& list, int32_t video = 0, int32_t audio = 0,
                 const std::string& prefix = std::string()) {
    Answer answer = Ask(file, list, video, audio, prefix);
    EXPECT_TRUE(answer.ready()) << list << " reason " << answer.reason << "\n" << log_.Text();
    std::istringstream lines(answer.body);
    std::string line;
    while (std::getline(lines, line)) {
      std::string uri;
      const size_t map = line.find("#EXT-X-MAP:URI=\"");
      const size_t media = line.find(",URI=\"");
      if (map == 0) {
        uri = line.substr(16, line.find('"', 16) - 16);
      } else if (line.rfind("#EXT-X-MEDIA:", 0) == 0 && media != std::string::npos) {
        uri = line.substr(media + 6, line.find('"', media + 6) - media - 6);
        AskList(file, uri, video, audio, prefix);
        continue;
      } else if (!line.empty() && line[0] != '#') {
        uri = line;
      }
      if (uri.empty()) continue;
      if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".m3u8") {
        AskList(file, uri, video, audio, prefix);
        continue;
      }
      // The chunk name without the rendition prefix.
      std::string name = uri;
      if (!prefix.empty() && name.rfind(prefix + "-", 0) == 0) name = name.substr(prefix.size() + 1);
      const Answer chunk = Ask(file, name, video, audio, prefix, uri);
      EXPECT_TRUE(chunk.ready()) << uri << " reason " << chunk.reason;
    }
    return answer;
  }

  std::string Out(const std::string& name) const { return out_.File(name); }
  std::string Log() const { return log_.Text(); }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }
  DataCache& Cache() { return *cache_; }
  Server& GetServer() { return server_; }
  FakeClock& Clock() { return clock_; }
  TransmuxerThread& Thread(size_t i = 0) { return *threads_[i]; }
  PlaylistsCache& Playlists() { return *playlists_; }
  // Later requests come from a session that inserts advertisements.
  bool ads_enabled = false;
  // Later requests name a cache item key instead of a local file.
  bool file_is_cache_key = false;

 private:
  test::MainLog log_{kLogDebug};
  test::TempDir cache_dir_;
  test::TempDir out_;
  FakeClock clock_;
  DrmManagerVodDrm real_drm_;
  IVodDrm* drm_;
  std::unique_ptr<DataCache> cache_;
  Server server_;
  std::unique_ptr<PlaylistsCache> playlists_;
  std::vector<std::unique_ptr<TransmuxerThread>> threads_;
};

// ffmpeg's stderr (and exit code) reading input to the null muxer.
inline test::RunResult PlayQuietly(const std::string& input, const std::string& options = std::string()) {
  return Shell("ffmpeg -nostdin -v error " + options + " -i " + Quote(input) + " -f null - 2>&1");
}

inline std::string ProbeValue(const std::string& input, const std::string& arguments) {
  const auto probed = Shell("ffprobe -v error " + arguments + " -of csv=p=0 " + Quote(input));
  std::string value = probed.output;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ',')) value.pop_back();
  return value;
}

inline int64_t PacketCount(const std::string& input, const std::string& stream, const std::string& options = "") {
  const std::string value = ProbeValue(input, options + " -select_streams " + stream +
                                                  " -count_packets -show_entries stream=nb_read_packets");
  return value.empty() ? -1 : std::stoll(value);
}

}  // namespace vodtest
