#pragma once
// Element readers of the panel's "IcecastStreamSettings" and
// "HlsPublishSettings" sections. Lenient about types: a wrong element is
// logged with the (masked) reply text and skipped, never fatal.
#include <map>
#include <string>

#include "core/live/icecast_stream_info.h"
#include "live/hls_publish_manager.h"

struct json_object;

// The "settings" array of "IcecastStreamSettings": per "stream_name" the
// header values its "params" pairs give (a later element of the same name
// replaces an earlier one whole). Control bytes are dropped from the values,
// logged once for the whole array.
std::map<std::string, IcecastStreamInfo> ReadIcecastStreamSettingsList(json_object* settings,
                                                                       const std::string& log_text);

// The "settings" array of "HlsPublishSettings": the valid rules by their
// identity text.
std::map<std::string, HlsPublishRouteConfig> ReadHlsPublishRules(json_object* settings, const std::string& log_text);
