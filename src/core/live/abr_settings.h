#pragma once
// The ABR groups of the "RtmpSettings" section: renditions of one programme
// bundled under one name, so a player asks for one master playlist and
// switches between them. A regular group has a stream name of its own; a
// wildcard group (no stream name) serves every stream name of its
// application, "{STREAM}" in its renditions' names standing for the name
// asked for.
//
// The registry owns one AbrSettings linked to its stream lock and map; the
// settings reader builds a fresh, unlinked one, which the registry copies
// in with Assign (the links stay). Read-mostly: every lookup and writer
// shares the mutex, only Assign takes it alone.
//
// Lock order: this mutex, then the registry's stream lock, then a stream's
// own lock. The registry never calls in here while it holds its lock.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/live/abr_dvr_readings.h"
#include "core/live/abr_stream_readings.h"
#include "core/live/live_stream_interfaces.h"

struct json_object;

enum class AbrOrder : int32_t {
  kAsc = 0,   // ascending bandwidth
  kDesc = 1,  // descending bandwidth
  kNone = 2,  // the order of the "streams" list
};

// One rendition of a group.
struct AbrStream {
  std::string app;         // may hold {STREAM} in a wildcard group
  std::string stream;      // usually holds {STREAM} in a wildcard group
  uint64_t index = 0;      // position among the non-null "streams" elements
  uint64_t bandwidth = 0;  // configured bits per second; 0: not configured
  std::string audio_group_id;
  std::string language;
  std::string name;
  // Wildcard groups only: <group app>/{STREAM}/<app>/<stream> and
  // <app>/<stream>, and the live stream templates of the group's other
  // renditions of the same kind.
  std::string variant_path_template;
  std::string live_stream_template;
  bool audio_only = false;
  bool is_default = false;
  bool autoselect = false;
  std::vector<std::string> siblings;

  std::string Key() const { return app + "/" + stream; }
  // The live stream template with every {STREAM} replaced by text.
  std::string ResolveLiveStreamName(std::string_view text) const;
  // Any template with every {STREAM} replaced by text.
  static std::string ReplaceStreamMarker(std::string_view text_template, std::string_view text);
};

struct AbrGroup {
  std::string app;
  std::string stream;                        // empty: a wildcard group
  std::map<std::string, AbrStream> streams;  // by <app>/<stream>
  AbrOrder order = AbrOrder::kDesc;

  bool IsWildcard() const { return stream.empty(); }
};

// A resolved rendition of a regular group.
struct AbrVariant {
  std::string live_stream_key;
  std::vector<std::string> siblings;
  bool audio_only = false;
};

// The renditions of an ABR group that a websocket-live (KWIQ) viewer may
// switch between.
struct AbrKwiqStream {
  std::string app;
  std::string stream;  // {STREAM} replaced
  AbrStream rendition;
  LiveStreamDescription description;
};

struct AbrKwiqStreamList {
  std::map<std::string, AbrKwiqStream> streams;  // by live stream name
  bool is_abr_group = false;
};

// (sort key, variant text) pairs of a master playlist.
using AbrVariantEntry = std::pair<uint64_t, std::string>;
bool VariantOrderLess(const AbrVariantEntry& a, const AbrVariantEntry& b);
bool VariantOrderGreater(const AbrVariantEntry& a, const AbrVariantEntry& b);

// HLS master playlist tags. A URI is the prefix and "/" (when the prefix
// is not empty), the stream name and "/" (when given), the file, then "?"
// and the query (when not empty). Texts between quotes lose any '"', CR and
// LF: an HLS quoted-string cannot carry them.
void WriteHlsAudioMediaTag(std::string& out, std::string_view group_id, std::string_view language,
                           std::string_view name, bool is_default, bool autoselect, std::string_view url_prefix,
                           std::string_view stream_name, std::string_view file, std::string_view query);
// Ends with the URI line, without a line feed.
void WriteHlsVariantStreamInf(std::string& out, uint64_t bandwidth, std::string_view video_codec,
                              std::string_view audio_codec, std::string_view resolution, std::string_view audio_group,
                              std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                              std::string_view query);
