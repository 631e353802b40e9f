#include "core/seams/hls_key_source.h"

#include <atomic>
#include <cctype>

namespace {
std::atomic<IHlsKeySource*> g_source{nullptr};
std::atomic<uint64_t> g_protection_generation{1};
}  // namespace

uint64_t ProtectionGeneration() { return g_protection_generation.load(std::memory_order_acquire); }

void AdvanceProtectionGeneration() { g_protection_generation.fetch_add(1, std::memory_order_acq_rel); }

void SetHlsKeySource(IHlsKeySource* source) { g_source.store(source, std::memory_order_release); }

IHlsKeySource* GetHlsKeySource() { return g_source.load(std::memory_order_acquire); }

std::string HlsKeyFileName(uint32_t version) {
  return version == 0 ? std::string("hls.key") : "hls_" + std::to_string(version) + ".key";
}

bool ParseHlsKeyPath(std::string_view path, uint32_t& version) {
  path = path.substr(0, path.find('?'));
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "hls.key") {
    version = 0;
    return true;
  }
  constexpr std::string_view kPrefix = "hls_";
  constexpr std::string_view kSuffix = ".key";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // At most 9 digits: no wrap, and "hls_0.key" is not a second name of version 0.
  if (digits.size() > 9 || digits[0] == '0') return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  version = value;
  return true;
}
