#pragma once
// The "hlspublisher" thread: runs the HLS push jobs of "HlsPublishSettings".
// For each job's live stream, as its MPEG-TS chunks close, each new chunk,
// then the chunk list ("chunks.m3u8") and once the master list
// ("playlist.m3u8") are sent by HTTP(S) PUT to the rule's url, the names
// added to it (a url that names a folder should end with "/"); chunks that
// leave the list are deleted from the target while it accepts DELETE, so
// the target holds the list's window. A target that fails is retried with
// a doubling delay (1 s up to 30 s); once it answers again, the chunks the
// window still holds go first, oldest first, and only those that left the
// window meanwhile are missing there, the hole marked in its list. When the
// job stops, the target's list gets EXT-X-ENDLIST (and what was pushed is
// deleted when the rule has "delete_on_stop"), also when the server
// stops. An AES-128 stream is pushed
// only when its key URI is absolute: the copy's viewers take the key from
// there. Its state and bytes go to the job's status ("HlsPublishStats").
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/base/rate_limited_log.h"
#include "core/base/time_service.h"
#include "core/server/server_thread.h"
#include "live/hls_publish_manager.h"

class DataCache;
class LiveStreamManager;
class ServerStartTable;

class HlsPublisherThread : public ServerThread {
 public:
  // Longest wait for a target's answer, each request.
  static constexpr int kRequestTimeoutMs = 10000;
  static constexpr int64_t kMaxRetryDelayMs = 30000;
  static constexpr int64_t kFailureLineIntervalMs = 60000;
  // Request's answer when no connection was made.
  static constexpr int kNoConnection = -1;

  // Null arguments take the process-wide objects.
  HlsPublisherThread(Server* server, ITimeService* time, HlsPublishManager* manager = nullptr,
                     LiveStreamManager* registry = nullptr, DataCache* cache = nullptr);
  ~HlsPublisherThread() override;
  int Run() override;
  // One pass over the jobs (tests drive the thread with it); now in ms.
  void RunPass(int64_t now_ms);
  size_t GetJobCount() const { return jobs_.size(); }

 private:
  struct Target {
    bool tls = false;
    std::string host;  // as the Host header gives it
    std::string name;  // without port, for the connection and TLS
    int port = 80;
    std::string path;  // ends with "/" unless the url named a file prefix
    std::string shown;  // for log lines: no credentials, no query
  };
  struct Job {
    HlsPublisherConfigPtr config;
    Target target;
    bool target_valid = false;
    std::deque<std::string> pushed;  // chunk names on the target, oldest first
    std::set<std::string> missing;  // listed chunks the cache no longer had
    // Pushed chunks that came after chunks which left the window before the
    // target took them, and how many such marks left the list since.
    std::set<std::string> after_hole;
    uint64_t holes_gone = 0;
    // Media sequence after the newest chunk the target has (or was told is
    // missing); 0 before the first.
    uint64_t next_sequence = 0;
    std::string last_list;  // as the stream gave it
    std::string last_sent;  // as the target got it
    bool key_refused = false;
    bool master_sent = false;
    bool deletes_refused = false;
    bool connected = false;
    bool failed_before = false;
    // A target that keeps coming and going: a failure line a minute at
    // most, with the count; "connected again" only after a line said it
    // failed.
    RateLimitedLine failure_lines{kFailureLineIntervalMs};
    bool failure_reported = false;
    int failures = 0;
    int64_t retry_at_ms = 0;
    uint64_t bytes_sent = 0;
  };

  static bool ParseTarget(const std::string& url, Target& target);
  void SyncJobs();
  void Push(Job& job, int64_t now_ms);
  // One request to the job's target; the answer's status (0 when none
  // came, kNoConnection when the target was not reached).
  int Request(Job& job, const std::string& method, const std::string& name, std::string_view body,
              const std::string& type);
  // The target's answer to the chunk; 200 when the cache no longer had it
  // (then it is missing).
  int PutChunk(Job& job, const std::string& key, const std::string& name);
  void Failed(Job& job, int64_t now_ms, const std::string& what);
  // The job ends (its rule or stream went, the server stops).
  void Stop(Job& job);
  // The last list with EXT-X-ENDLIST, then the deletes the rule asks for.
  void Finish(Job& job);
  bool DeletesOnStop(const Job& job) const;

  ITimeService* time_;
  HlsPublishManager* manager_;
  LiveStreamManager* registry_;
  DataCache* cache_;
  HlsPublisherConfigMap configs_;
  std::map<std::string, Job> jobs_;
};

// The media list as the target gets it when some of its chunks never got
// there (gone from the cache first): the oldest such chunks leave the list
// as they would have by age (the media and discontinuity sequences counted
// on, a key or map they carried kept for the chunks after them), a missing
// chunk between present ones is marked EXT-X-GAP. A chunk of after_hole
// (chunks before it left the window unpushed) gets an EXT-X-DISCONTINUITY
// unless it has one, and holes_gone such marks that left the list count on
// in the discontinuity sequence (RFC 8216 6.2.1). Empty when no chunk of the
// list is left.
std::string ListForTarget(const std::string& list, const std::set<std::string>& missing,
                          const std::set<std::string>& after_hole = {}, uint64_t holes_gone = 0);

// The URI of the first EXT-X-KEY of list that names a relative one (which
// a copy of the list elsewhere resolves against its own place); empty when
// every key URI is absolute or there is none.
std::string RelativeKeyUri(const std::string& list);

// Row 39 of the start table: the "hlspublisher" thread.
void AddHlsPublisherRows(ServerStartTable& table);
