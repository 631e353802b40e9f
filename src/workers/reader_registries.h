#pragma once
// How decoder threads reach the reader threads of NDI and Dante sources:
// the readers' subscription faces, and the two process-wide registries in
// which the NDI and Dante manager thread keeps the running readers by
// source name, starting, stopping and restarting them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"
#include "core/server/base_transcoder_thread.h"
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

// The parameters of a source, as its scenario input or override gives them.
using ReaderSourceParams = std::map<std::string, std::string>;
// source name -> parameters.
using WantedReaderSources = std::map<std::string, ReaderSourceParams>;

// A reader as the registry runs it: the face decoder threads subscribe
// through and the thread behind it (usually the same object). Fakes set
// through Set have no thread.
template <typename Reader>
struct RegisteredReader {
  std::shared_ptr<Reader> face;
  std::shared_ptr<BaseTranscoderThread> thread;
  ReaderSourceParams params;
};

template <typename Reader>
class FramePipeReaderRegistry {
 public:
  // Makes a reader thread, not yet started, for (id, source, params).
  using ReaderMaker =
      std::function<RegisteredReader<Reader>(int32_t id, const std::string& source, const ReaderSourceParams& params)>;

  FramePipeReaderRegistry() = default;
  FramePipeReaderRegistry(const FramePipeReaderRegistry&) = delete;
  FramePipeReaderRegistry& operator=(const FramePipeReaderRegistry&) = delete;

  // The running reader of the source, or empty.
  std::shared_ptr<Reader> Find(const std::string& source) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = readers_.find(source);
    return found != readers_.end() ? found->second.face : nullptr;
  }
  // Ids start at 1.
  int32_t NextReaderId() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++last_reader_id_;
  }
  // Adds or replaces; an empty reader removes the source.
  void Set(const std::string& source, std::shared_ptr<Reader> reader) {
    RegisteredReader<Reader> entry;
    entry.face = std::move(reader);
    Put(source, std::move(entry));
  }
  void Remove(const std::string& source) { Set(source, nullptr); }
  std::map<std::string, std::shared_ptr<Reader>> Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::map<std::string, std::shared_ptr<Reader>> faces;
    for (const auto& entry : readers_) faces.emplace(entry.first, entry.second.face);
    return faces;
  }

  // The manager thread only. Stops and joins the readers of sources not in
  // wanted, then makes and starts one for each wanted source without one;
  // a running source whose parameters changed keeps its reader. False when
  // a reader did not start (its source stays without one). The lock is not
  // held while readers start, stop or join, so lookups never wait on them.
  bool Update(const WantedReaderSources& wanted, const ReaderMaker& make) {
    for (const std::string& source : Names([&](const std::string& name, const RegisteredReader<Reader>&) {
           return wanted.find(name) == wanted.end();
         })) {
      RegisteredReader<Reader> gone = Take(source);
      StopAndJoin(gone);
    }
    bool result = true;
    for (const auto& [source, params] : wanted) {
      if (Contains(source)) continue;
      RegisteredReader<Reader> reader = make(NextReaderId(), source, params);
      if (reader.thread == nullptr || !reader.thread->Start()) {
        result = false;
        continue;
      }
      reader.params = params;
      Put(source, std::move(reader));
    }
    return result;
  }

  // The manager thread only: a reader whose thread ended is joined and
  // replaced by a new one (next id, same source and parameters); false
  // when a replacement did not start, its source then has no reader.
  bool RestartFinished(const ReaderMaker& make) {
    bool result = true;
    for (const std::string& source : Names([](const std::string&, const RegisteredReader<Reader>& entry) {
           return entry.thread != nullptr && entry.thread->IsFinished();
         })) {
      RegisteredReader<Reader> old;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = readers_.find(source);
        if (found == readers_.end()) continue;
        old = found->second;
      }
      old.thread->Join();
      RegisteredReader<Reader> fresh = make(NextReaderId(), source, old.params);
      if (fresh.thread == nullptr || !fresh.thread->Start()) {
        Take(source);
        result = false;
        continue;
      }
      fresh.params = old.params;
      Put(source, std::move(fresh));
    }
    return result;
  }

 private:
  template <typename Predicate>
  std::vector<std::string> Names(Predicate predicate) const {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : readers_) {
      if (predicate(entry.first, entry.second)) names.push_back(entry.first);
    }
    return names;
  }
  bool Contains(const std::string& source) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return readers_.find(source) != readers_.end();
  }
  RegisteredReader<Reader> Take(const std::string& source) {
    RegisteredReader<Reader> taken;
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = readers_.find(source);
    if (found == readers_.end()) return taken;
    taken = std::move(found->second);
    readers_.erase(found);
    return taken;
  }
  void Put(const std::string& source, RegisteredReader<Reader> entry) {
    RegisteredReader<Reader> previous;  // released after the lock
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = readers_.find(source);
    if (entry.face == nullptr) {
      if (found != readers_.end()) {
        previous = std::move(found->second);
        readers_.erase(found);
      }
    } else if (found != readers_.end()) {
      previous = std::move(found->second);
      found->second = std::move(entry);
    } else {
      readers_.emplace(source, std::move(entry));
    }
  }
  static void StopAndJoin(const RegisteredReader<Reader>& reader) {
    if (reader.thread == nullptr) return;
    reader.thread->RequestStop();
    reader.thread->Join();
  }

  mutable std::mutex mutex_;
  int32_t last_reader_id_ = 0;
  std::map<std::string, RegisteredReader<Reader>> readers_;
};

class NDIReaderRegistry : public FramePipeReaderRegistry<VideoFramePipeReader> {
 public:
  static NDIReaderRegistry& Instance();
};

class DanteReaderRegistry : public FramePipeReaderRegistry<AudioFramePipeReader> {
 public:
  static DanteReaderRegistry& Instance();
};
