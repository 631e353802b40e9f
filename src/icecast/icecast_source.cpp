#include "icecast/icecast_source.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/http_common/http_status.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "formats/aac_frames.h"
#include "formats/audio_frames.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/live_stream_info.h"

namespace {

constexpr size_t kReadChunk = 16384;
// GET only for the metadata update.
constexpr const char* kAllowedMethods = "GET, OPTIONS, PUT, SOURCE";
// Reads per readable event, so one source cannot hold the thread.
constexpr int kReadsPerEvent = 8;
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool NameIs(std::string_view name, const char* wanted) {
  const size_t length = std::char_traits<char>::length(wanted);
  return name.size() == length && strncasecmp(name.data(), wanted, length) == 0;
}

int32_t FlagValue(std::string_view value) {
  if (value == "1" || NameIs(value, "yes") || NameIs(value, "true")) return 1;
  if (value == "0" || NameIs(value, "no") || NameIs(value, "false")) return 0;
  return -1;
}

// "+" is a blank in a form-encoded query, as Icecast's clients write titles.
std::string DecodeQueryValue(std::string value) {
  std::replace(value.begin(), value.end(), '+', ' ');
  return PercentDecode(value);
}

// "/app/stream" (the query already cut): the two first names.
bool SplitMount(std::string_view path, std::string& app, std::string& stream) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  app.assign(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  rest = rest.substr(0, rest.find('/'));
  stream.assign(rest);
  return !app.empty() && !stream.empty();
}

bool IsAdtsSync(const uint8_t* data) { return data[0] == 0xFF && (data[1] & 0xF6) == 0xF0; }

// The size of an ID3v2 tag at data (10 bytes needed), 0 when there is none.
uint64_t Id3TagSize(const uint8_t* data) {
  if (data[0] != 'I' || data[1] != 'D' || data[2] != '3') return 0;
  if ((data[6] | data[7] | data[8] | data[9]) & 0x80) return 0;
  const uint64_t body = (uint64_t{data[6]} << 21) | (uint64_t{data[7]} << 14) | (uint64_t{data[8]} << 7) | data[9];
  return 10 + body + ((data[5] & 0x10) ? 10 : 0);
}

}  // namespace

IcecastSource::IcecastSource(int socket, std::string peer_ip, LiveStreamManager* registry)
    : socket_(socket), peer_ip_(std::move(peer_ip)), registry_(registry) {}

IcecastSource::~IcecastSource() {
  if (publish_auth_) PayPerPublishManager::Instance().RemoveAuthInfo(publish_auth_);
  if (registered_) {
    LogInfo("icecast source for [%s/%s] from %s ended after %llu bytes", head_.app.c_str(), head_.stream.c_str(),
            peer_ip_.c_str(), static_cast<unsigned long long>(bytes_in_));
    stream_.reset();
    registry_->unregisterStream(registered_);
  }
  close(socket_);
}

bool IcecastSource::CodecOfContentType(std::string_view type, Codec& codec) {
  type = Trim(type.substr(0, type.find(';')));
  if (NameIs(type, "audio/mpeg") || NameIs(type, "audio/mp3") || NameIs(type, "audio/x-mpeg")) {
    codec = Codec::kMp3;
    return true;
  }
  if (NameIs(type, "audio/aac") || NameIs(type, "audio/aacp") || NameIs(type, "audio/x-aac") ||
      NameIs(type, "audio/x-aacp")) {
    codec = Codec::kAac;
    return true;
  }
  return false;
}

