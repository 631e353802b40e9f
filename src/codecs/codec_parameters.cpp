#include "codecs/codec_parameters.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

namespace {

// The value of key, or null when it is missing or empty.
const std::string* FindValue(const ParameterMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return nullptr;
  return &it->second;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int32_t ClampToInt32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r' || text[begin] == '\n')) {
    ++begin;
  }
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

int64_t ReadParamDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that INT64_MIN itself fits.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (saturated) continue;
    if (value < (INT64_MIN + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  if (negative) return value;
  return value == INT64_MIN ? INT64_MAX : -value;
}

int32_t GetParamInt(const ParameterMap& map, const std::string& key, int32_t default_value) {
  const std::string* value = FindValue(map, key);
  return value != nullptr ? ClampToInt32(ReadParamDecimal(*value)) : default_value;
}

bool GetParamBool(const ParameterMap& map, const std::string& key, bool default_value) {
  const std::string* value = FindValue(map, key);
  return value != nullptr ? *value == "true" : default_value;
}

int32_t GetParamIntInRange(const ParameterMap& map, const std::string& key, int32_t minimum, int32_t maximum,
                           int32_t default_value) {
  const std::string* value = FindValue(map, key);
  if (value == nullptr) return default_value;
  const int64_t n = ReadParamDecimal(*value);
  return n >= minimum && n <= maximum ? static_cast<int32_t>(n) : default_value;
}

int32_t GetParamIntWithSuffix(const ParameterMap& map, const std::string& key, int32_t default_value) {
  const std::string* value = FindValue(map, key);
  if (value == nullptr) return default_value;
  const int64_t n = ReadParamDecimal(*value);
  if (n <= 0 || n > INT32_MAX) return default_value;
  int64_t result = n;
  const char last = value->back();
  if (last == 'K' || last == 'k') {
    result = n * 1000;
  } else if (last == 'M') {
    result = n * 1000000;
  }
  // n is at most 2^31, so the products stay far inside 64 bits.
  return result <= INT32_MAX ? static_cast<int32_t>(result) : default_value;
}

int32_t GetBitrateParam(const ParameterMap& map, int32_t minimum, int32_t maximum, int32_t default_value) {
  const std::string* value = nullptr;
  for (const char* key : {"b", "ab", "bitrate"}) {
    value = FindValue(map, key);
    if (value != nullptr) break;
  }
  if (value == nullptr) return default_value;
  int64_t n = ReadParamDecimal(*value);
  const char last = value->back();
  if (last == 'k' || last == 'K') {
    if (n > INT64_MAX / 1000 || n < INT64_MIN / 1000) return default_value;
    n *= 1000;
  }
  return n >= minimum && n <= maximum ? static_cast<int32_t>(n) : default_value;
}

AVRational GetParamRational(const ParameterMap& map, const std::string& key, AVRational default_value) {
  const std::string* value = FindValue(map, key);
  if (value == nullptr) return default_value;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = value->find(':', start);
    parts.push_back(Trim(value->substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
    if (colon == std::string::npos || parts.size() > 2) break;
    start = colon + 1;
  }
  if (parts.size() != 2) return default_value;
  return AVRational{ClampToInt32(ReadParamDecimal(parts[0])), ClampToInt32(ReadParamDecimal(parts[1]))};
}

std::string GetGpuParam(const ParameterMap& map) {
  auto it = map.find("gpu");
  return it != map.end() ? it->second : std::string("0");
}

void ApplyCodecOptions(AVCodecContext* context, const ParameterMap& map, const char* label) {
  const AvUtilFunctions& util = AvUtilApi();
  for (const auto& [key, value] : map) {
    int result = 0;
    if (context->priv_data != nullptr) {
      result = util.av_opt_set(context->priv_data, key.c_str(), value.c_str(), 0);
      if (result == AVERROR_OPTION_NOT_FOUND) result = util.av_opt_set(context, key.c_str(), value.c_str(), 0);
    } else {
      result = util.av_opt_set(context, key.c_str(), value.c_str(), 0);
    }
    if (result == 0) continue;
    if (result == AVERROR_OPTION_NOT_FOUND) {
      LogError("invalid param name: %s=%s for [%s]", key.c_str(), value.c_str(), label);
    } else if (result == AVERROR(ERANGE)) {
      LogError("invalid param range: %s=%s for [%s]", key.c_str(), value.c_str(), label);
    } else if (result == AVERROR(EINVAL)) {
      LogError("invalid param value: %s=%s for [%s]", key.c_str(), value.c_str(), label);
    } else {
      LogError("invalid param: %s=%s for [%s]", key.c_str(), value.c_str(), label);
    }
  }
}

int32_t GetFilterThreadCount(int32_t limit) { return GetFilterThreadCount(limit, AvUtilApi().av_cpu_count()); }

int32_t GetFilterThreadCount(int32_t limit, int32_t cpu_count) {
  if (cpu_count <= 1) return 1;
  const int64_t wanted = static_cast<int64_t>(cpu_count) + 1;
  return static_cast<int32_t>(wanted < limit ? wanted : limit);
}
