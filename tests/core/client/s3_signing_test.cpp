// S3 request signing against the values AWS publishes for its examples and
// against an independent computation (python3's hmac and hashlib).
#include "core/client/s3_signing.h"

#include <gtest/gtest.h>

#include <string>

#include "core/client/url_request.h"

namespace {

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Signing, Version2PublishedExample) {
  const std::string date = "Tue, 27 Mar 2007 19:36:42 +0000";
  const std::string path = "/johnsmith/photos/puppy.jpg";
  const std::string get = S3SignV2(kUrlRequestGet, date, path, kKeyId, kSecret);
  EXPECT_EQ(get, "Authorization: AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
  // Every method but HEAD is signed as GET.
  EXPECT_EQ(S3SignV2(kUrlRequestPost, date, path, kKeyId, kSecret), get);
  EXPECT_NE(S3SignV2(kUrlRequestHead, date, path, kKeyId, kSecret), get);
}

TEST(S3Signing, Version4PublishedExample) {
  // The GET Object example (it signs a Range header too).
  const std::string canonical = std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n") +
                                "x-amz-content-sha256:" + kEmpty + "\nx-amz-date:20130524T000000Z\n\n" +
                                "host;range;x-amz-content-sha256;x-amz-date\n" + kEmpty;
  EXPECT_EQ(S3SignatureV4(canonical, "20130524T000000Z", kSecret, "us-east-1"),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signing, Version4Lines) {
  const time_t when = 1369353600;  // 2013-05-24 00:00:00 UTC
  struct Case {
    int method;
    const char* signature;
  };
  const Case cases[] = {
      {kUrlRequestGet, "df548e2ce037944d03f3e68682813b093763996d597cf890ca3d9037fd231eb4"},
      {kUrlRequestPost, "df548e2ce037944d03f3e68682813b093763996d597cf890ca3d9037fd231eb4"},
      {kUrlRequestHead, "69463d8f0bf59cfd12d6fc9f45cd84a5323d7bf3c5bd316736a2f8e50c8959a7"},
  };
  for (const Case& c : cases) {
    std::string out = "before\r\n";
    S3SignV4(out, c.method, when, "examplebucket.s3.amazonaws.com", "/test.txt", kKeyId, kSecret, "us-east-1");
    EXPECT_EQ(out, std::string("before\r\nx-amz-date: 20130524T000000Z\r\nx-amz-content-sha256: ") + kEmpty +
                       "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                       "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                       c.signature);
  }
  // An empty region is an empty scope element, not a failure.
  std::string out;
  S3SignV4(out, kUrlRequestGet, when, "h", "/p", kKeyId, kSecret, "");
  EXPECT_NE(out.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524//s3/aws4_request"), std::string::npos) << out;
}

}  // namespace
