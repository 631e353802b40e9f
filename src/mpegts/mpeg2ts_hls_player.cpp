#include "mpegts/mpeg2ts_hls_player.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "core/base/aes128_cbc.h"
#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/decimal_seconds.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/text_line.h"
#include "core/base/text_templates.h"
#include "core/base/time_service.h"
#include "core/base/url_query.h"
#include "core/http_common/http_helpers.h"
#include "formats/audio_frames.h"
#include "formats/annexb.h"
#include "formats/id3_timestamp.h"
#include "mpegts/hls_fmp4_reader.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// What follows `prefix` (a tag or attribute name of kHlsListTags), when
// `text` starts with it.
bool After(const std::string& text, std::string_view prefix, std::string& value) {
  if (!text.starts_with(prefix)) return false;
  value = text.substr(prefix.size());
  return true;
}

bool IsAbsoluteUrl(const std::string& uri) { return StartsWith(uri, "http://") || StartsWith(uri, "https://"); }

// The value with double quotes removed at both ends.
std::string Unquote(std::string value) {
  while (!value.empty() && value.front() == '"') value.erase(0, 1);
  while (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

std::vector<std::string> SplitAttributes(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The url up to and including its last '/'; false when it has none or
// ends with one (no file part to replace).
bool CutAfterLastSlash(const std::string& url, std::string& base) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash + 1 == url.size()) return false;
  base = url.substr(0, slash + 1);
  return true;
}

constexpr uint8_t kId3Header[10] = {'I', 'D', '3', 0x04, 0x00, 0x00, 0, 0, 0, 0};
constexpr char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

}  // namespace

Mpeg2tsHlsPlayer::Mpeg2tsHlsPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const std::string& url,
                                   IMpeg2TSTransportListener* listener, IMpeg2TSTransportListener* publish_listener,
                                   ITimeService* time)
    : Mpeg2tsPullPlayer(settings, selector, "hlscam", listener, publish_listener),
      time_(time),
      configured_url_(settings.url),
      current_url_(url) {}

Mpeg2tsHlsPlayer::Mpeg2tsHlsPlayer(const UDPCameraInfo& settings, OS::ISelector* selector,
                                   IMpeg2TSTransportListener* listener,
                                   IMpeg2TSTransportListener* publish_listener)
    : Mpeg2tsHlsPlayer(settings, selector, settings.url, listener, publish_listener) {}

Mpeg2tsHlsPlayer::~Mpeg2tsHlsPlayer() { Close(); }

int64_t Mpeg2tsHlsPlayer::Now() const {
  return time_ != nullptr ? time_->Now() : static_cast<int64_t>(::time(nullptr));
}

bool Mpeg2tsHlsPlayer::IsChanged(const UDPCameraInfo& settings) const {
  return settings.url != configured_url_ || settings.probe_interval != settings_.probe_interval;
}

// ------------------------------------------------------------ connection

bool Mpeg2tsHlsPlayer::BuildRequest() {
  std::string text = "GET /" + url_.path + " HTTP/1.1\r\nHost: " + url_.host;
  if (url_.port != 80 && url_.port != 443) text += ":" + std::to_string(url_.port);
  text += "\r\n";
  if (!url_.user.empty()) text += "Authorization: Basic " + Utils::Base64Encode(url_.user + ":" + url_.password) + "\r\n";
  text += "User-Agent: " + GetUserAgent() + "\r\n";
  if (GetConfig().GetHlsPullInKeepAliveModeEnabled()) text += "Connection: Keep-Alive\r\n";
  text += "Accept: */*\r\n\r\n";
  LogDebug("getting url='%s'", Masked(current_url_).c_str());
  request_.Clear();
  if (!request_.AppendString(text)) {
    LogError("cannot allocate buffer for hls request s=%d url='%s'", GetSocket(), Masked(current_url_).c_str());
    Shutdown();
    return false;
  }
  request_text_ = std::move(text);
  return true;
}

bool Mpeg2tsHlsPlayer::Open() {
  if (!ParsePullUrl(current_url_, url_)) return false;
  if (!BuildRequest()) return false;
  return Connect(url_);
}

bool Mpeg2tsHlsPlayer::FollowRedirect() {
  Close();
  state_ = kSending;
  current_url_ = next_url_;
  next_url_.clear();
  url_.port = 0;
  request_.Clear();
  receive_.Clear();
  parser_.Reset();
  inactivity_count_ = 0;
  wake_up_time_ = 0;
  remaining_body_ = 0;
  connection_kept_ = false;
  return Open();
}

void Mpeg2tsHlsPlayer::Close() {
  connection_kept_ = false;
  CloseSocket();
}

bool Mpeg2tsHlsPlayer::OnSocketEvent(uint32_t events) {
  // A kept connection waits for the next request without being watched.
  return DispatchSocketEvent(events) && !connection_kept_;
}

void Mpeg2tsHlsPlayer::OnWritable() {
  if (state_ != kSending) {
    Shutdown();
    return;
  }
  if (!io_.SendBuffer(socket_, request_)) {
    LogError("failed to send request to hls origin s=%d url='%s'", GetSocket(), Masked(current_url_).c_str());
    Shutdown();
    return;
  }
  if (request_.Position() < request_.Size()) return;
  request_.Clear();
  io_.WaitReadable(socket_, true);
  // Only the read room is reserved here; a body that must be held grows
  // the buffer to its own length once the head announced it.
  if (!receive_.Reserve(kReadRoom)) {
    LogError("cannot allocate buffer for s=%d url='%s'", GetSocket(), Masked(current_url_).c_str());
    Shutdown();
    return;
  }
  state_ = kHeader;
}

