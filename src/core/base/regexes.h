#pragma once
// The recognisers that turn request paths and file names into parameters.
// Each is compiled once, before main, and only read afterwards: any thread
// may use them without a lock. They are inline variables, so in every file
// that includes this header they are ready before that file's own statics.
// A test compiles and exercises all of them, so a bad pattern fails the
// tests, not a start. Three ways of applying them: RegexMatch (whole input),
// RegexSearch (anywhere), RegexReplace (every match, "$n" group formats).
#include <boost/regex.hpp>
#include <string>
#include <string_view>

// Advertisement segment names, tried in this order.
inline const boost::regex kAdFmp4InitRegex{R"(ad_(\S+)_(video|audio)\.f?mp4$)"};
inline const boost::regex kAdFmp4SegmentRegex{R"(ad_(\S+)_(\d+)_(v|a)_(\d+)_(\d+)\.f?mp4$)"};
inline const boost::regex kAdTsSegmentRegex{R"(ad_(\S+)_(\d+)_(\d+)_(\d+)\.(aac|mp3|ts)$)"};

// VOD segment names made on request by the transmuxer.
inline const boost::regex kTransmuxTsChunkRegex{R"(n_(\d+)\.ts$)"};
inline const boost::regex kTransmuxTsVariantChunkRegex{R"(n_(\d+)_(\d+)_(\d+)\.ts$)"};
inline const boost::regex kTransmuxVideoFmp4Regex{R"(v_(\d+)_(\d+)\.f?mp4$)"};
inline const boost::regex kTransmuxAudioFmp4Regex{R"(a_(\d+)_(\d+)\.f?mp4$)"};

// Session markers in paths: search (group 2 the session id, group 4 the
// optional Base64 parameters); replace "$1$4" removes the token, "$1_<token>$4"
// replaces it; "$1$3" strips a "_w" + digits suffix; "$1$5" strips the
// chunk-list marker.
inline const boost::regex kSessionPathRegex{R"(([\w\d_]+_tarvexsession)(\d+)(_q([a-zA-Z0-9+/]+={0,2}))?([\.\w/]+))"};
inline const boost::regex kSessionPathTokenRegex{R"(([\w\d_]+)(_tarvexsession\d+(_q[a-zA-Z0-9+/]+={0,2})?)([\.\w/]+))"};
inline const boost::regex kVariantSuffixRegex{R"(([\w\d_]+)(_w\d+)([\.\w/]+))"};
// HDS manifest URLs: with "_w" + digits variant suffixes (group 4 the last
// one, group 5 what follows), and any other URL (group 2 the part the
// session tag goes before).
inline const boost::regex kManifestVariantUrlRegex{R"(([\w\d_]+)((_(w\d+))+)([\.\w/\?]+))"};
inline const boost::regex kManifestUrlRegex{R"(([\w\d_]+)([\.\w/]+))"};
inline const boost::regex kChunklistSessionMarkerRegex{R"(([\w\d_\$:/\.]+)(_w\d+(_q([a-zA-Z0-9+/]+={0,2}))?)([\.\w/]+))"};

// Origin URL shapes for the proxy. The manifest patterns take the format item
// with at most one optional run of comma items on each side, which accepts
// the same strings as nested repetitions would without exponential
// backtracking on paths with many commas.
inline const boost::regex kOriginHlsManifestRegex{R"(.*/[Mm]anifest\((?:[^/]+,)?format=m3u8-aapl(?:-v3)?(?:,[^/]+)?\)$)"};
inline const boost::regex kOriginDashManifestRegex{R"(.*/[Mm]anifest\((?:[^/]+,)?format=mpd-time-csf(?:,[^/]+)?\)$)"};
// Replace "$1$2$5": drops the origin's "_w" + digits marker from media chunk
// and chunk-list names so all viewers share one cache item.
inline const boost::regex kOriginMediaOrChunklistRegex{R"((/[\w\d\./:_\-@#~]*)(\/(media|chunklist)[-\w\d]*)(_w\d+(_[\w\d=]+\.(ts|aac)$|\.m3u8$)))"};
// Replace "$1$2_$4": the same for media chunk names only.
inline const boost::regex kOriginMediaChunkRegex{R"((/[\w\d\./:_\-@#~]*)(\/media[-\w\d]*)(_w\d+_)([\w\d=]+\.(ts|aac)$))"};

// Numbers.
inline const boost::regex kDecimalNumberRegex{R"(^\d*\.?\d*$)"};
inline const boost::regex kDecimalDigitsRegex{R"(\d+)"};

// DVR playlist and manifest names with their range ("_range-<from>-<to|now>")
// or timeshift ("_timeshift-<back>[-<duration>]") part.
inline const boost::regex kDvrPlaylistRegex{R"(.*/playlist(((_fmp4)?_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrChunksRegex{R"(.*/chunks((_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrIframeChunksRegex{R"(.*/chunks_i((_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrIframeFmp4ChunksRegex{R"(.*/chunks_i((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrVideoFmp4Regex{R"(.*/video((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrAudioFmp4Regex{R"(.*/audio((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
inline const boost::regex kDvrManifestRegex{R"(.*/manifest_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?\.mpd$)"};
inline const boost::regex kDvrUrlSuffixRegex{R"((_fmp4)?_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))(_offset-0)?)"};
// DVR segment and picture names.
inline const boost::regex kDvrTsChunkRegex{R"(dvr_([sv])_p(\d+)_(\d+).(ts|aac|mp3))"};
inline const boost::regex kDvrFmp4ChunkRegex{R"(dvr_([sv])_p(\d+)_(\d+).(m4s|mp4|fmp4))"};
inline const boost::regex kDvrFmp4InitRegex{R"(dvr_i([va])_p(\d+).f?mp4)"};
inline const boost::regex kDvrDashInitRegex{R"(dvr_i_p(\d+).m4m[av])"};
inline const boost::regex kDvrThumbnailMp4Regex{R"(dvr_thumbnail(_(\d+))?.mp4)"};
inline const boost::regex kDvrThumbnailJpgRegex{R"(dvr_thumbnail(_(\d+))?.jpg)"};

namespace Utils {

// None of these throws: an expression that gives up (the engine's
// complexity limit) counts as no match, and a replace then returns the text
// unchanged.
bool RegexMatch(std::string_view text, const boost::regex& expression);
bool RegexMatch(std::string_view text, const boost::regex& expression, boost::cmatch& groups);
bool RegexSearch(std::string_view text, const boost::regex& expression, boost::cmatch& groups);
std::string RegexReplace(std::string_view text, const boost::regex& expression, const char* format);
// The same into out (cleared first), reusing its storage.
void RegexReplaceTo(std::string& out, std::string_view text, const boost::regex& expression,
                    const char* format);

}  // namespace Utils
