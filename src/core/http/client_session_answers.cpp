// ClientSession: answers whose body already exists (memory, a ready cache
// item, a local file, a fragmented cache item sent fragment by fragment),
// the redirect answer, and what a cache notification does to a waiting
// session.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/cache/cache_item.h"
#include "core/http/client_session.h"
#include "core/http/fragment_rules.h"
#include "core/http/request_routing.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_helpers.h"
#include "core/live/icecast_stream_info.h"
#include "core/seams/media_fragment_requests.h"

namespace {

// Bodies of files up to this size are read into memory and sent with
// their header.
constexpr uint64_t kSmallFileBody = 64 * 1024;

// A small range of a fragmented item is read, also across a fragment
// border, rather than mapped: unmapping at the answer's end would flush the
// TLBs of every CPU. False when a fragment it needs is not available.
bool ReadSmallRange(CacheItem& item, uint64_t first, uint64_t length, std::string& out) {
  const uint64_t granularity = item.GetGranularity();
  out.resize(length);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = first + done;
    const uint64_t in_fragment = at % granularity;
    const uint64_t n = std::min(length - done, granularity - in_fragment);
    if (!item.ReadFragmentBytes(static_cast<uint32_t>(at / granularity), in_fragment, n, out.data() + done)) {
      return false;
    }
    done += n;
  }
  return true;
}

void AppendContentRange(std::string& out, uint64_t first, uint64_t last, uint64_t total) {
  out.append("Content-Range: bytes ");
  out.append(std::to_string(first));
  out.push_back('-');
  out.append(std::to_string(last));
  out.push_back('/');
  out.append(std::to_string(total));
  out.append("\r\n");
}

}  // namespace

