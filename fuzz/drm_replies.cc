// fuzz-links: tarvex_drm
// Key-server replies: the first byte picks the reader of the rest, 0 the
// VCAS CreateAsset reply, 1 the VCAS key reply, 2 the Widevine reply, 3 the
// KeyOS CPIX reply (strict when the byte's high bit is clear, lenient
// otherwise), read with the fixed test identity below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drm/keyos_cpix.h"
#include "drm/vcas_messages.h"
#include "drm/widevine_messages.h"

namespace {

// A throw-away 1024-bit RSA key made for this target only, serving as both
// the partner key (the reply's keys are encrypted to it) and the key
// service's signer. make_seeds.py reads both texts from this file.
// BEGIN TEST IDENTITY
const char kTestKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAKsYS+CUVl9hgiVy\n"
    "B3uhMyVSpRd1UthjYuCt933rt/avVdD19dQ5vFa/q1UHqY6iUMzlRgImsFTrKm7G\n"
    "buGGCdU8u6pB9u2Ifvpt+s1io6Q7lWX0kpBcAVek/GV/x815rPZx2bP88THNzxxe\n"
    "6Ut4YCsB7ikMXfkNj3ZYpwKxBERnAgMBAAECgYEAlfmDMYX1vD/13Cr7QjSIZ7Pt\n"
    "AQYXq5Ra7QWxhxBjvnntKHEhnnlJjWUPo0ZHK78+QozK9EHDmXxWQqnwMgHThUeB\n"
    "7p37TEtp/evKZXKGPSTwHfwMGsqi7hmuuAn6zXeFAseUlTlPOw3yLCnEDOiYbZ3o\n"
    "S0LG7dh9Cm8cms9wj9kCQQDRxPM4UbluXzcwp+iBUiCTAC2EW3nZ/np7prqRAUU8\n"
    "ylD7Ei8ZGmf2GkI5oDQQeLH13YwYbEh6y6/g2sE/QeI7AkEA0M1cMl8lJMKLbzuV\n"
    "CrEiWtZikBYLmZvClf9WYElgImLbT6EbWRBdzuU3Nf28tpUyEOQ1v+OxucH5q4Il\n"
    "5Tu3xQJAFDw9gidQDfedaVIpOaBkiAmyWlxAqujDg/4XbTmEJlMV8MJWTMOhV7o8\n"
    "vTZZD2W1NRSEGS8I5t+TPcucbK+8VQJAavLE5ogVXl7HTJIYJQHVtvFYSrT//A3r\n"
    "/Shr9aWft/0ql/7NIzFe2zpMrTrqDhsdKcm6Pi9COQNB/rcK8f9EgQJBAIKO0aQU\n"
    "JxgzNTKhIrui3lXopHrw2r9o44ZDwLiLF1spAm6iJNnZmkHDhWa2lUBM6nxdNu2C\n"
    "2P4qFJqyB89BI9M=\n"
    "-----END PRIVATE KEY-----\n";
const char kTestCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICCjCCAXOgAwIBAgIUIKveG087hkHan4KLrYZv4V5PyOkwDQYJKoZIhvcNAQEL\n"
    "BQAwFjEUMBIGA1UEAwwLdGFydmV4LWZ1enowIBcNMjYxMjE1MDkxMjA5WhgPMjEy\n"
    "NjExMjEwOTEyMDlaMBYxFDASBgNVBAMMC3RhcnZleC1mdXp6MIGfMA0GCSqGSIb3\n"
    "DQEBAQUAA4GNADCBiQKBgQCrGEvglFZfYYIlcgd7oTMlUqUXdVLYY2Lgrfd967f2\n"
    "r1XQ9fXUObxWv6tVB6mOolDM5UYCJrBU6ypuxm7hhgnVPLuqQfbtiH76bfrNYqOk\n"
    "O5Vl9JKQXAFXpPxlf8fNeaz2cdmz/PExzc8cXulLeGArAe4pDF35DY92WKcCsQRE\n"
    "ZwIDAQABo1MwUTAdBgNVHQ4EFgQUyBoiabkiDfmzEfX5VpyCb0YGeaYwHwYDVR0j\n"
    "BBgwFoAUyBoiabkiDfmzEfX5VpyCb0YGeaYwDwYDVR0TAQH/BAUwAwEB/zANBgkq\n"
    "hkiG9w0BAQsFAAOBgQBUxYu9JNV1RBUrsL7+pYW9vHwBee6BD5tJLHHCwM5ikmhW\n"
    "pwx6NYZ+T7Y8ZRAPlA8zOGiGwXZmiOA9zWU/ptNUcHdMNPQvVWvuUU2XzMVH4TPy\n"
    "eiQV45emPpS9FlmxqfaF5KvXwr8018PFf96Wug4Vq85xnRNtEbD431CLM1alrw==\n"
    "-----END CERTIFICATE-----\n";
// END TEST IDENTITY

const KeyOsIdentity& Identity() {
  static const std::shared_ptr<const KeyOsIdentity> identity =
      LoadKeyOsIdentity("", "", kTestCertificate, kTestKey, kTestCertificate);
  return *identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  std::string status;
  std::string message;
  switch (data[0] & 0x7f) {
    case 0:
      ParseVcasCreateAssetResponse(body, length, status, message);
      break;
    case 1: {
      std::string url;
      std::string key;
      ParseVcasKeyResponse(body, length, status, message, url, key);
      break;
    }
    case 2: {
      std::vector<WidevineKeyEntry> entries;
      ParseWidevineKeyResponse(body, length, status, entries);
      break;
    }
    case 3: {
      CpixKeyEntry entry;
      ParseKeyOsCpixResponse(std::string_view(reinterpret_cast<const char*>(body), length), (data[0] & 0x80) == 0,
                             &Identity(), entry);
      break;
    }
    default:
      break;
  }
  return 0;
}
