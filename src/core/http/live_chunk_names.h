#pragma once
// Names of the live HLS and DASH files a player asks for: the cache key a
// live chunk, part or segment is stored under, and the fMP4 segments that
// are named by number. No session state: the HTTP/1.x and HTTP/2 sessions
// both use them, from any worker thread.
#include <cstdint>
#include <string>
#include <string_view>

class LiveStreamManager;

// Route kinds of the live names.
constexpr int32_t kLiveHlsRouteKind = 3;
constexpr int32_t kLiveDashRouteKind = 4;

// The DataCache key of a live file: "/" + resolved "app/stream" + "/" +
// file. Kind 3 resolves the name through the registry (a live stream or an
// ABR rendition) and gives an old ".fmp4" name its ".mp4" one; kind 4
// resolves by the stream id inside the file name ("v_<id>_<n>.m4s") when
// that id is app/stream's own or one of the renditions app/stream names;
// other kinds join app and stream as given. "/" (which finds nothing) when
// the name does not resolve.
std::string BuildLiveChunkPath(const LiveStreamManager& registry, const std::string& app, const std::string& stream,
                               const std::string& file, int32_t kind);
std::string BuildLiveChunkPath(const std::string& app, const std::string& stream, const std::string& file,
                               int32_t kind);

// True, with the number, when the whole path ends in "/video_<digits>.mp4"
// (resp. "/audio_<digits>.mp4"), or ".fmp4" as older lists named them. A
// number beyond 64 bits is no segment.
bool MatchVideoFmp4Name(std::string_view path, uint64_t& number);
bool MatchAudioFmp4Name(std::string_view path, uint64_t& number);

// The signed decimal number at the start of text (leading digits after an
// optional sign); 0 when nothing is readable or it does not fit.
int64_t ReadLeadingInt64(std::string_view text);
