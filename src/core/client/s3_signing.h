#pragma once
// Request signing for S3-compatible object stores (remote VOD storage).
// Every signed request declares an empty payload; the canonical request has
// an empty query string and the request target exactly as sent as its path.
#include <ctime>
#include <string>

// "Authorization: AWS <key id>:<signature>" (no line end) for a Version 2
// signature over the method ("HEAD" for a HEAD request, "GET" otherwise),
// the Date line's text and the path.
std::string S3SignV2(int method, const std::string& date, const std::string& path, const std::string& access_key_id,
                     const std::string& secret);

// Appends the Version 4 lines "x-amz-date: ..." and "x-amz-content-sha256:
// ..." with their line ends, then "Authorization: AWS4-HMAC-SHA256
// Credential=..." without one. host is the Host line's value.
void S3SignV4(std::string& out, int method, time_t now, const std::string& host, const std::string& path,
              const std::string& access_key_id, const std::string& secret, const std::string& region);

// The Version 4 signature (64 hex digits) of a canonical request signed at
// timestamp ("20130524T000000Z") for region's "s3" scope.
std::string S3SignatureV4(const std::string& canonical_request, const std::string& timestamp,
                          const std::string& secret, const std::string& region);
