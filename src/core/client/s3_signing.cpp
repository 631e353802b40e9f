#include "core/client/s3_signing.h"

#include "core/base/digest.h"
#include "core/base/string_utils.h"
#include "core/base/url_constants.h"
#include "core/client/url_request.h"

namespace {

constexpr char kSignedHeaders[] = "host;x-amz-content-sha256;x-amz-date";

const char* SignedMethod(int method) { return method == kUrlRequestHead ? "HEAD" : "GET"; }

}  // namespace

std::string S3SignV2(int method, const std::string& date, const std::string& path, const std::string& access_key_id,
                     const std::string& secret) {
  std::string to_sign = SignedMethod(method);
  to_sign += "\n\n\n";
  to_sign += date;
  to_sign += '\n';
  to_sign += path;
  return "Authorization: AWS " + access_key_id + ":" + Utils::HmacSha1Base64(secret, to_sign);
}

std::string S3SignatureV4(const std::string& canonical_request, const std::string& timestamp,
                          const std::string& secret, const std::string& region) {
  const std::string date = timestamp.substr(0, 8);
  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign += timestamp;
  to_sign += '\n';
  to_sign += date + "/" + region + "/s3/aws4_request\n";
  to_sign += Utils::Sha256Hex(canonical_request);
  std::string key = Utils::HmacSha256("AWS4" + secret, date);
  key = Utils::HmacSha256(key, region);
  key = Utils::HmacSha256(key, "s3");
  key = Utils::HmacSha256(key, "aws4_request");
  return Utils::HexEncodeString(Utils::HmacSha256(key, to_sign));
}

void S3SignV4(std::string& out, int method, time_t now, const std::string& host, const std::string& path,
              const std::string& access_key_id, const std::string& secret, const std::string& region) {
  tm parts{};
  gmtime_r(&now, &parts);
  char date[16];
  char timestamp[32];
  strftime(date, sizeof(date), "%Y%m%d", &parts);
  strftime(timestamp, sizeof(timestamp), "%Y%m%dT%H%M%SZ", &parts);
  std::string canonical = SignedMethod(method);
  canonical += '\n';
  canonical += path;
  canonical += "\n\nhost:";
  canonical += host;
  canonical += "\nx-amz-content-sha256:";
  canonical += kEmptyPayloadSha256;
  canonical += "\nx-amz-date:";
  canonical += timestamp;
  canonical += "\n\n";
  canonical += kSignedHeaders;
  canonical += '\n';
  canonical += kEmptyPayloadSha256;
  out += "x-amz-date: ";
  out += timestamp;
  out += "\r\nx-amz-content-sha256: ";
  out += kEmptyPayloadSha256;
  out += "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=";
  out += access_key_id;
  out += '/';
  out += date;
  out += '/';
  out += region;
  out += "/s3/aws4_request, SignedHeaders=";
  out += kSignedHeaders;
  out += ", Signature=";
  out += S3SignatureV4(canonical, timestamp, secret, region);
}