bool ClientSession::WantsAttachment() const {
  // Asked on every file answer: most URLs have no such parameter to copy out.
  if (request_.url.view().find("attachment") == std::string_view::npos) return false;
  std::string value;
  GetUrlParameter(request_.GetUrl(), "attachment", value);
  if (value.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

// Which bytes of a body of size bytes the Range value asks for. The rule
// is RFC 9110's: "-N" is the last N bytes, "0-0" one byte, a range whose
// last byte precedes its first (or starting at or past the end) cannot be
// served. Without Range the whole body, also when it is empty.
bool ClientSession::ApplyRange(uint64_t size, uint64_t& offset, uint64_t& length, const char* invalid_format) {
  offset = 0;
  length = size;
  if (request_.range.data == nullptr) return true;
  HttpByteRange range;
  if (!ParseRange(request_.range.view(), range)) {
    LogVerbose(invalid_format, request_.range.str().c_str());
    SendRangeNotSatisfiable(size);
    return false;
  }
  if (!ResolveByteRange(range, size, offset, length)) {
    SendRangeNotSatisfiable(size);
    return false;
  }
  return true;
}

void ClientSession::SendResponse(bool is_playlist, const std::string& content_type, const IcecastStreamInfo* icecast,
                                 int64_t last_modified, uint16_t status, const std::string& location) {
  if (body_size_ == 0) {
    SendErrorResponse(500);
    return;
  }
  body_sent_ = 0;
  const uint64_t size = body_size_;
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!ApplyRange(size, offset, length, "invalid Range field format: %s")) return;
  const bool ranged = request_.range.data != nullptr;
  const bool continuous = !live_stream_key_.empty();
  if (!continuous && ranged) status = 206;
  const Config& config = GetConfig();
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  if (!is_playlist && route_kind_ == static_cast<int32_t>(RouteKind::LiveIcecast) && apple_webkit_icecast_ &&
      content_type == "audio/aacp") {
    response_header_.append("Content-Type: audio/aac\r\n");
  } else {
    AppendHeaderLine(response_header_, "Content-Type: ", content_type);
  }
  if (!continuous) {
    AppendHeaderLine(response_header_, "Content-Length: ", length);
    response_header_.append("Accept-Ranges: bytes\r\n");
  }
  if (request_method_ != kMethodWhipPost) {
    AppendHeaderLine(response_header_, "Cache-Control: ",
                     is_playlist ? config.GetPlaylistCacheControl() : config.GetChunkCacheControl());
  }
  if (config.GetEnableImsProcessing() && last_modified != 0) {
    AppendHeaderLine(response_header_, "Last-Modified: ", FormatHttpDate(static_cast<time_t>(last_modified)));
  }
  if (!continuous && ranged) AppendContentRange(response_header_, offset, offset + length - 1, size);
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  if (icecast != nullptr) {
    if (!icecast->audio_info.empty()) AppendHeaderLine(response_header_, "ice-audio-info: ", icecast->audio_info);
    if (!icecast->description.empty()) {
      AppendHeaderLine(response_header_, "icy-description: ", icecast->description);
    }
    if (!icecast->genre.empty()) AppendHeaderLine(response_header_, "icy-genre: ", icecast->genre);
    if (!icecast->name.empty()) AppendHeaderLine(response_header_, "icy-name: ", icecast->name);
    if (icecast->private_flag != -1) {
      AppendHeaderLine(response_header_, "icy-private: ", std::to_string(icecast->private_flag));
    }
    if (icecast->public_flag != -1) {
      AppendHeaderLine(response_header_, "icy-pub: ", std::to_string(icecast->public_flag));
    }
    if (icy_metadata_requested_ && icecast->metadata_interval != 0) {
      AppendHeaderLine(response_header_, "icy-metaint: ", icecast->metadata_interval);
    }
    if (!icecast->bitrate.empty()) AppendHeaderLine(response_header_, "icy-br: ", icecast->bitrate);
  }
  if (thumbnail_time_ != 0) AppendHeaderLine(response_header_, "Tarvex-Thumbnail-Utc-Time: ", thumbnail_time_);
  if (!location.empty()) AppendHeaderLine(response_header_, "location: ", location);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  body_size_ = request_method_ == kMethodGet || request_method_ == kMethodWhipPost ? length : 0;
  body_sent_ = 0;
  if (file_fd_ >= 0) {
    // A file body (SetFileBody): sent from the descriptor.
    file_offset_ += offset;
    file_remaining_ = body_size_;
  } else {
    body_ += offset;
  }
  if (GetLogLevel() >= kLogDebug) {
    // A WHIP answer's Location carries the sign that ends the publisher's
    // session: the log is no place for it.
    std::string shown = response_header_;
    shown = Utils::MaskUrlSecrets(shown);
    LogDebug("requested range='%s' size=%llu response header:\n%s", request_.range.str().c_str(),
             static_cast<unsigned long long>(body_size_), shown.c_str());
  }
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(status);
  send_resp_to_client();
}

void ClientSession::SendCachedItem(const std::string& cache_control) {
  if (m_cache_item == nullptr) {
    LogError("ClientSession::SendCachedItem assertion failed m_cache_item != NULL");
    state_ = kStateFinished;
    return;
  }
  CacheItem* item = m_cache_item;
  const uint64_t size = item->GetSize();
  LogDebug("sending cached key='%s' sz=%u st=%u", item->GetKey().c_str(), static_cast<unsigned>(size),
           static_cast<unsigned>(item->GetState()));
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!ApplyRange(size, offset, length, "invalid Range field format: %s")) return;
  const bool ranged = request_.range.data != nullptr;
  const uint16_t status = ranged ? 206 : 200;
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(status);
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Length: ", length);
  AppendHeaderLine(response_header_, "Cache-Control: ", cache_control);
  if (ranged) AppendContentRange(response_header_, offset, offset + length - 1, size);
  AppendHeaderLine(response_header_, "Content-Type: ", item->GetContentType());
  if (WantsAttachment()) response_header_.append("Content-Disposition: attachment\r\n");
  if (thumbnail_time_ != 0) AppendHeaderLine(response_header_, "Tarvex-Thumbnail-Utc-Time: ", thumbnail_time_);
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  // An empty item has no data to point at.
  if (length != 0) {
    SetCacheItemBody(item);
  } else {
    SetMemoryBody(nullptr, 0);
  }
  body_size_ = request_method_ == kMethodHead ? 0 : length;
  body_sent_ = 0;
  if (file_fd_ >= 0) {
    file_offset_ = offset;
    file_remaining_ = body_size_;
  } else {
    body_offset_ = offset;
  }
  LogVerbose("client s=%d response:\n%s<...>", client_socket_.GetDescriptor(), response_header_.c_str());
  send_resp_to_client();
}

