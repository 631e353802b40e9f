#pragma once
// The control panel's endpoints: the list the sync thread walks, filled
// from the "PanelSyncSettings" section, with the configured panel always in
// it. One process-wide instance; one mutex guards every field.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

struct json_object;

struct SyncTarget {
  std::string domain;
  int32_t port = 443;
  bool ssl_disabled = false;  // plain HTTP

  bool operator==(const SyncTarget&) const = default;
};

// Where the sync thread stands in the list: a copy of the target, the list
// version it came from and its index there.
struct SyncTargetCursor {
  SyncTarget target;
  uint64_t version = 0;
  size_t index = 0;
};

class PanelSyncSettings {
 public:
  static PanelSyncSettings& Instance();
  // The configured panel (panel_domain, panel_port, panel_ssl_disabled) as
  // the default target.
  PanelSyncSettings();
  explicit PanelSyncSettings(SyncTarget default_target);
  PanelSyncSettings(const PanelSyncSettings&) = delete;
  PanelSyncSettings& operator=(const PanelSyncSettings&) = delete;

  std::string GetHash() const;
  // Replaces the list by targets and the default target at the end unless
  // one of them equals it; a new version, so cursors restart.
  void Set(const std::string& hash, const std::vector<SyncTarget>& targets);
  void FirstTarget(SyncTargetCursor& cursor) const;
  // Back to the first target when the list changed since the cursor's copy.
  void RefreshTarget(SyncTargetCursor& cursor) const;
  // The next target, wrapping to the first; as RefreshTarget when the list
  // changed.
  void NextTarget(SyncTargetCursor& cursor) const;
  std::vector<SyncTarget> GetTargets() const;
  const SyncTarget& GetDefaultTarget() const { return default_target_; }

  // "PanelSyncSettings":{"hash":..,"SyncDomains":[{"domain":..[,"port":..]}]}
  // for the rules file; nothing (false) while the hash is empty.
  bool ToJson(std::ostream& out) const;
  // Reads the section (log_text: the whole reply, masked, for the error
  // lines) and calls Set; false when the section is not an object.
  bool Apply(json_object* section, const std::string& log_text);

 private:
  void FirstLocked(SyncTargetCursor& cursor) const;

  mutable std::mutex mutex_;
  std::string hash_;
  uint64_t version_ = 0;
  const SyncTarget default_target_;
  std::vector<SyncTarget> targets_;
};
