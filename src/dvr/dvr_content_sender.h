#pragma once
// "/manage/dvr/export_mp4/<app>/<stream>?start=S&end=E": one progressive
// MP4 (ftyp, mdat, moov, free) of a recorded range, streamed from the
// archive files without assembling it. A first pass reads every segment of
// the range once to learn the exact sizes, so the reply can announce its
// Content-Length; a second pass sends the samples straight from the
// segment files (sendfile, or the mapping under TLS) while it fills the
// sample tables, then the 'moov' goes out in pieces that fit the send
// buffer and a 'free' box pads the file to the announced length.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mapped_file.h"
#include "core/base/socket_buffer.h"
#include "core/live/dvr_segment_ref.h"
#include "core/net/base_session.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_export_boxes.h"
#include "dvr/dvr_management_thread.h"
#include "vod/mp4_loader.h"

class AccessLogEntry;
class DvrArchive;
class PeerSocket;

// One segment of an export range: its period and start in its track's
// timescale (the key of the archive lookups), as the range lookup of the
// archive gives it.
using DvrExportSpan = DvrRangeEntry;

// What the export reads of the archives; DvrManager's by default, tests
// put in one over an archive of their own.
class IDvrExportSource {
 public:
  virtual ~IDvrExportSource() = default;
  virtual bool GetSegmentsInRange(const std::string& stream, uint64_t start, uint64_t end,
                                  std::vector<DvrExportSpan>& video, std::vector<DvrExportSpan>& audio) = 0;
  // kind: 0 video init, 1 audio init, 2 video, 3 audio segment.
  virtual bool GetSegment(DvrSegmentRef& out, const std::string& stream, uint32_t kind, uint32_t period,
                          uint64_t start) = 0;
};
std::shared_ptr<IDvrExportSource> MakeDvrManagerExportSource();

// A stored segment opened for the export; the reference keeps its file
// alive (a cleanup between the passes never pulls bytes from under a
// send). Without the media, only the boxes in front of the 'mdat' payload
// are read (sendfile takes the media from fd): mapping every segment twice
// would cost an unmapping, and with it a TLB shootdown on every core, per
// segment. Data() holds Size() bytes only when HasMedia().
struct DvrExportMapping {
  static constexpr uint64_t kHeadBytes = 65536;
  DvrExportMapping() = default;
  DvrExportMapping(const DvrExportMapping&) = delete;
  DvrExportMapping& operator=(const DvrExportMapping&) = delete;
  ~DvrExportMapping();

  const uint8_t* Data() const { return region ? region->Data() : head.data(); }
  uint64_t Size() const { return size; }
  bool HasMedia() const { return region != nullptr || head.size() == size; }

  DvrSegmentRef ref;
  std::unique_ptr<MappedRegion> region;
  std::vector<uint8_t> head;
  int fd = -1;
  uint64_t size = 0;
};
// Empty when the file is gone or the range does not lie in it. A segment
// whose boxes end with an 'mdat' that the first kHeadBytes do not reach is
// mapped whole even without with_media.
std::shared_ptr<DvrExportMapping> MapDvrExportSegment(const DvrSegmentRef& ref, bool with_media);

// "start"/"end" of the export: empty or absent is 0; anything but an
// unsigned decimal that fits 64 bits is refused.
bool ParseExportTime(const std::string& text, uint64_t* value);

class DvrContentSender : public DvrManagementRequestProcessor, public BaseSession {
 public:
  static constexpr uint32_t kBufferSize = 0x100000;
  static constexpr uint32_t kSegmentsPerStep = 10;
  // Bounds of the work one writable event does.
  static constexpr int kStepsPerEvent = 16;
  static constexpr int kSendsPerStep = 32;

  enum State : uint32_t {
    kCollectVideo = 0,
    kCollectAudioOnly = 1,
    kSendVideo = 2,
    kSendAudio = 3,
    kSendVideoOnly = 4,
    kSendAudioOnly = 5,
    kSendMoov = 6,
    kSendFree = 7,
    kFinished = 8,
  };

  // Throws FatalSessionErrorException when the selector refuses the socket
  // or the send buffer cannot be had. An empty source means DvrManager's.
  DvrContentSender(OS::ISelector& selector, std::shared_ptr<PeerSocket> socket, std::string stream, std::string url,
                   std::shared_ptr<AccessLogEntry> log_entry, std::shared_ptr<IDvrExportSource> source = nullptr);
  ~DvrContentSender() override;

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  bool IsIdle() override { return state_ != kCollectVideo && state_ != kCollectAudioOnly; }
  bool IsFinished() override { return state_ == kFinished; }
  void ProcessPendingWork() override;

  uint32_t GetState() const { return state_; }
  uint64_t GetAnnouncedLength() const { return length_; }
  uint64_t GetProduced() const { return produced_; }

