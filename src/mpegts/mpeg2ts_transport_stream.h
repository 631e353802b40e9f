#pragma once
// The MPEG-TS demultiplexer of one input: 188-byte packets in, the program
// list (PAT and PMTs) and whole PES payloads of the PIDs its listener picks
// out. Continuity counters, transport_error_indicator, CRCs and version
// numbers are never checked: every PSI section that arrives is parsed again.
//
// Not thread-safe: one input thread drives it. Only the two flags it hands
// to its listener (program update, raw restream names) are raised from other
// threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/live/live_stream_interfaces.h"

class LiveStreamInfo;
class Mpeg2tsDescriptor;
class Mpeg2TsRestreamBuffer;
class Mpeg2tsTransportStream;

// Effective type codes that descriptors assign (the rest are stream_types).
namespace Mpeg2tsType {
inline constexpr uint8_t kMpeg1Video = 0x01;
inline constexpr uint8_t kMpeg2Video = 0x02;
inline constexpr uint8_t kMpeg1Audio = 0x03;
inline constexpr uint8_t kMpeg2Audio = 0x04;
inline constexpr uint8_t kPrivateData = 0x06;
inline constexpr uint8_t kAdts = 0x0F;
inline constexpr uint8_t kMpeg4Video = 0x10;
inline constexpr uint8_t kLatm = 0x11;
inline constexpr uint8_t kMetadata = 0x15;
inline constexpr uint8_t kAvc = 0x1B;
inline constexpr uint8_t kHevc = 0x24;
inline constexpr uint8_t kAc3 = 0x81;
inline constexpr uint8_t kEac3Atsc = 0x84;
inline constexpr uint8_t kScte35 = 0x86;
inline constexpr uint8_t kEac3 = 0x87;
inline constexpr uint8_t kDvbSubtitles = 0x59;  // 89, the system's own
inline constexpr uint8_t kKlv = 0x5D;           // 93, the system's own
inline constexpr uint8_t kOpus = 0xAD;          // 173, the system's own
}  // namespace Mpeg2tsType

inline constexpr uint32_t kTsPacketSize = 188;
inline constexpr uint32_t kTsPidCount = 8192;

using Mpeg2tsTypeMap = std::map<uint16_t, uint8_t>;
using Mpeg2tsDescriptorMap = std::map<uint16_t, std::shared_ptr<Mpeg2tsDescriptor>>;
using Mpeg2tsExtraDescriptorMap = std::map<uint16_t, std::shared_ptr<SocketBuffer>>;
using Mpeg2tsPidSet = std::set<uint16_t>;

// Stamp and, per PMT PID, its elementary PIDs with their effective types.
struct Mpeg2tsProgramsInfo {
  uint64_t stamp = 0;
  std::map<uint16_t, std::map<uint16_t, uint8_t>> programs;
};

class IMpeg2TSTransportListener {
 public:
  virtual ~IMpeg2TSTransportListener() = default;
  // Asked on every dispatched packet while the listener did not take the
  // update flag at open; true rebuilds the program list now.
  virtual bool WantsProgramUpdates(Mpeg2tsTransportStream& stream) = 0;
  // Times are 33-bit 90 kHz values, -1 when absent.
  virtual void OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                           int64_t dts, bool random_access) = 0;
  virtual void OnPesEnd(const std::string& /*name*/, uint16_t /*pid*/) {}
  // The bytes after the pointer_field of a packet on an SCTE-35 PID.
  virtual void OnSpliceInfoSection(const std::string& /*name*/, uint16_t /*pid*/, const uint8_t* /*data*/, uint32_t /*size*/) {}
  virtual void OnCueMarker(const std::string& /*name*/, bool /*is_in*/, uint64_t /*duration*/) {}
  // selected: filled by the listener with the PIDs to follow.
  virtual void OnProgramsUpdated(Mpeg2tsTransportStream& stream, const Mpeg2tsTypeMap& types,
                                 const Mpeg2tsDescriptorMap& codec_descriptors,
                                 const Mpeg2tsDescriptorMap& language_descriptors,
                                 const Mpeg2tsExtraDescriptorMap& extra_descriptors, Mpeg2tsPidSet& selected) = 0;
  // True: the listener raises *update_flag itself when it wants a rebuild.
  virtual bool OnTransportStreamOpened(const std::string& /*name*/, std::atomic<bool>* /*update_flag*/, bool /*transient*/,
                                       std::atomic<bool>* /*names_changed*/, const std::string& /*publisher_address*/) {
    return false;
  }
  virtual void OnTransportStreamClosed(const std::string& /*name*/, bool /*transient*/) {}
  // The app/stream names that republish the whole transport stream.
  virtual void GetRestreamNames(Mpeg2tsTransportStream& /*stream*/, std::set<std::string>& /*names*/) {}
  virtual void OnVideoFrame(const std::string& /*name*/, uint16_t /*pid*/, const uint8_t* /*data*/, uint32_t /*size*/, int64_t /*pts*/,
                            int64_t /*dts*/) {}
  virtual void OnAudioFrame(const std::string& /*name*/, uint16_t /*pid*/, const uint8_t* /*data*/, uint32_t /*size*/, int64_t /*pts*/) {}
};