void Mpeg2tsHlsPlayer::OnReadable() {
  if (state_ == kHeader && receive_.Size() >= kReadRoom) {
    // Bodies go to their own step, so only a head this long is refused.
    LogError("failed to parse buffer from %s s=%d url='%s'", url_.host.c_str(), GetSocket(),
             Masked(current_url_).c_str());
    state_ = kClosed;
    return;
  }
  const uint64_t wanted = static_cast<uint64_t>(receive_.Size()) + kReadRoom;
  if (!receive_.Reserve(std::min<uint64_t>(wanted, kMaxHeldBody)) || receive_.Size() >= receive_.Capacity()) {
    // Only a head or a held body can fill 10 MiB.
    LogError("cannot allocate buffer for s=%d url='%s'", GetSocket(), Masked(current_url_).c_str());
    Shutdown();
    return;
  }
  switch (io_.RecvIntoBuffer(socket_, receive_)) {
    case BaseSession::kRecvRetry: return;
    case BaseSession::kRecvClosed:
      Shutdown();
      state_ = kClosed;
      return;
    case BaseSession::kRecvError:
      LogError("failed to receive data from url='%s' s=%d errno=%d", Masked(current_url_).c_str(), GetSocket(),
               socket_.GetError());
      state_ = kClosed;
      return;
    default: break;
  }
  if (state_ == kHeader) {
    ProcessResponseHeader();
  } else if (state_ == kChunkedBody) {
    if (!parser_.Parse(reinterpret_cast<const char*>(receive_.Data()), receive_.Size(), true)) {
      LogError("failed to parse buffer from %s s=%d url='%s'", url_.host.c_str(), GetSocket(),
               Masked(current_url_).c_str());
      state_ = kClosed;
      return;
    }
    receive_.Clear();
    if (parser_.GetBodyLength() > 0 || parser_.IsMessageComplete()) ProcessChunkedBody(parser_.IsMessageComplete());
  } else {
    ProcessPlainBody();
  }
}

// ------------------------------------------------------------ responses

void Mpeg2tsHlsPlayer::ProcessResponseHeader() {
  // Only the head is parsed here; the body goes to the handlers below, so
  // a body longer than its Content-Length is reported by them.
  const size_t head = FindHttpHeadEnd(receive_.Data(), receive_.Size());
  if (head == 0) return;
  parser_.Reset();
  if (!parser_.Parse(reinterpret_cast<const char*>(receive_.Data()), head, true) || !parser_.IsHeaderComplete()) {
    LogError("failed to parse buffer from %s s=%d url='%s'", url_.host.c_str(), GetSocket(),
             Masked(current_url_).c_str());
    state_ = kClosed;
    return;
  }
  keep_alive_granted_ = GetConfig().GetHlsPullInKeepAliveModeEnabled() && parser_.IsKeepAlive();
  const uint16_t status = parser_.GetStatus();
  if (status != 200) {
    // The answer's body is not read: the connection is only reused when
    // there is none left on it.
    uint64_t body = 0;
    if (parser_.IsChunked() || parser_.GetResponse().content_length.empty() || !parser_.GetContentLength(body) ||
        body != 0) {
      keep_alive_granted_ = false;
    }
    std::string next;
    if (status == 301 || status == 302) {
      if (redirect_count_ >= kMaxRedirects) {
        LogError("max redirect count reached for url='%s' hls camera s=%d", Masked(current_url_).c_str(),
                 GetSocket());
      } else {
        ++redirect_count_;
        next = parser_.GetResponse().location.str();
        if (!next.empty() && !IsAbsoluteUrl(next)) {
          std::string base;
          if (!CutAfterLastSlash(current_url_, base)) {
            Shutdown();
            return;
          }
          std::string absolute;
          if (!ResolveRelativeUrl(base, next, absolute)) {
            LogError("failed to get absolute url, base url='%s', relative url='%s'", Masked(base).c_str(),
                     next.c_str());
            Shutdown();
            return;
          }
          next = absolute;
        }
      }
    } else {
      LogError("http error code=%d for url='%s' hls camera s=%d", status, Masked(current_url_).c_str(), GetSocket());
    }
    receive_.Clear();
    if (!next.empty()) {
      StartRequest(next, request_kind_);
    } else if (request_kind_ == kPlaylist || !StartPlaylistRound(false)) {
      Shutdown();
    }
    return;
  }
  redirect_count_ = 0;
  // A camera that got media is never switched to a fallback url.
  if (request_kind_ != kPlaylist && !settings_.fallback_urls.empty()) settings_.fallback_urls.clear();
  const uint32_t rest = receive_.Size() - static_cast<uint32_t>(head);
  if (parser_.IsChunked()) {
    state_ = kChunkedBody;
    if (rest > 0 && !parser_.Parse(reinterpret_cast<const char*>(receive_.Data() + head), rest, true)) {
      LogError("failed to parse buffer from %s s=%d url='%s'", url_.host.c_str(), GetSocket(),
               Masked(current_url_).c_str());
      state_ = kClosed;
      return;
    }
    receive_.Clear();
    if (parser_.GetBodyLength() > 0 || parser_.IsMessageComplete()) ProcessChunkedBody(parser_.IsMessageComplete());
    return;
  }
  uint64_t length = 0;
  if (!parser_.GetContentLength(length)) {
    Shutdown();
    return;
  }
  // Playlists, keys and initialization segments are held whole.
  if (request_kind_ != kChunk && length > kMaxHeldBody) {
    LogError("cannot allocate buffer for s=%d url='%s'", GetSocket(), Masked(current_url_).c_str());
    Shutdown();
    return;
  }
  remaining_body_ = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  auto rendition = renditions_.find(current_rendition_);
  const bool fmp4 = rendition != renditions_.end() && rendition->second.stream_type != 0;
  if (request_kind_ != kChunk || encryption_method_ == 1 || fmp4) {
    // Held whole: room for all of it at once rather than step by step.
    receive_.Reserve(std::min<uint64_t>(static_cast<uint64_t>(receive_.Size()) + remaining_body_, kMaxHeldBody));
  }
  receive_.Consume(head);
  parser_.Reset();
  state_ = kPlainBody;
  if (rest > 0 || remaining_body_ == 0) {
    // A body of 0 bytes is complete at once.
    ProcessPlainBody();
  } else {
    receive_.Clear();
  }
}

