#include "core/base/host_utils.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace Utils {

namespace {

// strtol reading of a port text; false for a value outside 0..65535.
bool ReadPort(const std::string& text, uint32_t default_port, uint32_t& port) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < 0 || value > 65535) return false;
  port = value == 0 ? default_port : static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool SplitHostName(std::string_view text, std::string& host, uint32_t& port, uint32_t default_port,
                   std::string* user, std::string* password) {
  if (text.empty()) return false;
  const size_t at = text.find('@');
  const size_t floor = at == std::string_view::npos ? 0 : at;
  // The separator is the last ":" at or after floor; inside a bracketed IPv6
  // literal only a ":" after the closing bracket counts.
  size_t lowest = floor;
  const size_t close = text.rfind(']');
  if (close != std::string_view::npos && close >= floor) lowest = close + 1;
  size_t colon = std::string_view::npos;
  for (size_t i = text.size(); i > lowest; --i) {
    if (text[i - 1] == ':') {
      colon = i - 1;
      break;
    }
  }
  std::string new_host;
  uint32_t new_port = default_port;
  if (colon == std::string_view::npos) {
    new_host.assign(text);
  } else {
    if (colon == 0) return false;
    new_host.assign(text.substr(0, colon));
    if (!ReadPort(std::string(text.substr(colon + 1)), default_port, new_port)) return false;
  }
  if (user != nullptr && password != nullptr) {
    user->clear();
    password->clear();
    const size_t host_at = new_host.find('@');
    if (host_at != std::string::npos && host_at + 1 < new_host.size()) {
      const std::string credentials = new_host.substr(0, host_at);
      const size_t sep = credentials.find(':');
      if (sep != std::string::npos) {
        *user = credentials.substr(0, sep);
        *password = credentials.substr(sep + 1);
        new_host.erase(0, host_at + 1);
      }
    }
  }
  host = std::move(new_host);
  port = new_port;
  return true;
}

bool ParseHostPortRecord(std::string_view text, ProxySettings& record) {
  return SplitHostName(text, record.host, record.port, 80, &record.user, &record.password);
}

}  // namespace Utils

bool ParseIPv4Address(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  const in_addr_t value = inet_addr(text);
  if (value == INADDR_NONE || value == 0) return false;
  *address = value;
  return true;
}
