#include "mpegts/mpeg2ts_transport_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "formats/bit_access.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"

namespace {

std::atomic<uint64_t> g_stamp_counter{1};

uint32_t SectionLength(const uint8_t* header) { return ((header[1] & 0x0F) << 8) | header[2]; }

// section_syntax_indicator 1, the '0' bit 0, the two bits above the 10-bit
// section_length 0.
bool SyntaxBitsValid(const uint8_t* header) { return (header[1] & 0x80) && !(header[1] & 0x40) && !(header[1] & 0x0C); }

std::shared_ptr<Mpeg2tsDescriptor> MakeDescriptor(const uint8_t* d) {
  return std::make_shared<Mpeg2tsDescriptor>(d, 2u + d[1]);
}

bool SameDescriptor(const std::shared_ptr<Mpeg2tsDescriptor>& a, const std::shared_ptr<Mpeg2tsDescriptor>& b) {
  if (!a || !b) return !a && !b;
  return !a->Differs(*b);
}

}  // namespace

// ---------------------------------------------------------------- sections

bool SectionProcessor::ParseHeaderChecked(const uint8_t* header, uint32_t header_size) {
  if (!ParseHeader(header)) return false;
  // section_length may claim up to 4095 bytes; anything past the buffer is
  // refused rather than overrun.
  return header_size + remaining_length_ <= kMaxSection;
}

bool SectionProcessor::ProcessPacket(bool pusi, const uint8_t* packet, uint32_t payload_start, uint32_t header_size) {
  if (payload_start >= kTsPacketSize) return true;
  uint32_t pos = payload_start;
  uint32_t pointer = 0;
  if (pusi) {
    pointer = packet[pos];
    if (pos + 1 + pointer >= kTsPacketSize) {
      held_ = 0;
      return false;
    }
    ++pos;
  }
  if (held_ > 0 && (!pusi || pointer != 0)) {
    bool complete = false;
    if (held_ < header_size) {
      uint32_t n = std::min(header_size - held_, kTsPacketSize - pos);
      std::memcpy(buffer_.data() + held_, packet + pos, n);
      held_ += n;
      pos += n;
      if (held_ < header_size) return !pusi || (held_ = 0, false);
      if (!ParseHeaderChecked(buffer_.data(), header_size)) {
        held_ = 0;
        return false;
      }
    }
    uint32_t total = header_size + remaining_length_;
    uint32_t n = std::min(total - held_, kTsPacketSize - pos);
    std::memcpy(buffer_.data() + held_, packet + pos, n);
    held_ += n;
    pos += n;
    if (held_ == total) {
      complete = true;
      if (!OnSection(buffer_.data() + header_size, remaining_length_)) {
        held_ = 0;
        return false;
      }
    }
    if (pos == kTsPacketSize) {
      if (pusi) {
        held_ = 0;
        return false;
      }
      if (complete) held_ = 0;
      return true;
    }
  }
  held_ = 0;
  if (!pusi) return true;
  if (pos != payload_start + 1 + pointer) {
    // No section was open: the bytes before the new section belong to one
    // we never saw the start of.
    if (pos != payload_start + 1) return false;
    pos = payload_start + 1 + pointer;
  }
  while (pos < kTsPacketSize) {
    if (packet[pos] == 0xFF) return true;
    uint32_t left = kTsPacketSize - pos;
    if (left < header_size) {
      std::memcpy(buffer_.data(), packet + pos, left);
      held_ = static_cast<uint16_t>(left);
      return true;
    }
    if (!ParseHeaderChecked(packet + pos, header_size)) return false;
    pos += header_size;
    left = kTsPacketSize - pos;
    if (remaining_length_ > left) {
      std::memcpy(buffer_.data(), packet + pos - header_size, header_size + left);
      held_ = static_cast<uint16_t>(header_size + left);
      return true;
    }
    if (!OnSection(packet + pos, remaining_length_)) return false;
    pos += remaining_length_;
  }
  return true;
}

// ---------------------------------------------------------------- PAT

