#pragma once
// Per-viewer HLS chunk lists with ad breaks (IHlsSessionChunklists): the
// store's chunks are listed unchanged, replaced by ad segments, or cut at
// the break into a leading or trailing remainder. The breaks come from the
// rules (stream time, UTC, SCTE-35 cue-outs, the session handler's rules);
// playlists from the server's ad playlist cache; remainders from the
// advertising transmuxer threads. Whatever must be waited for is handed to
// the session in the request.
//
// Runs under the stream's lock, with the viewer context's lock held across
// preparing and writing (the viewer's renditions and connections share the
// context).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/live/session_chunklists.h"

class AdvertisingHlsContext;
class AdvertisingRulesManager;

class AdvertisingSessionChunklists final : public IHlsSessionChunklists {
 public:
  explicit AdvertisingSessionChunklists(AdvertisingRulesManager& rules) : rules_(rules) {}

  int Render(ISessionChunkSource& source, const SessionStreamFacts& facts, std::string_view query,
             SessionChunklistRequest& request, std::string& out) override;

  // With the context's lock held. 0 ready to write, 1 failed, 2 wait.
  int PrepareSessionChunklist(ISessionChunkSource& source, const SessionStreamFacts& facts, std::string_view query,
                              SessionChunklistRequest& request, AdvertisingHlsContext& viewer);
  void WriteEncryptedChunklist(ISessionChunkSource& source, std::string& out, std::string_view query,
                               const SessionChunklistRequest& request, AdvertisingHlsContext& viewer);

 private:
  AdvertisingRulesManager& rules_;
};
