#pragma once
// Implemented in src/ads (AdvertisingInlineInsertion); the users are the
// play sessions that put advertisement contents inline into a live
// connection (RTMP). A session keeps a schedule of its own: the breaks its
// rules place in windows of its stream time and of UTC, and those chosen at
// SCTE-35 splice points. It takes the first break when it is due and plays
// its content through a BaseReader, on its own thread.
#include <cstdint>
#include <memory>
#include <string>

#include "core/seams/advertising_sessions.h"

class BaseReader;
class RtmpStreamBuffer;

// One advertisement content as a play session sees it. Shared with the
// rules that name it; the load state changes on the advertising threads.
class IAdvertisingInlineContent {
 public:
  virtual ~IAdvertisingInlineContent() = default;
  virtual const std::string& GetId() const = 0;
  virtual const std::string& GetUri() const = 0;
  virtual bool IsLoaded() const = 0;
  virtual bool IsFile() const = 0;
  // Track mask: 1 video, 2 audio, 3 both. Null when the content is not
  // loaded or has none of the tracks.
  virtual std::unique_ptr<BaseReader> CreateReader(uint32_t track_mask) const = 0;
};

// A break taken off a schedule: the content chosen for the session's
// picture and how to treat it.
struct AdvertisingDueContent {
  std::shared_ptr<IAdvertisingInlineContent> content;
  uint64_t time = 0;  // seconds of stream time
  int32_t wait = 0;   // seconds to wait for a content still loading
  bool stop_on_error = false;
  bool scte35 = false;  // placed by a splice point
  // Names the break in the advertisement log; its flag says it was logged.
  std::shared_ptr<AdvertisingLoggerInfo> logger_info;
};

// Time-ordered breaks of one play session; used on the session's thread.
class IAdvertisingSchedule {
 public:
  virtual ~IAdvertisingSchedule() = default;
  // Appends the breaks of the session's time rules in the stream-time
  // window [s0, s1) and the UTC window [u0, u1) (seconds), base the UTC
  // second of stream time 0.
  virtual void AddScheduledContents(uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1, uint64_t base) = 0;
  // Replaces the breaks of a splice event by those the session's SCTE-35
  // rules choose for it, at second.
  virtual void AddSpliceContents(int splice_event_id, uint64_t second) = 0;
  virtual void RemoveSpliceEvents(int splice_event_id) = 0;
  // Drops the splice-started breaks that end on a splice-in and start at or
  // before now (in units of 1/scale s).
  virtual void RemoveExpiredSpliceEvents(uint64_t now, uint64_t scale) = 0;
  // The first break's second; false when there is none.
  virtual bool GetFirstTime(uint64_t& second) const = 0;
  // Removes the first break into out, its content the variant nearest the
  // ring's picture; false when there is none.
  virtual bool TakeFirst(const RtmpStreamBuffer& ring, AdvertisingDueContent& out) = 0;
};

class IAdvertisingInsertion {
 public:
  // protocol: the rules' protocol bit (32 RTMP).
  virtual std::unique_ptr<IAdvertisingSchedule> CreateSchedule(uint32_t protocol, const std::string& app,
                                                               const std::string& stream, const std::string& user,
                                                               uint32_t session_id) = 0;

 protected:
  ~IAdvertisingInsertion() = default;
};

// Installed once before the sender threads start; null (the default)
// leaves insertion off.
void SetAdvertisingInsertion(IAdvertisingInsertion* insertion);
IAdvertisingInsertion* FindAdvertisingInsertion();