PatProcessor::PatProcessor() : pmt_by_pid_(kTsPidCount, nullptr) { NewStamp(); }

void PatProcessor::NewStamp() { stamp_ = Mpeg2tsTransportStream::DrawStamp(); }

void PatProcessor::Reset() {
  ClearSection();
  transport_stream_id_ = 0;
  pmts_.clear();
  programs_.clear();
  std::fill(pmt_by_pid_.begin(), pmt_by_pid_.end(), nullptr);
  NewStamp();
  pat_seen_ = true;
}

bool PatProcessor::ParseHeader(const uint8_t* h) {
  if (h[0] != 0 || !SyntaxBitsValid(h)) return false;
  uint32_t length = SectionLength(h);
  if (length < 5) return false;
  remaining_length_ = static_cast<uint16_t>(length - 5);
  transport_stream_id_ = static_cast<uint16_t>((h[3] << 8) | h[4]);
  version_number_ = (h[5] >> 1) & 0x1F;
  section_number_ = h[6];
  return true;
}

void PatProcessor::SetPmt(uint16_t pid, std::unique_ptr<PmtProcessor> pmt) {
  pmt_by_pid_[pid] = pmt.get();
  pmts_[pid] = std::move(pmt);
}

bool PatProcessor::OnSection(const uint8_t* body, uint32_t size) {
  pat_seen_ = true;
  if (size % 4 != 0) return false;
  for (uint32_t at = 0; at + 4 < size; at += 4) {
    const uint16_t program = static_cast<uint16_t>((body[at] << 8) | body[at + 1]);
    if (program == 0) continue;
    const uint16_t pid = static_cast<uint16_t>(((body[at + 2] & 0x1F) << 8) | body[at + 3]);
    PmtProcessor* known = pmt_by_pid_[pid];
    if (known && known->GetProgramNumber() == program) {
      known->ClearExpiryPending();
      continue;
    }
    NewStamp();
    if (known) {
      auto old = programs_.find(known->GetProgramNumber());
      if (old != programs_.end() && old->second == pid) programs_.erase(old);
    } else {
      LogDebug("PMT found pid=%d", pid);
    }
    programs_[program] = pid;
    SetPmt(pid, std::make_unique<PmtProcessor>(program));
  }
  return true;
}

void PatProcessor::ExpirePmts() {
  if (!pat_seen_) return;
  for (auto it = pmts_.begin(); it != pmts_.end();) {
    PmtProcessor& pmt = *it->second;
    if (pmt.IsExpiryPending()) {
      LogDebug("PMT expired and removed pid=%d", it->first);
      NewStamp();
      auto program = programs_.find(pmt.GetProgramNumber());
      if (program != programs_.end() && program->second == it->first) programs_.erase(program);
      pmt_by_pid_[it->first] = nullptr;
      it = pmts_.erase(it);
      continue;
    }
    pmt.ExpireStreams();
    ++it;
  }
  pat_seen_ = false;
}

// ---------------------------------------------------------------- PMT

bool PmtProcessor::ParseHeader(const uint8_t* h) {
  table_id_ = h[0];
  if (table_id_ == 2 && !SyntaxBitsValid(h)) return false;
  uint32_t length = SectionLength(h);
  if (length < 9) return false;
  remaining_length_ = static_cast<uint16_t>(length - 9);
  if (table_id_ != 2) return true;
  section_program_number_ = static_cast<uint16_t>((h[3] << 8) | h[4]);
  version_number_ = (h[5] >> 1) & 0x1F;
  section_number_ = h[6];
  program_info_length_ = static_cast<uint16_t>(((h[10] & 0x0F) << 8) | h[11]);
  return remaining_length_ >= program_info_length_;
}

