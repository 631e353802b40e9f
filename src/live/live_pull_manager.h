#pragma once
// Pulls of remote streams that players start on demand. Pull settings come
// with the panel's "LivePullSettings" section; until a server has any, no
// stream is pullable and every request below answers "nothing to do", so the
// players' code paths stay the same whether pulls are configured or not.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/live/live_pull_requests.h"
#include "core/live/rtmp_stream_buffer.h"

// A registration of one player with an on-demand pull; released through
// ReleaseOnDemand. Opaque to the callers.
class LivePullTask;
using LivePullHandle = LivePullTask*;

class LivePullManager final : public ILivePullRequests {
 public:
  static LivePullManager& Instance();

  // True when pull settings exist for app/stream or for the whole app.
  bool IsPullStream(const std::string& app, const std::string& stream) const override;

  // Starts or keeps the on-demand pull of app/stream for a player. When
  // `ring` is empty it receives the ring of the pulled stream. Null when
  // nothing was started or taken.
  LivePullHandle RequestOnDemand(const std::string& app, const std::string& stream, RtmpStreamBufferPtr& ring);
  void ReleaseOnDemand(LivePullHandle handle);

  // HTTP players keep a pull alive by asking again; the answer is not used.
  void RequestOnDemandHttp(const std::string& app, const std::string& stream, int64_t now_ms) override;

  // Hash of the applied "LivePullSettings" section; empty until applied.
  std::string GetHash() const;

 private:
  LivePullManager() = default;

  mutable std::mutex lock_;
  std::string hash_;
};
