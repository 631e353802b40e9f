#pragma once
// Rewrites a VOD HLS media playlist for one viewer: in front of each
// segment the ad chunks of the breaks the viewer's rules schedule in that
// segment's time span. One resumable build: when an ad content or its ad
// playlist is not ready the build stops with everything it has read and
// written kept in the context, and the session runs it again when what it
// waited for arrived (or the wait ran out). Both the HTTP/1.x session and
// the HTTP/2 connection drive it through IAdsPlaylistHost; it knows no
// session, socket or thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/seams/advertising_vod.h"

// What a build stopped with.
enum class AdsBuildOutcome {
  kDone,     // the playlist text is ready
  kWaiting,  // a wait was set up; run the build again when it ends
  kError,    // answer the status
};

struct AdsBuildResult {
  AdsBuildOutcome outcome = AdsBuildOutcome::kDone;
  uint16_t status = 200;
};

// What the build asks of the session that drives it.
class IAdsPlaylistHost {
 public:
  // The breaks of the rules in the given windows (see
  // IAdvertisingVodPlaylists::GetScheduledBreaks), appended to out.
  virtual void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t u0,
                                  uint64_t u1, uint64_t base, std::vector<AdvertisingVodBreak>& out) = 0;
  // IAdvertisingVodPlaylists::GetAdPlaylist result.
  virtual int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind,
                            std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                            std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) = 0;
  virtual bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                                 std::vector<DecimalSeconds>& durations, std::string& extension) = 0;
  // Registers for the content's load and a timer of seconds; false when
  // that cannot be done.
  virtual bool WaitForContent(const std::string& content_id, int32_t seconds) = 0;
  virtual void StopWaitingForContent() = 0;
  // Registers for the playlist's state change; false when that cannot be
  // done. Never runs the build again from inside the call.
  virtual bool WaitForPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) = 0;
  virtual void StopWaitingForPlaylist() = 0;
  // Hands the job to the advertising transmuxer threads; on false the job
  // is gone (dropping it failed its playlist).
  virtual bool QueuePlaylistRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest> request) = 0;

 protected:
  ~IAdsPlaylistHost() = default;
};

// One request's rewrite: what the session's VOD path found out, the source
// text and everything the build read and wrote so far.
struct AdsPlaylistContext {
  // Set before the build starts.
  std::vector<std::string> ad_rules;  // empty: no rewrite
  bool video_playlist = false;        // "video.m3u8" (fMP4)
  bool audio_playlist = false;        // "audio.m3u8" (fMP4)
  bool subtitle_playlist = false;
  bool subtitle_fmp4_playlist = false;
  bool ads_marked = false;  // masters and subtitles carry ads: their cache keys differ
  std::shared_ptr<AdsHlsContext> hls_context;
  uint32_t stream_width = 0;
  uint32_t stream_height = 0;
  bool audio_only = false;
  int64_t last_modified = 0;
  int32_t chunk_duration = 6;     // seconds the ads are cut into
  bool mpegts_for_audio = false;  // audio-only ads in MPEG-TS instead of packed audio

  // The build's state.
  std::string source_text;
  size_t source_position = 0;
  std::string current_line;  // an "#EXTINF" line waits here for its breaks
  std::string body_out;
  std::string header_out;
  uint32_t last_written = 0;  // 0 nothing, 1 a stream segment, 2 an ad chunk
  uint64_t target_duration = 0;
  uint64_t position_ms = 0;
  uint64_t time_base = 0;
  std::vector<AdvertisingVodBreak> scheduled;
  size_t next_scheduled = 0;
  uint64_t ad_sequence = 0;
  bool in_header = true;  // fMP4: no "#EXTINF" yet
  std::string stream_map_uri;

  // Back to the state of a new session.
  void Clear() { *this = AdsPlaylistContext(); }
  bool IsFmp4() const { return video_playlist || audio_playlist; }

  // Next line of the source (without its end); false at the end.
  bool ReadLine(std::string& line);
  // Copies source lines into header until the "#EXT-X-TARGETDURATION:"
  // line, which it reads into target and drops; false when there is none.
  bool ReadHeader(std::string& header, uint64_t& target);
};

// Loads the source and sets the clock origin: the viewer context's time
// base (set to now by the first playlist of the viewer), or now. False
// when an MPEG-TS or subtitle list has no target duration (answer 500).
bool StartAdsPlaylistBuild(AdsPlaylistContext& context, std::string text, int64_t now);

// Runs or resumes the build; kDone leaves the playlist in out. timed_out:
// the wait for an ad content ran out, and no content that is not there is
// waited for again in this pass. query: what ad URIs carry after "?".
AdsBuildResult BuildAdsVodPlaylist(AdsPlaylistContext& context, IAdsPlaylistHost& host, std::string_view query,
                                   bool timed_out, std::string& out);

// Among variants, the one whose picture height is nearest height (the
// first on a tie); null when there is none.
std::shared_ptr<const IAdvertisingVodContent> SelectNearestVariant(
    const std::vector<std::shared_ptr<const IAdvertisingVodContent>>& variants, uint32_t height);

// The value after prefix in the first comma-separated piece of a line that
// starts with tag ("#EXT-X-STREAM-INF:", "RESOLUTION="); quotes are not
// honoured. False when the line has no such tag or piece.
bool GetM3u8TagAttribute(std::string_view line, std::string_view tag, std::string_view prefix,
                         std::string& value);

// The variants of a master playlist: each variant URI (its query cut when
// its resolution was given) to its width and height, the first entry of a
// URI kept. audio_only (when given): no variant but "...audio.m3u8" ones
// and no video rendition.
void ParseM3u8Variants(std::string_view text, std::map<std::string, std::pair<uint32_t, uint32_t>>& variants,
                       bool* audio_only);

// A pre-packaged list answered to a viewer with ad rules. A master records
// its variants' pictures in the viewer's context and is answered as it is
// (false); a media or subtitle list gets the picture its ads are chosen by
// (true: rewrite it). path: the list's request path, as the master named it.
struct VodListPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool audio_only = false;
};
bool PrepareVodListAds(const std::shared_ptr<AdsHlsContext>& viewer, const std::string& list, bool master,
                       bool master_fmp4, bool media_or_subtitle, const std::string& path, VodListPicture& picture);