void WriteHlsAudioStreamInf(std::string& out, uint64_t bandwidth, std::string_view audio_codec,
                            std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                            std::string_view query);
// For the time-shifted masters; the file is "chunks_i_dvr.m3u8" without a
// suffix, else "chunks_i" + suffix + ".m3u8". No line feed.
void WriteHlsIFrameStreamInf(std::string& out, std::string_view attributes, std::string_view url_prefix,
                             std::string_view stream_name, std::string_view dvr_suffix, std::string_view query);

class AbrSettings {
 public:
  using LiveStreamMap = std::map<std::string, LiveStreamInfoPtr>;

  // Unlinked: rendition lookups find no live stream.
  AbrSettings() = default;
  // Linked to the registry's stream lock and map (neither owned).
  AbrSettings(std::shared_mutex& registry_lock, const LiveStreamMap& live_streams);
  // A copy is unlinked; an assignment is Assign (the links stay).
  AbrSettings(const AbrSettings& other);
  AbrSettings& operator=(const AbrSettings& other);

  // The per-stream readings (installed at start-up; none: every group
  // master fails).
  void SetStreamReadings(IAbrStreamReadings* readings);
  // The DVR archive readings of the time-shifted masters (none: they fail).
  void SetDvrReadings(IAbrDvrReadings* readings);

  // Stores one group read from the "abr" list; only while a fresh object
  // is built.
  void AddGroup(AbrGroup group);
  // Replaces groups and variants by copies of other's.
  void Assign(const AbrSettings& other);

  // Key is a group key or a variant path, or app has a wildcard group.
  bool IsAbrName(const std::string& key, const std::string& app) const;
  // Resolves a request key against the wildcard group of app: name
  // receives the live stream name (cleared first); stream_record and text,
  // when given, the matched rendition and the {STREAM} text.
  bool MatchWildcard(const std::string& key, const std::string& app, const std::string& stream, std::string& name,
                     AbrStream* stream_record = nullptr, std::string* text = nullptr) const;
  // A variant path's live stream key, else a wildcard match's name.
  bool ResolveVariantKey(const std::string& key, const std::string& app, const std::string& stream,
                         std::string& out) const;
  // The group stream name of a variant path: stream up to its first '/'.
  static bool ResolveStreamName(const std::string& app, const std::string& stream, std::string& out);

  // The member "abr" and its array, without white space.
  void WriteJson(std::ostream& out) const;

  // The HLS master playlist of a group, a wildcard group or a single
  // rendition, appended to out. False (nothing written) when the name is
  // no ABR name or nothing of it is live. The DVR flag and suffix are
  // false and empty for the live form; the DVR form reads the archives
  // instead of the live streams and puts the suffix into every URI.
  bool WriteMasterPlaylist(const std::string& key, const std::string& app, const std::string& stream,
                           const std::string& query, const std::string& url_prefix, std::string& out, bool dvr = false,
                           const std::string& dvr_suffix = std::string()) const;

  // A rendition's media playlist (LiveMediaPlaylistKind) appended to out,
  // then, while its stream makes low-latency parts, the reports of its
  // siblings: 1 when the key is no rendition or its stream is not live,
  // else the stream's code (1 off, 2 empty).
  int WriteVariantChunkList(const std::string& key, const std::string& app, const std::string& stream,
                            const std::string& query, std::string& out, int kind) const;
  // track 0 video, 1 audio: true when the rendition is live and the track
  // valid; out is left empty when the segment itself is missing.
  bool GetVariantFmp4Segment(const std::string& key, const std::string& app, const std::string& stream, int track,
                             uint64_t number, std::vector<uint8_t>& out) const;
  // "#EXT-X-RENDITION-REPORT" lines of the live siblings with parts, in
  // name order; levels: how many "../" lead back to the group directory.
  void WriteRenditionReports(std::vector<std::string> siblings, bool audio_only, const std::string& query, int kind,
                             std::string& out, size_t levels) const;
  // The same for a wildcard rendition: siblings are its templates with
  // every {STREAM} replaced by text.
  void WriteWildcardRenditionReports(const AbrStream& rendition, const std::string& text, const std::string& query,
                                     int kind, std::string& out, size_t levels) const;

