#pragma once
// Local VOD path helpers: the name classes of a requested VOD path, the
// rewrites that turn a request path into the file it is made from ("mp4:"
// prefixes, SMIL rendition tokens), the cache key of a generated VOD
// object, and the resolver that keeps every file a request reaches under
// its route's directory. Free of session state: the HTTP/1.x and HTTP/2
// sessions share them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Classes of a decoded local VOD path, by its ending (first match wins).
enum class VodNameClass : int32_t {
  kPlainFile = 0,
  kMasterPlaylist = 1,      // playlist.m3u8
  kMasterFmp4Playlist = 2,  // playlist_fmp4.m3u8
  kDashManifest = 3,        // manifest.mpd
  kDashNumberManifest = 4,  // manifest_number.mpd
  kMediaPlaylist = 5,       // chunk.m3u8, video.m3u8, audio.m3u8
  kSubtitlePlaylist = 6,    // subtitle.m3u8
  kSubtitleFmp4Playlist = 7,  // subtitle_fmp4.m3u8
  kTsChunk = 8,             // .ts
  kFmp4Segment = 9,         // .m4s, .m4a, .m4v
  kWebVttSegment = 10,      // .webvtt
  kFmp4Chunk = 11,          // fMP4 HLS chunk: .mp4 (named so), .fmp4
  kDashVttSideFile = 12,    // /dash.vtt
  kDashTtmlSideFile = 13,   // /dash.ttml
  kPackedAudioChunk = 14,   // n_N.mp3, n_N.aac: packed audio of an audio file
};

VodNameClass ClassifyVodName(const std::string& path);

// The local file path a file route maps a request to (origin_path as the
// route mapper gives it): decoded, without query, "\\" read as "/", and
// without an "mp4:", "mp3:" or "aac:" prefix.
std::string LocalVodPath(std::string_view origin_path);
// The last component of path is a packed audio chunk's name (n_N.mp3,
// n_N.aac).
bool IsPackedAudioChunkPath(std::string_view path);
// The rule of both kinds of VOD route: a name shaped as an fMP4 segment or
// init section, or as a packed audio chunk, is one the server makes only
// under a source file's own path ("clip.mp4/v_1_2.mp4", "song.mp3/n_0.mp3");
// anywhere else ("video_1.mp4", "season.1/video.mp4") it is a stored file,
// served by its name. is_source tells whether the parent path is a source
// file. False for a path of another shape or without a parent.
bool IsMadeVodChunkUnder(std::string_view path, bool (*is_source)(const std::string& parent));
// A local path: the disk tells, and a stored file of the chunk's name wins
// (a folder with a dot is no source file).
bool IsMadeVodChunkPath(const std::string& path);
// A path on remote storage, which is not asked: the parent's last component
// is named as a file the transmuxers read (".mp4", ".m4v", ".m4a", ".mov",
// ".3gp", ".mp3", ".aac", any case) or a SMIL set (".smil").
bool IsMadeRemoteVodChunkPath(std::string_view path);

// Drops kind + ":" after the last "/"+kind+":" of the directory part of
// path ("/vod/mp4:movie.mp4/playlist.m3u8" -> "/vod/movie.mp4/playlist.m3u8").
// The last component is never touched.
bool StripMediaPrefix(std::string& path, const char* kind);

// The component before the last "/" ends in ".smil"; a "smil:" at the start
// of that component is removed in place when no "/" follows it there.
bool IsSmilUrl(std::string& path);
// <dir>/<name>.smil/<rest> and <dir>/smil:<name>.smil/<rest> become
// <dir>/<rest>; false with path unchanged when there is no such component.
bool StripSmilFromUrl(std::string& path);
// A SMIL rendition token: "_" stands for "/", "__" for "_".
std::string DecodeSmilRenditionName(const std::string& token);
std::string EncodeSmilRenditionName(const std::string& relative_path);
// A SMIL rendition URL as the media URL it names: <dir>/<set>.smil/<token>_chunk.m3u8
// becomes <dir>/<decoded token>/chunk.m3u8 (rendition = the token), a chunk
// <dir>/<set>.smil/<token>-<chunk> becomes <dir>/<decoded token>/<chunk>.
// Without a SMIL component nothing changes.
void MapSmilUrlToMediaUrl(std::string& path, std::string& rendition);

// The cache key of a generated VOD object: path (a leading "./" removed)
// with the index suffix ("_V_A", or "_smil_V_A" for a SMIL rendition's
// media playlist), then "_cenc"/"_aes128" and "_ad" before the last ".".
std::string MakeVodCacheKey(const std::string& path, int32_t video_index, int32_t audio_index, bool smil_rendition,
                            bool cenc, bool aes128, bool ads);

// The decimal value of an index parameter: 0 for an empty text; false for
// anything else that is not a number from 0 to 65535.
bool ParseVodIndex(const std::string& text, int32_t& value);

// The containment rules of local VOD files.
//
// A candidate is accepted only as an absolute path free of NUL and other
// control bytes (and of "\\") whose segments are never "." or ".."; it must
// then lie under the route's directory as written and, when it exists,
// with every link followed, under the realpath of that directory.
bool IsCleanVodPath(const std::string& path);