void PmtProcessor::ScanDescriptors(Mpeg2tsElementaryStream& stream, bool known, const uint8_t* loop, uint32_t length) {
  const Config& config = GetConfig();
  const bool klv = config.GetMaxForwardedKlvStreams() > 0;
  uint8_t code = 0;
  std::shared_ptr<Mpeg2tsDescriptor> language;
  std::shared_ptr<Mpeg2tsDescriptor> codec;
  const bool opus_before = stream.type_code == Mpeg2tsType::kOpus;
  bool opus = opus_before;
  uint32_t at = 0;
  while (length - at > 1) {
    const uint8_t tag = loop[at];
    const uint8_t size = loop[at + 1];
    if (at + 2u + size > length) break;
    const uint8_t* d = loop + at;
    const uint8_t* payload = d + 2;
    at += 2u + size;
    if (stream.stream_type == Mpeg2tsType::kPrivateData) {
      if (opus) {
        // Once a stream is Opus only its extension descriptor is looked at.
        if (tag == 0x7F && size >= 2 && payload[0] == 0x80) stream.codec_descriptor = MakeDescriptor(d);
        continue;
      }
      if (tag == 0x6A) {
        code = Mpeg2tsType::kAc3;
      } else if (tag == 0x7A || tag == 0xCC) {
        code = Mpeg2tsType::kEac3;
      } else if (tag == 0x05 && size == 4 && std::memcmp(payload, "Opus", 4) == 0) {
        code = Mpeg2tsType::kOpus;
        opus = true;
      } else if (tag == 0x0A && size >= 4) {
        language = MakeDescriptor(d);
      } else if (config.GetDvbSubtitlesProcessingEnabled() && tag == 0x59) {
        code = Mpeg2tsType::kDvbSubtitles;
        codec = MakeDescriptor(d);
        break;
      } else if (klv && tag == 0x05 && size == 4 && std::memcmp(payload, "KLVA", 4) == 0) {
        code = Mpeg2tsType::kKlv;
        break;
      }
    } else if (stream.stream_type == Mpeg2tsType::kMetadata) {
      if (!klv) break;
      if (tag != 0x26) continue;
      BitReader reader(payload, size);
      uint16_t application_format = 0;
      uint8_t format = 0;
      if (!reader.ReadU16(application_format)) break;
      if (application_format == 0xFFFF && !reader.SkipBits(32)) break;
      if (!reader.ReadByte(format)) break;
      if (format == 0xFF) {
        uint8_t id[4];
        if (!reader.ReadBytes(4, id)) break;
        if (std::memcmp(id, "KLVA", 4) == 0) {
          code = Mpeg2tsType::kKlv;
          break;
        }
      }
    } else if (tag == 0x0A && size >= 4) {
      language = MakeDescriptor(d);
      break;
    }
  }
  if (opus_before) return;
  if (!known) {
    stream.type_code = code;
    stream.language_descriptor = language;
    if (code == Mpeg2tsType::kDvbSubtitles) stream.codec_descriptor = codec;
    return;
  }
  if (stream.type_code != code) {
    stream.type_code = code;
    changed_ = true;
  }
  if (!SameDescriptor(stream.language_descriptor, language)) {
    stream.language_descriptor = language;
    changed_ = true;
  }
  if (code == Mpeg2tsType::kDvbSubtitles && !SameDescriptor(stream.codec_descriptor, codec)) {
    stream.codec_descriptor = codec;
    changed_ = true;
  }
}

bool PmtProcessor::OnSection(const uint8_t* body, uint32_t size) {
  if (table_id_ != 2) return true;
  expiry_pending_ = false;
  uint32_t pos = program_info_length_;
  while (pos + 5 + 4 <= size) {
    const uint8_t stream_type = body[pos];
    const uint16_t pid = static_cast<uint16_t>(((body[pos + 1] & 0x1F) << 8) | body[pos + 2]);
    const uint32_t es_length = ((body[pos + 3] & 0x0F) << 8) | body[pos + 4];
    auto found = streams_.find(pid);
    const bool known = found != streams_.end();
    if (!known) {
      Mpeg2tsElementaryStream stream;
      stream.pid = pid;
      stream.stream_type = stream_type;
      stream.program_number = section_program_number_;
      found = streams_.emplace(pid, std::move(stream)).first;
      changed_ = true;
    } else if (found->second.stream_type != stream_type || found->second.program_number != section_program_number_) {
      found->second.stream_type = stream_type;
      found->second.program_number = section_program_number_;
      changed_ = true;
    }
    found->second.orphan = false;
    if (pos + 5 + es_length <= size - 4) ScanDescriptors(found->second, known, body + pos + 5, es_length);
    pos += 5 + es_length;
  }
  return pos + 4 == size;
}

