#pragma once
// The advertising side as HTTP/2 ad tests see it: one ad playlist the test
// finishes, content "ad1" loaded, and chunk jobs that keep their item for
// the test to fill.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "core/http/ad_chunk_names.h"
#include "core/seams/advertising_chunks.h"
#include "core/seams/advertising_observers.h"
#include "support/ad_playlist_fake.h"

namespace h2ads {

using FakePlaylist = testads::FakeAdPlaylist;

class FakeJob final : public IObservableAdvertisingTransmuxerRequest {
 public:
  int GetRequestId() const override { return id; }
  int id = 1;
  void SetObserver(IAdvertisingTransmuxerRequestObserver*) override {}
};

// Content "ad1" is loaded; chunk jobs keep their item for the test to fill.
class FakeMaker final : public IAdvertisingChunkMaker {
 public:
  ~FakeMaker() {
    for (CacheItem* item : made) item->Release();
  }
  bool GetLoadedContentUri(const std::string& id, std::string& uri) override {
    if (id != "ad1") return false;
    uri = "file:///ads/ad1.mp4";
    return true;
  }
  int GetAdPlaylist(const AdChunkName&, int64_t, std::shared_ptr<IObservableAdvertisingPlaylist>& out,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build) override {
    out = playlist;
    if (lookup == kPlaylistCreated) {
      auto job = std::make_shared<FakeJob>();
      build_job = job;
      build = job;
    }
    return lookup;
  }
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> MakeChunkRequest(
      const AdChunkName&, const std::shared_ptr<IObservableAdvertisingPlaylist>&, CacheItem* item) override {
    made.push_back(item);
    return std::make_shared<FakeJob>();
  }
  std::shared_ptr<FakePlaylist> playlist = std::make_shared<FakePlaylist>();
  int lookup = kPlaylistBuilding;
  std::weak_ptr<IObservableAdvertisingTransmuxerRequest> build_job;
  std::vector<CacheItem*> made;
};

}  // namespace h2ads