void Mpeg2tsHlsPlayer::DeliverWholeBody(const uint8_t* data, uint32_t size) {
  // As if the processor had opened the request the player asked for.
  if (!next_url_.empty()) current_url_ = next_url_;
  next_url_.clear();
  receive_.Clear();
  if (!receive_.Append(data, size)) {
    Shutdown();
    return;
  }
  remaining_body_ = size;
  state_ = kPlainBody;
  ProcessPlainBody();
}

void Mpeg2tsHlsPlayer::ProcessPlainBody() {
  const uint32_t n = receive_.Size();
  const bool whole = n >= remaining_body_;
  const bool held = request_kind_ != kChunk || encryption_method_ == 1;
  if (held && !whole) return;
  if (n > remaining_body_) {
    LogError("remained_chunk_body_size_=%u received=%u", remaining_body_, n);
    Shutdown();
    return;
  }
  if (request_kind_ == kPlaylist) {
    remaining_body_ = 0;
    // The parse may start the next request, which reuses the buffer.
    std::vector<uint8_t> body(receive_.Data(), receive_.Data() + n);
    receive_.Clear();
    CompletePlaylist(body.data(), n);
    return;
  }
  if (request_kind_ == kKey) {
    if (!StoreKey(receive_.Data(), n)) {
      Shutdown();
      return;
    }
  } else if (request_kind_ == kInit) {
    if (!ProcessInitSegment(receive_.Data(), n)) {
      Shutdown();
      return;
    }
  } else if (encryption_method_ == 1) {
    if (!DecryptAndDeliver(receive_.Data(), n)) return;
  } else {
    DeliverChunkData(receive_.Data(), n, whole);
    if (!whole && chunk_kind_ != 1) {
      // Held until complete (packed audio, fMP4): room for the whole body.
      receive_.Reserve(std::min<uint64_t>(remaining_body_, kMaxHeldBody));
      return;
    }
  }
  remaining_body_ -= n;
  receive_.Clear();
  if (remaining_body_ == 0) {
    LogDebug("downloaded chunk='%s' hls camera s=%d", Masked(current_url_).c_str(), GetSocket());
    NextRequest();
  }
}

void Mpeg2tsHlsPlayer::ProcessChunkedBody(bool complete) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(parser_.GetBody());
  const uint32_t n = static_cast<uint32_t>(parser_.GetBodyLength());
  if (request_kind_ == kPlaylist) {
    if (!complete) return;
    std::vector<uint8_t> body(data, data + n);
    parser_.Reset();
    CompletePlaylist(body.data(), n);
    return;
  }
  if (request_kind_ == kKey) {
    if (!complete) return;
    if (!StoreKey(data, n)) {
      Shutdown();
      return;
    }
  } else if (request_kind_ == kInit) {
    if (!complete) return;
    if (!ProcessInitSegment(data, n)) {
      Shutdown();
      return;
    }
  } else if (encryption_method_ == 1) {
    if (!complete) return;
    if (!DecryptAndDeliver(data, n)) return;
  } else {
    DeliverChunkData(data, n, complete);
    if (complete || chunk_kind_ == 1) parser_.ClearChunkData();
  }
  if (!complete) return;
  LogDebug("downloaded chunk='%s' hls camera s=%d", Masked(current_url_).c_str(), GetSocket());
  parser_.Reset();
  NextRequest();
}

void Mpeg2tsHlsPlayer::CompletePlaylist(const uint8_t* data, uint32_t size) {
  AddReceivedBytes(size);
  ParsePlaylist(reinterpret_cast<const char*>(data), size);
}

// ------------------------------------------------------------ playlists

bool Mpeg2tsHlsPlayer::ResolveUrl(std::string& out, const std::string& uri) {
  if (IsAbsoluteUrl(uri)) {
    out = uri;
    return true;
  }
  std::string base;
  if (!CutAfterLastSlash(current_url_, base)) return false;
  if (!ResolveRelativeUrl(base, uri, out)) {
    LogError("failed to get absolute url base url='%s' relative url='%s'", Masked(base).c_str(), uri.c_str());
    return false;
  }
  return true;
}

bool Mpeg2tsHlsPlayer::ResolveSegmentUrl(const std::string& playlist_url, const std::string& uri, std::string& out) {
  if (IsAbsoluteUrl(uri)) {
    out = uri;
    return true;
  }
  if (!uri.empty() && uri[0] == '/') {
    const size_t start = playlist_url.find("://");
    if (start == std::string::npos) return false;
    const size_t slash = playlist_url.find('/', start + 3);
    out = (slash == std::string::npos ? playlist_url : playlist_url.substr(0, slash)) + uri;
    return true;
  }
  std::string base;
  if (!CutAfterLastSlash(playlist_url, base)) return false;
  out = base + uri;
  return true;
}