// One elementary stream of a PMT.
struct Mpeg2tsElementaryStream {
  uint16_t pid = 0;
  uint8_t stream_type = 0;
  uint8_t type_code = 0;  // 0: none
  uint16_t program_number = 0;
  std::shared_ptr<Mpeg2tsDescriptor> codec_descriptor;
  std::shared_ptr<Mpeg2tsDescriptor> language_descriptor;
  bool orphan = false;
  uint8_t EffectiveType() const { return type_code != 0 ? type_code : stream_type; }
};

// Reassembles the PSI sections of one PID into a 1024-byte buffer, parsing
// them in place when they fit one packet.
class SectionProcessor {
 public:
  static constexpr uint32_t kMaxSection = 1024;
  virtual ~SectionProcessor() = default;
  bool ProcessPacket(bool pusi, const uint8_t* packet, uint32_t payload_start, uint32_t header_size);
  void ClearSection() { held_ = 0; }
  uint32_t GetHeldBytes() const { return held_; }

 protected:
  // Sets remaining_length_; false refuses the section.
  virtual bool ParseHeader(const uint8_t* header) = 0;
  virtual bool OnSection(const uint8_t* body, uint32_t size) = 0;

  uint16_t remaining_length_ = 0;
  uint8_t section_number_ = 0;
  uint8_t version_number_ = 0;

 private:
  bool ParseHeaderChecked(const uint8_t* header, uint32_t header_size);

  std::array<uint8_t, kMaxSection> buffer_{};
  uint16_t held_ = 0;
};

class PmtProcessor final : public SectionProcessor {
 public:
  static constexpr uint32_t kHeaderSize = 12;
  explicit PmtProcessor(uint16_t program_number) : program_number_(program_number) {}
  uint16_t GetProgramNumber() const { return program_number_; }
  const std::map<uint16_t, Mpeg2tsElementaryStream>& GetStreams() const { return streams_; }
  bool TakeChanged() {
    bool value = changed_;
    changed_ = false;
    return value;
  }
  bool IsExpiryPending() const { return expiry_pending_; }
  void ClearExpiryPending() { expiry_pending_ = false; }
  // Sets its own expiry mark and drops streams no section listed since the
  // previous pass.
  void ExpireStreams();

 protected:
  bool ParseHeader(const uint8_t* header) override;
  bool OnSection(const uint8_t* body, uint32_t size) override;

 private:
  void ScanDescriptors(Mpeg2tsElementaryStream& stream, bool known, const uint8_t* loop, uint32_t length);

  std::map<uint16_t, Mpeg2tsElementaryStream> streams_;
  bool expiry_pending_ = false;
  bool changed_ = false;
  uint16_t program_number_;
  uint16_t program_info_length_ = 0;
  uint16_t section_program_number_ = 0;
  uint8_t table_id_ = 0;
};

class PatProcessor final : public SectionProcessor {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  PatProcessor();
  void Reset();
  void ExpirePmts();
  uint64_t GetStamp() const { return stamp_; }
  void NewStamp();
  PmtProcessor* FindPmt(uint16_t pid) const { return pmt_by_pid_[pid & 0x1FFF]; }
  const std::map<uint16_t, std::unique_ptr<PmtProcessor>>& GetPmts() const { return pmts_; }
  const std::map<uint16_t, uint16_t>& GetPrograms() const { return programs_; }

 protected:
  bool ParseHeader(const uint8_t* header) override;
  bool OnSection(const uint8_t* body, uint32_t size) override;

 private:
  void SetPmt(uint16_t pid, std::unique_ptr<PmtProcessor> pmt);

  uint16_t transport_stream_id_ = 0;
  std::map<uint16_t, std::unique_ptr<PmtProcessor>> pmts_;
  std::map<uint16_t, uint16_t> programs_;
  // The same PMTs by PID, for the per-packet look-up.
  std::vector<PmtProcessor*> pmt_by_pid_;
  uint64_t stamp_ = 0;
  bool pat_seen_ = false;
};

class IStreamProcessor {
 public:
  virtual ~IStreamProcessor() = default;
  virtual bool OnPacket(bool pusi, bool random_access, const uint8_t* packet, uint32_t payload_start) = 0;
  virtual void Reset() = 0;
  virtual void Flush() {}
  // Bytes of an unfinished PES held; 0 for processors that hold none.
  virtual uint32_t GetPendingBytes() const { return 0; }
  // Drops the pending PES and its storage.
  virtual void DropPending() { Reset(); }
};

