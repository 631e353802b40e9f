#pragma once
// Implemented in src/ads (AdvertisingChunkMaker); the users are the HTTP/1.x
// and HTTP/2 sessions, which name ad chunks in their lists and answer them.
// A session finds the content and the ad playlist of a requested chunk
// name and has the advertising transmuxer threads make the chunk into the
// cache item it reserved; it queues the jobs itself
// (Server::PushAdvertisingRequest) and waits through its worker.
#include <cstdint>
#include <memory>
#include <string>

#include "core/seams/advertising_observers.h"

class CacheItem;
struct AdChunkName;

class IAdvertisingChunkMaker {
 public:
  // Results of GetAdPlaylist.
  enum PlaylistLookup {
    kPlaylistReady = 0,
    kPlaylistBuilding = 1,  // wait for its state change
    kPlaylistFailed = 2,
    kPlaylistCreated = 3,  // build_request builds it: queue it, then wait
    kPlaylistError = 4,    // the name gives no playlist key
  };

  // The uri of a loaded content; false when the content is unknown or not
  // loaded (yet).
  virtual bool GetLoadedContentUri(const std::string& content_id, std::string& uri) = 0;
  // The ad playlist a chunk of name belongs to, created (with the job that
  // builds it) when absent. Init segments have none: kPlaylistError.
  virtual int GetAdPlaylist(const AdChunkName& name, int64_t now,
                            std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                            std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) = 0;
  // The job that makes the chunk of name into item, taking over the
  // caller's reference on it (the job cancels the item when it cannot fill
  // it); playlist: a ready one from GetAdPlaylist, null for init segments.
  // Null when the content is not loaded: the reference is released and the
  // item canceled.
  virtual std::shared_ptr<IObservableAdvertisingTransmuxerRequest> MakeChunkRequest(
      const AdChunkName& name, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist, CacheItem* item) = 0;

 protected:
  ~IAdvertisingChunkMaker() = default;
};