void Mpeg2tsHlsPlayer::ParsePlaylist(const char* body, uint32_t size) {
  if (!chunks_.empty() && current_rendition_ != 0) {
    chunks_.remove_if([&](const Chunk& c) { return c.rendition == current_rendition_; });
  }
  LogDebug("received playlist url='%s' len=%u", Masked(current_url_).c_str(), size);
  const bool cues_enabled = GetConfig().GetScte35ProcessingEnabled();
  std::vector<Cue> pending_cues;
  std::shared_ptr<EncryptionAttrs> encryption;
  std::string init_url;
  std::string sequence_text;
  std::set<std::string> master_uris;
  std::vector<PlaylistEntry> entries;
  bool variant_follows = false;
  bool end_list = false;
  TextLines lines(std::string_view(body, size));
  std::string line;
  while (lines.Next(line)) {
    if (line[0] != '#') {
      if (variant_follows) {
        master_uris.insert(line);
        break;
      }
      PlaylistEntry entry;
      entry.uri = line;
      entry.encryption = encryption;
      entry.cues = std::move(pending_cues);
      pending_cues.clear();
      entry.init_url = init_url;
      entries.push_back(std::move(entry));
      continue;
    }
    const HlsListTags& tag = kHlsListTags;
    std::string value;
    if (StartsWith(line, tag.inf)) continue;
    if (After(line, tag.media_sequence, value)) {
      sequence_text = value;
    } else if (StartsWith(line, tag.stream_inf)) {
      variant_follows = true;
    } else if (After(line, tag.target_duration, value)) {
      const uint32_t target = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      if (target != 0 && target < shortest_target_duration_) shortest_target_duration_ = target;
    } else if (After(line, tag.key, value)) {
      auto attrs = std::make_shared<EncryptionAttrs>();
      for (const std::string& item : SplitAttributes(value)) {
        std::string attr;
        if (After(item, tag.method, attr)) {
          if (attr == "NONE") {
            attrs->method = 0;
          } else if (attr == "AES-128") {
            attrs->method = 1;
          } else {
            LogError("unsupported encryption METHOD=%s, playlist url='%s'", attr.c_str(),
                     Masked(current_url_).c_str());
            Shutdown();
            return;
          }
        } else if (After(item, tag.uri, attr)) {
          if (!ResolveUrl(attrs->uri, Unquote(attr))) {
            Shutdown();
            return;
          }
        } else if (After(item, tag.iv, attr)) {
          attrs->iv = attr;
        }
      }
      encryption = attrs;
    } else if (StartsWith(line, tag.end_list)) {
      end_list = true;
    } else if (After(line, tag.media, value)) {
      if (!master_uris.empty()) continue;
      std::string uri, type, attr;
      for (const std::string& item : SplitAttributes(value)) {
        if (After(item, tag.uri, attr)) uri = Unquote(attr);
        if (After(item, tag.type, attr)) type = attr;
      }
      if (!uri.empty() && (type == "AUDIO" || type == "VIDEO")) master_uris.insert(uri);
    } else if (After(line, tag.map, value)) {
      std::string attr;
      for (const std::string& item : SplitAttributes(value)) {
        if (!After(item, tag.uri, attr)) continue;
        if (!ResolveUrl(init_url, Unquote(attr))) {
          Shutdown();
          return;
        }
      }
    } else if (cues_enabled) {
      if (After(line, tag.daterange, value)) {
        pending_cues.push_back({0, value});
      } else if (After(line, tag.cue_out, value)) {
        // "#EXT-X-CUE-OUT" alone or with ":DURATION"; other continuation
        // forms ("#EXT-X-CUE-OUT-CONT...") carry nothing new.
        if (value.empty()) {
          pending_cues.push_back({1, ""});
        } else if (value[0] == ':' && value.size() > 1) {
          pending_cues.push_back({1, value.substr(1)});
        }
      } else if (StartsWith(line, tag.cue_in)) {
        pending_cues.push_back({2, ""});
      } else if (After(line, tag.splicepoint_scte35, value)) {
        pending_cues.push_back({3, value});
      }
    }
  }
  if (end_list) {
    LogError("pulling HLS VOD stream url='%s' is not supported", Masked(configured_url_).c_str());
    Shutdown();
    return;
  }
  if (!master_uris.empty()) {
    renditions_.clear();
    uint16_t id = kFirstRenditionId;
    for (const std::string& uri : master_uris) {
      Rendition rendition;
      if (!ResolveUrl(rendition.playlist_url, uri)) {
        Shutdown();
        return;
      }
      renditions_[id++] = std::move(rendition);
    }
    if (!StartPlaylistRound(false)) Shutdown();
    return;
  }
  if (sequence_text.empty() || entries.empty()) {
    LogError("nothing to download url_='%s' ('%s')", Masked(configured_url_).c_str(), Masked(current_url_).c_str());
    Shutdown();
    return;
  }
  if (renditions_.empty()) {
    renditions_[kFirstRenditionId].playlist_url = current_url_;
    current_rendition_ = kFirstRenditionId;
  }
  auto found = renditions_.find(current_rendition_);
  if (found == renditions_.end()) {
    Shutdown();
    return;
  }
  if (found->second.stream_type == 0 && !entries.front().init_url.empty()) {
    pending_.push_back({entries.front().init_url, current_rendition_, kInit});
  }
  const uint32_t first = static_cast<uint32_t>(std::strtol(sequence_text.c_str(), nullptr, 10));
  if (ChooseChunks(found->second, current_rendition_, entries, first)) NextRequest();
}

