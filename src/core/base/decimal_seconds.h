#pragma once
// Playlist durations: whole seconds plus milliseconds, with the text players
// see in #EXTINF and manifests ("5", "5.005", "5.05", "5.12", "0.5").
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

class DecimalSeconds {
 public:
  DecimalSeconds() = default;
  DecimalSeconds(uint64_t seconds, uint64_t milliseconds) { Set(seconds, milliseconds); }

  // Milliseconds of 1000 or more carry into the seconds.
  void Set(uint64_t seconds, uint64_t milliseconds);
  // Whole seconds, then up to three fraction digits (further digits are cut,
  // not rounded). Anything but digits ends a number; callers that take the
  // text from a request check it with IsDecimalNumber first.
  void Parse(std::string_view text);
  // The sub-millisecond rest is dropped.
  void SetFrom90kHz(uint64_t ticks) { Set(ticks / 90000, (ticks / 90) % 1000); }

  uint64_t Seconds() const { return seconds_; }
  uint64_t Milliseconds() const { return milliseconds_; }
  uint64_t TotalMs() const { return seconds_ * 1000 + milliseconds_; }
  uint64_t To90kHz() const { return TotalMs() * 90; }
  const std::string& Text() const { return text_; }

  bool operator==(const DecimalSeconds& other) const {
    return seconds_ == other.seconds_ && milliseconds_ == other.milliseconds_;
  }

 private:
  uint64_t seconds_ = 0;
  uint64_t milliseconds_ = 0;
  std::string text_ = "0";
};

// The seconds in decimal, then, when the milliseconds (0-999) are not 0, a
// point and the three-digit milliseconds without trailing zeros.
void WriteDecimalSeconds(std::ostream& out, uint64_t seconds, uint64_t milliseconds);
void AppendDecimalSeconds(std::string& out, uint64_t seconds, uint64_t milliseconds);

// The whole text is digits with at most one point: "", ".", "12", "12.",
// ".5", "1.25" pass; "1.2.3", "-1", "1e3", " 1" do not.
bool IsDecimalNumber(std::string_view text);

// For adding a millisecond count to microsecond-resolution wall-clock times.
inline std::chrono::microseconds MillisecondsToDuration(uint64_t milliseconds) {
  return std::chrono::microseconds(static_cast<int64_t>(milliseconds * 1000));
}
