#pragma once
// The closed-caption channels (CEA-608) and services (CEA-708) that live
// streams carry inside their video, with their languages, as the control
// panel declares them ("Cea608Settings"): by default, per application and
// per stream. Playlists and manifests announce them. One process-wide
// instance; every call holds its mutex for the whole run.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ClosedCaptionEntry {
  std::string language;
  uint8_t kind = 0;  // 0 CEA-608 channel (CC<n>), 1 CEA-708 service
};

// Declarations by caption number, with the texts made of them on first use.
struct ClosedCaptionEntries {
  std::map<uint16_t, ClosedCaptionEntry> entries;
  std::string dash_text;
  std::string hls_text;
  bool dash_built = false;
  bool hls_built = false;
};

struct ClosedCaptionAppEntries {
  ClosedCaptionEntries own;
  std::map<std::string, ClosedCaptionEntries> streams;
};

class ClosedCaptionSettings {
 public:
  // False, changing nothing, when hash is not empty and equals the stored
  // one; otherwise replaces every declaration by those of text ("[app[/
  // stream]:][608.|708.]n=lang;..." tokens separated by blanks; bad items
  // are logged and skipped) and returns true.
  bool Parse(const std::string& text, const std::string& hash);
  bool HasAny() const;
  // The Accessibility elements of a DASH AdaptationSet; possibly empty.
  std::string GetDashAccessibility(const std::string& app, const std::string& stream);
  // The EXT-X-MEDIA lines of type CLOSED-CAPTIONS; possibly empty.
  std::string GetHlsMediaLines(const std::string& app, const std::string& stream, const std::string& group_id);
  // Copies taken under the mutex.
  std::string GetHash() const;
  std::string GetText() const;

 private:
  // The record that serves (app, stream); null when none.
  ClosedCaptionEntries* Lookup(const std::string& app, const std::string& stream);

  mutable std::mutex mutex_;
  ClosedCaptionEntries defaults_;
  std::map<std::string, ClosedCaptionAppEntries> applications_;
  std::string hash_;
  std::string text_;
};

ClosedCaptionSettings& GetClosedCaptionSettings();