bool Mpeg2tsHlsPlayer::ChooseChunks(Rendition& rendition, uint16_t id, const std::vector<PlaylistEntry>& entries,
                                    uint32_t first) {
  const uint32_t count = static_cast<uint32_t>(entries.size());
  const uint32_t last_seq = first + count - 1;
  uint32_t last = rendition.last_sequence;
  if (last == 0 || last < first || last > last_seq) {
    const uint32_t restart = last_seq <= 1 ? 0 : last_seq - 1;
    if (last != 0) {
      LogError("media sequence reset for url='%s' prev=%u new=%u current=%u chunks=%u",
               Masked(configured_url_).c_str(), last, restart, first, count);
    }
    last = restart;
  }
  if (last + 1 < first || last + 1 > last_seq) {
    rendition.last_sequence = last;
    return true;
  }
  uint32_t chosen = 0;
  while (last < last_seq && chosen < kMaxChunksPerLoad) {
    ++last;
    const PlaylistEntry& entry = entries[last - first];
    Chunk chunk;
    if (!ResolveSegmentUrl(rendition.playlist_url, entry.uri, chunk.url)) {
      rendition.last_sequence = last - 1;
      Shutdown();
      return false;
    }
    chunk.sequence = last;
    chunk.encryption = entry.encryption;
    chunk.cues = entry.cues;
    chunk.init_url = entry.init_url;
    chunk.rendition = id;
    chunks_.push_back(std::move(chunk));
    ++chosen;
  }
  rendition.last_sequence = last;
  return true;
}

// ------------------------------------------------------------ requests

void Mpeg2tsHlsPlayer::NextRequest() {
  if (!pending_.empty()) {
    const PendingRequest request = pending_.front();
    pending_.pop_front();
    current_rendition_ = request.rendition;
    if (request.kind == kInit) init_uri_ = request.url;
    StartRequest(request.url, request.kind);
    return;
  }
  if (chunks_.empty()) {
    if (!StartPlaylistRound(true)) Shutdown();
    return;
  }
  const Chunk& front = chunks_.front();
  DeliverCues(front);
  auto rendition = renditions_.find(front.rendition);
  if (rendition == renditions_.end()) {
    Shutdown();
    return;
  }
  current_rendition_ = front.rendition;
  encryption_method_ = 0;
  if (front.encryption && front.encryption->method != 0) {
    auto key = keys_.find(front.encryption->uri);
    if (key == keys_.end()) {
      key_uri_ = front.encryption->uri;
      StartRequest(front.encryption->uri, kKey);
      return;
    }
    encryption_method_ = static_cast<uint32_t>(front.encryption->method);
    std::memcpy(key_, key->second.data(), 16);
    if (!front.encryption->iv.empty()) {
      HexTextToBytes(front.encryption->iv, iv_, 16);
    } else {
      MakeSequenceIv(front.sequence, iv_);
    }
  }
  if (!front.init_url.empty() && front.init_url != rendition->second.init_url) {
    init_uri_ = front.init_url;
    StartRequest(front.init_url, kInit);
    return;
  }
  const std::string url = front.url;
  chunks_.pop_front();
  cycle_idle_ = false;
  StartRequest(url, kChunk);
}

bool Mpeg2tsHlsPlayer::StartPlaylistRound(bool after_chunks) {
  if (renditions_.empty()) return false;
  pending_.clear();
  for (const auto& [id, rendition] : renditions_) pending_.push_back({rendition.playlist_url, id, kPlaylist});
  const PendingRequest first = pending_.front();
  pending_.pop_front();
  current_rendition_ = first.rendition;
  current_url_ = first.url;
  if (after_chunks && cycle_idle_) {
    // The ended cycle found nothing new: wait, then load them all again
    // (the first at the wake-up, the others queued behind it).
    ScheduleReload();
    shortest_target_duration_ = 8;
    return true;
  }
  cycle_idle_ = true;
  shortest_target_duration_ = 8;
  StartRequest(current_url_, kPlaylist);
  return true;
}

void Mpeg2tsHlsPlayer::ScheduleReload() {
  const uint32_t t = shortest_target_duration_;
  const uint32_t delay = t == 0 ? 4 : t == 1 ? 1 : std::min<uint32_t>(t / 2, 4);
  wake_up_time_ = Now() + delay;
  next_url_.clear();
  request_kind_ = kPlaylist;
  LogDebug("waiting for chunks url='%s' wakeup_in=%u", Masked(current_url_).c_str(), delay);
  if (CanReuseConnection(current_url_, nullptr)) {
    try {
      io_.ClearInterest(socket_);
      connection_kept_ = true;
    } catch (const FatalSessionErrorException&) {
      wake_up_time_ = 0;
      Shutdown();
    }
    return;
  }
  Shutdown();
}

bool Mpeg2tsHlsPlayer::OnWaitTimer() {
  wake_up_time_ = 0;
  if (connection_kept_) {
    if (CanReuseConnection(current_url_, nullptr)) {
      connection_kept_ = false;
      return ReuseConnection(current_url_, kPlaylist);
    }
    Close();
    return false;
  }
  next_url_ = current_url_;
  request_kind_ = kPlaylist;
  return FollowRedirect();
}