 private:
  struct VideoCodecInfo {
    uint32_t type = 0;
    std::shared_ptr<const uint8_t[]> config;
    uint32_t length = 0;
    uint16_t width = 0;
    uint16_t height = 0;
  };
  struct AudioCodecInfo {
    uint8_t codec = 0;
    uint8_t config[128] = {};
    uint32_t length = 0;
  };
  struct PendingRange {
    std::shared_ptr<DvrExportMapping> segment;
    uint64_t offset = 0;
    uint64_t remaining = 0;
  };

  void Finish();
  void Abort(const char* message);
  bool SendHeader(uint16_t status, uint64_t content_length, const char* content_type);
  // message: a JSON body {"status": "Failed", "message"} (none when empty).
  void SendErrorReply(uint16_t status, const std::string& message = std::string());
  bool SendPendingBuffer();
  void OnWritable();

  bool LookUpVideoDescription(uint32_t period);
  bool LookUpAudioDescription(uint32_t period);
  bool InitSilence();
  uint64_t CountSilentFrames(uint64_t t, uint64_t video_start, uint64_t video_before, bool sending);
  uint16_t VideoIndexOf(uint32_t period) const;
  uint16_t AudioIndexOf(uint32_t period) const;
  // 0 loaded, 1 the segment is missing, 2 the session ended.
  int LoadAudioSegment(const DvrExportSpan& span, bool collecting);
  void DropAudio();

  // Looks a span's stored segment up; a missing one is logged.
  bool GetSpanSegment(DvrSegmentRef& ref, uint32_t type, const DvrExportSpan& span);
  void CollectVideoStep();
  bool CollectVideoSegment(const DvrExportSpan& span);
  bool CollectAudioFor(uint32_t period, uint64_t video_start, uint64_t video_last, uint64_t video_before);
  void CollectAudioOnlyStep();
  void BuildVideoHeader();
  void BuildAudioOnlyHeader();
  bool AppendFileStart();

  bool SendSegmentRange(std::shared_ptr<DvrExportMapping> segment, uint64_t offset, uint64_t size);
  bool ContinuePendingRange();
  void VideoStep();
  void AudioStep();
  void AudioOnlyStep();
  void EndOfMedia();
  void FillStep();
  void MoovStep();
  void FreeStep();

  std::shared_ptr<PeerSocket> socket_;
  std::string stream_;
  std::string url_;
  std::shared_ptr<AccessLogEntry> log_entry_;
  std::shared_ptr<IDvrExportSource> source_;
  SocketBuffer buffer_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint32_t state_ = kFinished;
  bool header_sent_ = false;

  std::vector<DvrExportSpan> video_;
  std::vector<DvrExportSpan> audio_;
  size_t video_cursor_ = 0;
  size_t audio_cursor_ = 0;

  uint32_t video_chunks_ = 0, video_samples_ = 0, audio_chunks_ = 0, audio_samples_ = 0;
  uint64_t video_bytes_ = 0, audio_bytes_ = 0;

  uint32_t video_timescale_ = 0;
  uint32_t audio_timescale_ = 0;
  std::map<uint16_t, VideoCodecInfo> video_descriptions_;
  uint16_t video_description_count_ = 0;
  std::map<uint32_t, uint16_t> video_period_index_;
  uint32_t last_video_period_ = 0;
  std::map<uint16_t, AudioCodecInfo> audio_descriptions_;
  uint16_t audio_description_count_ = 0;
  std::map<uint32_t, uint16_t> audio_period_index_;
  uint32_t last_audio_period_ = 0;

  const uint8_t* silence_ = nullptr;
  uint32_t silence_size_ = 0;
  uint32_t silence_duration_ = 0;
  uint16_t silence_index_ = 1;

  uint64_t length_ = 0;
  uint64_t produced_ = 0;
  uint64_t mdat_end_ = 0;
  std::shared_ptr<MoovBuilder> moov_;
  std::shared_ptr<VideoTrak> video_trak_;
  std::shared_ptr<AudioTrak> audio_trak_;

  uint64_t previous_video_end_ = 0;
  uint64_t current_start_ = 0;
  uint64_t current_end_ = 0;
  uint32_t current_video_period_ = 0;
  uint64_t video_duration_ = 0;
  uint64_t video_before_ = 0;
  uint64_t audio_duration_ = 0;
  uint64_t lead_ = 0;
  bool mixed_ = false;

  PendingRange pending_;
  std::shared_ptr<DvrExportMapping> audio_segment_;
  std::unique_ptr<MP4Loader> audio_loader_;
  uint32_t audio_index_ = 0;
  uint64_t audio_offset_ = 0;
  uint64_t audio_time_ = 0;
  bool audio_first_ = false;

  uint64_t fill_ = 0;
};

// The sessions of the "manage_dvr" threads: an export request becomes a
// DvrContentSender, a cleanup request a DvrArchiveCleanup that has already
// run and queued its reply.
std::shared_ptr<DvrManagementRequestProcessor> MakeDvrExportOrCleanupSession(OS::ISelector& selector,
                                                                             const DvrManagementRequest& request);
