// Random identifiers and the challenges of the RTMP "adobe" publish
// authentication.
#include <openssl/crypto.h>

#include <ctime>

#include "core/base/digest.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/live/live_stream_manager.h"

bool LiveStreamManager::GenerateRandomId(uint32_t& value) const {
  uint32_t drawn = 0;
  if (!Utils::RandomUint32(&drawn)) return false;
  value = drawn;
  return true;
}

bool LiveStreamManager::CreateAdobeAuthChallenge(std::string& salt, std::string& challenge) {
  return CreateAdobeAuthChallenge(salt, challenge, static_cast<int64_t>(time(nullptr)));
}

bool LiveStreamManager::CreateAdobeAuthChallenge(std::string& salt, std::string& challenge, int64_t now) {
  challenge = Utils::RandomHex(nullptr, 8);
  // The challenge text is mixed into the generator before the salt is drawn.
  salt = challenge.empty() ? std::string() : Utils::RandomHex(challenge.c_str(), 8);
  if (challenge.empty() || salt.empty()) return false;
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  // Unauthenticated clients make these: the map may not grow without end.
  if (challenges_.size() >= kMaxAdobeAuthChallenges) {
    LogError("LiveStreamManager::CreateAdobeAuthChallenge too many pending challenges=%llu",
             static_cast<unsigned long long>(challenges_.size()));
    return false;
  }
  challenges_[challenge] = AuthChallenge{salt, now};
  return true;
}

std::string LiveStreamManager::TakeAdobeAuthSalt(const std::string& challenge) {
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  auto it = challenges_.find(challenge);
  if (it == challenges_.end()) return std::string();
  std::string salt = std::move(it->second.salt);
  challenges_.erase(it);
  return salt;
}

bool LiveStreamManager::CheckAdobeAuthResponse(const std::string& client_challenge, const std::string& opaque,
                                               const std::string& user, const std::string& password,
                                               const std::string& response) {
  const std::string salt = TakeAdobeAuthSalt(opaque);
  if (salt.empty()) return false;
  const std::string first = Utils::Md5Base64(user + salt + password);
  if (first.empty()) return false;
  const std::string second = Utils::Md5Base64(first + opaque + client_challenge);
  if (second.empty() || second.size() != response.size()) return false;
  return CRYPTO_memcmp(second.data(), response.data(), second.size()) == 0;
}

void LiveStreamManager::ExpireAdobeAuthChallenges(int64_t now) {
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    const int64_t created = it->second.created;
    if (now - created > kAdobeAuthChallengeLifetime || created > now) {
      it = challenges_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t LiveStreamManager::GetAdobeAuthChallengeCount() const {
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  return challenges_.size();
}