void Mpeg2tsHlsPlayer::StartRequest(const std::string& url, uint32_t kind) {
  chunk_kind_ = 0;
  if (CanReuseConnection(url, nullptr)) {
    ReuseConnection(url, kind);
    return;
  }
  next_url_ = url;
  request_kind_ = kind;
  Shutdown();
}

bool Mpeg2tsHlsPlayer::CanReuseConnection(const std::string& url, std::string* path) {
  if (!keep_alive_granted_ || socket_.GetDescriptor() == -1) return false;
  PullUrlParts parts;
  if (!ParsePullUrl(url, parts) || parts.host != url_.host || parts.port != url_.port || parts.tls != url_.tls) {
    return false;
  }
  if (path != nullptr) *path = parts.path;
  return true;
}

bool Mpeg2tsHlsPlayer::ReuseConnection(const std::string& url, uint32_t kind) {
  std::string path;
  CanReuseConnection(url, &path);
  state_ = kSending;
  current_url_ = url;
  request_kind_ = kind;
  url_.path = path;
  request_.Clear();
  receive_.Clear();
  parser_.Reset();
  inactivity_count_ = 0;
  next_url_.clear();
  redirect_count_ = 0;
  wake_up_time_ = 0;
  remaining_body_ = 0;
  if (!BuildRequest()) return false;
  try {
    io_.WaitWritable(socket_, false);
  } catch (const FatalSessionErrorException&) {
    Shutdown();
    return false;
  }
  return true;
}

// ------------------------------------------------------------ cues

void Mpeg2tsHlsPlayer::DeliverCues(const Chunk& chunk) {
  if (IsProbing() || chunk.cues.empty()) return;
  IMpeg2TSTransportListener* listener = GetTransportStream().GetListener();
  if (listener == nullptr) return;
  // Earlier chunks' data reaches the listener before the cues.
  Flush();
  const std::string& name = GetTransportStream().GetName();
  for (const Cue& cue : chunk.cues) {
    if (cue.kind == 0) {
      for (const std::string& item : SplitAttributes(cue.value)) {
        const HlsListTags& tag = kHlsListTags;
        std::string hex;
        if (!After(item, tag.scte35_out, hex) && !After(item, tag.scte35_in, hex) &&
            !After(item, tag.scte35_cmd, hex)) {
          continue;
        }
        std::vector<uint8_t> section;
        if (Utils::ParseHexBytes(hex, section) && !section.empty()) {
          listener->OnSpliceInfoSection(name, 0, section.data(), static_cast<uint32_t>(section.size()));
        }
        break;
      }
    } else if (cue.kind == 1) {
      std::string duration = cue.value;
      if (!IsDecimalNumber(duration)) {
        duration.clear();
        for (const std::string& item : SplitAttributes(cue.value)) {
          After(item, kHlsListTags.duration, duration);
        }
      }
      DecimalSeconds seconds;
      seconds.Parse(duration);
      listener->OnCueMarker(name, false, seconds.To90kHz());
    } else if (cue.kind == 2) {
      listener->OnCueMarker(name, true, 0);
    } else if (cue.kind == 3) {
      const std::string section = Utils::Base64Decode(cue.value);
      if (!section.empty()) {
        listener->OnSpliceInfoSection(name, 0, reinterpret_cast<const uint8_t*>(section.data()),
                                      static_cast<uint32_t>(section.size()));
      }
    }
  }
}

// ------------------------------------------------------------ bodies

bool Mpeg2tsHlsPlayer::StoreKey(const uint8_t* data, uint32_t size) {
  // Cached under the uri the chunk names, not the url that finally
  // answered: a key behind a redirect is then found again.
  const std::string& uri = key_uri_.empty() ? current_url_ : key_uri_;
  if (size != 16) {
    LogError("invalid encryption key length=%d, uri=%s, hls camera s=%d", static_cast<int>(size),
             Masked(uri).c_str(), GetSocket());
    return false;
  }
  if (keys_.count(uri) != 0) {
    LogError("existing encryption key requested again, uri=%s, hls camera s=%d", Masked(uri).c_str(), GetSocket());
    return false;
  }
  if (key_order_.size() > 2) {
    keys_.erase(key_order_.front());
    key_order_.pop_front();
  }
  key_order_.push_back(uri);
  keys_[uri].assign(data, data + 16);
  key_uri_.clear();
  return true;
}

bool Mpeg2tsHlsPlayer::DecryptAndDeliver(const uint8_t* data, uint32_t size) {
  decrypted_.Clear();
  if (!DecryptAes128ToBuffer(data, size, decrypted_, key_, iv_)) {
    LogError("failed to decrypt chunk=%s, hls camera s=%d", Masked(current_url_).c_str(), GetSocket());
    Shutdown();
    return false;
  }
  DeliverChunkData(decrypted_.Data(), decrypted_.Size(), true);
  return true;
}

void Mpeg2tsHlsPlayer::DeliverChunkData(const uint8_t* data, uint32_t size, bool complete) {
  auto rendition = renditions_.find(current_rendition_);
  if (rendition == renditions_.end()) return;
  if (chunk_kind_ == 0) {
    const uint8_t type = rendition->second.stream_type;
    if (type == 27 || type == 36 || type == 15 || type == 4) {
      // fMP4 segments are read whole.
      if (complete) {
        ProcessFmp4Segment(data, size, rendition->first, rendition->second, type == 27 || type == 36);
      }
      return;
    }
    if (size <= 2) {
      if (!complete) return;
    } else if (std::memcmp(data, "ID3", 3) != 0) {
      chunk_kind_ = 1;
      packed_audio_type_ = 0;
    } else {
      chunk_kind_ = 2;
      const std::string path = current_url_.substr(0, current_url_.find('?'));
      packed_audio_type_ = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0 ? 4 : 15;
    }
  }
  if (chunk_kind_ == 2) {
    if (complete) ProcessPackedAudio(data, size);
  } else if (chunk_kind_ == 1) {
    FeedData(data, size);
  }
}