void PmtProcessor::ExpireStreams() {
  expiry_pending_ = true;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.orphan) {
      LogDebug("orphan stream discarded(pid=%d,type=%d)", it->first, it->second.stream_type);
      it = streams_.erase(it);
      changed_ = true;
      continue;
    }
    it->second.orphan = true;
    ++it;
  }
}

// ---------------------------------------------------------------- PES

StreamProcessor::StreamProcessor(const std::string* name, uint16_t pid, IMpeg2TSTransportListener* listener,
                                 uint64_t* held_total)
    : name_(name),
      pid_(pid),
      listener_(listener),
      held_total_(held_total),
      buffer_(std::make_unique<SocketBuffer>(kBufferStep, kBufferMax)) {}

StreamProcessor::~StreamProcessor() { *held_total_ -= buffer_->Size(); }

void StreamProcessor::ClearBuffer() {
  *held_total_ -= buffer_->Size();
  buffer_->Clear();
}

void StreamProcessor::DeliverPes() {
  if (buffer_->Size() > 0) {
    listener_->OnPesPacket(*name_, pid_, buffer_->Data(), buffer_->Size(), pts_, dts_, random_access_);
  }
  ClearBuffer();
}

bool StreamProcessor::AppendPayload(const uint8_t* bytes, uint32_t n) {
  if (payload_length_ > 0 && buffer_->Size() + int64_t{n} > payload_length_) {
    LogDebug("wrong PES packet size (%d) pid=%d", static_cast<int>(payload_length_), pid_);
    return false;
  }
  const uint64_t need = uint64_t{buffer_->Size()} + n;
  if (need <= buffer_->Capacity()) {
    // The common case once the buffer has grown: one copy, no checks more.
    if (n > 0) std::memcpy(buffer_->Data() + buffer_->Size(), bytes, n);
    buffer_->SetSize(static_cast<uint32_t>(need));
  } else {
    if (need <= kBufferMax) {
      // Grow geometrically: a large PES in 10 KiB steps would copy itself
      // over and over.
      buffer_->Reserve(std::min<uint64_t>(kBufferMax, std::max<uint64_t>(need, uint64_t{buffer_->Capacity()} * 2)));
    }
    if (!buffer_->Append(bytes, n)) {
      LogError("mpeg2ts_transport_stream: cannot allocate appropriate buffer");
      return false;
    }
  }
  *held_total_ += n;
  if (payload_length_ > 0 && buffer_->Size() == payload_length_) {
    DeliverPes();
    waiting_for_start_ = true;
  }
  return true;
}