  // The live DASH manifest of a group, a wildcard group or a single
  // rendition, appended to out: 0 written; 1 no ABR name, its stream not
  // live, DASH off on every rendition, or nothing to list; 2 no rendition
  // registered yet, or no DASH segment yet. base: the Location's URL
  // prefix (none when empty).
  int WriteDashManifest(const std::string& key, const std::string& app, const std::string& stream,
                        const std::string& query, const std::string& base, std::string& out) const;

  // Whether the live stream live_name is served under key: as the rendition
  // the key (a variant path or wildcard rendition path) resolves to, or as
  // one of the renditions of the group the key names.
  bool ServesLiveStream(const std::string& key, const std::string& app, const std::string& stream,
                        const std::string& live_name) const;

  // Thumbnails of a rendition path (a variant path or a wildcard rendition
  // path); a group key gives nothing.
  AbrThumbnail GetThumbnail(const std::string& key, const std::string& app, const std::string& stream, int kind) const;
  void SetJpegThumbnail(const std::string& key, const std::string& app, const std::string& stream,
                        AbrThumbnail jpeg) const;
  // The live renditions with KWIQ output of the group named name (a group
  // key, or <app>/<text> of a wildcard group). True when name is a group.
  bool GetKwiqStreams(const std::string& name, AbrKwiqStreamList& out) const;

  // Copies, for tests and the settings writer's callers.
  std::map<std::string, AbrGroup> GetGroups() const;
  std::map<std::string, AbrVariant> GetVariants() const;

 private:
  struct Rendition;

  // The caller holds mutex_.
  bool MatchWildcardLocked(const std::string& key, const std::string& app, const std::string& stream, std::string& name,
                           AbrStream* stream_record, std::string* text) const;
  bool ResolveRenditionLocked(const std::string& key, const std::string& app, const std::string& stream,
                              std::string& name) const;
  LiveStreamInfoPtr FindLiveStream(const std::string& name) const;
  bool WriteGroupMaster(const AbrGroup& group, bool wildcard, const std::string& stream, const std::string& query,
                        const std::string& url_prefix, std::string& out, bool dvr, const std::string& dvr_suffix) const;
  void WriteMpegtsMasterPlaylist(const AbrGroup& group, std::vector<Rendition>& renditions, const std::string& query,
                                 const std::string& url_prefix, std::string& out) const;
  void WriteFmp4MasterPlaylist(const AbrGroup& group, const std::vector<Rendition>& renditions,
                               const std::string& default_audio_codec, bool has_video, bool has_audio,
                               bool has_audio_only, const std::string& query, const std::string& url_prefix,
                               std::string& out, const std::string* dvr_suffix = nullptr) const;
  // The time-shifted forms; mutex_ held, no registry lock taken.
  bool WriteDvrRenditionMaster(const std::string& name, const std::string& query, const std::string& url_prefix,
                               const std::string& dvr_suffix, std::string& out) const;
  bool WriteDvrGroupMaster(const AbrGroup& group, bool wildcard, const std::string& stream, const std::string& query,
                           const std::string& url_prefix, const std::string& dvr_suffix, std::string& out) const;
  void WriteDvrMpegtsMasterPlaylist(const AbrGroup& group, std::vector<Rendition>& renditions, uint64_t time,
                                    const std::string& query, const std::string& url_prefix,
                                    const std::string& dvr_suffix, std::string& out) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, AbrGroup> groups_;
  std::map<std::string, AbrVariant> variants_;
  std::shared_mutex* registry_lock_ = nullptr;
  const LiveStreamMap* live_streams_ = nullptr;
  IAbrStreamReadings* readings_ = nullptr;
  IAbrDvrReadings* dvr_readings_ = nullptr;
};

// Reads the "abr" list (value may be null: no groups) into a fresh
// settings object. Elements that are not objects are logged with text, the
// JSON being applied, and skipped.
void ReadAbrSettings(json_object* value, const std::string& text, AbrSettings& out);
