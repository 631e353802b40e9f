#pragma once
// Credentials of an S3-compatible store. A request with both the key id
// and the secret is signed: Version 4 (with the region) when
// signature_version is exactly "v4", Version 2 otherwise. Carried by
// outgoing requests and by VOD transmux requests of remote files.
#include <string>

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string signature_version;
};
