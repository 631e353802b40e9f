#pragma once
// The sections of the panel's settings reply ("SyncResponse") and the
// members of the rebuilt rules file: two ordered tables, one row per
// section the server has an owner for. A section without a row is ignored
// and not written back; a later subsystem adds its rows here together with
// its owner.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "access/url_mapper.h"
#include "core/seams/rules_processor.h"
#include "mpegts/mpeg2ts_camera_info.h"
#include "mpegts/mpeg2ts_live_stream.h"

struct json_object;
class ClosedCaptionSettings;
class LiveStreamManager;
class MPEG2TSLiveStreamManager;
class ServerInterfacesManager;

// Process-wide owners the processor reaches outside the manager bundle
// (tests hand in their own).
struct SettingsOwners {
  LiveStreamManager* live_streams = nullptr;
  ClosedCaptionSettings* closed_captions = nullptr;
  // "RtspSettings": the RTSP listen interfaces.
  ServerInterfacesManager* rtsp_interfaces = nullptr;
  // "IcecastSettings": the Icecast listen interfaces.
  ServerInterfacesManager* icecast_interfaces = nullptr;
  // "StreamsHash"/"Streams": the MPEG-TS live streams.
  MPEG2TSLiveStreamManager* mpegts_streams = nullptr;
};

// The working values of one settings call.
struct SectionCall {
  SectionCall(const RulesManagers& managers_in, const SettingsOwners& owners_in, const RulesApplyCall& args_in,
              const std::string& log_text_in)
      : managers(managers_in), owners(owners_in), args(args_in), log_text(log_text_in) {}

  // "RtmpSettings.apps[2].protocol: unknown field": what the text holds
  // that no reader took, logged once the sections are read.
  std::vector<std::string> warnings;

  // The hash an owner compares and stores: the forced one when the call is
  // forced, else the section's.
  const std::string& HashFor(const std::string& received) const {
    return forced_hash.empty() ? received : forced_hash;
  }

  const RulesManagers& managers;
  const SettingsOwners& owners;
  const RulesApplyCall& args;
  // The text with its secrets masked: for log lines only.
  const std::string& log_text;
  std::string forced_hash;

  // Collected for the final steps.
  std::string routes_hash;
  std::vector<RouteRule> routes;
  // A route has a country condition.
  bool geo_needed = false;
  // "IpRanges" was applied (rule entries may have turned into countries).
  bool access_rules_applied = false;
  bool stream_checker_mode = false;
  bool unique_visitors = false;
  std::string cea608_hash;
  std::string cea608_text;
  // "CamerasHash"/"Cameras" and "StreamsHash"/"Streams", applied in the
  // final steps when their hash came.
  std::string cameras_hash;
  std::vector<UDPCameraInfo> cameras;
  std::string mpegts_streams_hash;
  std::vector<Mpeg2tsStreamSettings> mpegts_streams;
  // "LogDetails" came (even one that was not an object): the panel log
  // buffer keeps its settings.
  bool log_details_seen = false;

  bool changed = false;
  // Set by "status" when the rest of the reply is to be discarded, with
  // the call's result.
  bool stop = false;
  bool result = true;
};

// A --rules file stands for the panel: a section in it that nothing can
// apply (or that would apply something else than it says) is the
// operator's mistake, named with its path, and start-up stops on it. What a
// panel sends keeps its warning (or info) and the skip.
bool FromRulesFile(const SectionCall& call);
void NoteUnusableSection(SectionCall& call, const char* key, const std::string& reason);

// Mask bits of the JSON types a section accepts (1 << json-c type number).
namespace SectionTypes {
inline constexpr unsigned kAny = ~0u;
inline constexpr unsigned kBoolean = 1u << 1;
inline constexpr unsigned kDouble = 1u << 2;
inline constexpr unsigned kInt = 1u << 3;
inline constexpr unsigned kObject = 1u << 4;
inline constexpr unsigned kArray = 1u << 5;
inline constexpr unsigned kString = 1u << 6;
}  // namespace SectionTypes

enum class SectionTiming {
  kNow,    // the owner is called when the member is read; the reader's
           // result says whether it counts as a change
  kAtEnd,  // the value is collected and applied in the final steps
};

struct SettingsSection {
  const char* key;
  // A value of another type is logged ("invalid json object type=%d\n%s")
  // and skipped.
  unsigned types;
  SectionTiming timing;
  bool (*read)(SectionCall& call, json_object* value);
  // Its owner applies it only when its hash is new: without one (or with an
  // empty one) it is never applied.
  bool hashed = false;
  // Where that hash is: the member of "SyncResponse" beside the section
  // ("CamerasHash" for "Cameras"), or null for the section's own "hash".
  const char* hash_key = nullptr;
};

// In the order keys are tested; the first row of a key handles it.
const std::vector<SettingsSection>& GetSettingsSections();
const SettingsSection* FindSettingsSection(const char* key);

// One member of "SyncResponse" in the rebuilt rules file. Returns false
// when it wrote nothing (its owner is absent).
struct RulesMember {
  int item;  // its place among the members of the file
  bool (*write)(std::ostream& out, const RulesManagers& managers, const SettingsOwners& owners);
};

// In the order of the file.
const std::vector<RulesMember>& GetRulesMembers();