bool IcecastSource::ParseHead(std::string_view head, Head& out) {
  size_t end = head.find('\n');
  const std::string_view request_line = Trim(head.substr(0, end));
  const size_t first = request_line.find(' ');
  const size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos || last == first) return false;
  out.method.assign(request_line.substr(0, first));
  out.target.assign(Trim(request_line.substr(first + 1, last - first - 1)));
  const std::string_view version = request_line.substr(last + 1);
  if (out.method.empty() || out.target.empty() || (version.rfind("HTTP/", 0) != 0 && version.rfind("ICE/", 0) != 0)) {
    return false;
  }
  const std::string_view path = std::string_view(out.target).substr(0, out.target.find('?'));
  SplitMount(path, out.app, out.stream);
  while (end != std::string_view::npos && end + 1 < head.size()) {
    const size_t start = end + 1;
    end = head.find('\n', start);
    const std::string_view line = Trim(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (NameIs(name, "authorization")) {
      if (value.size() < 6 || strncasecmp(value.data(), "basic ", 6) != 0) continue;
      const std::string_view token = Trim(value.substr(6));
      const std::string pair = Utils::IsPaddedBase64(token) ? Utils::Base64Decode(token, 512) : std::string();
      const size_t separator = pair.find(':');
      if (separator == std::string::npos) {
        out.bad_authorization = true;
        continue;
      }
      out.user = pair.substr(0, separator);
      out.password = pair.substr(separator + 1);
      out.has_authorization = true;
    } else if (NameIs(name, "content-type")) {
      out.content_type.assign(value);
    } else if (NameIs(name, "expect")) {
      out.expect_continue = NameIs(value, "100-continue");
    } else if (NameIs(name, "content-length")) {
      // Digits only and within 64 bits; a second, different length makes
      // the framing ambiguous.
      uint64_t length = 0;
      bool ok = !value.empty();
      for (char c : value) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (c < '0' || c > '9' || length > (UINT64_MAX - digit) / 10) {
          ok = false;
          break;
        }
        length = length * 10 + digit;
      }
      if (!ok || (out.has_length && length != out.content_length)) out.bad_length = true;
      out.has_length = true;
      out.content_length = length;
    } else if (NameIs(name, "transfer-encoding")) {
      if (NameIs(value, "chunked")) {
        out.chunked = true;
      } else {
        out.bad_encoding = true;
      }
    } else if (NameIs(name, "ice-name") || NameIs(name, "icy-name")) {
      out.info.name.assign(value);
    } else if (NameIs(name, "ice-description") || NameIs(name, "icy-description")) {
      out.info.description.assign(value);
    } else if (NameIs(name, "ice-genre") || NameIs(name, "icy-genre")) {
      out.info.genre.assign(value);
    } else if (NameIs(name, "ice-url") || NameIs(name, "icy-url")) {
      out.info.url.assign(value);
    } else if (NameIs(name, "ice-public") || NameIs(name, "icy-pub")) {
      out.info.public_flag = FlagValue(value);
    } else if (NameIs(name, "ice-private") || NameIs(name, "icy-private")) {
      out.info.private_flag = FlagValue(value);
    } else if (NameIs(name, "ice-bitrate") || NameIs(name, "icy-br")) {
      out.info.bitrate.assign(value);
    } else if (NameIs(name, "ice-audio-info")) {
      out.info.audio_info.assign(value);
    }
  }
  return true;
}

bool IcecastSource::OnReadable() {
  if (state_ == State::kLinger) return Linger();
  const bool go_on = ReadSome();
  if (state_ == State::kLinger) return Linger();
  return go_on;
}

bool IcecastSource::Linger() {
  uint8_t chunk[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    const ssize_t received = recv(socket_, chunk, sizeof(chunk), 0);
    if (received == 0) return false;
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    lingered_ += static_cast<uint64_t>(received);
    if (lingered_ > kMaxLingerBytes) return false;
  }
  return true;
}

bool IcecastSource::ReadSome() {
  uint8_t chunk[kReadChunk];
  for (int i = 0; i < kReadsPerEvent && state_ != State::kDone && state_ != State::kLinger; ++i) {
    const ssize_t received = recv(socket_, chunk, sizeof(chunk), 0);
    if (received == 0) return false;
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    idle_checks_ = 0;
    const size_t size = static_cast<size_t>(received);
    if (state_ == State::kStreaming) {
      if (!FeedAudio(chunk, size)) return false;
    } else if (state_ == State::kWaitPublishAuth) {
      // Audio sent before the answer waits for it, within the usual bound.
      if (pending_.size() + size <= kMaxUnsyncedBytes) pending_.insert(pending_.end(), chunk, chunk + size);
    } else {
      head_text_.append(reinterpret_cast<const char*>(chunk), size);
      size_t end = head_text_.find("\r\n\r\n");
      size_t skip = 4;
      if (end == std::string::npos) {
        end = head_text_.find("\n\n");
        skip = 2;
      }
      if (end == std::string::npos) {
        if (head_text_.size() > kMaxHeadBytes) return Refuse(431, "request head too long");
        continue;
      }
      if (end > kMaxHeadBytes) return Refuse(431, "request head too long");
      const std::string head = head_text_.substr(0, end);
      pending_.assign(head_text_.begin() + static_cast<std::ptrdiff_t>(end + skip), head_text_.end());
      head_text_.clear();
      head_text_.shrink_to_fit();
      if (!HandleHead(head)) return false;
      if (state_ == State::kStreaming && !pending_.empty()) {
        std::vector<uint8_t> raw;
        raw.swap(pending_);
        if (!FeedAudio(raw.data(), raw.size())) return false;
      }
    }
    if (size < sizeof(chunk)) break;
  }
  return state_ != State::kDone;
}

