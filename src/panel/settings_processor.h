#pragma once
// The settings processor behind Server::ApplyRules: takes the panel's
// settings reply (or the rules file, which holds the same text), hands each
// section of its "SyncResponse" to the section's owner and, after a panel
// reply that changed something, rebuilds the rules file from the owners.
#include <string>

#include "core/seams/rules_processor.h"
#include "panel/settings_sections.h"

class SettingsProcessor final : public IRulesProcessor {
 public:
  // With the process-wide live stream registry and closed-caption settings.
  SettingsProcessor();
  SettingsProcessor(LiveStreamManager& live_streams, ClosedCaptionSettings& closed_captions);

  // Calls of every processor take turns: one process-wide mutex is held for
  // the whole call. False only for the status "unknown".
  bool ApplyRules(const RulesManagers& managers, const std::string& text, const RulesApplyCall& call) override;

  // The rules text from the owners' current settings: one compact
  // {"SyncResponse":{...}} object, without the file's comment line.
  std::string BuildRulesJson(const RulesManagers& managers) const;
  // Hands a rebuilt rules text to SaveRulesFile unless it does not parse as
  // a JSON object: one raw value from a writer would otherwise lose every
  // setting at the next start, so the previous file is kept (logged).
  static bool SaveRulesText(const std::string& json);
  // The MPEG-TS live streams this processor feeds (tests give their own).
  void SetMpegtsStreams(MPEG2TSLiveStreamManager* streams) { owners_.mpegts_streams = streams; }

 private:
  void FinishCall(SectionCall& call);

  SettingsOwners owners_;
};

// The server's processor, registered by the top-level program.
SettingsProcessor& GetSettingsProcessor();
