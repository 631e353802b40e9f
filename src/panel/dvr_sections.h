#pragma once
// The "DvrSettings" section of the panel's settings reply: which streams are
// recorded into archives, and how. Read into DvrStreamSettings records
// (megabytes and hours become bytes and seconds) and handed to DvrManager.
#include <string>
#include <vector>

#include "dvr/dvr_stream_settings.h"

struct json_object;

// The entries of a "settings" array; elements that are not objects are
// logged with log_text and skipped, entries without an app dropped.
std::vector<DvrStreamSettings> ReadDvrSettingsList(json_object* settings, const std::string& log_text);
