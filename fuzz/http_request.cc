// fuzz-links: tarvex_core
// HTTP/1.x requests as a worker reads them: the buffer parsed again after
// every read (here: at a cut chosen by the input, then whole), pipelined
// requests one after the other, and the header values and the request URL
// through the readers that act on them (ranges, dates, Host, the client
// address behind proxies, Basic credentials, the Host's port, path
// splitting and the file-name checks, the WHIP query parameters and the
// masking of credentials before a target is logged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base64.h"
#include "core/base/host_utils.h"
#include "core/base/log_text.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/request_routing.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_request.h"

namespace {

void UseRequest(const HttpRequest& request) {
  request.IsKeepAlive();
  HttpByteRange range;
  if (ParseRange(request.range.view(), range)) {
    uint64_t offset = 0, length = 0;
    ResolveByteRange(range, 1000000, offset, length);
    ResolveByteRange(range, 0, offset, length);
  }
  ParseHttpDate(request.if_modified_since.view());
  IsValidHostHeader(request.host.view());
  static const std::vector<std::string> kTrusted = {"127.0.0.1", "::1"};
  SelectClientAddress("127.0.0.1", request.x_forwarded_for.view(), true, kTrusted);
  SelectClientAddress("192.0.2.7", request.x_forwarded_for.view(), true, {});

  // Basic credentials and the Host's name and port.
  std::string_view authorization = request.authorization.view();
  if (authorization.size() > 6) Utils::Base64DecodeShort(authorization.substr(6));
  std::string host_name, user, password;
  uint32_t port = 0;
  Utils::SplitHostName(request.host.view(), host_name, port, 80, &user, &password);

  const std::string url = request.GetUrl();
  std::string scheme, host, path;
  Utils::SplitUrl(url, scheme, host, path, "http", false);
  Utils::ResolveUrlReference("http://origin.example/live/a/playlist.m3u8", url);
  std::vector<std::string> parts;
  Utils::SplitStreamUrl(url, parts);
  const std::string without_query = Utils::StripQuery(url);
  for (int32_t session_type = 0; session_type <= 13; ++session_type) {
    std::string application, stream, file;
    Utils::SplitStreamPath(session_type, url, application, stream, &file);
    Utils::IsSafePathName(application);
    Utils::IsSafePathName(stream);
    Utils::IsSafePathName(file);
  }
  Utils::FirstPathSegment(without_query);
  std::string sanitized = without_query;
  Utils::SanitizePath(sanitized);
  Utils::PrintableName(without_query);
  MimeTypeByExtension(without_query);

  // WHIP: an offer is told by its exact type; its parameters are read as
  // they come, and every logged target is masked.
  (void)(request.content_type.view() == "application/sdp");
  for (const char* name : {"publishsign", "whipauth", "videocodecs", "whipsign"}) GetUrlParameter(url, name);
  Utils::EscapeLogBytes(Utils::MaskUrlSecrets(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks where the first read ends.
  const size_t cut = size > 1 ? data[0] % size : 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  HttpRequest request;
  size_t offset = 0;
  for (int pipelined = 0; pipelined < 8 && offset < length; ++pipelined) {
    request.Clear();
    size_t consumed = 0;
    if (cut > offset && cut < length) ParseHttpRequest(text + offset, cut - offset, request, &consumed);
    if (!ParseHttpRequest(text + offset, length - offset, request, &consumed)) break;
    UseRequest(request);
    if (!request.message_complete || consumed == 0) break;
    offset += consumed;
  }
  return 0;
}
