#include "core/http_common/http_response.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"

namespace {

// The value as a bounded C string for the strto* conversions.
struct NumberText {
  explicit NumberText(const char* data, size_t length) {
    const size_t n = length < sizeof(text) - 1 ? length : sizeof(text) - 1;
    if (n > 0) std::memcpy(text, data, n);
    text[n] = '\0';
  }
  char text[64];
};

HttpResponse& Record(http_parser* parser) { return *static_cast<HttpResponse*>(parser->data); }

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  HttpResponse& response = Record(parser);
  // Trailers come after the head; their bytes lie in whatever buffer the
  // caller reads the body into, so no view of them is kept.
  if (response.headers_complete) return 0;
  try {
    response.headers.push_back({HttpView{at, length}, HttpView{}});
  } catch (...) {
    return -1;
  }
  response.current_header = FindHttpHeaderCode(at, length);
  return 0;
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  HttpResponse& response = Record(parser);
  if (response.headers_complete) return 0;
  const HttpView value{at, length};
  if (!response.headers.empty()) response.headers.back().second = value;
  switch (response.current_header) {
    case kHttpHeaderServer: response.server = value; break;
    case kHttpHeaderContentType: response.content_type = value; break;
    case kHttpHeaderContentLength: response.content_length = value; break;
    case kHttpHeaderContentRange: response.content_range = value; break;
    case kHttpHeaderLocation: response.location = value; break;
    case kHttpHeaderConnection: response.connection = value; break;
    case kHttpHeaderIcyBr: response.icy_br = value; break;
    case kHttpHeaderIceAudioInfo: response.ice_audio_info = value; break;
    case kHttpHeaderIcyDescription: response.icy_description = value; break;
    case kHttpHeaderIcyGenre: response.icy_genre = value; break;
    case kHttpHeaderIcyName: response.icy_name = value; break;
    case kHttpHeaderIcyUrl: response.icy_url = value; break;
    case kHttpHeaderIcyPrivate:
      response.icy_private = static_cast<int32_t>(std::strtol(NumberText(at, length).text, nullptr, 10));
      break;
    case kHttpHeaderIcyPub:
      response.icy_pub = static_cast<int32_t>(std::strtol(NumberText(at, length).text, nullptr, 10));
      break;
    case kHttpHeaderIcyMetaint:
      response.icy_metaint = std::strtoull(NumberText(at, length).text, nullptr, 10);
      break;
    default: break;
  }
  return 0;
}

int OnHeadersComplete(http_parser* parser) {
  Record(parser).headers_complete = true;
  return 0;
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  HttpResponse& response = Record(parser);
  if ((parser->flags & F_CHUNKED) != 0) {
    try {
      if (!response.chunked_body) {
        response.chunked_body = std::make_shared<SocketBuffer>(HttpResponseParser::kChunkedBodyStep,
                                                               HttpResponseParser::kChunkedBodyMaximum);
      }
      return response.chunked_body->Append(at, length) ? 0 : -1;
    } catch (...) {
      return -1;
    }
  }
  if (response.accumulate_body) {
    response.body_length += length;
  } else {
    response.body = at;
    response.body_length = length;
  }
  return 0;
}

int OnMessageComplete(http_parser* parser) {
  Record(parser).message_complete = true;
  return 0;
}

const http_parser_settings kResponseSettings = [] {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  settings.on_body = OnBody;
  settings.on_message_complete = OnMessageComplete;
  return settings;
}();

}  // namespace

void HttpResponse::Clear() {
  status_code = 0;
  server = content_type = content_length = content_range = location = connection = HttpView{};
  icy_br = ice_audio_info = icy_description = icy_genre = icy_name = icy_url = HttpView{};
  icy_private = -1;
  icy_pub = -1;
  icy_metaint = 0;
  body = nullptr;
  body_length = 0;
  headers_complete = false;
  message_complete = false;
  current_header = kHttpHeaderOther;
  accumulate_body = false;
  headers.clear();
  chunked_body.reset();
}

HttpResponseParser::HttpResponseParser() { Reset(); }

HttpResponseParser::~HttpResponseParser() = default;

void HttpResponseParser::Reset() {
  response_.Clear();
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = &response_;
}

bool HttpResponseParser::Parse(const char* data, size_t length, bool quiet) {
  const size_t parsed = http_parser_execute(&parser_, &kResponseSettings, data, length);
  if (parsed != length || HTTP_PARSER_ERRNO(&parser_) != HPE_OK) return false;
  if (!quiet) {
    LogDebug("[HReP::Pa] hc=%d st=%hu r=%hhd", response_.headers_complete ? 1 : 0,
             static_cast<unsigned short>(parser_.status_code), static_cast<signed char>(response_.message_complete));
  }
  if (response_.headers_complete) response_.status_code = static_cast<uint16_t>(parser_.status_code);
  return true;
}

bool HttpResponseParser::GetContentLength(uint64_t& length) const {
  if (response_.content_length.empty()) return false;
  const NumberText number(response_.content_length.data, response_.content_length.length);
  errno = 0;
  const long long value = std::strtoll(number.text, nullptr, 10);
  if ((value == 0 && errno != 0) || value < 0) {
    LogError("invalid content-length value in origin resp='%s'", number.text);
    return false;
  }
  length = static_cast<uint64_t>(value);
  return true;
}

std::string HttpResponseParser::GetContentType(const std::string& default_type) const {
  return response_.content_type.data != nullptr ? response_.content_type.str() : default_type;
}

std::string HttpResponseParser::GetContentRange() const { return response_.content_range.str(); }

std::string HttpResponseParser::GetConnectionHeader() const { return response_.connection.str(); }

bool HttpResponseParser::IsChunked() const { return (parser_.flags & F_CHUNKED) != 0; }

bool HttpResponseParser::IsKeepAlive() const {
  return IsKeepAliveConnection(response_.connection, parser_.http_major, parser_.http_minor);
}

const char* HttpResponseParser::GetBody() const {
  return response_.chunked_body ? reinterpret_cast<const char*>(response_.chunked_body->Data()) : response_.body;
}

uint64_t HttpResponseParser::GetBodyLength() const {
  return response_.chunked_body ? response_.chunked_body->Size() : response_.body_length;
}

void HttpResponseParser::ClearChunkData() {
  if (response_.chunked_body) response_.chunked_body->Clear();
}

void HttpResponseParser::ReleaseChunkData() { response_.chunked_body.reset(); }
