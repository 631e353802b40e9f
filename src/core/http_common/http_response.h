#pragma once
// The response half of the HTTP/1.x messages: HttpResponse, the record that
// HttpResponseParser fills while http-parser walks a response. Headers the
// program acts on are kept in fixed slots and every header in arrival order
// in a list, all as views into the caller's bytes (nothing is copied); only
// a chunked body is decoded into a buffer of the parser's own.
#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/http_common/http_message.h"

class SocketBuffer;

struct HttpResponse {
  uint16_t status_code = 0;
  HttpView server;
  HttpView content_type;
  HttpView content_length;
  HttpView content_range;
  HttpView location;
  HttpView connection;
  HttpView icy_br;
  HttpView ice_audio_info;
  HttpView icy_description;
  HttpView icy_genre;
  HttpView icy_name;
  int32_t icy_private = -1;
  int32_t icy_pub = -1;
  HttpView icy_url;
  uint64_t icy_metaint = 0;
  // A plain body: where its bytes lie. With accumulate_body set, later
  // fragments only add to the length (they follow the first one contiguously).
  const char* body = nullptr;
  uint64_t body_length = 0;
  bool headers_complete = false;
  bool message_complete = false;
  int32_t current_header = kHttpHeaderOther;
  bool accumulate_body = false;
  // (name, value) of every header of the head in arrival order; trailers of
  // a chunked body are not kept.
  std::vector<std::pair<HttpView, HttpView>> headers;
  // The decoded bytes of a chunked body; absent until one arrives.
  std::shared_ptr<SocketBuffer> chunked_body;

  // Back to a new response; the header list keeps its storage.
  void Clear();
};

class HttpResponseParser {
 public:
  // Decoded chunked bodies grow in these steps up to the maximum.
  static constexpr uint32_t kChunkedBodyStep = 524288;
  static constexpr uint32_t kChunkedBodyMaximum = 10485760;

  HttpResponseParser();
  ~HttpResponseParser();
  HttpResponseParser(const HttpResponseParser&) = delete;
  HttpResponseParser& operator=(const HttpResponseParser&) = delete;

  // A new response: the record is cleared and the parser starts afresh.
  void Reset();
  // Feeds bytes to the parser, which keeps its place between calls. False
  // when it stopped before the end (bad syntax, a chunked body beyond the
  // maximum). A length of 0 tells it the input ended, which completes a
  // body that runs until the connection closes (and fails one cut short).
  bool Parse(const char* data, size_t length, bool quiet = false);

  bool IsHeaderComplete() const { return response_.headers_complete; }
  bool IsMessageComplete() const { return response_.message_complete; }
  uint16_t GetStatus() const { return response_.status_code; }
  // False when the header is absent or its value is negative or no number
  // ("invalid content-length value in origin resp='%s'" for the latter).
  bool GetContentLength(uint64_t& length) const;
  std::string GetContentType(const std::string& default_type) const;
  std::string GetContentRange() const;
  std::string GetConnectionHeader() const;
  bool IsChunked() const;
  // Connection "Keep-Alive" (any case, nothing else in the value), or no
  // Connection header on HTTP/1.1.
  bool IsKeepAlive() const;

  // The decoded chunked body while it exists, otherwise the body view.
  const char* GetBody() const;
  uint64_t GetBodyLength() const;

  void SetAccumulateBody(bool accumulate) { response_.accumulate_body = accumulate; }
  void MarkMessageComplete() { response_.message_complete = true; }
  void SetBodyLength(uint64_t length) { response_.body_length = length; }
  // Points the body view at area (its length stays as set).
  void SetBodyPointer(const char* area) { response_.body = area; }
  // Empties the decoded chunked body, keeping its storage, when it exists.
  void ClearChunkData();
  // Drops the decoded chunked body, so that the body view applies.
  void ReleaseChunkData();

  const HttpResponse& GetResponse() const { return response_; }
  uint16_t GetHttpMajor() const { return parser_.http_major; }
  uint16_t GetHttpMinor() const { return parser_.http_minor; }

 private:
  http_parser parser_;
  HttpResponse response_;
};