bool IcecastSource::HandleHead(std::string_view head) {
  if (!ParseHead(head, head_)) return Refuse(400, "malformed request");
  if (head_.method == "GET" && head_.target.rfind("/admin/metadata", 0) == 0) return HandleMetadataUpdate();
  if (head_.method == "OPTIONS") return AnswerOptions();
  if (head_.method != "SOURCE" && head_.method != "PUT") {
    return Refuse(405, "method " + Utils::EscapeLogBytes(head_.method) + " is not a source");
  }
  if (head_.app.empty() || head_.stream.empty()) return Refuse(400, "no /app/stream mount");
  if (head_.app.size() + 1 + head_.stream.size() > kMaxMountBytes) {
    return Refuse(400, "mount longer than " + std::to_string(kMaxMountBytes) + " bytes");
  }
  if (head_.bad_length) return Refuse(400, "Content-Length is not one plain number");
  if (head_.bad_encoding) return Refuse(501, "transfer coding other than chunked");
  if (head_.chunked && head_.has_length) return Refuse(400, "both Content-Length and chunked");
  if (head_.content_type.empty()) {
    // What Icecast itself assumes of a source that names no type.
    LogInfo("icecast source for [%s/%s] from %s names no content type: taken as audio/mpeg",
            Utils::EscapeLogBytes(head_.app).c_str(), Utils::EscapeLogBytes(head_.stream).c_str(), peer_ip_.c_str());
    head_.content_type = "audio/mpeg";
  }
  if (!CodecOfContentType(head_.content_type, codec_)) {
    return Refuse(415, "content type '" + Utils::EscapeLogBytes(head_.content_type) + "' is not MP3 or AAC");
  }
  // As RTMP and RTSP publishes to it are refused: a mistyped application,
  // most likely.
  if (!registry_->HasOutputs(head_.app)) {
    return Refuse(403, "application '" + Utils::EscapeLogBytes(head_.app) + "' " + kNoOutputsReason);
  }
  if (!CheckCredentials(true)) return state_ != State::kDone;
  return Admit();
}

