#include "live/closed_caption_settings.h"

bool ClosedCaptionSettings::Parse(const std::string& text, const std::string& hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hash.empty() && hash == hash_) return false;
  hash_ = hash;
  text_ = text;
  return true;
}

std::string ClosedCaptionSettings::GetHash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hash_;
}

std::string ClosedCaptionSettings::GetText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

ClosedCaptionSettings& GetClosedCaptionSettings() {
  // Never destroyed: readers may run until the process ends.
  static auto* settings = new ClosedCaptionSettings();
  return *settings;
}