uint64_t Mpeg2tsHlsPlayer::CollectStreamTypes(Mpeg2tsTypeMap* types) const {
  uint64_t sum = 0;
  for (const auto& [id, rendition] : renditions_) {
    const uint8_t type = rendition.stream_type != 0 ? rendition.stream_type : packed_audio_type_;
    if (type == 0) continue;
    if (types != nullptr) (*types)[id] = type;
    sum += type;
  }
  return sum;
}

uint64_t Mpeg2tsHlsPlayer::GetProgramsStamp() const {
  const uint64_t sum = CollectStreamTypes(nullptr);
  return sum != 0 ? sum : Mpeg2TSBaseCamera::GetProgramsStamp();
}

void Mpeg2tsHlsPlayer::GetProgramsInfo(Mpeg2tsProgramsInfo& info) const {
  Mpeg2tsTypeMap types;
  const uint64_t sum = CollectStreamTypes(&types);
  if (sum == 0) {
    Mpeg2TSBaseCamera::GetProgramsInfo(info);
    return;
  }
  info.stamp = sum;
  info.programs.clear();
  info.programs[kSyntheticPmtPid] = std::map<uint16_t, uint8_t>(types.begin(), types.end());
}

bool Mpeg2tsHlsPlayer::TakeActivity() {
  if (activity_) {
    activity_ = false;
    return true;
  }
  return Mpeg2TSBaseCamera::TakeActivity();
}

void Mpeg2tsHlsPlayer::ProcessPackedAudio(const uint8_t* data, uint32_t size) {
  AddReceivedBytes(size);
  int64_t pts = -1;
  rebuilt_id3_.reset();
  uint32_t position = 0;
  while (size - position > 9 && std::memcmp(data + position, "ID3", 3) == 0) {
    const uint32_t tag_size = ReadId3SynchsafeSize(data + position + 6);
    if (tag_size > size - position - 10) return;  // the tag runs past the chunk
    if (!ParseId3Frames(data + position + 10, tag_size, pts)) return;
    position += 10 + tag_size;
  }
  std::vector<uint8_t> tag;
  if (rebuilt_id3_) {
    WriteId3SynchsafeSize(rebuilt_id3_->Size() - 10, rebuilt_id3_->Data() + 6);
    tag.assign(rebuilt_id3_->Data(), rebuilt_id3_->Data() + rebuilt_id3_->Size());
  }
  const bool changed = tag != previous_id3_;
  if (changed) previous_id3_ = tag;
  IMpeg2TSTransportListener* listener = GetTransportStream().GetListener();
  if (listener == nullptr) return;
  auto rendition = renditions_.find(current_rendition_);
  if (rendition == renditions_.end()) return;
  if (GetTransportStream().TakeUpdateRequest() || changed) {
    Mpeg2tsTypeMap types{{kPackedAudioPid, packed_audio_type_}};
    Mpeg2tsDescriptorMap codecs, languages;
    Mpeg2tsExtraDescriptorMap extra;
    if (!tag.empty()) {
      auto buffer = std::make_shared<SocketBuffer>(static_cast<uint32_t>(tag.size()), static_cast<uint32_t>(tag.size()));
      buffer->Append(tag.data(), tag.size());
      extra[kPackedAudioPid] = buffer;
    }
    Mpeg2tsPidSet selected;
    listener->OnProgramsUpdated(GetTransportStream(), types, codecs, languages, extra, selected);
    rendition->second.skip = selected.count(kPackedAudioPid) == 0;
  }
  activity_ = true;
  if (rendition->second.skip) return;
  const uint8_t* rest = data + position;
  const uint32_t rest_size = size - position;
  if (packed_audio_type_ == 4) {
    DeliverPackedMp3(pts, rest, rest_size);
  } else if (rest_size > 0) {
    listener->OnPesPacket(GetTransportStream().GetName(), kPackedAudioPid, rest, rest_size, pts, -1, true);
  }
}

bool Mpeg2tsHlsPlayer::ParseId3Frames(const uint8_t* frames, uint32_t size, int64_t& pts) {
  uint32_t position = 0;
  while (size - position > 10) {
    const uint8_t* header = frames + position;
    const uint32_t frame_size = ReadId3SynchsafeSize(header + 4);
    if (frame_size > size - position - 10) return false;
    const uint8_t* payload = header + 10;
    if (std::memcmp(header, "PRIV", 4) == 0) {
      constexpr uint32_t owner_length = sizeof(kTimestampOwner) - 1;
      if (frame_size == 53 && std::memcmp(payload, kTimestampOwner, owner_length) == 0) {
        uint64_t value = 0;
        if (ReadId3TransportStreamTimestamp(payload + frame_size - 5, 5, value) == 5) {
          pts = static_cast<int64_t>(value);
        }
      }
    } else {
      if (!rebuilt_id3_) {
        rebuilt_id3_ = std::make_unique<SocketBuffer>(1024, 1u << 20);
        if (!rebuilt_id3_->Append(kId3Header, sizeof(kId3Header))) return false;
      }
      if (!rebuilt_id3_->Append(header, 10 + static_cast<uint64_t>(frame_size))) return false;
    }
    position += 10 + frame_size;
  }
  return true;
}