bool StreamProcessor::OnPacket(bool pusi, bool random_access, const uint8_t* p, uint32_t start) {
  if (waiting_for_start_ && !pusi) return true;
  if (!pusi) return AppendPayload(p + start, kTsPacketSize - start);
  waiting_for_start_ = false;
  DeliverPes();
  if (start >= 180) {
    LogDebug("PES header MUST be in PUSI PES block pid=%d", pid_);
    return false;
  }
  random_access_ = random_access;
  pts_ = -1;
  dts_ = -1;
  const uint8_t* h = p + start;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return false;
  const uint32_t pes_length = (h[4] << 8) | h[5];
  if ((h[6] >> 6) != 2) {
    LogDebug("table_id not PES pid=%d, t_id=%d", pid_, h[6] >> 6);
    return false;
  }
  const uint32_t flags = h[7] >> 6;
  const uint32_t header_length = h[8];
  int32_t rest = static_cast<int32_t>(header_length);
  if (flags == 1) {
    LogDebug("not supported PTS flag pid=%d", pid_);
    return false;
  }
  uint32_t pos = start + 9;
  if (flags >= 2) {
    if (pos >= 184) {
      LogDebug("PTS MUST be in PUSI PES block pid=%d", pid_);
      return false;
    }
    if ((p[pos] >> 4) != flags) {
      LogDebug("wrong pes format(pts) %d", pid_);
      return false;
    }
    pts_ = static_cast<int64_t>(Mpeg2tsMux::ReadPesTimestamp(p + pos));
    pos += 5;
    rest -= 5;
    if (flags == 3) {
      if (pos >= 184) {
        LogDebug("DTS MUST be in PUSI PES block pid=%d", pid_);
        return false;
      }
      if ((p[pos] >> 4) != 1) {
        LogDebug("wrong pes format(dts) %d", pid_);
        return false;
      }
      dts_ = static_cast<int64_t>(Mpeg2tsMux::ReadPesTimestamp(p + pos));
      rest -= 5;
    }
    if (rest < 0) {
      LogDebug("wrong-negative pes header size pid=%d", pid_);
      return false;
    }
  }
  const uint32_t payload = start + 9 + header_length;
  if (payload > kTsPacketSize) {
    LogDebug("pes header must be in first block entirely pid=%d", pid_);
    return false;
  }
  payload_length_ = 0;
  if (pes_length != 0) {
    payload_length_ = int64_t{pes_length} - 3 - header_length;
    if (payload_length_ < 0) {
      LogDebug("wrong-negative pes size pid=%d", pid_);
      payload_length_ = 0;
      return false;
    }
    if (payload_length_ == 0) {
      // Nothing follows the header: there is nothing to deliver.
      waiting_for_start_ = true;
      return true;
    }
  }
  return AppendPayload(p + payload, kTsPacketSize - payload);
}

void StreamProcessor::Reset() {
  ClearBuffer();
  pts_ = -1;
  dts_ = -1;
  payload_length_ = 0;
  waiting_for_start_ = true;
}

void StreamProcessor::DropPending() {
  Reset();
  // Free the storage too: a PID that never ends its PES must not keep the
  // room it grew.
  buffer_ = std::make_unique<SocketBuffer>(kBufferStep, kBufferMax);
}

void StreamProcessor::Flush() {
  DeliverPes();
  listener_->OnPesEnd(*name_, pid_);
}

bool SCTE35SpliceInfoProcessor::OnPacket(bool pusi, bool, const uint8_t* p, uint32_t start) {
  // Sections are not reassembled; continuation packets carry nothing we use.
  if (!pusi || start + 1 >= kTsPacketSize) return true;
  listener_->OnSpliceInfoSection(*name_, pid_, p + start + 1, kTsPacketSize - start - 1);
  return true;
}

// ---------------------------------------------------------------- stream

uint64_t Mpeg2tsTransportStream::DrawStamp() { return g_stamp_counter.fetch_add(1); }

Mpeg2tsTransportStream::Mpeg2tsTransportStream() : processors_(kTsPidCount) {}

Mpeg2tsTransportStream::~Mpeg2tsTransportStream() { Destroy(); }

void Mpeg2tsTransportStream::Create(IMpeg2TSTransportListener* listener, const std::string& name, bool transient,
                                    const std::string& publisher_address) {
  name_ = name;
  listener_ = listener;
  transient_ = transient;
  publisher_address_ = publisher_address;
  update_requested_.store(true);
  restream_buffer_ = Mpeg2tsUDPSenderManager::Instance().GetRestreamBuffer(name);
  created_ = true;
  listener_notifies_ =
      listener_->OnTransportStreamOpened(name_, &update_requested_, transient_, &names_changed_, publisher_address_);
}

void Mpeg2tsTransportStream::Destroy() {
  if (!created_) return;
  created_ = false;
  listener_->OnTransportStreamClosed(name_, transient_);
  for (uint16_t pid : followed_) processors_[pid].reset();
  followed_.clear();
  pat_.Reset();
  for (auto& [name, entry] : restream_streams_) LiveStreamManager::GetInstance().unregisterStream(entry.first);
  restream_streams_.clear();
}

