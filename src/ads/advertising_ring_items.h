#pragma once
// What the senders that play advertisements inline into a live connection
// ask of the live ring's items: which frames are video or audio, whether an
// SCTE-35 item ends the break, which splice-started breaks are over, and
// the live picture size that picks the advertisement's size variant.
#include <cstdint>
#include <string>
#include <vector>

#include "ads/advertising_content.h"
#include "ads/advertising_rules_manager.h"
#include "core/live/rtmp_buffer_item.h"

class RtmpStreamBuffer;
struct AvcSpsInfo;

// The video and audio item kinds are core's (core/live/rtmp_buffer_item.h).

// True for an SCTE-35 item holding a return to the network (a splice_insert
// with out_of_network_indicator 0); app and stream name the stream in the
// parser's log lines.
bool ExtractSpliceEvents(const RtmpBufferItemPtr& item, const std::string& app, const std::string& stream);

// Drops the breaks that end on a splice-in and whose start (seconds x
// scale) is at or before now, in the caller's time unit.
void RemoveExpiredSpliceEvents(std::vector<AdvertisingScheduledContent>& list, uint64_t now, uint64_t scale);

// The picture size of an AVC sequence-header item; false when the item is
// none, too short ("[VM] wrong message size %d") or does not parse.
bool GetVideoItemResolution(const RtmpBufferItemPtr& item, uint32_t& width, uint32_t& height, AvcSpsInfo& sps_info);

// The list's first variant, or the one closest to the stream's picture
// height when its video sequence header gives a size. The list must not be
// empty.
AdvertisingContentPtr SelectContentVariantForStream(const std::vector<AdvertisingContentPtr>& contents,
                                                    const RtmpStreamBuffer& stream);
