#include "mpegts/mpeg2ts_base_sender.h"

#include <algorithm>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"

namespace {

constexpr uint32_t kPacket = Mpeg2tsMux::kPacketSize;
constexpr uint32_t kProgramsPerPat = 42;
constexpr uint64_t kNoTime = ~0ull;
// A Process call ends after this many steps even when the rings still have
// items, so one busy output cannot keep its thread from the others.
constexpr int kMaxStepsPerProcess = 4096;
constexpr uint64_t kTicks27PerMs = 27000;

bool IsVideoItem(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::AvcInterFrame:
    case RtmpBufferItemType::HevcInterFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
    case RtmpBufferItemType::Mpeg2VideoFrame:
      return true;
    default:
      return false;
  }
}

bool IsAudioItem(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AudioFrame || type == RtmpBufferItemType::Ac3Frame ||
         type == RtmpBufferItemType::Eac3Frame || type == RtmpBufferItemType::OpusFrame;
}

int64_t ElapsedMs(Mpeg2tsBaseSender::Clock::time_point now, Mpeg2tsBaseSender::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

uint8_t Mpeg2tsSenderVideoType(const RtmpStreamBuffer& ring) {
  if (ring.IsVideoAvc()) return 0x1B;
  if (ring.IsVideoHevc()) return 0x24;
  if (ring.IsVideoMpeg2()) return 0x02;
  return 0;
}

uint8_t Mpeg2tsSenderAudioType(const RtmpStreamBuffer& ring) {
  if (ring.IsAudioMp3()) return 0x03;
  if (ring.IsAudioAc3()) return 0x81;
  if (ring.IsAudioEac3()) return 0x87;
  if (ring.IsAudioAac()) return 0x0F;
  if (ring.IsAudioOpus()) return Mpeg2tsMux::kOpusAudioType;
  return 0;
}

// ------------------------------------------------------------ stream state

Mpeg2tsSenderStreamState::Mpeg2tsSenderStreamState(RtmpStreamBufferPtr ring, uint16_t pmt, uint16_t video,
                                                   uint16_t audio)
    : buffer(std::move(ring)), pmtPid(pmt), videoPid(video), audioPid(audio) {
  if (buffer) buffer->EnableMpeg2VideoItems();
}

Mpeg2tsSenderStreamState::~Mpeg2tsSenderStreamState() {
  if (!publishedDescription.empty() && buffer) {
    LogVerbose("stopped publishing stream='%s/%s' %s", buffer->GetApp().c_str(), buffer->GetStream().c_str(),
               publishedDescription.c_str());
  }
}

// ------------------------------------------------------------ construction

Mpeg2tsBaseSender::Mpeg2tsBaseSender(const Mpeg2tsOutputSettings& settings, const StreamMap& streams,
                                     Mpeg2tsUDPSenderManager* manager)
    : settings_(settings),
      output_(102400, kOutputMaximum),
      psiBuffer_(kPacket, 342 * kPacket),
      sdtBuffer_(kPacket, 171 * kPacket),
      manager_(manager != nullptr ? manager : &Mpeg2tsUDPSenderManager::Instance()) {
  const Clock::time_point now = Clock::now();
  lastPatPmtTime_ = lastSdtTime_ = lastBitrateTime_ = now;
  const Config& config = GetConfig();
  scte35Enabled_ = config.GetScte35ProcessingEnabled();
  dvbSubtitlesEnabled_ = config.GetDvbSubtitlesProcessingEnabled();
  maxKlvStreams_ = config.GetMaxForwardedKlvStreams() > 0 ? uint32_t(config.GetMaxForwardedKlvStreams()) : 0;
  klvEnabled_ = config.GetMaxForwardedKlvStreams() != 0;

  if (!settings_.cam.empty()) {
    restreamBuffer_ = manager_->GetRestreamBuffer(settings_.cam, true);
    return;
  }
  std::set<uint16_t> used;
  for (const Mpeg2tsOutputSource& source : settings_.src) {
    if (HasExtraStreams()) used.insert({source.pmt_pid, source.v_pid, source.a_pid});
    const std::string name = source.app + "/" + source.stream;
    auto registered = streams.find(name);
    if (registered != streams.end() && registered->second) {
      streams_[name] = MakeStream(source, registered->second);
    } else {
      pendingPrograms_.push_back({source.pmt_pid, source.program_number,
                                  {source.service_type, source.provider_name, source.service_name}});
    }
  }
  if (!streams_.empty()) {
    if (HasExtraStreams()) AssignExtraPids(used);
    BuildPrograms();
  }
}

Mpeg2tsBaseSender::~Mpeg2tsBaseSender() = default;

std::unique_ptr<Mpeg2tsSenderStreamState> Mpeg2tsBaseSender::MakeStream(const Mpeg2tsOutputSource& source,
                                                                        const RtmpStreamBufferPtr& ring) const {
  auto state = std::make_unique<Mpeg2tsSenderStreamState>(ring, source.pmt_pid, source.v_pid, source.a_pid);
  state->programNumber = source.program_number;
  state->service = {source.service_type, source.provider_name, source.service_name};
  return state;
}

bool Mpeg2tsBaseSender::IsIdle() const {
  if (!settings_.cam.empty()) return !restreamBuffer_ || restreamBuffer_->IsClosed();
  return streams_.empty();
}

// ------------------------------------------------------------ settings

bool Mpeg2tsBaseSender::ApplySettings(const Mpeg2tsOutputSettings& settings, const StreamMap& streams) {
  // The send mode and the rendezvous address decide how the socket was
  // opened, so a change of either needs a new socket just like a new target.
  if (settings.ip != settings_.ip || settings.port != settings_.port || settings.ttl != settings_.ttl ||
      settings.local_ip != settings_.local_ip || settings.local_port != settings_.local_port ||
      settings.parameters != settings_.parameters || settings.cam != settings_.cam ||
      settings.send_mode != settings_.send_mode || settings.rendezvous_ip != settings_.rendezvous_ip ||
      settings.rendezvous_port != settings_.rendezvous_port) {
    state_ = kMpeg2tsSenderFailed;
    LogDebug("settings changed for %s:%d", settings_.ip.c_str(), settings_.port);
    return false;
  }
  if (!settings_.cam.empty()) return true;
  bool same_sources = settings.src.size() == settings_.src.size();
  for (size_t i = 0; same_sources && i < settings.src.size(); ++i) {
    same_sources = settings.src[i].Equals(settings_.src[i]);
  }
  if (!same_sources) settings_.src = settings.src;

  pendingPrograms_.clear();
  std::set<std::string> names;
  std::set<uint16_t> used;
  for (const Mpeg2tsOutputSource& source : settings_.src) {
    const std::string name = source.app + "/" + source.stream;
    names.insert(name);
    if (HasExtraStreams()) used.insert({source.pmt_pid, source.v_pid, source.a_pid});
    auto registered = streams.find(name);
    auto held = streams_.find(name);
    if (registered == streams.end() || !registered->second) {
      if (held != streams_.end()) {
        streams_.erase(held);
        psiChanged_ = true;
      }
      pendingPrograms_.push_back({source.pmt_pid, source.program_number,
                                  {source.service_type, source.provider_name, source.service_name}});
      continue;
    }
    if (held == streams_.end()) {
      streams_[name] = MakeStream(source, registered->second);
      psiChanged_ = true;
      continue;
    }
    Mpeg2tsSenderStreamState& state = *held->second;
    if (state.buffer == registered->second) {
      const RtmpStreamBuffer& ring = *state.buffer;
      if (state.videoStreamType != Mpeg2tsSenderVideoType(ring) ||
          (state.audioStreamType == 0 && (ring.IsAudioMp3() || ring.IsAudioAac()))) {
        psiChanged_ = true;
      }
      continue;
    }
    // Registered again: a fresh state on the new ring, same PIDs, and the
    // publishing log keeps its pairing.
    std::string published = std::move(state.publishedDescription);
    state.publishedDescription.clear();
    held->second = MakeStream(source, registered->second);
    held->second->publishedDescription = std::move(published);
    psiChanged_ = true;
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (names.count(it->first) == 0) {
      it = streams_.erase(it);
      psiChanged_ = true;
    } else {
      ++it;
    }
  }
  if (HasExtraStreams()) AssignExtraPids(used);
  return true;
}

void Mpeg2tsBaseSender::AssignExtraPids(std::set<uint16_t>& used) {
  uint32_t search = 1000;
  auto find_free = [&]() -> uint16_t {
    for (uint32_t pid = search; pid <= 2000; ++pid) {
      if (used.count(uint16_t(pid)) == 0) return uint16_t(pid);
    }
    return 0;
  };
  for (auto& [name, stream] : streams_) {
    const char* app = stream->buffer->GetApp().c_str();
    const char* name_stream = stream->buffer->GetStream().c_str();
    if (scte35Enabled_) {
      const uint16_t pid = find_free();
      if (pid != stream->scte35Pid) {
        stream->scte35Pid = pid;
        stream->scte35Continuity = 0;
        LogDebug("scte35_pid=%d assigned for stream=[%s/%s] sending to %s:%d", pid, app, name_stream,
                 settings_.ip.c_str(), settings_.port);
      }
      if (stream->scte35Pid == 0) return;
      used.insert(pid);
      search = pid + 1u;
    }
    if (dvbSubtitlesEnabled_) {
      const uint16_t pid = find_free();
      if (pid != stream->subtitlePid) {
        stream->subtitlePid = pid;
        stream->subtitleContinuity = 0;
        LogDebug("subtitle_pid=%d assigned for stream=[%s/%s] sending to %s:%d", pid, app, name_stream,
                 settings_.ip.c_str(), settings_.port);
      }
      if (stream->subtitlePid == 0) return;
      used.insert(pid);
      search = pid + 1u;
    }
    if (klvEnabled_) {
      for (uint32_t i = 0; i < maxKlvStreams_; ++i) {
        const uint16_t pid = find_free();
        if (pid == 0) {
          if (stream->klvPids.size() > i) stream->klvPids.resize(i);
          break;
        }
        bool changed = false;
        if (i < stream->klvPids.size()) {
          if (stream->klvPids[i].first != pid) {
            stream->klvPids[i] = {pid, 0};
            changed = true;
          }
        } else {
          stream->klvPids.emplace_back(pid, 0);
          changed = true;
        }
        used.insert(pid);
        search = pid + 1u;
        if (changed) {
          LogDebug("klv metadata pid=%d assigned for stream=[%s/%s] sending to %s:%d", pid, app, name_stream,
                   settings_.ip.c_str(), settings_.port);
        }
      }
    }
  }
}

// ------------------------------------------------------------ program tables

bool Mpeg2tsBaseSender::BuildPrograms() {
  const uint64_t count = streams_.size() + pendingPrograms_.size();
  const uint64_t packets = (count + kProgramsPerPat - 1) / kProgramsPerPat + count;
  if (packets * kPacket > psiBuffer_.MaxSize() || !psiBuffer_.Reserve(packets * kPacket)) {
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  // The maximum-bitrate descriptors only ever grow: carry them over.
  std::map<uint16_t, uint32_t> old_rates;
  for (const Mpeg2tsOutputProgram& program : programs_) {
    old_rates[program.pmt_pid] = program.max_bitrate;
    for (const auto& video : program.video) old_rates[video.pid] = video.max_bitrate;
    for (const auto& audio : program.audio) old_rates[audio.pid] = audio.max_bitrate;
  }
  auto old_rate = [&](uint16_t pid) {
    auto it = old_rates.find(pid);
    return it != old_rates.end() ? it->second : 0u;
  };

  std::map<uint16_t, Mpeg2tsOutputProgram> by_pid;
  std::set<uint16_t> used_numbers;
  auto program_for = [&](uint16_t pmt_pid, uint16_t number, const Mpeg2tsOutputService& service,
                         std::map<uint16_t, Mpeg2tsOutputService>& services) -> Mpeg2tsOutputProgram& {
    auto it = by_pid.find(pmt_pid);
    if (it != by_pid.end()) return it->second;
    Mpeg2tsOutputProgram& program = by_pid[pmt_pid];
    program.pmt_pid = pmt_pid;
    program.program_number = number;
    program.max_bitrate = old_rate(pmt_pid);
    if (number != 0) used_numbers.insert(number);
    services[pmt_pid] = service;
    return program;
  };
  std::map<uint16_t, Mpeg2tsOutputService> program_services;

  for (auto& [name, stream] : streams_) {
    const RtmpStreamBuffer& ring = *stream->buffer;
    RtmpBufferItemPtr metadata, audio_header, video_header;
    ring.GetSequenceHeaders(metadata, audio_header, video_header);
    Mpeg2tsOutputProgram& program =
        program_for(stream->pmtPid, stream->programNumber, stream->service, program_services);

    stream->videoConfigSize = 0;
    // Kept even when 0, so that a stream that lost its video does not look
    // changed at every step.
    stream->videoStreamType = Mpeg2tsSenderVideoType(ring);
    if (stream->videoStreamType != 0) {
      if (video_header && video_header->GetExtraDataSize() > 0) {
        if (video_header->GetExtraDataSize() > sizeof(stream->videoConfig)) {
          state_ = kMpeg2tsSenderFailed;
          return false;
        }
        std::memcpy(stream->videoConfig, video_header->GetExtraData(), video_header->GetExtraDataSize());
        stream->videoConfigSize = video_header->GetExtraDataSize();
      }
      program.video.push_back({stream->videoStreamType, stream->videoPid, old_rate(stream->videoPid)});
    }

    stream->audioStreamType = Mpeg2tsSenderAudioType(ring);
    if (stream->audioStreamType != 0) {
      Mpeg2tsSenderAudioStream audio;
      audio.stream_type = stream->audioStreamType;
      audio.pid = stream->audioPid;
      audio.max_bitrate = old_rate(stream->audioPid);
      if (stream->audioStreamType == 0x0F && audio_header) {
        audio_header->GetAudioConfig(stream->aacObjectType, stream->aacSamplingIndex, stream->aacChannelConfig);
        if (stream->aacObjectType == 5) stream->aacObjectType = 2;
      }
      if (stream->audioStreamType == Mpeg2tsMux::kOpusAudioType) {
        if (!stream->opusDescriptor) {
          RtmpBufferItemPtr head = ring.GetOpusHeader();
          stream->opusDescriptor = head ? MakeOpusMpeg2tsDescriptor(head->GetPayload(), head->GetPayloadSize())
                                        : MakeOpusMpeg2tsDescriptor(nullptr, 0);
        }
        audio.opus_descriptor = stream->opusDescriptor;
      }
      ring.GetMpeg2tsDescriptorIfChanged(stream->audioDescriptor, stream->audioDescriptorVersion);
      audio.general_descriptor = stream->audioDescriptor;
      program.audio.push_back(std::move(audio));
    }

    if (stream->scte35Pid != 0 && ring.HasSpliceInfo()) {
      program.scte35.push_back({Mpeg2tsMux::kScte35StreamType, stream->scte35Pid, nullptr});
      stream->scte35Listed = true;
    }
    if (stream->subtitlePid != 0) {
      if (!stream->subtitleDescriptor) stream->subtitleDescriptor = ring.GetSubtitleDescriptor();
      if (stream->subtitleDescriptor) {
        program.private_data.push_back(
            {Mpeg2tsMux::kPrivateDataStreamType, stream->subtitlePid, stream->subtitleDescriptor});
      }
    }
    if (klvEnabled_) {
      const std::set<int> ids = ring.GetKlvStreams();
      stream->klvCount = ids.size();
      for (int id : ids) {
        if (id >= 0 && size_t(id) < stream->klvPids.size()) {
          program.klv.push_back({Mpeg2tsMux::kPrivateDataStreamType, stream->klvPids[size_t(id)].first, nullptr});
        }
      }
    }
  }
  for (const Mpeg2tsPendingProgram& pending : pendingPrograms_) {
    program_for(pending.pmtPid, pending.programNumber, pending.service, program_services);
  }

  programs_.clear();
  programs_.reserve(by_pid.size());
  for (auto& [pid, program] : by_pid) programs_.push_back(std::move(program));

  uint32_t counter = 1;
  for (Mpeg2tsOutputProgram& program : programs_) {
    if (program.program_number != 0) continue;
    while (used_numbers.count(uint16_t(counter)) != 0) {
      if (++counter > 65535) {
        state_ = kMpeg2tsSenderFailed;
        return false;
      }
    }
    if (counter > 65535) {
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    program.program_number = uint16_t(counter++);
  }

  Mpeg2tsSdtServices services;
  for (const Mpeg2tsOutputProgram& program : programs_) {
    const Mpeg2tsOutputService& service = program_services[program.pmt_pid];
    if (service.service_type != 0 || !service.provider_name.empty() || !service.service_name.empty()) {
      services[program.program_number] = service;
    }
  }
  if (services != services_) {
    services_ = std::move(services);
    sdtChanged_ = true;
  }
  return true;
}

bool Mpeg2tsBaseSender::WriteProgramTables() {
  psiBuffer_.Clear();
  const uint64_t count = programs_.size();
  const uint64_t packets = (count + kProgramsPerPat - 1) / kProgramsPerPat + count;
  if (!psiBuffer_.Reserve(packets * kPacket)) return false;
  const uint8_t version = psiVersion_;
  const uint16_t tsid = settings_.transport_stream_id != 0 ? settings_.transport_stream_id : 1;
  const bool count_bytes = GetConfig().GetMpegtsSenderMaxBitrateDesc();
  try {
    uint32_t position = Mpeg2tsMux::WritePat(psiBuffer_.Data(), psiBuffer_.Capacity(), patContinuity_, tsid,
                                             psiVersion_, psiChanged_, programs_);
    for (const Mpeg2tsOutputProgram& program : programs_) {
      const uint32_t written = Mpeg2tsMux::WritePmts(psiBuffer_.Data() + position,
                                                     psiBuffer_.Capacity() - position, pmtContinuity_, version,
                                                     program);
      if (count_bytes) CountPidBytes(program.pmt_pid, written);
      position += written;
    }
    psiBuffer_.SetSize(position);
  } catch (const BaseMPEG2TSException&) {
    psiBuffer_.Clear();
    return false;
  }
  pmtContinuity_ = (pmtContinuity_ + 1) & 0x0F;
  return true;
}

bool Mpeg2tsBaseSender::WriteServiceTable() {
  sdtBuffer_.Clear();
  if (!sdtBuffer_.Reserve(uint64_t(services_.size()) * kPacket)) return false;
  const uint16_t tsid = settings_.transport_stream_id != 0 ? settings_.transport_stream_id : 1;
  const uint16_t onid = settings_.original_network_id != 0 ? settings_.original_network_id : 1;
  try {
    // The writer moves the counter once per packet: every SDT packet is a
    // packet of PID 0x11 and a demuxer checks them in sequence.
    const uint32_t written = Mpeg2tsMux::WriteSdt(sdtBuffer_.Data(), sdtBuffer_.Capacity(), sdtContinuity_, tsid,
                                                  sdtVersion_, sdtChanged_, onid, services_);
    sdtBuffer_.SetSize(written);
  } catch (const BaseMPEG2TSException&) {
    sdtBuffer_.Clear();
    return false;
  }
  return true;
}

void Mpeg2tsBaseSender::CountPidBytes(uint16_t pid, uint64_t bytes) {
  if (!GetConfig().GetMpegtsSenderMaxBitrateDesc()) return;
  pidBytes_[pid] += bytes;
}

void Mpeg2tsBaseSender::UpdateMaxBitrates() {
  auto take = [this](uint16_t pid) -> uint64_t {
    auto it = pidBytes_.find(pid);
    return it != pidBytes_.end() ? it->second : 0;
  };
  for (Mpeg2tsOutputProgram& program : programs_) {
    uint64_t total = take(program.pmt_pid);
    for (auto& video : program.video) {
      const uint64_t bytes = take(video.pid);
      total += bytes;
      video.max_bitrate = std::max<uint64_t>(video.max_bitrate, std::min<uint64_t>(bytes / 10, UINT32_MAX));
    }
    for (auto& audio : program.audio) {
      const uint64_t bytes = take(audio.pid);
      total += bytes;
      audio.max_bitrate = std::max<uint64_t>(audio.max_bitrate, std::min<uint64_t>(bytes / 10, UINT32_MAX));
    }
    program.max_bitrate = std::max<uint64_t>(program.max_bitrate, std::min<uint64_t>(total / 10, UINT32_MAX));
  }
  pidBytes_.clear();
}

// ------------------------------------------------------------ processing

uint64_t Mpeg2tsBaseSender::GetClock27MHz() const {
  const uint64_t rate = settings_.mux_rate > 0 ? uint64_t(settings_.mux_rate) : 1;
  return (bytesOut_ * 216000 + 2376000) / rate + initialDts_ * 300;
}

void Mpeg2tsBaseSender::Process() {
  for (int step = 0; step < kMaxStepsPerProcess; ++step) {
    state_ = kMpeg2tsSenderRunning;
    if (!SendPending()) {
      state_ = kMpeg2tsSenderFailed;
      return;
    }
    if (state_ != kMpeg2tsSenderRunning) return;
    if (!MuxStep()) {
      state_ = kMpeg2tsSenderFailed;
      return;
    }
    if (state_ == kMpeg2tsSenderWaiting) continue;
    if (state_ == kMpeg2tsSenderRunning && !DisableWriteEvents()) state_ = kMpeg2tsSenderFailed;
    return;
  }
  // Out of steps with items left: Running, so the thread comes back soon.
  state_ = kMpeg2tsSenderRunning;
}

bool Mpeg2tsBaseSender::AppendTables(SocketBuffer& tables) {
  if (!output_.AppendBuffer(tables)) return false;
  if (cbrActive_) bytesOut_ += tables.Size();
  state_ = kMpeg2tsSenderWaiting;
  return true;
}

bool Mpeg2tsBaseSender::MuxStep() {
  if (!settings_.cam.empty()) return RestreamStep();
  if (settings_.mux_rate < 1) cbrActive_ = false;
  const Config& config = GetConfig();
  const int64_t pat_interval = config.GetMpeg2tsPatPmtMsecInterval();
  const int64_t sdt_interval = config.GetMpeg2tsSdtMsecInterval();
  const bool bitrates = config.GetMpegtsSenderMaxBitrateDesc();
  bool pat_due = false;
  bool sdt_due = false;
  if (!psiChanged_) {
    if (cbrActive_) {
      const uint64_t now = GetClock27MHz();
      if (lastPatPmtClock_ == 0 || (now - lastPatPmtClock_) / kTicks27PerMs >= uint64_t(pat_interval)) {
        pat_due = true;
        lastPatPmtClock_ = now;
      }
      if (!services_.empty() &&
          (lastSdtClock_ == 0 || (now - lastSdtClock_) / kTicks27PerMs >= uint64_t(sdt_interval))) {
        sdt_due = true;
        lastSdtClock_ = now;
      }
      if (bitrates && (now - lastBitrateClock_) / kTicks27PerMs > 9999) {
        UpdateMaxBitrates();
        lastBitrateClock_ = now;
      }
    } else {
      const Clock::time_point now = Clock::now();
      const int64_t pat_elapsed = ElapsedMs(now, lastPatPmtTime_);
      if (pat_elapsed < 0 || pat_elapsed >= pat_interval) {
        pat_due = true;
        lastPatPmtTime_ = now;
      }
      const int64_t sdt_elapsed = ElapsedMs(now, lastSdtTime_);
      if (!services_.empty() && (sdt_elapsed < 0 || sdt_elapsed >= sdt_interval)) {
        sdt_due = true;
        lastSdtTime_ = now;
      }
      const int64_t bitrate_elapsed = ElapsedMs(now, lastBitrateTime_);
      if (bitrates && (bitrate_elapsed < 0 || bitrate_elapsed > 9999)) {
        UpdateMaxBitrates();
        lastBitrateTime_ = now;
      }
    }
  }

  RtmpBufferItemPtr item;
  Mpeg2tsSenderStreamState* stream = nullptr;
  bool is_video = false;
  const bool have_item = ReadNextItem(item, stream, is_video);

  if (psiChanged_ && !BuildPrograms()) return false;
  if (cbrActive_) {
    uint64_t tables = 0;
    if (psiChanged_ || pat_due) tables += programs_.size() + programs_.size() / 42 + 1;
    if (sdtChanged_ || sdt_due) tables += services_.size();
    const uint64_t packets = tables + (have_item ? item->GetSize() / Mpeg2tsMux::kPayloadRoom + 2 : 0);
    // A PES that opens with its own PCR needs none in front of it, unless
    // tables go first.
    const Mpeg2tsSenderStreamState* own = have_item && tables == 0 ? stream : nullptr;
    if (packets > 0 && !QueuePcrsDueWithin(own, packets, is_video)) return false;
  }
  if (psiChanged_ || pat_due) {
    if (!WriteProgramTables() || !AppendTables(psiBuffer_)) return false;
    psiChanged_ = false;
  }
  if (sdtChanged_ || sdt_due) {
    if (!WriteServiceTable() || !AppendTables(sdtBuffer_)) return false;
    sdtChanged_ = false;
  }
  if (!have_item) return PaceOutput();

  if (!description_.empty() && stream->publishedDescription.empty()) {
    LogVerbose("start publishing stream='%s/%s' %s", stream->buffer->GetApp().c_str(),
               stream->buffer->GetStream().c_str(), description_.c_str());
    stream->publishedDescription = description_;
  }
  const RtmpBufferItemType type = item->GetType();
  if (type != RtmpBufferItemType::SpliceInfo && type != RtmpBufferItemType::Subtitle &&
      item->GetTimestamp() != kNoTime) {
    uint32_t timescale = is_video ? stream->buffer->GetVideoTimescale() : stream->buffer->GetAudioTimescale();
    if (type == RtmpBufferItemType::Mpeg2VideoKeyFrame || type == RtmpBufferItemType::Mpeg2VideoFrame) {
      timescale = 90000;
    }
    lastDts_ = int64_t(Mpeg2tsMux::ToTicks90k(item->GetTimestamp(), timescale) & 0x7FFFFFFFFFFFFFFFull);
    if (!cbrActive_ && settings_.mux_rate > 0) {
      cbrActive_ = true;
      bytesOut_ = 0;
      initialDts_ = uint64_t(lastDts_);
    }
  }
  if (!WriteItem(*stream, *item, is_video)) return false;
  return PaceOutput();
}

bool Mpeg2tsBaseSender::QueuePcrsDueWithin(const Mpeg2tsSenderStreamState* writer, uint64_t packets,
                                           bool is_video) {
  // The packets of a step's tables and item carry no PCR (beyond the first
  // packet of the PCR stream's own PES), so a PCR that would fall due while
  // they go out is sent in front of them: the gap stays within the interval
  // plus one packet.
  const uint64_t rate = uint64_t(settings_.mux_rate);
  const uint64_t horizon = packets * kPacket * 216000 / rate;
  const uint64_t pcr_interval = uint64_t(GetConfig().GetMpeg2tsPcrRetransmitMsecInterval()) * kTicks27PerMs;
  for (auto& [name, stream] : streams_) {
    const bool own_pcr = stream.get() == writer && (is_video || stream->videoStreamType == 0);
    if (own_pcr || stream->lastPcrClock == 0) continue;
    const uint64_t now = GetClock27MHz();
    if (stream->lastPcrClock <= now && now + horizon - stream->lastPcrClock < pcr_interval) continue;
    if (!output_.Reserve(uint64_t(output_.Size()) + kPacket)) {
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    const bool video = stream->videoStreamType != 0;
    AppendPcrPacket(video ? stream->videoPid : stream->audioPid,
                    video ? stream->videoContinuity : stream->audioContinuity, now);
    stream->lastPcrClock = now;
    bytesOut_ += kPacket;
    state_ = kMpeg2tsSenderWaiting;
  }
  return true;
}

bool Mpeg2tsBaseSender::WriteItem(Mpeg2tsSenderStreamState& stream, const RtmpBufferItem& item, bool is_video) {
  const RtmpBufferItemType type = item.GetType();
  uint64_t room = uint64_t(output_.Size()) + 2ull * item.GetSize() + 376;
  // A small key frame behind large parameter sets still needs the prefix.
  if (is_video) room += 2ull * stream.videoConfigSize;
  if (room > output_.MaxSize() || !output_.Reserve(room)) {
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  uint8_t* const out = output_.Data();
  const uint32_t capacity = output_.Capacity();
  const uint32_t start = output_.Size();
  uint32_t position = start;
  uint16_t charged = stream.pmtPid;
  const bool cbr = cbrActive_;
  const uint32_t rate = settings_.mux_rate > 0 ? uint32_t(std::min<int64_t>(settings_.mux_rate, UINT32_MAX)) : 0;
  const uint64_t pcr_interval = uint64_t(GetConfig().GetMpeg2tsPcrRetransmitMsecInterval()) * kTicks27PerMs;
  const uint64_t timestamp = item.GetTimestamp();
  const int64_t composition = int64_t(item.GetCompositionOffset());

  try {
    if (type == RtmpBufferItemType::SpliceInfo) {
      const uint32_t size = item.GetSize();
      if (size > 183) {
        LogError("[SCTE35] max splice info size exceeded for [%s/%s] sending to %s:%d frame_size=%u",
                 stream.buffer->GetApp().c_str(), stream.buffer->GetStream().c_str(), settings_.ip.c_str(),
                 settings_.port, size);
        state_ = kMpeg2tsSenderFailed;
        return false;
      }
      if (stream.scte35Pid == 0) return true;
      Mpeg2tsMux::WriteSpliceInfo(out, capacity, position, item.GetData(), size, stream.scte35Continuity,
                                  stream.scte35Pid);
    } else if (type == RtmpBufferItemType::Subtitle) {
      const uint8_t* data = item.GetData();
      const uint32_t size = item.GetSize();
      if (stream.subtitlePid == 0 || size < 2 || uint32_t(data[1]) + 2 > size) return true;
      const uint32_t skip = uint32_t(data[1]) + 2;
      Mpeg2tsMux::WriteSubtitlePes(out, capacity, position, data + skip, size - skip, stream.subtitleContinuity,
                                   stream.subtitlePid, timestamp + uint64_t(composition), timestamp);
    } else if (type == RtmpBufferItemType::Klv) {
      const uint8_t* data = item.GetData();
      const uint32_t size = item.GetSize();
      if (size < 2 || data[0] >= stream.klvPids.size()) return true;
      auto& [pid, continuity] = stream.klvPids[data[0]];
      Mpeg2tsMux::WriteKlvPes(out, capacity, position, data + 1, size - 1, continuity, pid,
                              timestamp + uint64_t(composition), timestamp);
    } else if (is_video) {
      if (stream.videoStreamType == 0 || item.GetSize() <= item.GetHeaderSize()) return true;
      const uint8_t* payload = item.GetPayload();
      const uint32_t size = item.GetPayloadSize();
      charged = stream.videoPid;
      const uint32_t timescale = stream.buffer->GetVideoTimescale();
      const uint8_t* prefix = stream.videoConfigSize > 0 ? stream.videoConfig : nullptr;
      uint64_t pcr = GetClock27MHz();
      switch (type) {
        case RtmpBufferItemType::AvcKeyFrame:
        case RtmpBufferItemType::AvcInterFrame:
        case RtmpBufferItemType::HevcKeyFrame:
        case RtmpBufferItemType::HevcInterFrame: {
          const bool hevc =
              type == RtmpBufferItemType::HevcKeyFrame || type == RtmpBufferItemType::HevcInterFrame;
          const bool key = type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::HevcKeyFrame;
          const uint8_t* key_prefix = key ? prefix : nullptr;
          const uint32_t key_prefix_size = key ? stream.videoConfigSize : 0;
          if (cbr) {
            (hevc ? Mpeg2tsMux::WriteHevcPes27MHz : Mpeg2tsMux::WriteAvcPes27MHz)(
                out, capacity, position, payload, size, stream.videoContinuity, stream.videoPid, key, timestamp,
                composition, timescale, key_prefix, key_prefix_size, pcr, pcr_interval, rate);
          } else {
            (hevc ? Mpeg2tsMux::WriteHevcPes : Mpeg2tsMux::WriteAvcPes)(
                out, capacity, position, payload, size, stream.videoContinuity, stream.videoPid, key, timestamp,
                composition, timescale, key_prefix, key_prefix_size, false);
          }
          break;
        }
        default: {
          // MPEG-2 video items carry 90 kHz times.
          const bool key = type == RtmpBufferItemType::Mpeg2VideoKeyFrame;
          const uint64_t dts = timestamp;
          const uint64_t pts = timestamp + uint64_t(composition);
          if (cbr) {
            Mpeg2tsMux::WritePes27MHz(out, capacity, position, payload, size, stream.videoContinuity,
                                      stream.videoPid, true, key, pts, dts, pcr, pcr_interval, rate);
          } else {
            Mpeg2tsMux::WritePes(out, capacity, position, payload, size, stream.videoContinuity, stream.videoPid,
                                 true, key, true, pts, dts);
          }
          break;
        }
      }
      if (cbr) stream.lastPcrClock = pcr;
    } else {
      if (stream.audioStreamType == 0) return true;
      charged = stream.audioPid;
      const uint8_t* payload = item.GetPayload();
      const uint32_t size = item.GetPayloadSize();
      const uint32_t timescale = stream.buffer->GetAudioTimescale();
      const bool with_pcr = stream.videoStreamType == 0;
      const uint64_t pcr = GetClock27MHz();
      const uint64_t* pcr_pointer = cbr ? &pcr : nullptr;
      uint8_t prefix[64];
      uint32_t prefix_length = 0;
      if (stream.audioStreamType == 0x0F) {
        if (size == 0) return true;
        const uint32_t length = size + 7;
        prefix[0] = 0xFF;
        prefix[1] = 0xF1;
        prefix[2] = uint8_t(((stream.aacObjectType - 1) << 6) | ((stream.aacSamplingIndex & 0x0F) << 2) |
                            ((stream.aacChannelConfig >> 2) & 1));
        prefix[3] = uint8_t((stream.aacChannelConfig << 6) | ((length >> 11) & 0x03));
        prefix[4] = uint8_t(length >> 3);
        prefix[5] = uint8_t((length << 5) | 0x1F);
        prefix[6] = 0xFC;
        prefix_length = 7;
        // The ADTS frame length has 13 bits.
        if (length > 0x1FFF) return true;
      } else if (stream.audioStreamType == Mpeg2tsMux::kOpusAudioType) {
        prefix[0] = 0x7F;
        prefix[1] = 0xE0;
        prefix_length = 2;
        uint32_t rest = size;
        while (rest > 254) {
          if (prefix_length + 1 >= sizeof(prefix)) return true;  // no Opus packet is that large
          prefix[prefix_length++] = 0xFF;
          rest -= 255;
        }
        prefix[prefix_length++] = uint8_t(rest);
      }
      Mpeg2tsMux::WriteAudioPes(out, capacity, position, payload, size, stream.audioContinuity, stream.audioPid,
                                with_pcr, timestamp, 0, timescale, prefix_length > 0 ? prefix : nullptr,
                                prefix_length, pcr_pointer);
      if (cbr && with_pcr) stream.lastPcrClock = pcr;
    }
  } catch (const BufferTooSmallMPEG2TSException&) {
    LogError("skip frame. buffer too small");
    return true;
  } catch (const BaseMPEG2TSException&) {
    // Nothing writable in the frame (an empty access unit): dropped.
    return true;
  }
  const uint32_t written = position - start;
  if (cbr) bytesOut_ += written;
  CountPidBytes(charged, written);
  output_.SetSize(position);
  state_ = kMpeg2tsSenderWaiting;
  return true;
}

bool Mpeg2tsBaseSender::ReadNextItem(RtmpBufferItemPtr& item, Mpeg2tsSenderStreamState*& stream, bool& is_video) {
  for (auto& [name, state] : streams_) {
    const RtmpStreamBuffer& ring = *state->buffer;
    const uint8_t video = Mpeg2tsSenderVideoType(ring);
    const uint8_t audio = Mpeg2tsSenderAudioType(ring);
    if (state->videoStreamType != video || state->audioStreamType != audio) psiChanged_ = true;
    if (scte35Enabled_ && state->scte35Pid != 0 && ring.HasSpliceInfo() && !state->scte35Listed) {
      psiChanged_ = true;
    }
    if (klvEnabled_ && ring.GetKlvStreamCount() != state->klvCount) psiChanged_ = true;
    // Items of skipped kinds are consumed here; a full ring is the most
    // this stream can have to offer.
    const uint64_t limit = uint64_t(ring.GetCapacity()) + 2;
    for (uint64_t n = 0; n < limit; ++n) {
      RtmpBufferItemPtr next;
      int result;
      if (state->readPosition == -1) {
        result = ring.GetLast(state->readPosition, next);
      } else {
        result = ring.NextChecked(state->readPosition, next);
        if (result == kRingOverrun) {
          LogError("failed to send buffer in appropriate rate for [%s:%d]", settings_.ip.c_str(), settings_.port);
          state->readPosition = -1;
          result = ring.GetLast(state->readPosition, next);
        }
      }
      if (result != kRingItem || !next) break;
      const RtmpBufferItemType type = next->GetType();
      bool take = false;
      bool video_item = false;
      if (IsVideoItem(type)) {
        take = video_item = true;
      } else if (IsAudioItem(type)) {
        if (ring.HasMpeg2tsDescriptorChanged(state->audioDescriptorVersion)) psiChanged_ = true;
        take = true;
      } else if (type == RtmpBufferItemType::SpliceInfo || type == RtmpBufferItemType::Klv) {
        take = true;
      } else if (type == RtmpBufferItemType::Subtitle) {
        const uint8_t* data = next->GetData();
        const uint32_t size = next->GetSize();
        if (size >= 2 && data[0] == 0x59 && uint32_t(data[1]) + 2 <= size) {
          const uint32_t length = uint32_t(data[1]) + 2;
          if (!state->subtitleDescriptor || !state->subtitleDescriptor->Equals(data, length)) {
            state->subtitleDescriptor = std::make_shared<Mpeg2tsDescriptor>(data, length);
            psiChanged_ = true;
          }
          take = true;
        }
      }
      if (take) {
        item = std::move(next);
        stream = state.get();
        is_video = video_item;
        return true;
      }
    }
  }
  return false;
}

void Mpeg2tsBaseSender::AppendPcrPacket(uint16_t pid, uint8_t continuity, uint64_t clock) {
  uint8_t* packet = output_.Data() + output_.Size();
  const uint64_t base = (clock / 300) & 0x1FFFFFFFFull;
  const uint64_t extension = clock % 300;
  packet[0] = 0x47;
  packet[1] = uint8_t((pid >> 8) & 0x1F);
  packet[2] = uint8_t(pid);
  packet[3] = uint8_t(0x20 | ((continuity + 15) & 0x0F));
  packet[4] = 183;
  packet[5] = 0x10;
  packet[6] = uint8_t(base >> 25);
  packet[7] = uint8_t(base >> 17);
  packet[8] = uint8_t(base >> 9);
  packet[9] = uint8_t(base >> 1);
  packet[10] = uint8_t(((base & 1) << 7) | 0x7E | (extension >> 8));
  packet[11] = uint8_t(extension);
  std::memset(packet + 12, 0xFF, kPacket - 12);
  output_.SetSize(output_.Size() + kPacket);
}

void Mpeg2tsBaseSender::AppendNullPacket() {
  uint8_t* packet = output_.Data() + output_.Size();
  packet[0] = 0x47;
  packet[1] = 0x1F;
  packet[2] = 0xFF;
  packet[3] = 0x10;
  std::memset(packet + 4, 0xFF, kPacket - 4);
  output_.SetSize(output_.Size() + kPacket);
}

void Mpeg2tsBaseSender::ReanchorRate() {
  LogDebug(
      "max_mux_delay reached for [%s:%d] offset=%lld initial_dts=%lld last_dts=%lld mux_rate=%lld mux_delay=%lld "
      "max_mux_delay=%lld",
      settings_.ip.c_str(), settings_.port, static_cast<long long>(bytesOut_), static_cast<long long>(initialDts_),
      static_cast<long long>(lastDts_), static_cast<long long>(settings_.mux_rate),
      static_cast<long long>(settings_.mux_delay), static_cast<long long>(settings_.max_mux_delay));
  bytesOut_ = 0;
  initialDts_ = uint64_t(lastDts_);
  for (auto& [name, stream] : streams_) stream->lastPcrClock = 0;
}

bool Mpeg2tsBaseSender::QueueDueTablesOnClock(uint64_t now) {
  const Config& config = GetConfig();
  const bool pat_due = lastPatPmtClock_ == 0 ||
                       (now - lastPatPmtClock_) / kTicks27PerMs >= uint64_t(config.GetMpeg2tsPatPmtMsecInterval());
  const bool sdt_due =
      !services_.empty() &&
      (lastSdtClock_ == 0 || (now - lastSdtClock_) / kTicks27PerMs >= uint64_t(config.GetMpeg2tsSdtMsecInterval()));
  if (!pat_due && !sdt_due) return true;
  const uint64_t packets = (pat_due ? programs_.size() + programs_.size() / 42 + 1 : 0) +
                           (sdt_due ? services_.size() : 0);
  if (!QueuePcrsDueWithin(nullptr, packets, false)) return false;
  if (pat_due) {
    lastPatPmtClock_ = now;
    if (!WriteProgramTables() || !AppendTables(psiBuffer_)) return false;
  }
  if (sdt_due) {
    lastSdtClock_ = now;
    if (!WriteServiceTable() || !AppendTables(sdtBuffer_)) return false;
  }
  return true;
}

bool Mpeg2tsBaseSender::PaceOutput() {
  if (!cbrActive_ || lastDts_ < 0) return true;
  const uint64_t rate = uint64_t(settings_.mux_rate);
  const int64_t delay = int64_t(std::min<uint64_t>(settings_.mux_delay, 1ull << 40)) * 90;
  const int64_t max_delay = int64_t(std::min<uint64_t>(settings_.max_mux_delay, 1ull << 40)) * 90;
  const uint64_t pcr_interval = uint64_t(GetConfig().GetMpeg2tsPcrRetransmitMsecInterval()) * kTicks27PerMs;
  auto position90k = [&]() { return int64_t(bytesOut_ * 8 * 90 / rate + initialDts_); };
  // Each pass adds one packet and moves the position on by at least one
  // tick per 188 bytes at the rate; max_mux_delay bounds the distance, so
  // this bound is never the one that ends a sane loop.
  const uint64_t max_packets = output_.MaxSize() / kPacket + 1;
  int64_t position = 0;
  for (uint64_t n = 0; n < max_packets; ++n) {
    if (!QueueDueTablesOnClock(GetClock27MHz())) return false;
    position = position90k();
    if (position >= lastDts_) break;
    const int64_t gap = lastDts_ - position;
    if (gap >= max_delay) {
      ReanchorRate();
      return true;
    }
    const uint64_t now = GetClock27MHz();
    Mpeg2tsSenderStreamState* due = nullptr;
    for (auto& [name, stream] : streams_) {
      if (stream->lastPcrClock > now || now - stream->lastPcrClock >= pcr_interval) {
        due = stream.get();
        break;
      }
    }
    // Within mux_delay nothing is stuffed, but a PCR that fell due while
    // the last item was written still goes out now: waiting for the next
    // stuffing run would stretch the PCR gap by the distance between items.
    if (gap < delay && due == nullptr) return true;
    if (!output_.Reserve(uint64_t(output_.Size()) + kPacket)) {
      state_ = kMpeg2tsSenderFailed;
      return false;
    }
    if (due != nullptr) {
      const bool video = due->videoStreamType != 0;
      AppendPcrPacket(video ? due->videoPid : due->audioPid, video ? due->videoContinuity : due->audioContinuity,
                      now);
      due->lastPcrClock = now;
    } else {
      AppendNullPacket();
    }
    bytesOut_ += kPacket;
    state_ = kMpeg2tsSenderWaiting;
  }
  if (position - lastDts_ >= max_delay) ReanchorRate();
  return true;
}

bool Mpeg2tsBaseSender::RestreamStep() {
  if (!restreamBuffer_ || restreamBuffer_->IsClosed()) {
    state_ = kMpeg2tsSenderFailed;
    return false;
  }
  std::shared_ptr<SocketBuffer> block;
  switch (restreamBuffer_->Read(restreamPosition_, block)) {
    case Mpeg2TsRestreamBuffer::kNoBlock:
      return true;
    case Mpeg2TsRestreamBuffer::kBlock:
      if (!block || !output_.Append(block->Data(), block->Size())) {
        state_ = kMpeg2tsSenderFailed;
        return false;
      }
      state_ = kMpeg2tsSenderWaiting;
      return true;
    default:
      state_ = kMpeg2tsSenderFailed;
      return false;
  }
}
