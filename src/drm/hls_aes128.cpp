// AES-128 of whole HLS chunks and parts (CBC, PKCS#7 padding, the IV being
// the media sequence number). No key server is configured yet, so only the
// fixed test key protects anything.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/socket_buffer.h"
#include "drm/drm_manager.h"

namespace {

std::mutex g_test_key_mutex;
std::optional<DrmManager::Aes128TestKey> g_test_key;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool EncryptCbc(const uint8_t key[16], uint64_t sequence, const uint8_t* data, uint32_t size, SocketBuffer& output) {
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(sequence >> (8 * i));
  const uint64_t room = static_cast<uint64_t>(size) + 16;
  output.Clear();
  if (room > INT32_MAX || !output.Reserve(room)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(context.get(), output.Data(), &written, data, static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(context.get(), output.Data() + written, &last) != 1) {
    return false;
  }
  output.SetSize(static_cast<uint32_t>(written + last));
  return true;
}

}  // namespace

void DrmManager::SetAes128TestKey(const Aes128TestKey* key) {
  std::lock_guard<std::mutex> guard(g_test_key_mutex);
  if (key == nullptr) {
    g_test_key.reset();
  } else {
    g_test_key = *key;
  }
}

bool DrmManager::GetHlsKey(const std::string& /*app*/, uint8_t key[16]) const {
  std::lock_guard<std::mutex> guard(g_test_key_mutex);
  if (!g_test_key) return false;
  std::copy(g_test_key->key, g_test_key->key + 16, key);
  return true;
}

bool DrmManager::GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence,
                              bool& encrypted, const std::string& /*app*/, const std::string& /*stream*/,
                              uint64_t /*chunk_start_ms*/, std::string& key_line) {
  encrypted = false;
  key_line.clear();
  uint8_t key[16];
  {
    std::lock_guard<std::mutex> guard(g_test_key_mutex);
    if (!g_test_key) return true;
    if (g_test_key->failures > 0) {
      --g_test_key->failures;
      return false;
    }
    std::copy(g_test_key->key, g_test_key->key + 16, key);
    key_line = g_test_key->uri;
  }
  if ((size > 0 && data == nullptr) || !EncryptCbc(key, sequence, data, size, output)) {
    key_line.clear();
    return false;
  }
  encrypted = true;
  return true;
}

bool DrmManager::IsHlsAes128Enabled(const std::string& /*app*/) const {
  std::lock_guard<std::mutex> guard(g_test_key_mutex);
  return g_test_key.has_value();
}

std::string DrmManager::GetHlsKeyUrl(const std::string& /*app*/) const {
  std::lock_guard<std::mutex> guard(g_test_key_mutex);
  return g_test_key ? g_test_key->uri : std::string();
}
