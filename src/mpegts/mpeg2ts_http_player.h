#pragma once
// The camera of protocol "http": one endless MPEG-TS pulled over HTTP/1.1
// or HTTPS (redirects, Basic credentials, chunked or plain bodies), every
// body byte fed to the camera's transport stream as it arrives. It never
// reconnects by itself: the processor follows its redirect, starts a
// fallback url or builds a new player.
#include <cstdint>
#include <string>

#include "core/base/socket_buffer.h"
#include "core/http_common/http_response.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "mpegts/mpeg2ts_pull_player.h"
#include "mpegts/mpeg2ts_pull_url.h"

class Mpeg2tsHttpPlayer final : public Mpeg2tsPullPlayer {
 public:
  static constexpr uint32_t kMaxRedirects = 5;
  static constexpr uint32_t kReceiveSize = 20480;

  Mpeg2tsHttpPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const std::string& url,
                    IMpeg2TSTransportListener* listener = nullptr,
                    IMpeg2TSTransportListener* publish_listener = nullptr);
  Mpeg2tsHttpPlayer(const UDPCameraInfo& settings, OS::ISelector* selector,
                    IMpeg2TSTransportListener* listener = nullptr,
                    IMpeg2TSTransportListener* publish_listener = nullptr);
  ~Mpeg2tsHttpPlayer() override;

  bool Open() override;
  bool FollowRedirect() override;
  bool HasRedirect() const override { return !redirect_url_.empty(); }
  bool IsChanged(const UDPCameraInfo& settings) const override;
  bool OnSocketEvent(uint32_t events) override;
  void Close() override;
  bool HasFallbackUrls() const override { return !settings_.fallback_urls.empty(); }

  const std::string& GetCurrentUrl() const { return current_url_; }
  // The request as built by Open (tests).
  std::string GetRequestText() const { return request_text_; }

 private:
  bool BuildRequest();
  void OnWritable() override;
  void OnReadable() override;
  void ProcessHeader();
  void ProcessChunked(const uint8_t* data, uint32_t size);
  void DeliverChunkedBody();
  void Feed(const uint8_t* data, uint32_t size);

  std::string configured_url_;
  std::string current_url_;
  PullUrlParts url_;
  SocketBuffer request_{4096, 16384};
  SocketBuffer receive_{kReceiveSize, kReceiveSize};
  HttpResponseParser parser_;
  std::string request_text_;
  std::string redirect_url_;
  uint32_t redirect_count_ = 0;
};
