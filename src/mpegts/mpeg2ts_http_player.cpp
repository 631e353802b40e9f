#include "mpegts/mpeg2ts_http_player.h"

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"

Mpeg2tsHttpPlayer::Mpeg2tsHttpPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const std::string& url,
                                     IMpeg2TSTransportListener* listener,
                                     IMpeg2TSTransportListener* publish_listener)
    : Mpeg2tsPullPlayer(settings, selector, "mpeg2tscam", listener, publish_listener),
      configured_url_(settings.url),
      current_url_(url) {}

Mpeg2tsHttpPlayer::Mpeg2tsHttpPlayer(const UDPCameraInfo& settings, OS::ISelector* selector,
                                     IMpeg2TSTransportListener* listener,
                                     IMpeg2TSTransportListener* publish_listener)
    : Mpeg2tsHttpPlayer(settings, selector, settings.url, listener, publish_listener) {}

Mpeg2tsHttpPlayer::~Mpeg2tsHttpPlayer() { Close(); }

bool Mpeg2tsHttpPlayer::IsChanged(const UDPCameraInfo& settings) const {
  return settings.url != configured_url_ || settings.probe_interval != settings_.probe_interval;
}

bool Mpeg2tsHttpPlayer::BuildRequest() {
  std::string text = "GET /" + url_.path + " HTTP/1.1\r\nHost: " + url_.host;
  if (url_.port != 80) text += ":" + std::to_string(url_.port);
  text += "\r\n";
  if (!url_.user.empty()) text += "Authorization: Basic " + Utils::Base64Encode(url_.user + ":" + url_.password) + "\r\n";
  text += "User-Agent: " + GetUserAgent() + "\r\nAccept: */*\r\n\r\n";
  request_.Clear();
  if (!request_.AppendString(text)) {
    LogError("cannot allocate buffer to client: %d", GetSocket());
    Shutdown();
    return false;
  }
  request_text_ = std::move(text);
  return true;
}

bool Mpeg2tsHttpPlayer::Open() {
  if (!ParsePullUrl(current_url_, url_)) return false;
  if (!BuildRequest()) return false;
  return Connect(url_);
}

bool Mpeg2tsHttpPlayer::FollowRedirect() {
  Close();
  state_ = kSending;
  current_url_ = redirect_url_;
  redirect_url_.clear();
  url_.port = 0;
  request_.Clear();
  receive_.Clear();
  parser_.Reset();
  inactivity_count_ = 0;
  return Open();
}

void Mpeg2tsHttpPlayer::Close() { CloseSocket(); }

bool Mpeg2tsHttpPlayer::OnSocketEvent(uint32_t events) { return DispatchSocketEvent(events); }

void Mpeg2tsHttpPlayer::OnWritable() {
  if (state_ != kSending) {
    Shutdown();
    return;
  }
  if (!io_.SendBuffer(socket_, request_)) {
    LogError("failed to send request to mpeg2ts origin s=%d url='%s'", GetSocket(),
             MaskUrlCredentials(current_url_).c_str());
    Shutdown();
    return;
  }
  if (request_.Position() < request_.Size()) return;
  request_.Clear();
  io_.WaitReadable(socket_, true);
  if (!receive_.Reserve(kReceiveSize)) {
    LogError("cannot allocate buffer for s=%d url='%s'", GetSocket(), MaskUrlCredentials(current_url_).c_str());
    Shutdown();
    return;
  }
  state_ = kHeader;
}

void Mpeg2tsHttpPlayer::OnReadable() {
  // A head that fills the whole buffer without ending can never be read.
  if (state_ == kHeader && receive_.Size() >= receive_.Capacity()) {
    LogError("failed to parse buffer from s=%d", GetSocket());
    state_ = kClosed;
    return;
  }
  switch (io_.RecvIntoBuffer(socket_, receive_)) {
    case BaseSession::kRecvRetry: return;
    case BaseSession::kRecvClosed:
      Shutdown();
      state_ = kClosed;
      return;
    case BaseSession::kRecvError:
      LogError("failed to receive data from url='%s' s=%d errno=%d", MaskUrlCredentials(current_url_).c_str(),
               GetSocket(), socket_.GetError());
      state_ = kClosed;
      return;
    default: break;
  }
  if (state_ == kHeader) {
    ProcessHeader();
  } else if (state_ == kChunkedBody) {
    // The parser keeps no view of these bytes, only the decoded body.
    ProcessChunked(receive_.Data(), receive_.Size());
    receive_.Clear();
  } else {
    Feed(receive_.Data(), receive_.Size());
    receive_.Clear();
  }
}

void Mpeg2tsHttpPlayer::ProcessHeader() {
  // Only the head goes through the parser here: with a body that does not
  // match its Content-Length the parser would fail on what follows it.
  const size_t head = FindHttpHeadEnd(receive_.Data(), receive_.Size());
  if (head == 0) return;
  parser_.Reset();
  if (!parser_.Parse(reinterpret_cast<const char*>(receive_.Data()), head) || !parser_.IsHeaderComplete()) {
    LogError("failed to parse buffer from s=%d", GetSocket());
    state_ = kClosed;
    return;
  }
  const uint16_t status = parser_.GetStatus();
  if (status == 301 || status == 302) {
    if (redirect_count_ >= kMaxRedirects) {
      LogError("max redirect count reached for url='%s' s=%d", MaskUrlCredentials(current_url_).c_str(), GetSocket());
    } else {
      ++redirect_count_;
      redirect_url_ = parser_.GetResponse().location.str();
    }
    Shutdown();
    return;
  }
  if (status != 200) {
    LogError("http error code=%d for url='%s' s=%d", status, MaskUrlCredentials(current_url_).c_str(), GetSocket());
    Shutdown();
    return;
  }
  const uint32_t rest = receive_.Size() - static_cast<uint32_t>(head);
  if (parser_.IsChunked()) {
    // The parser is not reset: it decodes the chunks that follow the head.
    state_ = kChunkedBody;
    ProcessChunked(receive_.Data() + head, rest);
    receive_.Clear();
    return;
  }
  state_ = kPlainBody;
  parser_.Reset();
  if (rest > 0) {
    receive_.Consume(head);
    Feed(receive_.Data(), receive_.Size());
  }
  receive_.Clear();
}

void Mpeg2tsHttpPlayer::ProcessChunked(const uint8_t* data, uint32_t size) {
  if (size > 0 && !parser_.Parse(reinterpret_cast<const char*>(data), size, true)) {
    LogError("failed to parse chunked buffer from s=%d", GetSocket());
    state_ = kClosed;
    return;
  }
  DeliverChunkedBody();
}

void Mpeg2tsHttpPlayer::DeliverChunkedBody() {
  if (parser_.GetBodyLength() == 0) return;
  Feed(reinterpret_cast<const uint8_t*>(parser_.GetBody()), static_cast<uint32_t>(parser_.GetBodyLength()));
  parser_.ClearChunkData();
}

void Mpeg2tsHttpPlayer::Feed(const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  // A camera that delivered once is never switched to a fallback url.
  if (!settings_.fallback_urls.empty()) settings_.fallback_urls.clear();
  FeedData(data, size);
}
