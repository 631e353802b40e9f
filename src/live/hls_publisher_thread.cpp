#include "live/hls_publisher_thread.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/text_line.h"
#include "core/base/text_templates.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/client/sync_http_client.h"
#include "core/http_common/http_status.h"
#include "core/live/chunk_list_observer.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

namespace {

// Between passes when no chunk was announced: the jobs are looked at anyway,
// so a stream that comes back or a target whose retry is due is not missed.
constexpr int kIdlePassMs = 500;
// An answer to a PUT or DELETE is a status and headers, perhaps a page.
constexpr size_t kAnswerLimit = 65536;

// Told of every new chunk of the streams with a push job: only wakes the
// thread. Never destroyed, so a stream that still holds it while it goes
// away finds it alive whatever the thread's state.
class PushWakeup final : public IChunkListObserver {
 public:
  static PushWakeup& Instance() {
    static PushWakeup* wakeup = new PushWakeup();
    return *wakeup;
  }
  void OnChunkAdded(const std::string&) override { pending_.store(true, std::memory_order_release); }
  bool Take() { return pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> pending_{false};
};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr const HlsListTags& kTags = kHlsListTags;

// The value after tag at the start of line, as a number (0 for none).
uint64_t TagNumber(const std::string& line, std::string_view tag) {
  return std::strtoull(line.c_str() + tag.size(), nullptr, 10);
}

struct ListedChunk {
  uint64_t sequence = 0;
  std::string name;
  bool discontinuity = false;  // the list has one before it
};

// The chunks of a media list, in order, with their media sequence.
std::vector<ListedChunk> ListedChunks(const std::string& list) {
  std::vector<ListedChunk> chunks;
  uint64_t sequence = 0;
  bool discontinuity = false;
  TextLines lines(list);
  for (std::string line; lines.Next(line);) {
    if (line.starts_with(kTags.media_sequence)) {
      sequence = TagNumber(line, kTags.media_sequence);
    } else if (line == kTags.discontinuity) {
      discontinuity = true;
    } else if (line[0] != '#') {
      chunks.push_back(ListedChunk{sequence++, std::move(line), discontinuity});
      discontinuity = false;
    }
  }
  return chunks;
}

bool Answered2xx(int status) { return status >= 200 && status <= 299; }

// How a request went, for a line: the target's status, or that none came.
std::string Outcome(int status) {
  if (status == HlsPublisherThread::kNoConnection) return ": no connection";
  if (status <= 0) return ": no answer";
  const std::string code = std::to_string(status);
  const std::string_view text = HttpStatusText(static_cast<uint16_t>(status));
  return " answered " + (text.substr(0, code.size()) == code ? std::string(text) : code);
}

constexpr char kListType[] = "application/vnd.apple.mpegurl";

std::string StreamName(const HlsPublisherConfig& config) {
  return config.GetSource()->GetApp() + "/" + config.GetSource()->GetStream();
}

const char* ChunkType(const std::string& name) {
  if (Utils::EndsWith(name, ".aac")) return "audio/aac";
  if (Utils::EndsWith(name, ".mp3")) return "audio/mpeg";
  if (Utils::EndsWith(name, ".ts")) return "video/MP2T";
  return "application/octet-stream";
}

}  // namespace

HlsPublisherThread::HlsPublisherThread(Server* server, ITimeService* time, HlsPublishManager* manager,
                                       LiveStreamManager* registry, DataCache* cache)
    : ServerThread(server, "hlspublisher"),
      time_(time),
      manager_(manager != nullptr ? manager : &HlsPublishManager::Instance()),
      registry_(registry != nullptr ? registry : &LiveStreamManager::GetInstance()),
      cache_(cache) {}

HlsPublisherThread::~HlsPublisherThread() {
  for (auto& [key, job] : jobs_) {
    const RtmpStreamBufferPtr& source = job.config->GetSource();
    registry_->RemoveHlsPublisher(source->GetApp(), source->GetStream(), &PushWakeup::Instance());
  }
}

int HlsPublisherThread::Run() {
  while (!GetServer()->WaitExitMs(PushWakeup::Instance().Take() ? 0 : kIdlePassMs)) RunPass(SteadyMs());
  // The server stops, and with it every stream pushed: each target is told
  // its list ends.
  for (auto& [key, job] : jobs_) Stop(job);
  jobs_.clear();
  return 0;
}

void HlsPublisherThread::Stop(Job& job) {
  const HlsPublisherConfig& config = *job.config;
  registry_->RemoveHlsPublisher(config.GetSource()->GetApp(), config.GetSource()->GetStream(),
                                &PushWakeup::Instance());
  Finish(job);
  LogInfo("hls push to '%s' for [%s] stopped", job.target.shown.c_str(), StreamName(config).c_str());
}

bool HlsPublisherThread::ParseTarget(const std::string& url, Target& target) {
  std::string scheme;
  std::string authority;
  std::string path;
  if (!Utils::SplitUrl(url, scheme, authority, path, "", true)) return false;
  if (scheme != "http" && scheme != "https") return false;
  target.tls = scheme == "https";
  // Credentials in the url are not sent (nor shown).
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  target.host = authority;
  target.port = target.tls ? 443 : 80;
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    target.port = std::stoi(digits);
    if (target.port <= 0 || target.port > 65535) return false;
    authority.resize(colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  target.name = authority;
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  target.path = path;
  target.shown = scheme + "://" + target.host + target.path;
  return true;
}

void HlsPublisherThread::SyncJobs() {
  if (!manager_->GetThreadConfigs(configs_)) return;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (configs_.count(it->first) != 0) {
      ++it;
      continue;
    }
    Stop(it->second);
    it = jobs_.erase(it);
  }
  for (const auto& [key, config] : configs_) {
    if (jobs_.count(key) != 0) continue;
    Job& job = jobs_[key];
    job.config = config;
    job.target_valid = ParseTarget(config->GetRoute().url, job.target);
    if (!job.target_valid) {
      LogError("hls push rule '%s' for [%s]: url is not an http or https url, nothing is pushed",
               config->GetRoute().id.c_str(), StreamName(*config).c_str());
      continue;
    }
    registry_->AddHlsPublisher(config->GetSource()->GetApp(), config->GetSource()->GetStream(),
                               &PushWakeup::Instance());
    LogInfo("hls push of [%s] to '%s'", StreamName(*config).c_str(), job.target.shown.c_str());
  }
}

void HlsPublisherThread::RunPass(int64_t now_ms) {
  SyncJobs();
  for (auto& [key, job] : jobs_) {
    if (!job.target_valid || now_ms < job.retry_at_ms) continue;
    Push(job, now_ms);
  }
}

int HlsPublisherThread::Request(Job& job, const std::string& method, const std::string& name,
                                std::string_view body, const std::string& type) {
  const Target& target = job.target;
  const std::string request = BuildSyncHttpRequest(body, target.host, target.path + name, method, type);
  const int fd = SyncHttpConnect(target.name, target.port, ProxySettings{}, true, kRequestTimeoutMs);
  if (fd < 0) return kNoConnection;
  // A target that accepts the connection and then says nothing must not
  // hold the other jobs.
  timeval timeout{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::string answer;
  int status = 0;
  if (target.tls) {
    SyncHttpExchangeTls(fd, request, answer, target.name, kAnswerLimit, true, &status);
  } else {
    SyncHttpExchangePlain(fd, request, answer, kAnswerLimit, &status);
  }
  SyncHttpClose(fd);
  if (Answered2xx(status)) job.bytes_sent += request.size();
  return status;
}

int HlsPublisherThread::PutChunk(Job& job, const std::string& key, const std::string& name) {
  DataCache* cache = cache_ != nullptr ? cache_ : DataCache::Instance();
  CacheItem* item = cache != nullptr ? cache->Find(key) : nullptr;
  if (item == nullptr) {
    // Evicted or refused by the cache: the list the target gets goes on
    // without it.
    LogVerbose("hls push to '%s': chunk '%s' is not in the cache", job.target.shown.c_str(), key.c_str());
    job.missing.insert(name);
    return 200;
  }
  // The item stays referenced while the request is sent from its bytes.
  const std::string_view body(reinterpret_cast<const char*>(item->Data()), item->GetSize());
  const int status = Request(job, "PUT", name, body, ChunkType(name));
  item->Release();
  return status;
}

void HlsPublisherThread::Failed(Job& job, int64_t now_ms, const std::string& what) {
  const int64_t delay = std::min<int64_t>(kMaxRetryDelayMs, int64_t{1000} << std::min(job.failures, 5));
  ++job.failures;
  job.retry_at_ms = now_ms + delay;
  uint64_t since = 0;
  if ((job.connected || !job.failed_before) && job.failure_lines.Count(now_ms, since)) {
    const std::string more =
        since > 1 ? ", " + std::to_string(since - 1) + " more failure(s) since the last line" : std::string();
    LogError("hls push of [%s] to '%s' failed: %s (retrying, at most every %lld s%s)",
             StreamName(*job.config).c_str(), job.target.shown.c_str(), what.c_str(),
             static_cast<long long>(kMaxRetryDelayMs / 1000), more.c_str());
    job.failure_reported = true;
  }
  job.failed_before = true;
  job.connected = false;
  job.config->GetStats()->SetState(0);
}

void HlsPublisherThread::Push(Job& job, int64_t now_ms) {
  const RtmpStreamBufferPtr& source = job.config->GetSource();
  const std::string& app = source->GetApp();
  const std::string& stream = source->GetStream();
  std::string list;
  uint64_t cursor = 0;
  if (registry_->GetHlsPushChunkList(app, stream, list, cursor, false) != 0) return;
  if (list == job.last_list) return;
  // A stream registered after the job was made is followed from here on.
  registry_->AddHlsPublisher(app, stream, &PushWakeup::Instance());
  // The copy's viewers resolve a relative key URI against the target, which
  // has no key (and must not: it would hand it to anyone): such a stream is
  // not pushed while its key URI is relative.
  const std::string relative_key = RelativeKeyUri(list);
  if (!relative_key.empty()) {
    if (!job.key_refused) {
      LogError("hls push of [%s] to '%s' refused: its chunks are AES-128 encrypted under the key URI '%s', which "
               "viewers of the copy would ask the target for; nothing is pushed until the application's key URI is "
               "absolute (key_url in its drm.conf group, a URL the viewers reach)",
               StreamName(*job.config).c_str(), job.target.shown.c_str(), Utils::MaskUrlSecrets(relative_key).c_str());
      job.key_refused = true;
    }
    job.last_list = list;
    return;
  }
  if (job.key_refused) {
    LogInfo("hls push of [%s] to '%s': the key URI is absolute now, pushing", StreamName(*job.config).c_str(),
            job.target.shown.c_str());
    job.key_refused = false;
  }
  // Each attempt while the target is not reached counts as a new
  // connection, as an RTMP re-publisher's reconnections do.
  if (!job.connected) job.config->GetStats()->Start(time_ != nullptr ? time_->Now() : 0);
  std::string resolved;
  if (!registry_->ResolveStreamKey(app, stream, resolved)) return;
  // Oldest first: after a failure the chunks the window still holds reach
  // the target in their order before the newest.
  const std::vector<ListedChunk> chunks = ListedChunks(list);
  for (const ListedChunk& chunk : chunks) {
    if (std::find(job.pushed.begin(), job.pushed.end(), chunk.name) != job.pushed.end()) continue;
    const int status = PutChunk(job, "/" + resolved + "/" + chunk.name, chunk.name);
    if (!Answered2xx(status)) return Failed(job, now_ms, "PUT of '" + chunk.name + "'" + Outcome(status));
    if (job.next_sequence != 0 && chunk.sequence > job.next_sequence) {
      LogWarning("hls push of [%s] to '%s': %llu chunk(s) left the list before the target took them; its list "
                 "marks the hole before '%s'",
                 StreamName(*job.config).c_str(), job.target.shown.c_str(),
                 static_cast<unsigned long long>(chunk.sequence - job.next_sequence), chunk.name.c_str());
      if (!chunk.discontinuity) job.after_hole.insert(chunk.name);
    }
    job.next_sequence = std::max(job.next_sequence, chunk.sequence + 1);
    job.pushed.push_back(chunk.name);
  }
  std::set<std::string> listed;
  for (const ListedChunk& chunk : chunks) listed.insert(chunk.name);
  for (auto it = job.missing.begin(); it != job.missing.end();) {
    it = listed.count(*it) == 0 ? job.missing.erase(it) : std::next(it);
  }
  for (auto it = job.after_hole.begin(); it != job.after_hole.end();) {
    if (listed.count(*it) != 0) {
      ++it;
      continue;
    }
    ++job.holes_gone;
    it = job.after_hole.erase(it);
  }
  const std::string sent = job.missing.empty() && job.after_hole.empty() && job.holes_gone == 0
                               ? list
                               : ListForTarget(list, job.missing, job.after_hole, job.holes_gone);
  if (sent.empty()) {
    // Not one chunk of it reached the target: the next list is tried.
    job.last_list = list;
    return;
  }
  int status = Request(job, "PUT", "chunks.m3u8", sent, kListType);
  if (!Answered2xx(status)) return Failed(job, now_ms, "PUT of 'chunks.m3u8'" + Outcome(status));
  job.last_list = list;
  job.last_sent = sent;
  if (!job.master_sent) {
    std::string master;
    if (registry_->GetMasterPlaylist(app, stream, "", false, "", master) == 0) {
      status = Request(job, "PUT", "playlist.m3u8", master, kListType);
      if (!Answered2xx(status)) return Failed(job, now_ms, "PUT of 'playlist.m3u8'" + Outcome(status));
      job.master_sent = true;
    }
  }
  // What left the list leaves the target too, while it allows that.
  while (!job.pushed.empty() && listed.count(job.pushed.front()) == 0) {
    if (!job.deletes_refused) {
      status = Request(job, "DELETE", job.pushed.front(), "", "text/plain");
      if (status == 405 || status == 403 || status == 501) {
        LogInfo("hls push of [%s] to '%s': the target refuses DELETE (%d), old chunks stay there",
                StreamName(*job.config).c_str(), job.target.shown.c_str(), status);
        job.deletes_refused = true;
      }
    }
    job.pushed.pop_front();
  }
  if (!job.connected) {
    if (job.failure_reported) {
      LogInfo("hls push of [%s] to '%s' connected again", StreamName(*job.config).c_str(), job.target.shown.c_str());
      job.failure_reported = false;
    }
    job.connected = true;
    job.failures = 0;
  }
  job.config->GetStats()->Update(time_ != nullptr ? time_->Now() : 0, job.bytes_sent, 0);
}

bool HlsPublisherThread::DeletesOnStop(const Job& job) const {
  // The rule as it stands now, while the set still holds it.
  const std::map<std::string, HlsPublishRouteConfig> rules = manager_->GetRules();
  const auto found = rules.find(job.config->GetRoute().IdentityText());
  return found != rules.end() ? found->second.delete_on_stop : job.config->GetRoute().delete_on_stop;
}

void HlsPublisherThread::Finish(Job& job) {
  if (!job.target_valid || job.last_sent.empty()) return;
  // Players stop reloading a list that says it is complete (RFC 8216
  // 4.3.3.4); one attempt, the thread's other jobs wait meanwhile.
  const int status = Request(job, "PUT", "chunks.m3u8", job.last_sent + std::string(kTags.end_list) + "\n", kListType);
  if (!Answered2xx(status)) {
    LogError("hls push of [%s] to '%s': the last list (EXT-X-ENDLIST) was not sent: PUT of 'chunks.m3u8'%s",
             StreamName(*job.config).c_str(), job.target.shown.c_str(), Outcome(status).c_str());
    if (status <= 0) return;
  }
  if (!DeletesOnStop(job)) return;
  std::vector<std::string> names(job.pushed.begin(), job.pushed.end());
  names.push_back("chunks.m3u8");
  if (job.master_sent) names.push_back("playlist.m3u8");
  size_t failed = 0;
  std::string first_failure;
  for (const std::string& name : names) {
    const int answer = Request(job, "DELETE", name, "", "text/plain");
    // Gone already is as good.
    if (Answered2xx(answer) || answer == 404) continue;
    if (failed++ == 0) first_failure = "DELETE of '" + name + "'" + Outcome(answer);
    if (answer <= 0) break;
  }
  if (failed != 0) {
    LogError("hls push of [%s] to '%s': files stay at the target (%s)", StreamName(*job.config).c_str(),
             job.target.shown.c_str(), first_failure.c_str());
  } else {
    LogInfo("hls push of [%s] to '%s': %zu pushed file(s) deleted", StreamName(*job.config).c_str(),
            job.target.shown.c_str(), names.size());
  }
}

namespace {

// Tags of the whole list rather than of a chunk.
bool IsListTag(std::string_view line) {
  const std::string_view list_tags[] = {kTags.header,         kTags.version,
                                        kTags.target_duration, kTags.media_sequence,
                                        kTags.discontinuity_sequence, kTags.playlist_type,
                                        kTags.independent_segments, kTags.start,
                                        kTags.server_control, kTags.part_inf,
                                        kTags.allow_cache};
  for (std::string_view tag : list_tags) {
    if (line.starts_with(tag)) return true;
  }
  return false;
}

// Tags that hold for every chunk after the one they come with.
bool CarriesOn(std::string_view line) { return line.starts_with(kTags.key) || line.starts_with(kTags.map); }

}  // namespace

std::string ListForTarget(const std::string& list, const std::set<std::string>& missing,
                          const std::set<std::string>& after_hole, uint64_t holes_gone) {
  std::vector<std::string> header;
  std::string body;
  std::vector<std::string> block;  // the tags of the chunk to come
  std::vector<std::string> carried;  // of chunks taken off the front
  uint64_t dropped = 0;
  uint64_t discontinuities = holes_gone;
  bool kept_one = false;
  bool gaps = false;
  TextLines lines(list);
  for (std::string line; lines.Next(line);) {
    if (line[0] == '#') {
      if (!kept_one && block.empty() && IsListTag(line)) {
        header.push_back(std::move(line));
      } else {
        block.push_back(std::move(line));
      }
      continue;
    }
    if (after_hole.count(line) != 0 && std::find(block.begin(), block.end(), kTags.discontinuity) == block.end()) {
      block.insert(block.begin(), std::string(kTags.discontinuity));
    }
    const bool gone = missing.count(line) != 0;
    if (gone && !kept_one) {
      ++dropped;
      for (std::string& tag : block) {
        if (tag == kTags.discontinuity) {
          ++discontinuities;
        } else if (CarriesOn(tag)) {
          // A later key or map of the same kind replaces it.
          const std::string kind = tag.substr(0, tag.find(':') + 1);
          carried.erase(std::remove_if(carried.begin(), carried.end(),
                                       [&](const std::string& held) { return held.rfind(kind, 0) == 0; }),
                        carried.end());
          carried.push_back(std::move(tag));
        }
      }
      block.clear();
      continue;
    }
    if (!kept_one) {
      for (const std::string& tag : carried) {
        // Unless the chunk brings its own of that kind.
        const std::string kind = tag.substr(0, tag.find(':') + 1);
        if (std::none_of(block.begin(), block.end(), [&](const std::string& own) { return own.rfind(kind, 0) == 0; })) {
          body += tag + "\n";
        }
      }
      kept_one = true;
    }
    for (const std::string& tag : block) body += tag + "\n";
    block.clear();
    if (gone) {
      body.append(kTags.gap).append("\n");
      gaps = true;
    }
    body += line + "\n";
  }
  if (!kept_one) return "";
  for (const std::string& tag : block) body += tag + "\n";
  std::string out;
  bool discontinuity_written = false;
  for (const std::string& tag : header) {
    if (tag.starts_with(kTags.media_sequence)) {
      out.append(kTags.media_sequence).append(std::to_string(TagNumber(tag, kTags.media_sequence) + dropped));
    } else if (tag.starts_with(kTags.discontinuity_sequence)) {
      out.append(kTags.discontinuity_sequence)
          .append(std::to_string(TagNumber(tag, kTags.discontinuity_sequence) + discontinuities));
      discontinuity_written = true;
    } else if (gaps && tag.starts_with(kTags.version) && std::atoi(tag.c_str() + kTags.version.size()) < 8) {
      // EXT-X-GAP came with version 8.
      out.append(kTags.version).append("8");
    } else {
      out += tag;
    }
    out += "\n";
  }
  if (discontinuities > 0 && !discontinuity_written) {
    out.append(kTags.discontinuity_sequence).append(std::to_string(discontinuities)).append("\n");
  }
  return out + body;
}

std::string RelativeKeyUri(const std::string& list) {
  std::string relative;
  TextLines lines(list);
  for (std::string line; relative.empty() && lines.Next(line);) {
    if (!line.starts_with(kTags.key)) continue;
    const size_t at = line.find(std::string(kTags.uri) + "\"");
    if (at == std::string::npos) continue;
    const size_t start = at + kTags.uri.size() + 1;
    const size_t end = line.find('"', start);
    const std::string uri = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // RFC 3986 3.1: a scheme is a letter, then letters, digits, "+", "-"
    // and "." up to ":".
    size_t i = 0;
    if (!uri.empty() && std::isalpha(static_cast<unsigned char>(uri[0])) != 0) {
      while (++i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) != 0 || uri[i] == '+' ||
                                  uri[i] == '-' || uri[i] == '.')) {
      }
    }
    if (i == 0 || i >= uri.size() || uri[i] != ':') relative = uri.empty() ? std::string("\"\"") : uri;
  }
  return relative;
}

void AddHlsPublisherRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kHlsPublisher;
  row.name = "hlspublisher";
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<HlsPublisherThread>(&run.GetServer(), run.GetTimeService());
  };
  row.failure_text = "failed to create HLSPUBLISHER thread";
  table.AddThread(std::move(row));
}