// Reassembles the PES packets of one PID.
class StreamProcessor final : public IStreamProcessor {
 public:
  static constexpr uint32_t kBufferStep = 10240;
  static constexpr uint32_t kBufferMax = 0xA00000;
  StreamProcessor(const std::string* name, uint16_t pid, IMpeg2TSTransportListener* listener, uint64_t* held_total);
  ~StreamProcessor() override;
  bool OnPacket(bool pusi, bool random_access, const uint8_t* packet, uint32_t payload_start) override;
  void Reset() override;
  void Flush() override;
  uint32_t GetPendingBytes() const override { return buffer_->Size(); }
  void DropPending() override;

 private:
  void DeliverPes();
  bool AppendPayload(const uint8_t* bytes, uint32_t n);
  void ClearBuffer();

  const std::string* name_;
  uint16_t pid_;
  IMpeg2TSTransportListener* listener_;
  uint64_t* held_total_;
  bool waiting_for_start_ = true;
  bool random_access_ = false;
  int64_t pts_ = -1;
  int64_t dts_ = -1;
  int64_t payload_length_ = 0;
  std::unique_ptr<SocketBuffer> buffer_;
};

class SCTE35SpliceInfoProcessor final : public IStreamProcessor {
 public:
  SCTE35SpliceInfoProcessor(const std::string* name, uint16_t pid, IMpeg2TSTransportListener* listener)
      : name_(name), pid_(pid), listener_(listener) {}
  bool OnPacket(bool pusi, bool random_access, const uint8_t* packet, uint32_t payload_start) override;
  void Reset() override {}

 private:
  const std::string* name_;
  uint16_t pid_;
  IMpeg2TSTransportListener* listener_;
};

class Mpeg2tsTransportStream {
 public:
  // Pending PES bytes held over all PIDs before the largest is dropped.
  static constexpr uint64_t kMaxPendingBytes = 64ull << 20;

  Mpeg2tsTransportStream();
  ~Mpeg2tsTransportStream();
  Mpeg2tsTransportStream(const Mpeg2tsTransportStream&) = delete;
  Mpeg2tsTransportStream& operator=(const Mpeg2tsTransportStream&) = delete;

  void Create(IMpeg2TSTransportListener* listener, const std::string& name, bool transient,
              const std::string& publisher_address);
  // Tells the listener, drops every processor, unregisters the raw
  // restream names. Also run by the destructor.
  void Destroy();
  // False when the packet was refused.
  bool ProcessPacket(const uint8_t* packet);
  void Flush();
  void ExpirePrograms();
  void AttachListener(IMpeg2TSTransportListener* listener);
  bool TakeUpdateRequest();
  bool TakeActivity() {
    bool value = activity_;
    activity_ = false;
    return value;
  }
  uint64_t GetProgramsStamp() const { return pat_.GetStamp(); }
  void GetProgramsInfo(Mpeg2tsProgramsInfo& info) const;
  const std::string& GetName() const { return name_; }
  // Who gets the programs and payloads (inputs that bypass the
  // demultiplexer hand their samples to it too).
  IMpeg2TSTransportListener* GetListener() const { return listener_; }
  const PatProcessor& GetPat() const { return pat_; }
  // The PIDs with a processor, ascending.
  const std::vector<uint16_t>& GetFollowedPids() const { return followed_; }
  uint64_t GetPendingBytes() const { return held_total_; }
  // The change-stamp counter shared by every transport stream.
  static uint64_t DrawStamp();

 private:
  void ProcessPacketHook(const uint8_t* packet);
  void SyncRestreamNames();
  void RebuildPrograms();
  void RemoveProcessor(uint16_t pid);
  void DropLargestPending();

  std::string name_;
  PatProcessor pat_;
  bool created_ = false;
  bool activity_ = false;
  uint64_t stamp_ = 0;
  std::vector<std::unique_ptr<IStreamProcessor>> processors_;  // by PID
  std::vector<uint16_t> followed_;
  IMpeg2TSTransportListener* listener_ = nullptr;
  bool listener_notifies_ = false;
  std::atomic<bool> update_requested_{true};
  bool transient_ = false;
  std::shared_ptr<Mpeg2TsRestreamBuffer> restream_buffer_;
  std::atomic<bool> names_changed_{false};
  // Registered names with the stream they feed.
  std::map<std::string, std::pair<LiveStreamInfoPtr, LiveStreamInfo*>> restream_streams_;
  std::string publisher_address_;
  uint64_t held_total_ = 0;
};