// A route directory as written and as resolved; both end with "/".
struct VodRoot {
  std::string path;
  std::string real;
};
// False when the directory does not resolve to a directory.
bool MakeVodRoot(const std::string& directory, VodRoot& out);
// path is clean and textually below the root.
bool IsLexicallyUnder(const VodRoot& root, const std::string& path);
// path exists, is clean, lexically below the root, and so is its realpath;
// real_out (may be null) gets that realpath.
bool ResolveUnderRoot(const VodRoot& root, const std::string& path, std::string* real_out);
// The same, and the resolved path is a regular file.
bool IsRegularFileUnderRoot(const VodRoot& root, const std::string& path, std::string* real_out);

// A descriptor with several holders (an open-file cache and the answers
// that send from it), closed when the last one lets go: an answer still
// sending keeps its file even when the cache has dropped it.
struct VodSharedFile {
  explicit VodSharedFile(int descriptor) : fd(descriptor) {}
  VodSharedFile(const VodSharedFile&) = delete;
  VodSharedFile& operator=(const VodSharedFile&) = delete;
  ~VodSharedFile();
  const int fd;
};
using VodFileRef = std::shared_ptr<const VodSharedFile>;

// A regular file under the root, opened for reading. The containment check
// and the descriptor are on one inode, so a link swapped in after the check
// cannot lead the read outside the root. Owns its descriptor, or shares
// one (shared) when an open-file cache gave it.
class VodOpenFile {
 public:
  VodOpenFile() = default;
  VodOpenFile(const VodOpenFile&) = delete;
  VodOpenFile& operator=(const VodOpenFile&) = delete;
  ~VodOpenFile();
  int fd() const { return fd_ >= 0 ? fd_ : shared ? shared->fd : -1; }
  // Hands an owned descriptor over; the caller closes it. -1 when shared.
  int Release();
  VodFileRef shared;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
  std::string real;
  // The opened inode.
  uint64_t device = 0;
  uint64_t inode = 0;

 private:
  friend bool OpenRegularFileUnderRoot(const VodRoot&, const std::string&, VodOpenFile&);
  friend bool OpenCheckedFileUnderRoot(const VodRoot&, const std::string&, VodOpenFile&, bool);
  int fd_ = -1;
};
// False (nothing left open) unless IsRegularFileUnderRoot would accept path
// and the file could be opened.
bool OpenRegularFileUnderRoot(const VodRoot& root, const std::string& path, VodOpenFile& out);
// The same check and open, always in full: nothing of this open is kept
// for the next one unless remember says so.
bool OpenCheckedFileUnderRoot(const VodRoot& root, const std::string& path, VodOpenFile& out, bool remember);

// Small file-name steps of the VOD handlers.
// The path up to (without) its last "/"; empty without one.
std::string VodParentPath(const std::string& path);
// The ".ext" of the last component replaced (or appended).
std::string ReplaceVodExtension(const std::string& path, const char* extension);
// The name of the chunk after an HLS media chunk ("n_4_0_0.ts" ->
// "n_5_0_0.ts", "v_7_1.mp4" -> "v_8_1.mp4"): the number right after the
// one-letter prefix counted up. Empty for any other name.
std::string NextVodChunkName(const std::string& name);
// Something (a link included, not followed) exists at path.
bool VodPathExists(const std::string& path);
// The last write time of the file path names (links followed).
bool VodLastWriteTime(const std::string& path, int64_t& time);

// What a local VOD request path reaches once every rewrite is done, by the
// containment rules above: the steps both HTTP sessions take, so that the
// two answer the same names the same way.
enum class VodTarget : int32_t {
  kNotFound = 0,  // 404
  kRefused = 1,   // 404, logged: outside the route's directory
  kFile = 2,      // the regular file "real"
  kMakeItem = 3,  // made by the transmuxer from the regular file "real"
};

// The side file of "<media>/dash.vtt" or "/dash.ttml" (a SMIL token names
// it, else the media's name with ".webvtt" / ".ttml").
VodTarget ResolveVodSideFile(const VodRoot& root, const std::string& path, bool vtt, std::string& real,
                             std::string& shown);
// The "mp4:"-free path of a generated name after its SMIL rewrite:
// manifests lose a "smil:" form, DASH segments their SMIL component, other
// names map a rendition token to its media path (rendition set).
void RewriteVodMediaPath(std::string& path, VodNameClass name_class, std::string& rendition);
// path itself, or for a generated name that does not exist, the media file
// it lies under. shown: the path named in a refusal. With opened, a kFile
// answer comes with the file open (see OpenRegularFileUnderRoot); with
// files as well, from that open-file cache (opened->shared).
class VodOpenFileCache;
VodTarget ResolveVodTarget(const VodRoot& root, const std::string& path, bool generated, std::string& real,
                           std::string& shown, VodOpenFile* opened = nullptr, VodOpenFileCache* files = nullptr);

// What the viewer adds to a remote VOD path (query cut off) may name objects
// only below the route's prefix: the storage resolves "." and ".." (and
// decodes "%2e", "%2f", "%5c") itself, so such segments would leave the
// bucket prefix with requests signed by the route's keys. False for a
// segment that is "." or ".." raw or percent-decoded, for an encoded "/"
// or "\", a raw "\", a NUL or a malformed escape.
bool IsContainedRemoteVodPath(const std::string& path);
