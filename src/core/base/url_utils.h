#pragma once
// Taking URLs and request paths apart, and checking names before they
// become part of a file path. No state; re-entrant; nothing here logs:
// callers report what failed in their own words.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Utils {

// "scheme://host/path": scheme as written (default_scheme when the URL has
// none; false when that is empty too), host with any port and credentials,
// path from the first "/" with query and fragment. A URL without a path
// fails unless host_only is set (path is then empty).
bool SplitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& path,
              const std::string& default_scheme, bool host_only);

// The absolute URL that reference (a Location value: absolute, "//host/..",
// "/path", "?query" or a relative path) names when read against the
// absolute URL base: dot segments are removed, a fragment is dropped, and an
// authority without a path gets "/". Empty when base has no scheme and
// host, or reference is empty.
std::string ResolveUrlReference(const std::string& base, const std::string& reference);

// Appends scheme, host, application and stream of a stream URL (the path
// split as an RTSP path, query kept; application and stream empty for an
// empty or "/" path).
bool SplitStreamUrl(const std::string& url, std::vector<std::string>& parts);

// Splits a request path "/app/stream[/file]" by session type (0 shared, 1
// HLS, 2 PD, 3 Smooth, 4 HDS, 5 MPEG-TS, 6 Icecast, 7 DASH, 8 RTMP, 9 RTSP,
// 10 KWIQ, 11 SRT, 12 advertisement, 13 WHIP). The application is written
// before the type decides, so it may be set when the result is false.
bool SplitStreamPath(int32_t session_type, const std::string& path, std::string& application, std::string& stream,
                     std::string* file = nullptr, bool strip_query = true, bool application_only = false);

// The text before the first "?".
std::string StripQuery(const std::string& url);
// The same text as StripQuery, as a view into url.
std::string_view WithoutQuery(std::string_view url);

// The userinfo of a "scheme://user:password@host/..." URL replaced by "***",
// for log lines; other URLs unchanged.
std::string MaskUrlUserinfo(const std::string& url);

// "app/stream" at the first "/": (whole text, "") without one.
std::pair<std::string, std::string> SplitAppStream(const std::string& text);
// False, outputs untouched, without a "/".
bool SplitAppStream(const std::string& text, std::string& application, std::string& stream);

// "/app/stream/x" and "app/stream" give "app"; "/app" gives "".
std::string FirstPathSegment(const std::string& path);

// Every ".." segment becomes ".", so the path cannot climb out of where it
// is joined ("/a/../../b" gives "/a/././b", "../x" gives "./x").
void SanitizePath(std::string& path);

// Inserts suffix before the last "." of name, or appends it without one.
void InsertBeforeExtension(std::string& name, const char* suffix);

// A name from the outside world (application, stream, file name) that may
// become part of a file path or cache key: not empty, no empty segment, no
// ".." segment, no backslash, no NUL or other control character.
bool IsSafePathName(std::string_view name);
// name with its control bytes shown as '?', for a log line about it.
std::string PrintableName(std::string_view name);

// path, with symbolic links and "." / ".." resolved as far as it exists,
// lies under root (or is root itself).
bool IsPathUnderRoot(const std::string& root, const std::string& path);

}  // namespace Utils
