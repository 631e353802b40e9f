#include "drm/vcas_messages.h"

#include <json-c/json.h>

#include <memory>
#include <string_view>

#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "drm/drm_manager.h"

namespace {

constexpr size_t kMaxReplyBytes = 1024 * 1024;

struct JsonFree {
  void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonFree>;

JsonPtr ParseJson(const uint8_t* body, size_t length) {
  if (body == nullptr || length == 0 || length > kMaxReplyBytes) return nullptr;
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* value = json_tokener_parse_ex(tokener, reinterpret_cast<const char*>(body), static_cast<int>(length));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  json_tokener_free(tokener);
  if (!complete) {
    json_object_put(value);
    return nullptr;
  }
  return JsonPtr(value);
}

bool IsObject(json_object* value, size_t length) {
  if (json_object_is_type(value, json_type_object)) return true;
  LogError("invalid json object type=%d body_len=%llu", Utils::JsonTypeNumber(value),
           static_cast<unsigned long long>(length));
  return false;
}

bool IsString(json_object* value, const char* text) {
  return json_object_is_type(value, json_type_string) && std::string_view(json_object_get_string(value)) == text;
}

std::string QueryValue(const std::string& text) { return PercentEncodeDrm(text, true); }
std::string PathSegment(const std::string& text) { return PercentEncodeDrm(text, false); }

std::string JsonText(const std::string& text) { return "\"" + Utils::JsonEscape(text) + "\""; }

}  // namespace

VcasHttpRequest BuildVcasCreateAssetRequest(const std::string& keyserver, const std::string& site_id,
                                            const std::string& asset_id, const std::string& asset_type) {
  VcasHttpRequest request;
  request.url = keyserver + "/cei/v2.0/assets";
  if (!site_id.empty()) request.url += "?siteId=" + QueryValue(site_id);
  request.body = "{\"createAssetRequest\":{\"assetId\":" + JsonText(asset_id) + ",\"assetType\":" +
                 JsonText(asset_type) + "}}";
  return request;
}

VcasHttpRequest BuildVcasCreateKeyRequest(const std::string& keyserver, const std::string& site_id,
                                          const std::string& asset_id, uint64_t position) {
  VcasHttpRequest request;
  request.url = keyserver + "/cei/v2.0/assets/" + PathSegment(asset_id) + "/keys";
  if (!site_id.empty()) request.url += "?siteId=" + QueryValue(site_id);
  request.body = "{\"createKeyRequest\":{\"position\":" + std::to_string(position) + "}}";
  return request;
}

std::string VcasCeiKeyUrl(const std::string& keyserver, const std::string& site_id, const std::string& asset_id,
                          uint64_t position) {
  std::string url = keyserver + "/cei/v2.0/assets/" + PathSegment(asset_id) + "/keys?position=" +
                    std::to_string(position);
  if (!site_id.empty()) url += "&siteId=" + QueryValue(site_id);
  return url;
}

std::string VcasVeiKeyUrl(const std::string& keyserver, const std::string& resource_id, uint64_t position,
                          const std::string& asset_type) {
  return keyserver + "/CAB/keyfile?r=" + QueryValue(resource_id) + "&p=" + std::to_string(position) +
         "&t=" + QueryValue(asset_type);
}

bool ParseVcasCreateAssetResponse(const uint8_t* body, size_t length, std::string& status,
                                  std::string& status_message) {
  JsonPtr top = ParseJson(body, length);
  if (!top) {
    LogError("error parsing json body_len=%llu", static_cast<unsigned long long>(length));
    return false;
  }
  if (!json_object_is_type(top.get(), json_type_object)) {
    LogError("error processing createAssetResponse body_len=%llu", static_cast<unsigned long long>(length));
    return false;
  }
  json_object_object_foreach(top.get(), name, value) {
    if (std::string_view(name) != "createAssetResponse" || !IsObject(value, length)) continue;
    json_object_object_foreach(value, member, text) {
      const std::string_view key(member);
      if (key == "status") status = Utils::JsonGetString(text);
      if (key == "statusMessage") status_message = Utils::JsonGetString(text);
    }
  }
  return true;
}

bool ParseVcasKeyResponse(const uint8_t* body, size_t length, std::string& status, std::string& status_message,
                          std::string& key_url, std::string& key_text) {
  JsonPtr top = ParseJson(body, length);
  if (!top) {
    LogError("error parsing json body_len=%llu", static_cast<unsigned long long>(length));
    return false;
  }
  if (!json_object_is_type(top.get(), json_type_object)) {
    LogError("error processing keyResponse body_len=%llu", static_cast<unsigned long long>(length));
    return false;
  }
  json_object_object_foreach(top.get(), name, response) {
    if (std::string_view(name) != "keyResponse" || !IsObject(response, length)) continue;
    json_object_object_foreach(response, member, value) {
      const std::string_view key(member);
      if (key == "status") {
        status = Utils::JsonGetString(value);
      } else if (key == "statusMessage") {
        status_message = Utils::JsonGetString(value);
      } else if (key == "drmList" && json_object_is_type(value, json_type_array)) {
        const size_t count = json_object_array_length(value);
        for (size_t i = 0; i < count; ++i) {
          json_object* drm = json_object_array_get_idx(value, i);
          if (!json_object_is_type(drm, json_type_object)) continue;
          json_object* drm_name = nullptr;
          json_object* protocol = nullptr;
          if (!json_object_object_get_ex(drm, "drmName", &drm_name) || !IsString(drm_name, "VERIMATRIX_ITV") ||
              !json_object_object_get_ex(drm, "streamingProtocol", &protocol) || !IsString(protocol, "HLS")) {
            continue;
          }
          json_object* key_data = nullptr;
          if (!json_object_object_get_ex(drm, "keyData", &key_data) ||
              !json_object_is_type(key_data, json_type_array)) {
            continue;
          }
          const size_t data_count = json_object_array_length(key_data);
          for (size_t j = 0; j < data_count; ++j) {
            json_object* data = json_object_array_get_idx(key_data, j);
            if (!IsObject(data, length)) continue;
            json_object* part = nullptr;
            if (json_object_object_get_ex(data, "drmData", &part) && IsObject(part, length)) {
              json_object* url = nullptr;
              if (json_object_object_get_ex(part, "keyUrl", &url)) key_url = Utils::JsonGetString(url);
            }
            if (json_object_object_get_ex(data, "assetKey", &part) && IsObject(part, length)) {
              json_object* text = nullptr;
              if (json_object_object_get_ex(part, "key", &text)) key_text = Utils::JsonGetString(text);
            }
          }
        }
      }
    }
  }
  return true;
}