void ClientSession::SendFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogDebug("failed to open file='%s' errno=%d", path.c_str(), errno);
    SendErrorResponse(404);
    return;
  }
  LogDebug("opened file='%s' fd=%d", path.c_str(), fd);
  uint64_t file_size = 0;
  int64_t modified = 0;
  if (!Utils::GetFileStat(fd, file_size, modified)) {
    Utils::CloseFile(fd);
    SendErrorResponse(500);
    return;
  }
  SendOpenedFile(fd, file_size, modified, path);
}

void ClientSession::SendOpenedFile(int fd, uint64_t file_size, int64_t modified, const std::string& path,
                                   VodFileRef shared) {
  ReleaseBodySources();
  file_fd_ = fd;
  if (shared) {
    file_fd_owned_ = false;
    shared_file_ = std::move(shared);
  }
  HttpByteRange range;
  const bool ranged = request_.range.data != nullptr;
  if (ranged && !ParseRange(request_.range.view(), range)) {
    LogVerbose("invalid Range field format: '%s'", request_.range.str().c_str());
    SendRangeNotSatisfiable(file_size);
    return;
  }
  uint64_t offset = 0;
  uint64_t length = file_size;
  if (ranged && !ResolveByteRange(range, file_size, offset, length)) {
    SendRangeNotSatisfiable(file_size);
    return;
  }
  const uint16_t status = ranged ? 206 : 200;
  const bool head = request_method_ == kMethodHead;
  file_offset_ = offset;
  file_remaining_ = head ? 0 : length;
  body_ = nullptr;
  body_offset_ = 0;
  body_size_ = head ? 0 : length;
  body_sent_ = 0;
  // On TLS a small body goes out with the header in one write. A plain
  // socket holds the header back for the file's bytes (SendBeforeFile).
  if (!head && length != 0 && length <= kSmallFileBody && client_socket_.IsTls()) {
    response_body_.resize(length);
    uint64_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(file_fd_, response_body_.data() + done, length - done,
                                  static_cast<off_t>(offset + done));
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
    if (done != length) {
      LogError("failed to read %llu bytes from file='%s' offset=%llu", static_cast<unsigned long long>(length),
               path.c_str(), static_cast<unsigned long long>(offset));
      SendErrorResponse(500);
      return;
    }
    ReleaseBodySources();
    body_ = response_body_.data();
  }
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Type: ", MimeTypeByExtension(path));
  AppendHeaderLine(response_header_, "Content-Length: ", length);
  response_header_.append("Accept-Ranges: bytes\r\nCache-Control: no-cache\r\n");
  if (GetConfig().GetEnableImsProcessing()) {
    AppendHeaderLine(response_header_, "Last-Modified: ", FormatHttpDate(static_cast<time_t>(modified)));
  }
  if (ranged) AppendContentRange(response_header_, offset, offset + length - 1, file_size);
  if (WantsAttachment()) response_header_.append("Content-Disposition: attachment\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  if (GetLogLevel() >= kLogDebug) {
    LogDebug("requested range='%s' size=%llu resp header:\n%s", request_.range.str().c_str(),
             static_cast<unsigned long long>(body_size_), response_header_.c_str());
  }
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(status);
  send_resp_to_client();
}

