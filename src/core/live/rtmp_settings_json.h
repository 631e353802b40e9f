#pragma once
// The panel's "RtmpSettings" section: publish credentials, HLS chunking,
// the outputs of each live stream, thumbnails, interleaving, per-application
// overrides, the RTMP listening interfaces and the ABR groups. The writer
// is LiveStreamManager::WriteRtmpSettingsJson.
#include <string>

#include "core/live/abr_settings.h"
#include "core/live/live_stream_settings.h"

struct json_object;
class LiveStreamManager;

struct RtmpSettingsSection {
  std::string hash;
  RtmpInterfaceList interfaces;
  LiveStreamSettings global;
  LiveAppSettingsMap apps;
  AbrSettings abr;
};

// Reads the section into fresh records; false (error logged with text, the
// JSON being applied) when it is not an object. Bad elements are skipped.
bool ReadRtmpSettingsSection(json_object* section, const std::string& text, RtmpSettingsSection& out);

// The "interfaces" list of the RTMP, RTSP and Icecast sections, appended
// to interfaces: elements {"ip", "port"} (and "ssl" when with_ssl) with a
// port from 1 to 65534 and an ip that is not empty. The ip is read as every
// listen address is (Utils::ReadListenAddress): "localhost" gives an entry
// for 127.0.0.1 and one for ::1, "[::1]" gives "::1"; a word that is no
// address is logged with its path and kept, for its listener to refuse.
// Repeats and addresses a wildcard of the same port takes are left out.
void ReadListenInterfaces(json_object* value, const std::string& text, bool with_ssl, RtmpInterfaceList& interfaces);

// The settings reader: reads the section and, when the hash (the caller's
// when not empty, else the section's) differs from the registry's, hands
// everything to LiveStreamManager::SetRtmpSettings. True when applied.
bool ApplyRtmpSettings(json_object* section, const std::string& hash, const std::string& text);
bool ApplyRtmpSettings(LiveStreamManager& registry, json_object* section, const std::string& hash,
                       const std::string& text);
