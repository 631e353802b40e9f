#pragma once
// The "parameters" of a transcoder scenario's inputs, filters and outputs as
// every adapter reads them. Values come from the control panel: each helper
// answers a missing, empty or unreadable value with the caller's default
// and never fails.
#include <cstdint>
#include <map>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/rational.h>
}

using ParameterMap = std::map<std::string, std::string>;

// Decimal reading as every helper does it: leading blanks and a sign, digits
// up to the first other character, 0 without digits. Saturates at the
// signed 64-bit limits instead of overflowing.
int64_t ReadParamDecimal(const std::string& text);

// The value as a decimal number, clamped to the signed 32-bit range.
int32_t GetParamInt(const ParameterMap& map, const std::string& key, int32_t default_value);
// True exactly for "true" (case-sensitive); any other value is false.
bool GetParamBool(const ParameterMap& map, const std::string& key, bool default_value);
// The number when minimum <= n <= maximum, else the default.
int32_t GetParamIntInRange(const ParameterMap& map, const std::string& key, int32_t minimum, int32_t maximum,
                           int32_t default_value);
// n = the leading number; n <= 0 gives the default; a last character "K" or
// "k" multiplies by 1000, "M" by 1000000 ("m" is no suffix). A result
// outside the signed 32-bit range gives the default.
int32_t GetParamIntWithSuffix(const ParameterMap& map, const std::string& key, int32_t default_value);
// The first of "b", "ab", "bitrate" with a value; "k"/"K" multiplies by
// 1000 ("M" is no suffix here); the default unless minimum <= n <= maximum.
int32_t GetBitrateParam(const ParameterMap& map, int32_t minimum, int32_t maximum, int32_t default_value);
// "num:den" with blanks around each number; any other count of fields gives
// the default.
AVRational GetParamRational(const ParameterMap& map, const std::string& key, AVRational default_value);
// The value of "gpu", "0" when absent (an empty value is kept).
std::string GetGpuParam(const ParameterMap& map);

// Sets every entry as an FFmpeg option of the codec (its private options
// first, then the generic ones). A refused option is logged with the label
// and skipped; nothing is reported to the caller.
void ApplyCodecOptions(AVCodecContext* context, const ParameterMap& map, const char* label);

// Threads for a filter graph: min(cpus + 1, limit) on a machine with more
// than one processor, else 1. The second form takes the processor count
// instead of asking FFmpeg.
int32_t GetFilterThreadCount(int32_t limit);
int32_t GetFilterThreadCount(int32_t limit, int32_t cpu_count);
