#pragma once
// Fills cache items from remote VOD storage ("file_http(s)://" routes): a
// whole object a session reserved (HEAD for its size, then its first
// fragment, or the whole file for MP3 and AAC), and single fragments asked
// for by sessions serving ranges and by transmuxer threads reading an MP4
// fragment by fragment. It opens no connection itself: every request goes to the
// server's requests processor, and the answers come back through
// IUrlRequestor on that processor's thread.
//
// One request per URL is in flight; further fragment requests of the URL
// wait in a FIFO (at most kMaxQueuedPerUrl) and go out one by one as the
// one in flight ends, whether it succeeded or not. The URL of a request is
// the item's cache key (host[:port]/path, the scheme given by the TLS flag).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/s3_credentials.h"
#include "core/client/url_request.h"
#include "core/seams/media_fragment_requests.h"

class CacheItem;
class DataCache;
class Server;

class MediaCacheManager final : public IUrlRequestor, public IMediaFragmentRequests {
 public:
  static constexpr size_t kMaxQueuedPerUrl = 2000;

  MediaCacheManager(Server* server, DataCache* cache);
  ~MediaCacheManager() override;
  MediaCacheManager(const MediaCacheManager&) = delete;
  MediaCacheManager& operator=(const MediaCacheManager&) = delete;

  // Starts the fetch of the Reserved item under url (a HEAD first). True
  // when the request was handed over; the manager then holds a reference
  // of its own until the outcome.
  bool RequestItem(const std::string& url, bool origin_tls, const S3Credentials& credentials);
  // 0 failure (the caller keeps its reference), 1 available already (the
  // caller keeps it), 2 on its way. With keep false and result 2 the
  // caller's reference belongs to the manager from then on.
  int RequestFragment(CacheItem* item, uint32_t index, bool origin_tls, const S3Credentials& credentials, bool keep);

  // IMediaFragmentRequests: the sessions' entry points, with the route's
  // S3 settings.
  int RequestFragment(CacheItem* item, uint32_t index, bool origin_tls, const OriginSettings& settings,
                      bool keep) override;
  bool RequestItem(const std::string& url, bool origin_tls, const OriginSettings& settings) override;

  // IUrlRequestor
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override;

  size_t InFlightCount() const;
  size_t QueuedCount(const std::string& url) const;

 private:
  struct Pending {
    std::unique_ptr<UrlRequest> request;
    CacheItem* item = nullptr;  // one reference
  };

  // Granularity of new remote items, in bytes.
  static uint32_t Granularity();
  bool Send(const UrlRequest& request, uint8_t* buffer, uint32_t capacity);
  // Forgets the URL's request in flight and releases its item.
  void Forget(std::map<std::string, Pending>::iterator entry);
  // A request of the item ended without usable bytes: the range of a
  // fragmented item is marked failed, an item still being set up is
  // canceled.
  static void FailRange(CacheItem* item, int32_t method, uint64_t from, uint64_t to);
  // Sends the URL's oldest queued request that can be sent; those the
  // processor refuses are failed on the way.
  void SendNextQueued(const std::string& url);
  void CompleteGet(Pending& pending, uint64_t from, uint64_t to, HttpResponseParser& response, uint64_t length);
  void CompleteHead(std::map<std::string, Pending>::iterator entry, uint64_t length);

  Server* server_;
  DataCache* cache_;
  mutable std::mutex mutex_;
  std::map<std::string, Pending> in_flight_;
  std::map<std::string, std::deque<Pending>> queued_;
};

S3Credentials CredentialsOf(const OriginSettings& settings);