void Mpeg2tsHlsPlayer::DeliverPackedMp3(int64_t pts, const uint8_t* data, uint32_t size) {
  IMpeg2TSTransportListener* listener = GetTransportStream().GetListener();
  const std::string& name = GetTransportStream().GetName();
  uint32_t position = 0;
  uint32_t group_start = 0;
  uint32_t frames = 0;
  auto send = [&]() {
    if (frames == 0) return;
    listener->OnPesPacket(name, kPackedAudioPid, data + group_start, position - group_start, pts, -1, true);
    pts = -1;
    frames = 0;
    group_start = position;
  };
  while (size - position > 3) {
    uint32_t frame_size = 0;
    uint32_t duration = 0;
    if (!MpegAudioParseFrame(data + position, size - position, frame_size, duration) || frame_size == 0) break;
    if (frame_size > size - position) {
      LogError("failed to process incomplete hls packed audio mp3 chunk, url=%s", Masked(current_url_).c_str());
      break;
    }
    position += frame_size;
    if (++frames == 3) send();
  }
  send();
}

// ------------------------------------------------------------ fMP4

namespace {

// Ticks of timescale as 90 kHz ticks, without overflow for large times.
int64_t To90kHz(uint64_t ticks, uint32_t timescale) {
  if (timescale == 90000) return static_cast<int64_t>(ticks);
  if (timescale == 1000) return static_cast<int64_t>(ticks * 90);
  return static_cast<int64_t>(ticks / timescale * 90000 + ticks % timescale * 90000 / timescale);
}

}  // namespace

bool Mpeg2tsHlsPlayer::ProcessInitSegment(const uint8_t* data, uint32_t size) {
  auto found = renditions_.find(current_rendition_);
  if (found == renditions_.end()) return false;
  Rendition& rendition = found->second;
  AddReceivedBytes(size);
  rendition.codec_config.clear();
  rendition.stream_type = 0;
  rendition.init_changed = true;
  HlsFmp4Init init;
  if (!ReadHlsFmp4Init(data, size, init)) return false;
  rendition.stream_type = init.stream_type;
  rendition.codec_config = std::move(init.codec_config);
  // The uri the playlist names, not where a redirect led: the next chunk
  // compares against it.
  rendition.init_url = init_uri_.empty() ? current_url_ : init_uri_;
  return true;
}

void Mpeg2tsHlsPlayer::UpdateFmp4Programs(uint16_t id, Rendition& rendition) {
  IMpeg2TSTransportListener* listener = GetTransportStream().GetListener();
  if (listener == nullptr) return;
  if (!GetTransportStream().TakeUpdateRequest() && !rendition.init_changed) return;
  Mpeg2tsTypeMap types;
  CollectStreamTypes(&types);
  Mpeg2tsDescriptorMap codecs, languages;
  Mpeg2tsExtraDescriptorMap extra;
  Mpeg2tsPidSet selected;
  listener->OnProgramsUpdated(GetTransportStream(), types, codecs, languages, extra, selected);
  rendition.skip = selected.count(id) == 0;
  rendition.init_changed = false;
}

void Mpeg2tsHlsPlayer::ProcessFmp4Segment(const uint8_t* data, uint32_t size, uint16_t id, Rendition& rendition,
                                          bool video) {
  AddReceivedBytes(size);
  UpdateFmp4Programs(id, rendition);
  HlsFmp4Segment segment;
  if (!ReadHlsFmp4Segment(data, size, segment)) return;  // dropped, the next chunk follows
  IMpeg2TSTransportListener* listener = GetTransportStream().GetListener();
  if (listener == nullptr) return;
  const std::string& name = GetTransportStream().GetName();
  uint64_t position = segment.data_start;
  uint64_t decode_time = segment.base_decode_time;
  for (size_t i = 0; i < segment.samples.size(); ++i) {
    const HlsFmp4Sample& sample = segment.samples[i];
    activity_ = true;
    if (rendition.skip) break;
    // A run that claims more than the mdat holds stops at its end.
    if (sample.size > segment.data_end - position) break;
    sample_.Clear();
    const uint8_t* bytes = data + position;
    const int64_t dts = To90kHz(decode_time, segment.timescale);
    if (video) {
      if (i == 0 && !sample_.Append(rendition.codec_config.data(), rendition.codec_config.size())) break;
      if (!AppendLengthPrefixedAsAnnexB(sample_, bytes, sample.size)) break;
      const int64_t presentation = static_cast<int64_t>(decode_time) + sample.composition_offset;
      const int64_t pts = To90kHz(static_cast<uint64_t>(presentation < 0 ? 0 : presentation), segment.timescale);
      listener->OnVideoFrame(name, id, sample_.Data(), sample_.Size(), pts, dts);
    } else {
      if (rendition.stream_type == 15) {
        if (rendition.codec_config.size() != 7 || !sample_.Append(rendition.codec_config.data(), 7)) break;
        const uint32_t length = sample.size + 7;
        uint8_t* header = sample_.Data();
        header[3] = static_cast<uint8_t>(header[3] | ((length >> 11) & 0x03));
        header[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
        header[5] = static_cast<uint8_t>(((length << 5) | 0x1F) & 0xFF);
      }
      if (!sample_.Append(bytes, sample.size)) break;
      listener->OnAudioFrame(name, id, sample_.Data(), sample_.Size(), dts);
    }
    position += sample.size;
    decode_time += sample.duration;
  }
}
