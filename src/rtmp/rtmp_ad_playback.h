#pragma once
// The advertisement insertion state of one RTMP play session. With
// advertising_url set, the session keeps its own stream time (the forward
// steps of the live timestamps), takes the breaks of its rules off its own
// schedule, plays each content's items with timestamps that continue the
// live timeline, paced by the live stream, and returns to live on a key
// frame. All of it belongs to the session's sender thread.
#include <cstdint>
#include <limits>
#include <memory>

#include "core/live/base_reader.h"
#include "core/live/rtmp_buffer_item.h"
#include "core/live/stream_timeline.h"
#include "core/seams/advertising_insertion.h"

// The content being played: the break taken off the schedule, and what the
// session made of it.
struct RtmpAdContent {
  AdvertisingDueContent due;
  // Stream time (ms) at which the content's first track starts.
  uint64_t startTime = 0;
  // Live timestamps (ms) the two tracks start at.
  uint64_t videoOffset = 0;
  uint64_t audioOffset = 0;
  std::unique_ptr<BaseReader> reader;
  // The session waits for the content through its thread.
  bool observed = false;
};

struct RtmpAdPlayback {
  // Insertion states; 0 is advertising off for the whole session.
  enum : int32_t {
    kOff = 0,
    kLive = 1,
    kContentDue = 2,
    kContentPlaying = 3,
    kStartContent = 4,
    kVideoHeader = 5,
    kAudioHeader = 6,
    kNextContentItem = 7,
    kContentEnd = 8,
    kContentSkipped = 9,
  };
  static constexpr uint64_t kNoTimer = std::numeric_limits<uint64_t>::max();

  int32_t state = kOff;
  // After a content: the first live inter frame becomes a copy of the last
  // live key frame.
  bool resendKeyFrame = false;
  RtmpBufferItemPtr lastLiveKeyFrame;
  // The live time at which the next content starts.
  RationalTime anchor;
  // After a content: live video up to skipLimit (stream ms) is dropped.
  bool skipLiveVideo = false;
  uint64_t skipLimit = 0;
  // Greatest stream time (ms) of a video item written.
  uint64_t lastVideoTime = 0;
  uint64_t streamTime = 0;  // ms
  uint64_t contentTimer = kNoTimer;
  bool streamTimeStarted = false;
  uint64_t lastLiveTime = 0;  // ms
  // Stream second at which the next breaks are asked for.
  uint64_t nextRequestTime = 0;
  // End (Unix s) of the last UTC window asked for; 0 = none yet.
  uint64_t wallClockWindowEnd = 0;
  std::unique_ptr<IAdvertisingSchedule> scheduled;
  std::unique_ptr<RtmpAdContent> current;
};