void ClientSession::SendFragmentedItem() {
  if (fragment_header_sent_) {
    SendNextFragment(false);
    return;
  }
  if (m_cache_item == nullptr) {
    LogError("ClientSession::SendFragmentedItem without a cache item");
    SendErrorResponse(500);
    return;
  }
  CacheItem* item = m_cache_item;
  const uint64_t capacity = item->GetCapacity();
  const uint64_t granularity = item->GetGranularity();
  if (granularity == 0) {
    SendErrorResponse(500);
    return;
  }
  uint64_t first = 0;
  uint64_t length = 0;
  if (!ApplyRange(capacity, first, length, "invalid Range field format: %s")) return;
  const uint32_t index = static_cast<uint32_t>(first / granularity);
  const uint64_t in_fragment = first % granularity;
  // A small range goes out with the header in one write.
  const bool read_small = length != 0 && length <= kSmallFileBody && request_method_ != kMethodHead &&
                          ReadSmallRange(*item, first, length, response_body_);
  // A larger one on a plain socket goes from the fragment files with
  // sendfile: no mapping to make and tear down per answer.
  const int file = length != 0 && !read_small && request_method_ != kMethodHead && !client_socket_.IsTls()
                       ? item->OpenFragmentFile(index)
                       : -1;
  uint8_t* fragment = length != 0 && !read_small && file < 0 ? item->MapFragment(index, true) : nullptr;
  if (length != 0 && !read_small && file < 0 && fragment == nullptr) {
    fragment = RequestMissingFragment(item, index, false);
    if (fragment == nullptr) return;
  }
  StopObservingCacheItem();
  const bool ranged = request_.range.data != nullptr;
  const uint16_t status = ranged ? 206 : 200;
  range_remaining_ = length;
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Type: ", item->GetContentType());
  if (ranged) AppendContentRange(response_header_, first, first + length - 1, capacity);
  AppendHeaderLine(response_header_, "Content-Length: ", range_remaining_);
  AppendHeaderLine(response_header_, "Cache-Control: ", GetConfig().GetChunkCacheControl());
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  fragment_header_sent_ = true;
  if (file >= 0) {
    SetFileBody(file, in_fragment, std::min(granularity - in_fragment, range_remaining_));
    // The fragment after this one goes next.
    requested_fragment_ = static_cast<int32_t>(index) + 1;
  } else {
    body_ = read_small ? response_body_.data() : reinterpret_cast<const char*>(fragment);
    body_offset_ = read_small ? 0 : in_fragment;
    body_size_ = std::min(read_small ? length : granularity - body_offset_, range_remaining_);
  }
  body_sent_ = 0;
  if (request_method_ == kMethodHead) body_size_ = range_remaining_ = 0;
  if (fragment != nullptr) mapped_fragment_ = static_cast<int32_t>(index);
  LogVerbose("client s=%d response:\n%s<...>", client_socket_.GetDescriptor(), response_header_.c_str());
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(status);
  send_resp_to_client();
}

void ClientSession::SendNextFragment(bool request_missing) {
  CacheItem* item = m_cache_item;
  if (item == nullptr) {
    CloseAfterResponse();
    return;
  }
  if (mapped_fragment_ != -1) {
    item->ReleaseFragment(static_cast<uint32_t>(mapped_fragment_), true);
    requested_fragment_ = mapped_fragment_ + 1;
    mapped_fragment_ = -1;
    LogVerbose("key='%s' fr=%u rem=%llu", item->GetKey().c_str(), static_cast<unsigned>(requested_fragment_),
               static_cast<unsigned long long>(range_remaining_));
  }
  const uint32_t index = static_cast<uint32_t>(requested_fragment_);
  if (!IsFragmentSendable(*item, index)) {
    CloseAfterResponse();
    return;
  }
  const int file = client_socket_.IsTls() ? -1 : item->OpenFragmentFile(index);
  if (file >= 0) {
    StopObservingCacheItem();
    SetFileBody(file, 0, std::min<uint64_t>(item->GetGranularity(), range_remaining_));
    body_sent_ = 0;
    requested_fragment_ = static_cast<int32_t>(index) + 1;
    state_ = kStateSendResponse;
    WaitWritable(client_socket_, false);
    return;
  }
  // What follows is a memory body, or a wait for the fragment.
  ReleaseBodySources();
  uint8_t* fragment = item->MapFragment(index, true);
  if (fragment == nullptr) {
    if (!request_missing) {
      LogVerbose("continue waiting cache item key='%s' fragment=%u", item->GetKey().c_str(), index);
      return;
    }
    fragment = RequestMissingFragment(item, index, true);
    if (fragment == nullptr) return;
  }
  StopObservingCacheItem();
  body_ = reinterpret_cast<const char*>(fragment);
  body_offset_ = 0;
  body_size_ = std::min<uint64_t>(item->GetGranularity(), range_remaining_);
  body_sent_ = 0;
  state_ = kStateSendResponse;
  mapped_fragment_ = static_cast<int32_t>(index);
  WaitWritable(client_socket_, false);
}

