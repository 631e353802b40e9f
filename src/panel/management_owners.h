#pragma once
// What the management API's routes ask of the rest of the server. The
// router only wraps the owners' answers; keeping the owners behind this
// interface lets the router's tests and fuzz target run it without a
// server, live streams or archives.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "core/live/icecast_stream_info.h"
#include "core/live/live_stream_interfaces.h"
#include "core/seams/rules_processor.h"

class AccessLogEntry;
class PeerSocket;
class Server;
class SslContextCache;
struct DataCacheStats;
struct LiveCacheBreakdown;

class IManagementOwners {
 public:
  virtual ~IManagementOwners() = default;

  // "/manage/server_status": connection count, outgoing rate (bytes per
  // second), the cache sizes in bytes and the system facts as JSON.
  virtual void GetTotals(uint32_t* connections, uint64_t* out_rate) = 0;
  virtual void GetCacheSizes(DataCacheStats* sizes) = 0;
  // "/manage/cache_live_status": where the live items' bytes are.
  virtual void GetLiveCacheBreakdown(LiveCacheBreakdown* /*breakdown*/) {}
  virtual std::string SystemStatsJson() = 0;

  virtual void WriteLiveStatusJson(std::string& out) = 0;
  // The "RtmpSettings" member with the passwords masked.
  virtual void WriteRtmpSettingsJson(std::ostream& out) = 0;
  virtual void WriteLivePullStatsJson(std::string& out) = 0;
  // False when the MPEG-TS camera registry is not there.
  virtual bool WriteMpegtsStatusJson(std::string& out, int64_t now) = 0;
  virtual bool WriteMpegtsSettingsJson(std::ostream& out) = 0;
  virtual bool WriteSrtReceiversJson(std::ostream& out) = 0;
  virtual void WriteSrtSendersJson(std::ostream& out) = 0;

  // The DVR status array (empty text: none); keys empty: every archive.
  virtual void WriteDvrStreamsJson(std::string& out, bool timeline, const std::set<std::string>& keys) = 0;
  // 1 with the stream's Icecast description, 0 for an unknown stream.
  virtual int GetIcecastStreamSettings(const std::string& key, IcecastStreamInfo& info) = 0;

  virtual void WriteSessionsJson(std::ostream& out, bool active, const std::string& app, const std::string& stream,
                                 const std::string& client_ip) = 0;
  virtual void DeleteSessions(const std::set<uint32_t>& ids) = 0;

  virtual bool ReloadSslCertificates() = 0;
  // Re-reads the rules file (drm: drm.conf as well); report says what the
  // rules did section by section.
  virtual bool ReloadConfig(bool drm, RulesLoadReport& report) = 0;
  virtual bool SyncPanelSettings() = 0;
  // 1 when the stream is registered (the cue was queued), 0 otherwise; 2
  // (nothing queued) for a splice out into a stream whose viewers take no
  // ad breaks while ad rules are configured: the operator asked for ads
  // that would never come.
  virtual int QueueSplice(const std::string& stream, const SpliceRequest& request) = 0;
  virtual int SetIcecastMetadata(const std::string& stream, const std::string& title, const std::string& url) = 0;
  // Hands the connection of a cleanup request to the DVR management
  // threads; false (the caller keeps it) when they cannot take it.
  virtual bool PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream,
                                     const std::string& url, std::shared_ptr<AccessLogEntry> entry) = 0;
  // The MP4 export's hand-over: an archive must be loaded for the stream
  // ("app/stream"), and the connection goes the way of a cleanup request.
  virtual bool HasDvrArchive(const std::string& /*stream*/) { return false; }
  virtual bool PushDvrExportRequest(std::shared_ptr<PeerSocket> /*socket*/, const std::string& /*stream*/,
                                    const std::string& /*url*/, std::shared_ptr<AccessLogEntry> /*entry*/) {
    return false;
  }
  // The TLS contexts of the HTTPS listener (null: no TLS).
  virtual SslContextCache* GetSslContextCache() = 0;
};

// The owners of a running server: its statistics, session registry, TLS
// contexts and rules, and the process-wide registries.
std::unique_ptr<IManagementOwners> MakeServerManagementOwners(Server& server);
