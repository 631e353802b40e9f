#include <cstring>
#include <string>

#include "core/base/lookup_tables.h"
#include "core/base/string_utils.h"

namespace Utils {
namespace {

bool Contains(std::string_view text, std::string_view keyword) {
  return !keyword.empty() &&
         memmem(text.data(), text.size(), keyword.data(), keyword.size()) != nullptr;
}

char DeviceLetter(size_t index) { return static_cast<char>('a' + index); }
char PlayerLetter(size_t index) { return index == 26 ? 'A' : static_cast<char>('a' + index); }

}  // namespace

std::string UserAgentCode(std::string_view user_agent) {
  // Lower-cased copy; user agents fit the stack buffer, longer ones are
  // rare enough to allocate.
  char stack_copy[1024];
  std::string heap_copy;
  char* lower = stack_copy;
  if (user_agent.size() > sizeof(stack_copy)) {
    heap_copy.resize(user_agent.size());
    lower = heap_copy.data();
  }
  for (size_t i = 0; i < user_agent.size(); ++i) {
    char c = user_agent[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view ua(lower, user_agent.size());

  size_t device = 0;
  size_t player = 0;
  for (size_t i = 1; i < kUserAgentDeviceCount && device == 0; ++i) {
    const UserAgentKeywords& row = kUserAgentDeviceKeywords[i];
    for (size_t k = 0; k < row.count; ++k) {
      if (Contains(ua, row.keywords[k])) {
        device = i;
        break;
      }
    }
  }
  switch (device) {
    case 16: player = 15; break;  // set-top box
    case 15: player = 26; break;  // smart TV
    case 17: player = 17; break;  // Chromecast
    case 18: player = 22; break;  // Alexa
    case 19: player = 23; break;  // HomePod
    case 20: player = 25; break;  // Apple TV
    case 1:
      if (Contains(ua, "alexamediaplayer")) {
        device = 18;
        player = 22;
      }
      break;
    default: break;
  }
  if (device < 17 || device > 20) {
    for (size_t k = 1; k < kUserAgentPlayerCount; ++k) {
      if (!Contains(ua, kUserAgentPlayerKeywords[k])) continue;
      player = k;
      if (k == 1 && Contains(ua, "chrome")) {
        player = 4;
      } else if (k == 13 && Contains(ua, kTridentKeyword)) {
        player = 8;
      } else if (k == 21 && device == 0) {
        device = 9;
      } else if (k == 24 && device == 0 && Contains(ua, " ios ")) {
        device = 7;
      }
      break;
    }
  }
  return std::string{DeviceLetter(device), PlayerLetter(player)};
}

}  // namespace Utils