void Mpeg2tsTransportStream::AttachListener(IMpeg2TSTransportListener* listener) {
  update_requested_.store(true);
  stamp_ = 0;
  transient_ = false;
  for (uint16_t pid : followed_) processors_[pid].reset();
  followed_.clear();
  listener_ = listener;
  listener_notifies_ = listener_->OnTransportStreamOpened(name_, &update_requested_, false, &names_changed_, "");
}

bool Mpeg2tsTransportStream::TakeUpdateRequest() {
  if (!listener_notifies_) return true;
  return update_requested_.exchange(false);
}

void Mpeg2tsTransportStream::SyncRestreamNames() {
  std::set<std::string> names;
  listener_->GetRestreamNames(*this, names);
  for (const std::string& name : names) {
    if (restream_streams_.count(name)) continue;
    const size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    LiveStreamInfoPtr info = LiveStreamManager::GetInstance().registerStream(
        name.substr(0, slash), name.substr(slash + 1), 3, true, false, "", publisher_address_, "");
    LiveStreamInfo* live = AsLiveStreamInfo(info).get();
    if (info && live) restream_streams_[name] = {info, live};
  }
  for (auto it = restream_streams_.begin(); it != restream_streams_.end();) {
    if (names.count(it->first)) {
      ++it;
      continue;
    }
    LiveStreamManager::GetInstance().unregisterStream(it->second.first);
    it = restream_streams_.erase(it);
  }
  names_changed_.store(false);
}

void Mpeg2tsTransportStream::ProcessPacketHook(const uint8_t* packet) {
  if (restream_buffer_) restream_buffer_->AddPacket(packet);
  if (names_changed_.load(std::memory_order_acquire)) SyncRestreamNames();
  if (!restream_streams_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, entry] : restream_streams_) entry.second->PushMpegtsPacket(now, packet);
  }
}

bool Mpeg2tsTransportStream::ProcessPacket(const uint8_t* p) {
  activity_ = true;
  if (p[0] != 0x47) {
    activity_ = false;
    return false;
  }
  const bool pusi = (p[1] & 0x40) != 0;
  const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const uint32_t afc = (p[3] >> 4) & 3;
  bool random_access = false;
  uint32_t start = 4;
  if (afc & 2) {
    const uint32_t length = p[4];
    if (length != 0) random_access = (p[5] & 0x40) != 0;
    start = 5 + length;
    if (start > kTsPacketSize) {
      activity_ = false;
      return false;
    }
  }
  if (restream_buffer_ || !restream_streams_.empty() || names_changed_.load(std::memory_order_relaxed)) {
    ProcessPacketHook(p);
  }
  if (start == kTsPacketSize) return true;
  if ((p[3] >> 6) != 0) return true;
  if (pid == 0) {
    if (!pat_.ProcessPacket(pusi, p, start, PatProcessor::kHeaderSize)) {
      pat_.Reset();
      activity_ = false;
      return false;
    }
    return true;
  }
  if (PmtProcessor* pmt = pat_.FindPmt(pid)) {
    const bool ok = pmt->ProcessPacket(pusi, p, start, PmtProcessor::kHeaderSize);
    if (pmt->TakeChanged()) pat_.NewStamp();
    return ok;
  }
  if (pat_.GetStamp() != stamp_) {
    stamp_ = pat_.GetStamp();
    RebuildPrograms();
  } else if (listener_notifies_ ? (update_requested_.load(std::memory_order_relaxed) && update_requested_.exchange(false))
                                : listener_->WantsProgramUpdates(*this)) {
    RebuildPrograms();
  }
  IStreamProcessor* processor = processors_[pid].get();
  if (!processor) return true;
  if (!processor->OnPacket(pusi, random_access, p, start)) {
    processor->Reset();
    activity_ = false;
    return false;
  }
  if (held_total_ > kMaxPendingBytes) DropLargestPending();
  return true;
}

