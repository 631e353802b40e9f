#pragma once
// The VCAS key servers' messages: the key URLs of both kinds (one per key
// position), the CEI JSON requests that create an asset and its keys, and
// the reading of their JSON replies. Texts from the settings and the stream
// names are percent-encoded in URLs and JSON-escaped in bodies.
#include <cstddef>
#include <cstdint>
#include <string>

struct VcasHttpRequest {
  std::string url;
  std::string body;
};

VcasHttpRequest BuildVcasCreateAssetRequest(const std::string& keyserver, const std::string& site_id,
                                            const std::string& asset_id, const std::string& asset_type);
VcasHttpRequest BuildVcasCreateKeyRequest(const std::string& keyserver, const std::string& site_id,
                                          const std::string& asset_id, uint64_t position);
std::string VcasCeiKeyUrl(const std::string& keyserver, const std::string& site_id, const std::string& asset_id,
                          uint64_t position);
std::string VcasVeiKeyUrl(const std::string& keyserver, const std::string& resource_id, uint64_t position,
                          const std::string& asset_type);

// The readers fill only what the reply carries (outputs start empty) and
// return false only when the body is not a JSON object. Bodies hold keys:
// messages give their length, never their text.
bool ParseVcasCreateAssetResponse(const uint8_t* body, size_t length, std::string& status,
                                  std::string& status_message);
bool ParseVcasKeyResponse(const uint8_t* body, size_t length, std::string& status, std::string& status_message,
                          std::string& key_url, std::string& key_text);
