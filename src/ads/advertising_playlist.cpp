#include "ads/advertising_playlist.h"

void AdvertisingPlaylist::AddObserver(IAdvertisingPlaylistObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.insert(observer);
}

void AdvertisingPlaylist::RemoveObserver(IAdvertisingPlaylistObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(observer);
}

int AdvertisingPlaylist::GetState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void AdvertisingPlaylist::SetState(int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
  for (IAdvertisingPlaylistObserver* observer : observers_) observer->OnAdvertisingPlaylistStateChanged(id_);
}

void AdvertisingTransmuxerRequest::SetObserver(IAdvertisingTransmuxerRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

void AdvertisingTransmuxerRequest::Complete() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (observer_ != nullptr) observer_->OnAdvertisingTransmuxerRequestCompleted(request_id_);
}