uint8_t* ClientSession::RequestMissingFragment(CacheItem* item, uint32_t index, bool header_sent) {
  if (observed_item_key_.empty() && !worker_->AddObserver(item->GetKey(), this)) {
    if (header_sent) {
      CloseAfterResponse();
    } else {
      SendErrorResponse(500);
    }
    return nullptr;
  }
  observed_item_key_ = item->GetKey();
  LogVerbose("req fr=%u key='%s'", index, item->GetKey().c_str());
  const int requested = RequestMediaFragment(item, index, origin_tls_, origin_settings_, true);
  if (requested == 0) {
    CloseAfterResponse();
    return nullptr;
  }
  if (requested == 1) {
    uint8_t* fragment = item->MapFragment(index, true);
    if (fragment == nullptr) {
      LogError("failed to get available key='%s' fragment=%u", item->GetKey().c_str(), index);
      CloseAfterResponse();
    }
    return fragment;
  }
  state_ = kStateWaitFileFragment;
  requested_fragment_ = static_cast<int32_t>(index);
  WaitClosed(client_socket_);
  return nullptr;
}

void ClientSession::StopObservingCacheItem() {
  if (observed_item_key_.empty()) return;
  worker_->RemoveObserver(observed_item_key_, this);
  observed_item_key_.clear();
}

void ClientSession::SetCacheItem(CacheItem* item, bool reserved) {
  if (m_cache_item != nullptr) ReleaseCacheItem();
  m_cache_item = item;
  cache_item_reserved_ = reserved;
}

void ClientSession::ReleaseCacheItem() {
  CacheItem* item = m_cache_item;
  if (item == nullptr) return;
  const CacheItemState state = item->GetState();
  if (cache_item_reserved_ && (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded)) {
    LogDebug("canceled cache item key='%s' state=%d size=%llu capacity=%llu", item->GetKey().c_str(),
             static_cast<int>(state), static_cast<unsigned long long>(item->GetSize()),
             static_cast<unsigned long long>(item->GetCapacity()));
    try {
      item->SetCanceled(1);
    } catch (const InvalidCacheItemStateException&) {
      // Another party moved it on meanwhile; nothing left to cancel.
    }
  }
  StopObservingCacheItem();
  if (mapped_fragment_ != -1) {
    item->ReleaseFragment(static_cast<uint32_t>(mapped_fragment_), true);
    mapped_fragment_ = -1;
  }
  m_cache_item = nullptr;
  cache_item_reserved_ = false;
  item->Release();
}

