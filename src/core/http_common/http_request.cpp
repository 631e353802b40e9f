#include "core/http_common/http_request.h"

#include <http_parser.h>

#include <cstdlib>

#include "core/base/logger.h"

void HttpRequest::Clear() {
  // Keep the header list's storage for the next request on the connection.
  std::vector<std::pair<HttpView, HttpView>> kept = std::move(headers);
  kept.clear();
  *this = HttpRequest();
  headers = std::move(kept);
}

bool HttpRequest::IsKeepAlive() const { return IsKeepAliveConnection(connection, http_major, http_minor); }

namespace {

HttpRequest& Record(http_parser* parser) { return *static_cast<HttpRequest*>(parser->data); }

HttpView* Slot(HttpRequest& request, int32_t code) {
  switch (code) {
    case kHttpHeaderHost: return &request.host;
    case kHttpHeaderRange: return &request.range;
    case kHttpHeaderContentType: return &request.content_type;
    case kHttpHeaderUserAgent: return &request.user_agent;
    case kHttpHeaderXForwardedFor: return &request.x_forwarded_for;
    case kHttpHeaderConnection: return &request.connection;
    case kHttpHeaderReferer: return &request.referer;
    case kHttpHeaderIfModifiedSince: return &request.if_modified_since;
    case kHttpHeaderIceAudioInfo: return &request.ice_audio_info;
    case kHttpHeaderIcyMetadata: return &request.icy_metadata;
    case kHttpHeaderAuthorization: return &request.authorization;
    case kHttpHeaderUpgrade: return &request.upgrade;
    case kHttpHeaderSecWebSocketKey: return &request.sec_websocket_key;
    case kHttpHeaderSecWebSocketProtocol: return &request.sec_websocket_protocol;
    case kHttpHeaderIceName: return &request.ice_name;
    case kHttpHeaderIceUrl: return &request.ice_url;
    case kHttpHeaderIceGenre: return &request.ice_genre;
    case kHttpHeaderIceDescription: return &request.ice_description;
    case kHttpHeaderOrigin: return &request.origin;
    default: return nullptr;  // response-only headers and unknown ones
  }
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
  Record(parser).url = HttpView{at, length};
  return 0;
}

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  HttpRequest& request = Record(parser);
  request.headers.emplace_back(HttpView{at, length}, HttpView{});
  request.current_header = FindHttpHeaderCode(at, length);
  if (request.current_header == kHttpHeaderHost) ++request.host_lines;
  return 0;
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  HttpRequest& request = Record(parser);
  if (!request.headers.empty()) request.headers.back().second = HttpView{at, length};
  if (request.current_header == kHttpHeaderIcePublic) {
    char digits[16];
    const size_t count = length < sizeof(digits) - 1 ? length : sizeof(digits) - 1;
    for (size_t i = 0; i < count; ++i) digits[i] = at[i];
    digits[count] = '\0';
    request.ice_public = std::atoi(digits);
  } else if (HttpView* slot = Slot(request, request.current_header)) {
    *slot = HttpView{at, length};
  }
  return 0;
}

int OnHeadersComplete(http_parser* parser) {
  HttpRequest& request = Record(parser);
  request.method = parser->method;
  request.http_major = parser->http_major;
  request.http_minor = parser->http_minor;
  // Any other return than 0, 1 or 2 makes the parser stop with an error.
  if (parser->http_major != 1) return -1;
  if (parser->http_minor >= 1 && request.host_lines != 1) return -1;
  return 0;
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  Record(parser).body = HttpView{at, length};
  return 0;
}

int OnMessageComplete(http_parser* parser) {
  Record(parser).message_complete = true;
  // Whatever follows belongs to the next request: stop here so that its
  // target and headers do not overwrite this one's.
  http_parser_pause(parser, 1);
  return 0;
}

const http_parser_settings kRequestCallbacks = [] {
  http_parser_settings settings{};
  settings.on_url = OnUrl;
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  settings.on_body = OnBody;
  settings.on_message_complete = OnMessageComplete;
  return settings;
}();

}  // namespace

bool ParseHttpRequest(const char* data, size_t length, HttpRequest& request, size_t* consumed) {
  request.headers.clear();
  request.host_lines = 0;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &request;
  const size_t parsed = http_parser_execute(&parser, &kRequestCallbacks, data, length);
  if (consumed != nullptr) *consumed = parsed;
  const http_errno error = HTTP_PARSER_ERRNO(&parser);
  if (parsed == length && (error == HPE_OK || error == HPE_PAUSED)) return true;
  // Stopped early at the end of a complete request (paused, or an upgrade
  // whose following bytes speak another protocol): the rest waits.
  if (request.message_complete && (error == HPE_PAUSED || parser.upgrade)) return true;
  LogDebug("nparsed=%d != req_len=%d", static_cast<int>(parsed), static_cast<int>(length));
  return false;
}
