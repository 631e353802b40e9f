#pragma once
// One MPEG-TS output target: the live streams of its sources muxed into a
// multi-program transport stream (PAT, PMTs and SDT written here), or a
// camera's raw packets forwarded unchanged from its restream buffer. The
// transport (UDP, SRT) is the subclass: it opens the socket and sends what
// `output` holds, always in runs of seven packets.
//
// A sender belongs to the one thread that created it; nothing here locks
// except the calls into the output manager and the rings.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/mpeg2ts_tables.h"
#include "mpegts/mpeg2ts_output_settings.h"
#include "mpegts/mpeg2ts_restream_buffer.h"

class Mpeg2tsUDPSenderManager;

enum Mpeg2tsSenderState : int32_t {
  kMpeg2tsSenderCreated = 0,
  kMpeg2tsSenderListening = 1,
  kMpeg2tsSenderConnecting = 2,
  kMpeg2tsSenderWaiting = 3,  // output pending, write readiness requested
  kMpeg2tsSenderRunning = 4,
  kMpeg2tsSenderFailed = 5,
};

using Mpeg2tsOutputService = Mpeg2tsSdtService;
using Mpeg2tsOutputProgram = Mpeg2tsSenderProgram;

inline bool operator==(const Mpeg2tsSdtService& a, const Mpeg2tsSdtService& b) {
  return a.service_type == b.service_type && a.provider_name == b.provider_name &&
         a.service_name == b.service_name;
}

struct Mpeg2tsSenderStreamState {
  Mpeg2tsSenderStreamState(RtmpStreamBufferPtr ring, uint16_t pmt, uint16_t video, uint16_t audio);
  ~Mpeg2tsSenderStreamState();
  Mpeg2tsSenderStreamState(const Mpeg2tsSenderStreamState&) = delete;
  Mpeg2tsSenderStreamState& operator=(const Mpeg2tsSenderStreamState&) = delete;

  RtmpStreamBufferPtr buffer;
  // The key-frame prefix of the video writers (the video sequence header's
  // extra data: delimiter and parameter sets behind start codes).
  uint8_t videoConfig[4096];
  uint32_t videoConfigSize = 0;
  uint8_t aacObjectType = 0;
  uint8_t aacSamplingIndex = 0;
  uint8_t aacChannelConfig = 0;
  int64_t readPosition = -1;
  uint8_t videoStreamType = 0;
  uint8_t audioStreamType = 0;
  uint16_t pmtPid = 0;
  uint16_t videoPid = 0;
  uint16_t audioPid = 0;
  uint8_t videoContinuity = 0;
  uint8_t audioContinuity = 0;
  uint64_t lastPcrClock = 0;
  uint16_t programNumber = 0;
  Mpeg2tsOutputService service;
  uint16_t scte35Pid = 0;
  uint8_t scte35Continuity = 0;
  bool scte35Listed = false;
  uint16_t subtitlePid = 0;
  uint8_t subtitleContinuity = 0;
  std::shared_ptr<Mpeg2tsDescriptor> subtitleDescriptor;
  std::string publishedDescription;
  std::vector<std::pair<uint16_t, uint8_t>> klvPids;
  uint64_t klvCount = 0;
  std::shared_ptr<Mpeg2tsDescriptor> opusDescriptor;
  std::shared_ptr<Mpeg2tsDescriptor> audioDescriptor;
  uint64_t audioDescriptorVersion = 0;
};

struct Mpeg2tsPendingProgram {
  uint16_t pmtPid = 0;
  uint16_t programNumber = 0;
  Mpeg2tsOutputService service;
};

// PMT stream types by the ring's codec; 0 when the codec is not carried.
uint8_t Mpeg2tsSenderVideoType(const RtmpStreamBuffer& ring);
uint8_t Mpeg2tsSenderAudioType(const RtmpStreamBuffer& ring);

class Mpeg2tsBaseSender {
 public:
  using StreamMap = std::map<std::string, RtmpStreamBufferPtr>;
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t kDatagramSize = 7 * 188;
  static constexpr uint32_t kOutputMaximum = 10485760;

  // manager: where restream buffers come from (null: the process-wide one).
  Mpeg2tsBaseSender(const Mpeg2tsOutputSettings& settings, const StreamMap& streams,
                    Mpeg2tsUDPSenderManager* manager = nullptr);
  virtual ~Mpeg2tsBaseSender();
  Mpeg2tsBaseSender(const Mpeg2tsBaseSender&) = delete;
  Mpeg2tsBaseSender& operator=(const Mpeg2tsBaseSender&) = delete;

  virtual bool Open() = 0;
  virtual int32_t GetState() const { return state_; }
  // The output was removed from the settings.
  virtual void OnClosed() {}
  virtual void ReportStatus(bool /*final*/) {}
  virtual bool IsAccessDenied() { return false; }
  virtual bool EnableWriteEvents() = 0;
  virtual bool DisableWriteEvents() = 0;
  virtual bool SendPending() = 0;

