#pragma once
// The request half of the HTTP/1.x messages: HttpRequest, filled by
// ParseHttpRequest from a request held in the caller's buffer. The headers
// the server acts on sit in fixed slots and every header in arrival order
// in a list, all as views into that buffer: nothing is copied, and the
// views are valid only while the buffer is unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/http_common/http_fields.h"
#include "core/http_common/http_message.h"

// Method codes as http-parser numbers them.
enum HttpMethodCode : uint32_t {
  kHttpMethodDelete = 0,
  kHttpMethodGet = 1,
  kHttpMethodHead = 2,
  kHttpMethodPost = 3,
  kHttpMethodPut = 4,
  kHttpMethodOptions = 6,
};

struct HttpRequest {
  uint32_t method = 0;  // set when the header block ends
  int32_t current_header = kHttpHeaderOther;
  HttpView host;
  HttpView url;  // the request target, path and query as sent
  HttpView range;
  HttpView user_agent;
  HttpView x_forwarded_for;
  HttpView connection;
  HttpView referer;
  HttpView if_modified_since;
  HttpView icy_metadata;
  HttpView authorization;
  HttpView content_type;
  HttpView upgrade;
  HttpView sec_websocket_key;
  HttpView sec_websocket_protocol;
  HttpView ice_name;
  int32_t ice_public = -1;  // -1 absent, 0 when not a number
  HttpView ice_url;
  HttpView ice_genre;
  HttpView ice_audio_info;
  HttpView ice_description;
  HttpView origin;
  bool message_complete = false;  // the whole request, body included
  uint16_t http_major = 0;
  uint16_t http_minor = 0;
  uint16_t host_lines = 0;  // Host fields seen in the header block
  HttpView body;  // the last body bytes delivered; from one buffer, the whole body
  std::vector<std::pair<HttpView, HttpView>> headers;

  // Back to a new request; the header list keeps its storage.
  void Clear();
  // A persistent connection was asked for (IsKeepAliveConnection).
  bool IsKeepAlive() const;
  std::string GetUrl() const { return url.str(); }
  // IfModifiedSinceTime of the field: 0 when it is absent or not a date.
  int64_t GetIfModifiedSince() const { return IfModifiedSinceTime(if_modified_since.view()); }
};

// Parses length bytes at data into request, from the first byte: callers
// clear the record once per request and parse their whole buffer again
// after every read (only the header list is emptied here; the slots are
// written again with the same views).
//
// The parser stops at the end of the first complete request: bytes of a
// following request (pipelined in the same read) are left for the next
// request, and *consumed (when given) is the length of this one. True
// when the bytes read so far are a valid request, complete or not
// (message_complete tells); false for bytes the parser rejects, after the
// debug line "nparsed=%d != req_len=%d".
//
// Refused as well once the header block ends (RFC 9112 §2.3, §3.2): a
// major version other than 1, and an HTTP/1.1 request (or a later 1.x)
// with no Host field or with more than one. HTTP/1.0 may leave Host out.
bool ParseHttpRequest(const char* data, size_t length, HttpRequest& request, size_t* consumed = nullptr);