bool IcecastSource::AnswerOptions() {
  // libshout asks before every connect and title update (hoping for a TLS
  // upgrade, which is not offered) and goes on whatever the answer, on a
  // new connection: Icecast's answer, without a line per question.
  LogVerbose("icecast OPTIONS from %s answered", peer_ip_.c_str());
  return AnswerAndLinger(std::string("HTTP/1.0 200 OK\r\nAllow: ") + kAllowedMethods +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

bool IcecastSource::CheckCredentials(bool check_sign) {
  // Credentials that cannot be read are refused as wrong ones are, whether
  // or not the application asks for any (RFC 7617, RFC 7235 3.1).
  if (head_.bad_authorization) return Refuse(401, "malformed Basic credentials (not Base64 of user:password)");
  if (check_sign) {
    const std::string sign = GetUrlParameter(head_.target, "publishsign");
    const int answer = PayPerPublishManager::Instance().CheckPublishSign(this, publish_auth_, peer_ip_, head_.app,
                                                                         head_.stream, sign, false, nullptr);
    if (answer == PayPerPublishManager::kRefused) return Refuse(403, "publish sign refused");
    if (answer == PayPerPublishManager::kPending) {
      state_ = State::kWaitPublishAuth;
      return false;
    }
  }
  std::string login;
  std::string password;
  if (!registry_->GetPublishCredentials(head_.app, login, password)) return true;
  if (!head_.has_authorization) return Refuse(401, "no credentials");
  // "source" is Icecast's source user, which some encoders cannot change.
  if ((head_.user != login && head_.user != "source") || head_.password != password) {
    return Refuse(401, "wrong user or password");
  }
  return true;
}

bool IcecastSource::Admit() {
  const std::string key = head_.app + "/" + head_.stream;
  // Icecast answers 403 for a mount in use; encoders report it as such.
  if (registry_->FindStream(key)) return Refuse(403, "the mount is in use");
  registered_ = registry_->registerStream(head_.app, head_.stream, kLiveProtocolIcecast, false, false,
                                          GetQueryString(head_.target), peer_ip_, "");
  stream_ = AsLiveStreamInfo(registered_);
  if (!stream_) {
    if (registered_) registry_->unregisterStream(registered_);
    registered_.reset();
    return Refuse(403, "the stream name is refused");
  }
  // Listeners asking for metadata get the titles of the source's updates.
  stream_->SetIcecastMetadataEnabled(true);
  answer_held_ = !pending_.empty();
  if (!answer_held_ &&
      !SendText(head_.expect_continue ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n")) {
    return false;
  }
  state_ = State::kStreaming;
  LogInfo("icecast source for [%s/%s] from %s publishing %s", head_.app.c_str(), head_.stream.c_str(),
          peer_ip_.c_str(), codec_ == Codec::kMp3 ? "MP3" : "AAC");
  return true;
}

bool IcecastSource::HandleMetadataUpdate() {
  if (!GetConfig().GetIcecastUpdateMetadataRequestEnabled()) return Refuse(403, "metadata updates are turned off");
  if (GetUrlParameter(head_.target, "mode") != "updinfo") return Refuse(400, "metadata request without mode=updinfo");
  const std::string mount = DecodeQueryValue(GetUrlParameter(head_.target, "mount"));
  if (!SplitMount(std::string_view(mount).substr(0, mount.find('?')), head_.app, head_.stream)) {
    return Refuse(400, "metadata request without a /app/stream mount");
  }
  if (!CheckCredentials(false)) return false;
  const std::string key = head_.app + "/" + head_.stream;
  const std::shared_ptr<ILiveStreamInfo> found = registry_->FindStream(key);
  if (!found || found->GetProtocol() != kLiveProtocolIcecast) return Refuse(404, "no icecast source on that mount");
  const std::string song = DecodeQueryValue(GetUrlParameter(head_.target, "song"));
  registry_->SetIcecastMetadata(key, song, "");
  LogVerbose("icecast metadata for [%s/%s] from %s: '%s'", head_.app.c_str(), head_.stream.c_str(), peer_ip_.c_str(),
             Utils::EscapeLogBytes(song).c_str());
  static constexpr std::string_view kBody =
      "<?xml version=\"1.0\"?>\n<iceresponse><message>Metadata update successful</message><return>1</return>"
      "</iceresponse>\n";
  SendText("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(kBody.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(kBody));
  state_ = State::kDone;
  return false;
}

bool IcecastSource::FeedAudio(const uint8_t* data, size_t size) {
  bytes_in_ += size;
  // A Content-Length is checked but does not end the source: Icecast's
  // sources run until they close, and libshout sends "Content-Length: 0".
  if (!head_.chunked) {
    pending_.insert(pending_.end(), data, data + size);
    return PushFrames();
  }
  if (!Dechunk(data, size) || !PushFrames()) return false;
  if (chunk_state_ != ChunkState::kDone) return true;
  if (answer_held_) return FailBody(415, std::string("the body is not ") + CodecName() + " as announced");
  LogInfo("icecast source for [%s/%s] from %s ended its chunked body", head_.app.c_str(), head_.stream.c_str(),
          peer_ip_.c_str());
  state_ = State::kDone;
  return false;
}

bool IcecastSource::Dechunk(const uint8_t* data, size_t size) {
  // RFC 9112 7.1: hex size [; extensions] CRLF, data, CRLF; a zero size,
  // trailer lines and an empty line end the body.
  static constexpr size_t kMaxChunkLine = 1024;
  size_t i = 0;
  while (i < size && chunk_state_ != ChunkState::kDone) {
    if (chunk_state_ == ChunkState::kData) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, size - i));
      pending_.insert(pending_.end(), data + i, data + i + n);
      i += n;
      chunk_left_ -= n;
      if (chunk_left_ == 0) chunk_state_ = ChunkState::kDataEnd;
      continue;
    }
    const char c = static_cast<char>(data[i++]);
    if (c != '\n') {
      if (chunk_line_.size() >= kMaxChunkLine) return FailBody(400, "chunk line too long");
      chunk_line_.push_back(c);
      continue;
    }
    std::string line;
    line.swap(chunk_line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (chunk_state_ == ChunkState::kDataEnd) {
      if (!line.empty()) return FailBody(400, "chunk data not followed by CRLF");
      chunk_state_ = ChunkState::kSize;
      continue;
    }
    if (chunk_state_ == ChunkState::kTrailer) {
      if (line.empty()) chunk_state_ = ChunkState::kDone;
      continue;
    }
    const std::string_view hex = Trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t value = 0;
    bool ok = !hex.empty() && hex.size() <= 15;
    for (char h : hex) {
      if (!ok) break;
      int digit = -1;
      if (h >= '0' && h <= '9') digit = h - '0';
      if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
      if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
      ok = digit >= 0;
      value = value * 16 + static_cast<uint64_t>(digit);
    }
    if (!ok) return FailBody(400, "bad chunk size '" + Utils::EscapeLogBytes(line.substr(0, 32)) + "'");
    chunk_left_ = value;
    chunk_state_ = value == 0 ? ChunkState::kTrailer : ChunkState::kData;
  }
  return true;
}

bool IcecastSource::IsOtherCodecChain(const uint8_t* p, uint32_t left) const {
  uint32_t first = 0;
  uint32_t duration = 0;
  if (codec_ == Codec::kAac) {
    if (!IsMpegAudioFrameHeader(p) || !MpegAudioParseFrame(p, left, first, duration)) return false;
    return first >= 4 && first + 4 <= left && IsMpegAudioFrameHeader(p + first);
  }
  if (!IsAdtsSync(p) || !AdtsParseFrame(p, left, first, duration)) return false;
  return first >= 7 && first + 4 <= left && IsAdtsSync(p + first);
}

bool IcecastSource::FailBody(int status, const std::string& reason) {
  if (answer_held_) return Refuse(status, reason);
  const std::string who = Who();
  LogWarning("icecast source for [%s] from %s: %s, closing", who.c_str(), peer_ip_.c_str(), reason.c_str());
  state_ = State::kDone;
  return false;
}

bool IcecastSource::PushFrames() {
  size_t pos = 0;
  const size_t size = pending_.size();
  const uint8_t* data = pending_.data();
  bool ok = true;
  while (ok && pos < size) {
    if (skip_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, size - pos));
      skip_ -= n;
      pos += n;
      continue;
    }
    const uint8_t* p = data + pos;
    const uint32_t left = static_cast<uint32_t>(std::min<size_t>(size - pos, UINT32_MAX));
    if (left < 10) break;
    if (const uint64_t tag = Id3TagSize(p); tag != 0) {
      skip_ = tag;
      continue;
    }
    uint32_t frame_size = 0;
    uint32_t header_size = 0;
    uint32_t rate = 0;
    uint32_t samples = 0;
    if (codec_ == Codec::kMp3) {
      uint32_t duration = 0;
      if (IsMpegAudioFrameHeader(p) && MpegAudioFrameSamples(p, left, rate, samples) &&
          MpegAudioParseFrame(p, left, frame_size, duration) && frame_size >= 4) {
        if (frame_size > left) break;
        if (!codec_configured_ || rate != sample_rate_) {
          stream_->SetAudioMp3(rate, 90000);
          if (!codec_configured_) ApplySourceHeaders();
          codec_configured_ = true;
        }
      } else {
        frame_size = 0;
      }
    } else if (IsAdtsSync(p)) {
      uint32_t duration = 0;
      if (AdtsParseFrame(p, left, frame_size, duration)) {
        header_size = (p[1] & 0x01) ? 7 : 9;
        if (frame_size <= header_size) {
          frame_size = 0;
        } else if (frame_size > left) {
          break;
        } else {
          const uint8_t index = (p[2] >> 2) & 0x0F;
          rate = AacSamplingFrequency(index);
          samples = 1024u * ((p[6] & 0x03u) + 1);
          uint8_t config[2];
          AdtsAudioSpecificConfig(p, config);
          if (!codec_configured_ || config[0] != aac_config_[0] || config[1] != aac_config_[1]) {
            if (!stream_->SetAudioAac(config, 2, 90000)) {
              LogWarning("icecast source for [%s/%s] from %s: AAC configuration refused, closing", head_.app.c_str(),
                         head_.stream.c_str(), peer_ip_.c_str());
              return false;
            }
            aac_config_[0] = config[0];
            aac_config_[1] = config[1];
            if (!codec_configured_) ApplySourceHeaders();
            codec_configured_ = true;
          }
        }
      }
    }
    if (frame_size != 0 && answer_held_) {
      // A source not yet answered proves its type with a second frame
      // header right after the first: random bytes often hold one.
      if (size - pos < frame_size + 4) break;
      const uint8_t* next = p + frame_size;
      if (codec_ == Codec::kMp3 ? !IsMpegAudioFrameHeader(next) : !IsAdtsSync(next)) frame_size = 0;
    }
    if (frame_size == 0 && answer_held_ && IsOtherCodecChain(p, left)) {
      // Audio of the other kind: periodic audio of one kind can hold what
      // looks like a run of frames of the other, so this is told first.
      pending_.clear();
      return FailBody(415, std::string("the body is ") + (codec_ == Codec::kMp3 ? "ADTS AAC" : "MP3") + ", not " +
                               CodecName() + " as announced");
    }
    if (frame_size == 0) {
      // Not at a frame: look for the next sync, within a bound.
      if (!resync_logged_) {
        LogVerbose("icecast source for [%s/%s] from %s: skipping bytes to the next frame", head_.app.c_str(),
                   head_.stream.c_str(), peer_ip_.c_str());
        resync_logged_ = true;
      }
      ++pos;
      if (++unsynced_ > kMaxUnsyncedBytes) {
        if (answer_held_) {
          pending_.clear();
          return FailBody(415, std::string("the body is not ") + CodecName() + " as announced");
        }
        LogWarning("icecast source for [%s/%s] from %s: no %s frame in %zu bytes, closing", head_.app.c_str(),
                   head_.stream.c_str(), peer_ip_.c_str(), codec_ == Codec::kMp3 ? "MP3" : "ADTS AAC",
                   kMaxUnsyncedBytes);
        return false;
      }
      continue;
    }
    unsynced_ = 0;
    if (answer_held_) {
      answer_held_ = false;
      if (!SendText(head_.expect_continue ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n")) {
        return false;
      }
    }
    if (rate != sample_rate_) {
      // Times go on from where the previous rate left them.
      if (sample_rate_ != 0) base_90k_ += samples_ * 90000 / sample_rate_;
      samples_ = 0;
      sample_rate_ = rate;
    }
    const uint64_t timestamp = base_90k_ + samples_ * 90000 / sample_rate_;
    ok = stream_->PushAudio(p + header_size, frame_size - header_size, timestamp);
    samples_ += samples;
    pos += frame_size;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!ok) {
    LogError("icecast source for [%s/%s] from %s: the stream took no more audio, closing", head_.app.c_str(),
             head_.stream.c_str(), peer_ip_.c_str());
  }
  return ok;
}

// The stream's Icecast output registers its description with its first
// codec set-up; what the source said of itself then replaces the made-up
// values (the panel's per-stream settings still win over both).
void IcecastSource::ApplySourceHeaders() {
  IcecastHttpLiveManager& output = IcecastHttpLiveManager::Instance();
  IcecastStreamInfo info;
  output.GetStreamSettings(head_.app + "/" + head_.stream, info);
  const IcecastStreamInfo& given = head_.info;
  if (!given.name.empty()) info.name = given.name;
  if (!given.description.empty()) info.description = given.description;
  if (!given.genre.empty()) info.genre = given.genre;
  if (!given.url.empty()) info.url = given.url;
  if (!given.bitrate.empty()) {
    info.bitrate = given.bitrate;
    info.audio_info = "bitrate=" + given.bitrate;
    info.bitrate_estimated = false;
  } else {
    // A source that does not declare its rate gets the measured one.
    info.bitrate_estimated = true;
  }
  if (!given.audio_info.empty()) info.audio_info = given.audio_info;
  if (given.public_flag >= 0) info.public_flag = given.public_flag;
  if (given.private_flag >= 0) info.private_flag = given.private_flag;
  output.SetStreamInfo(head_.app, head_.stream, info, "");
}

bool IcecastSource::SendText(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      LogVerbose("icecast connection from %s: answer not sent (errno=%d)", peer_ip_.c_str(), errno);
      return false;
    }
  }
  return true;
}

