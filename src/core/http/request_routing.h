#pragma once
// Classification of request paths and refusals that every HTTP session
// (HTTP/1.x and HTTP/2) shares.
#include <cstdint>
#include <string_view>

// The path ends with ".mpd" or is an mpd-format Manifest URL.
bool IsDashUrl(std::string_view path);
// The path ends (letters in any case) with a progressive-download media
// extension, built in or from custom_pd_exts.
bool IsProgressiveDownloadUrl(std::string_view path);
// The status of a refusal by the access rules: reason 4 (geo) and 5 (IP
// range) have configured codes, every other reason 403.
uint16_t GetDenyStatusCode(int32_t reason);
