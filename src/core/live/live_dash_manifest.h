#pragma once
// The live MPEG-DASH manifest (a dynamic MPD of one period) of a single
// stream; AbrSettings::WriteDashManifest assembles the same document over
// the renditions of an ABR group from these helpers. The document is one
// line: players poll it once per segment, so it is built in one string.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/live/live_stream_interfaces.h"

// The manifest of one stream, appended to out: 0 written, 1 DASH off, 2 no
// segment yet. The caller holds the stream's lock and hands it over; it is
// released on every path, before the document is assembled. base: the URL
// prefix of the Location element (none when empty).
int WriteLiveDashManifest(ILiveStreamInfo& stream, std::unique_lock<ILiveStreamInfo> lock, std::string_view query,
                          std::string_view base, std::string& out);
// What the manifest shows of the stream for query, gathered under its lock
// (held by the caller): the state, and the Representations and events once
// it has a segment.
void GetLiveDashPartsLocked(ILiveStreamInfo& stream, std::string_view query, LiveDashParts& parts);
// The manifest without the caller holding the lock: from the stream's rendered
// parts (ILiveStreamInfo::GetDashParts) where it has them, which takes no
// lock that the stream's other readers wait on; otherwise under the lock.
// need_ready: 2 also while too few segments are listed for players.
int WriteLiveDashManifest(ILiveStreamInfo& stream, std::string_view query, std::string_view base, std::string& out,
                          bool need_ready);

// The SCTE-35 EventStream of the pending splice commands, in the
// dash_ad_marker_format of the settings; nothing when that is off or the
// list is empty.
void WriteDashEventStream(std::string& out, const SpliceCommandList& commands);
// The opening tag of the single audio AdaptationSet (id 1, with the
// configured default language).
void WriteDashAudioAdaptationSetHead(std::string& out);

// Helpers shared with the ABR group manifest.
namespace DashManifest {

using TimePoint = std::chrono::system_clock::time_point;

// The current UTC time to the millisecond.
TimePoint NowMilliseconds();
// YYYY-MM-DDTHH:MM:SS, with ".uuuuuu" only when the sub-second part is not
// 0 (no zone letter).
void AppendTime(std::string& out, TimePoint time);
// The XML declaration, the MPD element, the Location (when base is not
// empty) and the Period's start tag. segment_seconds: the segments'
// duration, which sets the suggested presentation delay (none for 0).
// time_shift_ms: the timeShiftBufferDepth, 0 for the default 45 s.
void WriteHead(std::string& out, TimePoint start, TimePoint publish, std::string_view query, std::string_view base,
               uint32_t segment_seconds = 0, uint64_t time_shift_ms = 0);
// The timeShiftBufferDepth of a $Number$ template whose oldest held segment
// is oldest_index segments past the startNumber (-1: none known; 0, the
// default, is returned then). Players take every number whose segment lies
// inside the window as available (ISO/IEC 23009-1 5.3.9.5.3), so the
// window starts just inside that segment, not 45 s back over numbers the
// ring let go or a full cache took back. Never more than the default.
uint64_t HeldTimeShiftMs(TimePoint start, TimePoint now, int64_t oldest_index, uint32_t segment_seconds);
// The ContentProtection elements of an encrypted AdaptationSet: the
// common-encryption one naming the scheme ('cbcs' or 'cenc') with the
// default key id when there is one (a UUID), then the Widevine and
// PlayReady system ids.
void WriteContentProtection(std::string& out, bool cbcs, std::string_view default_kid);
// The video AdaptationSet (id 0) around the Representations; the
// protection elements when encrypted.
void WriteVideoSet(std::string& out, std::string_view accessibility, bool encrypted, bool cbcs,
                   std::string_view default_kid, std::string_view video);
// The Period's end tag, the UTCTiming element (clock: the time now, to the
// millisecond) and the MPD's end tag.
void WriteTail(std::string& out, TimePoint clock);

}  // namespace DashManifest