bool IcecastSource::Refuse(int status, const std::string& reason) {
  const std::string who = Who();
  // What the client sent was refused: its mistake, not the server's.
  LogWarning("icecast request for [%s] from %s refused with %d: %s", who.c_str(), peer_ip_.c_str(), status,
             reason.c_str());
  std::string answer = "HTTP/1.0 ";
  answer.append(HttpStatusText(static_cast<uint16_t>(status)));
  answer.append("\r\n");
  if (status == 401) answer.append("WWW-Authenticate: Basic realm=\"Icecast Server\"\r\n");
  if (status == 405) answer.append(std::string("Allow: ") + kAllowedMethods + "\r\n");
  // The reason as the log gives it (escaped), for whoever reads the answer
  // by hand; encoders show the status.
  const std::string body = reason + "\n";
  answer.append("Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n");
  answer.append(body);
  return AnswerAndLinger(answer);
}

bool IcecastSource::AnswerAndLinger(const std::string& answer) {
  if (SendText(answer) && shutdown(socket_, SHUT_WR) == 0) {
    state_ = State::kLinger;
  } else {
    state_ = State::kDone;
  }
  return false;
}

std::string IcecastSource::Who() const {
  if (head_.app.empty()) return "-";
  // A mount too long to take is shown by its start.
  std::string mount = head_.app + "/" + head_.stream;
  if (mount.size() > kMaxMountBytes) mount = mount.substr(0, 64) + "...";
  return Utils::EscapeLogBytes(mount);
}