void ClientSession::SendRedirect(const std::string& host, bool https, const std::string& path) {
  std::string target = https ? "https://" : "http://";
  target.append(host);
  target.append(path);
  LogDebug("redirecting to '%s'", target.c_str());
  response_header_.clear();
  AppendStatusLine(response_header_, 302);
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Location: ", target);
  response_header_.append("Content-Length: 0\r\nCache-Control: no-cache\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  response_header_.append("Connection: close\r\n\r\n");
  response_header_sent_ = 0;
  body_ = nullptr;
  body_sent_ = body_size_ = 0;
  LogVerbose("client s=%d response:\n%s", client_socket_.GetDescriptor(), response_header_.c_str());
  access_log_entry_.SetStatus(302);
  keep_alive_ = false;
  state_ = kStateSendResponse;
  send_resp_to_client();
}

// ------------------------------------------------------------ cache waits

void ClientSession::OnCacheItemUpdated(const std::string& key, int64_t /*now*/) {
  if (state_ == kStateWaitVodItems) {
    OnRequiredItemUpdated(key);
    return;
  }
  if (m_cache_item == nullptr) {
    LogError("ClientSession(%p) no cache items observed (key='%s')", static_cast<void*>(this), key.c_str());
    return;
  }
  CacheItem* item = m_cache_item;
  if (key != item->GetKey()) {
    LogError("ClientSession(%p) item (key='%s') is not observed", static_cast<void*>(this), key.c_str());
    return;
  }
  const CacheItemState item_state = item->GetState();
  LogDebug("[CliS::OnCIU] key='%s' st=%d (%p st=%d s=%d)", key.c_str(), static_cast<int>(item_state),
           static_cast<void*>(this), static_cast<int>(state_), client_socket_.GetDescriptor());
  if (item_state == CacheItemState::Canceled) {
    const uint32_t reason = item->GetCancelReason();
    ReleaseCacheItem();
    if ((state_ == kStateWaitCacheItem || state_ == kStateWaitOriginPlaylist) &&
        route_kind_ == static_cast<int32_t>(RouteKind::Origin)) {
      // Only an origin route may fetch the object itself: on every other
      // route the origin is the client's own Host. The request is mapped
      // and rendered afresh (with the client's Range): the one rendered
      // before the wait was meant for the cache.
      RequestOriginDirect();
      return;
    }
    SendErrorResponse(reason == 1 || reason == 2 ? 500 : 404);
    return;
  }
  switch (state_) {
    case kStateWaitMasterPlaylist:
    case kStateWaitMediaPlaylist:
    case kStateWaitSubtitlePlaylist:
      if (item_state == CacheItemState::Ready) AnswerVodPlaylist();
      return;
    case kStateWaitCacheItem:
    case kStateWaitChunkItem:
      // Generated objects are published whole: the answer starts once the
      // item is ready, from its data, with the RFC 9110 range rule.
      if (item_state == CacheItemState::Ready) {
        StopObservingCacheItem();
        state_ = state_ == kStateWaitChunkItem ? kStateSendChunkItem : kStateSendCacheItem;
        SendCachedItem(GetConfig().GetChunkCacheControl());
      } else if (item_state == CacheItemState::Fragmented) {
        LogError("OnCacheItemUpdated invalid item key='%s' state=%d", key.c_str(), static_cast<int>(item_state));
        SendErrorResponse(500);
      }
      return;
    case kStateWaitFileFragment:
      if (item_state != CacheItemState::Fragmented && item_state != CacheItemState::Ready) return;
      // The fragment this answer waits for could not be fetched: a new
      // request would fail the same way, so the viewer hears of it now.
      if (!fragment_header_sent_ && item->IsFragmented() && requested_fragment_ >= 0 &&
          !item->IsFragmentAvailable(static_cast<uint32_t>(requested_fragment_)) &&
          item->IsFragmentFailed(static_cast<uint32_t>(requested_fragment_))) {
        LogError("cache item key='%s' fragment=%d failed", key.c_str(), static_cast<int>(requested_fragment_));
        ReleaseCacheItem();
        SendErrorResponse(500);
        return;
      }
      AnswerRemoteFile();
      return;
    case kStateWaitOriginPlaylist:
      if (item_state == CacheItemState::Ready) {
        StopObservingCacheItem();
        ProcessCachedOriginPlaylist();
      }
      return;
    case kStateWaitVodSource:
      if (item_state != CacheItemState::Fragmented) return;
      if (session_type_ == 7) {
        ContinueRemoteSmilManifest();
      } else {
        AnswerRemoteSmilMaster();
      }
      return;
    case kStateReadRequest:
      // A generated name waits for its remote media file.
      if (item_state == CacheItemState::Fragmented || item_state == CacheItemState::Ready) ContinueWithRemoteSource();
      return;
    case kStateWaitPartItem:
    case kStateWaitAdChunk:
      // A live part or chunk that was being stored, or an ad chunk made.
      if (item_state == CacheItemState::Ready) {
        StopObservingCacheItem();
        AnswerReadyItem();
      }
      return;
    case kStateShutdown:
      return;
    default:
      LogError("OnCacheItemUpdated invalid session state=%d key='%s' st=%u cap=%lu sz=%lu", static_cast<int>(state_),
               key.c_str(), static_cast<unsigned>(item_state), static_cast<unsigned long>(item->GetCapacity()),
               static_cast<unsigned long>(item->GetSize()));
      SendErrorResponse(500);
      return;
  }
}

void ClientSession::AnswerRemoteFile() {
  // Whether the object came whole or in fragments, a viewer without its
  // session id gets it first: each of a player's range requests would
  // otherwise open (and count) a viewer of its own.
  if (!fragment_header_sent_ && RedirectsRemotePdToSession()) {
    StopObservingCacheItem();
    RedirectWithSessionId();
    return;
  }
  // A fragmented object stays fragmented when it completes: its bytes are
  // in fragment files, not in one block.
  if (m_cache_item->IsFragmented() || fragment_header_sent_) {
    SendFragmentedItem();
  } else {
    SendCachedItem("no-cache");
  }
}
