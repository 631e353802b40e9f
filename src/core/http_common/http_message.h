#pragma once
// What the HTTP/1.x request and response records share: the header names
// the program acts on (one numbering for both), the views that point into
// the parsed bytes, and the URL scheme test of outgoing requests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Known header codes; 0 is any other header. The name table below holds
// them in this order, and "Keep-Alive" behind them.
enum HttpHeaderCode : int32_t {
  kHttpHeaderOther = 0,
  kHttpHeaderHost = 1,
  kHttpHeaderRange = 2,
  kHttpHeaderContentType = 3,
  kHttpHeaderContentLength = 4,
  kHttpHeaderContentRange = 5,
  kHttpHeaderServer = 6,
  kHttpHeaderUserAgent = 7,
  kHttpHeaderXForwardedFor = 8,
  kHttpHeaderConnection = 9,
  kHttpHeaderLocation = 10,
  kHttpHeaderReferer = 11,
  kHttpHeaderIfModifiedSince = 12,
  kHttpHeaderIcyBr = 13,
  kHttpHeaderIceAudioInfo = 14,
  kHttpHeaderIcyDescription = 15,
  kHttpHeaderIcyGenre = 16,
  kHttpHeaderIcyName = 17,
  kHttpHeaderIcyPrivate = 18,
  kHttpHeaderIcyPub = 19,
  kHttpHeaderIcyUrl = 20,
  kHttpHeaderIcyMetaint = 21,
  kHttpHeaderIcyMetadata = 22,
  kHttpHeaderAuthorization = 23,
  kHttpHeaderUpgrade = 24,
  kHttpHeaderSecWebSocketKey = 25,
  kHttpHeaderSecWebSocketProtocol = 26,
  kHttpHeaderIceName = 27,
  kHttpHeaderIcePublic = 28,
  kHttpHeaderIceUrl = 29,
  kHttpHeaderIceGenre = 30,
  kHttpHeaderIceDescription = 31,
  kHttpHeaderOrigin = 32,
  kHttpHeaderKeepAlive = 33,  // name table only: never a slot
};

// Index = code; entry 0 is empty.
extern const std::string_view kHttpHeaderNames[34];

// The code of a header name (exact length, letters in any case); 0 when it
// is none of codes 1 to 32.
int32_t FindHttpHeaderCode(const char* name, size_t length);

// Bytes inside a parsed buffer; (null, 0) when absent. Valid only while
// that buffer is unchanged.
struct HttpView {
  const char* data = nullptr;
  uint64_t length = 0;

  bool empty() const { return length == 0; }
  std::string_view view() const { return data != nullptr ? std::string_view(data, length) : std::string_view(); }
  std::string str() const { return std::string(view()); }
};

// Whether a message asks to keep its connection: with a Connection header,
// exactly "Keep-Alive" in any letter case (so "close" and any list such as
// "keep-alive, Upgrade" end it); without one, HTTP/1.1.
bool IsKeepAliveConnection(const HttpView& connection, uint16_t major, uint16_t minor);

// The URL starts with "https://", letters in any case.
bool IsHttpsUrl(std::string_view url);