bool IcecastSource::OnIdleCheck() {
  if (state_ == State::kDone || state_ == State::kLinger) return false;
  if (++idle_checks_ < kIdleChecks) return true;
  const std::string who = Who();
  LogInfo("icecast connection for [%s] from %s inactive, closing", who.c_str(), peer_ip_.c_str());
  return false;
}

void IcecastSource::OnPublishAuthSuccess() { publish_outcome_.store(PayPerPublishManager::kSuccess); }
void IcecastSource::OnPublishAuthFail() { publish_outcome_.store(PayPerPublishManager::kFail); }
void IcecastSource::OnPublishAuthRequestFailed() { publish_outcome_.store(PayPerPublishManager::kRequestFailed); }

bool IcecastSource::ApplyPublishAuthOutcome() {
  const int outcome = publish_outcome_.exchange(-1);
  if (outcome < 0) return state_ != State::kDone;
  if (outcome == PayPerPublishManager::kRequestFailed) {
    // Publish control threw the publisher out, waiting or publishing.
    LogInfo("icecast source for [%s/%s] from %s stopped by publish control", head_.app.c_str(),
            head_.stream.c_str(), peer_ip_.c_str());
    if (state_ == State::kStreaming) return false;
    return Refuse(403, "stopped by publish control");
  }
  if (state_ != State::kWaitPublishAuth) return true;
  if (outcome == PayPerPublishManager::kFail) return Refuse(403, "publish sign refused");
  state_ = State::kHead;
  if (!CheckCredentials(false) || !Admit()) return false;
  if (pending_.empty()) return true;
  std::vector<uint8_t> raw;
  raw.swap(pending_);
  return FeedAudio(raw.data(), raw.size());
}