void Mpeg2tsTransportStream::DropLargestPending() {
  uint16_t largest = 0;
  uint32_t size = 0;
  for (uint16_t pid : followed_) {
    const uint32_t pending = processors_[pid]->GetPendingBytes();
    if (pending > size) {
      size = pending;
      largest = pid;
    }
  }
  if (size == 0) return;
  LogError("mpeg2ts_transport_stream: pending PES data over %llu bytes in %s, dropped %u bytes of pid=%d",
           static_cast<unsigned long long>(kMaxPendingBytes), name_.c_str(), size, largest);
  processors_[largest]->DropPending();
}

void Mpeg2tsTransportStream::RemoveProcessor(uint16_t pid) {
  processors_[pid].reset();
  followed_.erase(std::remove(followed_.begin(), followed_.end(), pid), followed_.end());
}

void Mpeg2tsTransportStream::RebuildPrograms() {
  const bool klv = GetConfig().GetMaxForwardedKlvStreams() > 0;
  Mpeg2tsTypeMap types;
  Mpeg2tsDescriptorMap codecs;
  Mpeg2tsDescriptorMap languages;
  for (const auto& [pmt_pid, pmt] : pat_.GetPmts()) {
    for (const auto& [pid, stream] : pmt->GetStreams()) {
      uint8_t type = stream.stream_type;
      if ((stream.stream_type == Mpeg2tsType::kPrivateData || (stream.stream_type == Mpeg2tsType::kMetadata && klv)) &&
          stream.type_code != 0) {
        type = stream.type_code;
      }
      types[pid] = type;
      if (stream.codec_descriptor) {
        codecs[pid] = stream.codec_descriptor;
      } else {
        codecs.erase(pid);
      }
      if (stream.language_descriptor) {
        languages[pid] = stream.language_descriptor;
      } else {
        languages.erase(pid);
      }
    }
  }
  Mpeg2tsPidSet selected;
  const Mpeg2tsExtraDescriptorMap extra;
  listener_->OnProgramsUpdated(*this, types, codecs, languages, extra, selected);
  for (size_t i = followed_.size(); i-- > 0;) {
    const uint16_t pid = followed_[i];
    if (!selected.count(pid)) RemoveProcessor(pid);
  }
  for (uint16_t pid : selected) {
    if (pid >= kTsPidCount || processors_[pid]) continue;
    auto type = types.find(pid);
    if (type == types.end()) continue;
    if (type->second == Mpeg2tsType::kScte35) {
      processors_[pid] = std::make_unique<SCTE35SpliceInfoProcessor>(&name_, pid, listener_);
    } else {
      processors_[pid] = std::make_unique<StreamProcessor>(&name_, pid, listener_, &held_total_);
    }
    followed_.insert(std::upper_bound(followed_.begin(), followed_.end(), pid), pid);
  }
}

void Mpeg2tsTransportStream::Flush() {
  for (size_t i = 0; i < followed_.size(); ++i) processors_[followed_[i]]->Flush();
}

void Mpeg2tsTransportStream::ExpirePrograms() {
  pat_.ExpirePmts();
  if (pat_.GetStamp() != stamp_) {
    stamp_ = pat_.GetStamp();
    RebuildPrograms();
  }
}

void Mpeg2tsTransportStream::GetProgramsInfo(Mpeg2tsProgramsInfo& info) const {
  const bool klv = GetConfig().GetMaxForwardedKlvStreams() > 0;
  info.stamp = pat_.GetStamp();
  info.programs.clear();
  for (const auto& [pmt_pid, pmt] : pat_.GetPmts()) {
    auto& streams = info.programs[pmt_pid];
    for (const auto& [pid, stream] : pmt->GetStreams()) {
      uint8_t type = stream.stream_type;
      if ((stream.stream_type == Mpeg2tsType::kPrivateData || (stream.stream_type == Mpeg2tsType::kMetadata && klv)) &&
          stream.type_code != 0) {
        type = stream.type_code;
      }
      streams[pid] = type;
    }
  }
}
