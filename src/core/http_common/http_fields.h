#pragma once
// Readers of HTTP header values shared by the HTTP/1.x and HTTP/2 sessions,
// the origin proxy and the packagers: byte ranges, the Host check, playlist
// content types, HTTP dates, the client address behind proxies and the
// MIME type of a file name. No state; re-entrant.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The first range of a Range value "bytes=first-last". Either number may be
// missing: "bytes=100-" is from 100 to the end, "bytes=-500" the last 500
// bytes; the has_ flags tell which were given. Only the first range of a
// list is read.
struct HttpByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool has_first = false;
  bool has_last = false;
};

// False when the value does not start with "bytes=" (case-sensitive), has
// no '-', or a number that is present has no digits.
bool ParseRange(std::string_view value, HttpByteRange& range);

// The bytes of a resource of size bytes that the range selects, as offset
// and length: a suffix range gives the last N bytes (the whole resource
// when N exceeds it), a last beyond the end is cut to the end. False when
// nothing can be served (416): first at or beyond the end, last below
// first, or a suffix of 0 bytes.
bool ResolveByteRange(const HttpByteRange& range, uint64_t size, uint64_t& offset, uint64_t& length);

// The Content-Type of a file name, by its extension; "application/
// octet-stream" when unknown. Suffixes compare case-sensitively except
// the MP4 group (.mp4, .m4a, .m4v).
std::string_view MimeTypeByExtension(std::string_view name);

// An HLS playlist type (parameters after ';' ignored, no blank trimmed):
// application/vnd.apple.mpegurl, application/x-mpegURL, audio/x-mpegurl,
// audio/mpegurl, letters in any case.
bool IsPlaylistContentType(const char* text, size_t length);
bool IsPlaylistContentType(std::string_view text);

// A Host value made only of visible ASCII (0x21-0x7E) without any of
// " # / < > ? \ ^ ` { | }. The empty value passes.
bool IsValidHostHeader(std::string_view value);

// "Sun, 06 Nov 1994 08:49:37 GMT" (the whole text, English names) as
// seconds since 1970; 0 when it does not parse.
time_t ParseHttpDate(std::string_view text);

// The time an If-Modified-Since value names, in seconds since 1970, when
// the server answers conditional requests (enable_ims_processing) and the
// value is a date; 0 otherwise, and the request is answered in full.
int64_t IfModifiedSinceTime(std::string_view value);

// The address a request is counted and checked under. Without cdn_origin,
// or without an X-Forwarded-For value, the peer. Behind a CDN the peer
// appends the address it saw, so the right-most entry that is not one of
// the trusted proxies is the client's (the entries to its left are the
// client's own claims); when trusted_proxies is not empty a peer outside
// it is a client itself and its header counts for nothing. An entry that
// is no IP address ends the search at the peer. Addresses in
// trusted_proxies are in the form ip_address.h's NormalizeIpAddress gives.
std::string SelectClientAddress(const std::string& peer, std::string_view forwarded_for, bool cdn_origin,
                                const std::vector<std::string>& trusted_proxies);
