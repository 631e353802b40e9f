#pragma once
// How decoder threads reach the reader threads of NDI and Dante sources:
// the readers' subscription faces, and the two process-wide registries in
// which the NDI and Dante manager thread keeps the running readers by
// source name.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"
#include "workers/source_switch_sync.h"

// A reader that delivers raw audio frames. An empty writer list removes the
// subscription of that record; a null record is ignored. Each frame is then
// re-timed through the subscriber's record and written to its list.
class AudioFramePipeReader {
 public:
  virtual void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) = 0;
  virtual ~AudioFramePipeReader() = default;
};

// An NDI source's reader: audio and video.
class VideoFramePipeReader : public AudioFramePipeReader {
 public:
  virtual void AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) = 0;
};

template <typename Reader>
class FramePipeReaderRegistry {
 public:
  FramePipeReaderRegistry() = default;
  FramePipeReaderRegistry(const FramePipeReaderRegistry&) = delete;
  FramePipeReaderRegistry& operator=(const FramePipeReaderRegistry&) = delete;

  // The running reader of the source, or empty.
  std::shared_ptr<Reader> Find(const std::string& source) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = readers_.find(source);
    return found != readers_.end() ? found->second : nullptr;
  }
  // Ids start at 1.
  int32_t NextReaderId() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++last_reader_id_;
  }
  // Adds or replaces; an empty reader removes the source.
  void Set(const std::string& source, std::shared_ptr<Reader> reader) {
    std::shared_ptr<Reader> previous;  // released after the lock
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = readers_.find(source);
    if (found != readers_.end()) previous = std::move(found->second);
    if (reader == nullptr) {
      if (found != readers_.end()) readers_.erase(found);
    } else if (found != readers_.end()) {
      found->second = std::move(reader);
    } else {
      readers_.emplace(source, std::move(reader));
    }
  }
  void Remove(const std::string& source) { Set(source, nullptr); }
  std::map<std::string, std::shared_ptr<Reader>> Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return readers_;
  }

 private:
  mutable std::mutex mutex_;
  int32_t last_reader_id_ = 0;
  std::map<std::string, std::shared_ptr<Reader>> readers_;
};

class NDIReaderRegistry : public FramePipeReaderRegistry<VideoFramePipeReader> {
 public:
  static NDIReaderRegistry& Instance();
};

class DanteReaderRegistry : public FramePipeReaderRegistry<AudioFramePipeReader> {
 public:
  static DanteReaderRegistry& Instance();
};
