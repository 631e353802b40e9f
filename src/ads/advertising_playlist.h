#pragma once
// An advertisement playlist (the chunks an advertisement is cut into) and a
// queued advertisement transmux job, as far as HTTP delivery waits on them:
// the playlist's state changes are reported to its observers, and a job
// reports its completion to its one observer. Building playlists and running
// jobs come with server-side ad insertion.
#include <mutex>
#include <set>
#include <string>

#include "core/seams/advertising_observers.h"

class AdvertisingPlaylist final : public IObservableAdvertisingPlaylist {
 public:
  enum State { kBuilding = 0, kReady = 1, kFailed = 2 };

  explicit AdvertisingPlaylist(std::string id) : id_(std::move(id)) {}

  const std::string& GetId() const override { return id_; }
  void AddObserver(IAdvertisingPlaylistObserver* observer) override;
  void RemoveObserver(IAdvertisingPlaylistObserver* observer) override;

  int GetState() const;
  // Stores the state and tells every observer (under the playlist's lock).
  void SetState(int state);

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  int state_ = kBuilding;
  std::set<IAdvertisingPlaylistObserver*> observers_;
};

class AdvertisingTransmuxerRequest final : public IObservableAdvertisingTransmuxerRequest {
 public:
  explicit AdvertisingTransmuxerRequest(int request_id) : request_id_(request_id) {}

  int GetRequestId() const override { return request_id_; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver* observer) override;
  // The job is done: its observer, if any, is told (under the job's lock).
  void Complete();

 private:
  const int request_id_;
  std::mutex mutex_;
  IAdvertisingTransmuxerRequestObserver* observer_ = nullptr;
};
