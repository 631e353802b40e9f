#pragma once
// What the HTTP and HLS pull cameras share: the split of an origin url into
// the parts a request needs, the url as log lines may show it, and the end
// of a response head.
#include <cstddef>
#include <cstdint>
#include <string>

struct PullUrlParts {
  bool tls = false;
  std::string host;
  uint32_t port = 0;
  std::string user;
  std::string password;
  // After the host, without its leading '/', query included.
  std::string path;
};

// "http://" (port 80) or "https://" (port 443), optional "user:password@",
// the host, optional ":port", optional path. Empty pieces of the path stay
// (a double '/' stays double) and a trailing '/' is kept. False for another
// scheme or an empty or bad authority.
bool ParsePullUrl(const std::string& url, PullUrlParts& out);

// The url with the password of its userinfo replaced by "***" (and a user
// without a password masked too), so that log lines never show them.
std::string MaskUrlCredentials(const std::string& url);

// Bytes of the response head including the empty line that ends it (CR LF
// CR LF, or a bare LF LF); 0 while the head is incomplete.
size_t FindHttpHeadEnd(const uint8_t* data, size_t size);
