#include "live/closed_caption_settings.h"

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
