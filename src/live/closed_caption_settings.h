#pragma once
// The closed-caption declarations that the control panel sent last: the
// settings text and its hash, one process-wide instance under one mutex.
#include <mutex>
#include <string>

class ClosedCaptionSettings {
 public:
  // False, changing nothing, when hash is not empty and equals the stored
  // one; otherwise stores hash and text and returns true.
  bool Parse(const std::string& text, const std::string& hash);
  // Copies taken under the mutex.
  std::string GetHash() const;
  std::string GetText() const;

 private:
  mutable std::mutex mutex_;
  std::string hash_;
  std::string text_;
};

ClosedCaptionSettings& GetClosedCaptionSettings();