  // False: the change needs a new sender (this one is then Failed).
  bool ApplySettings(const Mpeg2tsOutputSettings& settings, const StreamMap& streams);
  // Mux and send until a step queues nothing or the socket is full.
  void Process();
  bool MuxStep();
  bool IsIdle() const;
  bool HasNoSource() const { return IsIdle(); }
  bool IsSending() const { return GetState() == kMpeg2tsSenderRunning; }
  int GetSocket() const { return socket_; }
  const Mpeg2tsOutputSettings& GetSettings() const { return settings_; }
  const std::string& GetDescription() const { return description_; }

  // Exposed for the tests of the tables and the rate control.
  void AssignExtraPids(std::set<uint16_t>& used);
  bool BuildPrograms();
  bool WriteProgramTables();
  bool WriteServiceTable();
  const std::vector<Mpeg2tsOutputProgram>& GetPrograms() const { return programs_; }
  const SocketBuffer& GetOutput() const { return output_; }
  SocketBuffer& MutableOutput() { return output_; }
  const SocketBuffer& GetPsiBuffer() const { return psiBuffer_; }
  const std::map<std::string, std::unique_ptr<Mpeg2tsSenderStreamState>>& GetStreams() const { return streams_; }
  uint64_t GetClock27MHz() const;
  uint64_t GetBytesOut() const { return bytesOut_; }
  // Bytes the transport has handed to its socket.
  uint64_t GetSentBytes() const { return sentBytes_; }
  uint64_t GetInitialDts() const { return initialDts_; }
  bool IsCbrActive() const { return cbrActive_; }

 protected:
  void CountPidBytes(uint16_t pid, uint64_t bytes);
  void UpdateMaxBitrates();
  bool ReadNextItem(RtmpBufferItemPtr& item, Mpeg2tsSenderStreamState*& stream, bool& is_video);
  bool PaceOutput();
  bool RestreamStep();
  // The PAT/PMT and SDT repetitions that fall due on the output clock.
  bool QueueDueTablesOnClock(uint64_t now);
  bool AppendTables(SocketBuffer& tables);
  // Writes one item at the end of output; false fails the sender.
  bool WriteItem(Mpeg2tsSenderStreamState& stream, const RtmpBufferItem& item, bool is_video);
  // Sends the PCRs that would fall due while `packets` more packets go out.
  bool QueuePcrsDueWithin(const Mpeg2tsSenderStreamState* writer, uint64_t packets, bool is_video);
  void AppendPcrPacket(uint16_t pid, uint8_t continuity, uint64_t clock);
  void AppendNullPacket();
  void ReanchorRate();
  std::unique_ptr<Mpeg2tsSenderStreamState> MakeStream(const Mpeg2tsOutputSource& source,
                                                       const RtmpStreamBufferPtr& ring) const;
  bool HasExtraStreams() const { return scte35Enabled_ || dvbSubtitlesEnabled_ || klvEnabled_; }

  Mpeg2tsOutputSettings settings_;
  int32_t state_ = kMpeg2tsSenderCreated;
  int socket_ = -1;
  bool psiChanged_ = true;
  bool writeEventsEnabled_ = false;
  uint8_t patContinuity_ = 0;
  uint8_t pmtContinuity_ = 0;
  uint8_t sdtContinuity_ = 0;
  uint8_t psiVersion_ = 0;
  uint8_t sdtVersion_ = 0;
  std::map<std::string, std::unique_ptr<Mpeg2tsSenderStreamState>> streams_;
  SocketBuffer output_;
  SocketBuffer psiBuffer_;
  SocketBuffer sdtBuffer_;
  std::vector<Mpeg2tsPendingProgram> pendingPrograms_;
  Clock::time_point lastPatPmtTime_;
  Clock::time_point lastSdtTime_;
  uint64_t lastPatPmtClock_ = 0;
  uint64_t lastSdtClock_ = 0;
  std::vector<Mpeg2tsOutputProgram> programs_;
  uint64_t bytesOut_ = 0;
  uint64_t initialDts_ = 0;
  int64_t lastDts_ = -1;
  bool cbrActive_ = false;
  Mpeg2tsSdtServices services_;
  bool sdtChanged_ = false;
  bool scte35Enabled_ = false;
  bool dvbSubtitlesEnabled_ = false;
  bool klvEnabled_ = false;
  uint32_t maxKlvStreams_ = 0;
  std::string description_;
  Clock::time_point lastBitrateTime_;
  uint64_t lastBitrateClock_ = 0;
  std::map<uint16_t, uint64_t> pidBytes_;
  std::shared_ptr<Mpeg2TsRestreamBuffer> restreamBuffer_;
  int64_t restreamPosition_ = -1;
  Mpeg2tsUDPSenderManager* manager_;
  uint64_t sentBytes_ = 0;
};
