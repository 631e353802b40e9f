#include "transcoder/audio_decoder_thread.h"

#include <thread>

#include "codecs/codec_libraries.h"
#include "codecs/file_input_reader.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "rtmp/amf0/amf0.h"
#include "transcoder/paced_file_round.h"
#include "transcoder/settings/scenario_model.h"

namespace {

constexpr int kRoundItems = 10;
constexpr auto kIdleSleep = std::chrono::milliseconds(40);
constexpr auto kReaderSleep = std::chrono::milliseconds(250);
constexpr auto kSourceCheckInterval = std::chrono::seconds(1);
constexpr uint32_t kAacTagHeader = 2;

constexpr uint32_t kForwardScte35 = 1;
constexpr uint32_t kForwardSubtitles = 2;
constexpr uint32_t kForwardMetadata = 4;

constexpr int kEac3Unknown = 0;
constexpr int kEac3Found = 1;
constexpr int kEac3Missing = 2;

// The codec of an FLV audio tag's sound format; NONE for the rest.
AVCodecID FlvSoundCodec(uint8_t first_byte) {
  switch (first_byte >> 4) {
    case 10:
      return AV_CODEC_ID_AAC;
    case 2:
      return AV_CODEC_ID_MP3;
    case 11:
      return AV_CODEC_ID_SPEEX;
    default:
      return AV_CODEC_ID_NONE;
  }
}

bool CarriesStreamTitle(const RtmpBufferItem& item) {
  std::string title, url;
  return rtmp_read_stream_title(item.GetData(), item.GetSize(), title, url) && (!title.empty() || !url.empty());
}

}  // namespace

AudioDecoderThread::AudioDecoderThread(Server* server, ITimeService*, RtmpStreamBufferPtr source,
                                       std::vector<FrameWriterPtr> outputs, uint64_t outputs_version,
                                       ParameterMap params, DecoderContextPtr context, bool replacement,
                                       AudioDecoderFactoryPtr factory)
    : BaseTranscoderThread(server, ""),
      requested_source_(std::move(source)),
      outputs_(std::move(outputs)),
      outputs_version_(outputs_version),
      packet_(std::make_shared<AVPacketWrapper>()),
      params_(std::move(params)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      context_(std::move(context)),
      factory_(factory != nullptr ? std::move(factory) : DefaultAudioDecoderFactory()) {
  InitEmptyPacket(packet_->Get());
  if (replacement && context_ != nullptr) context_->Enable();
}

AudioDecoderThread::~AudioDecoderThread() = default;

bool AudioDecoderThread::IsNewSource(const RtmpStreamBufferPtr& stream) {
  std::lock_guard<std::mutex> guard(source_lock_);
  return stream != current_source_ && stream != requested_source_;
}

void AudioDecoderThread::SetSource(RtmpStreamBufferPtr stream, bool replacement) {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    requested_source_ = std::move(stream);
  }
  if (replacement && context_ != nullptr) context_->Enable();
}

void AudioDecoderThread::SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version) {
  std::vector<FrameWriterPtr> previous;  // released after the lock
  std::lock_guard<std::mutex> guard(outputs_lock_);
  previous.swap(outputs_);
  outputs_ = std::move(outputs);
  outputs_version_ = version;
  outputs_changed_ = true;
}

uint64_t AudioDecoderThread::GetOutputsVersion() {
  std::lock_guard<std::mutex> guard(outputs_lock_);
  return outputs_version_;
}

int AudioDecoderThread::Run() {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (requested_source_ != nullptr) {
      display_name_ = requested_source_->GetApp() + "/" + requested_source_->GetStream();
    }
  }
  if (display_name_.empty()) {
    auto file = params_.find("file_name");
    if (file != params_.end()) {
      file_name_ = file->second;
      file_reader_ = std::make_shared<FileInputReader>(file_name_, AVMEDIA_TYPE_AUDIO,
                                                       GetParamInt(params_, "stream_id", 0), -1);
      display_name_ = file_name_;
    }
  }
  SetLogThreadName("audio_decoder");
  LogDebug("AudioDecoderThread(%s) started", display_name_.c_str());
  SteadyTime last_source_check = SteadyTime::min();
  while (!IsStopRequested()) {
    now_ = clock_();
    if (last_source_check == SteadyTime::min() || now_ - last_source_check >= kSourceCheckInterval) {
      if (!AcquireSource()) break;
      PushOutputsToDecoder();
      PushOutputsToReader();
      last_source_check = now_;
    }
    if (reader_ != nullptr) {
      std::this_thread::sleep_for(kReaderSleep);
      continue;
    }
    bool idle = true;
    if (current_source_ != nullptr) {
      if (!DecodeLiveRound(idle)) break;
    } else if (file_reader_ != nullptr) {
      if (!DecodeFileRound(idle)) break;
    }
    if (idle) std::this_thread::sleep_for(kIdleSleep);
  }
  decoder_.reset();
  DetachReader();
  LogDebug("AudioDecoderThread(%s) stopped", display_name_.c_str());
  return 0;
}

bool AudioDecoderThread::AcquireSource() {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (current_source_ == requested_source_) return true;
    if (current_source_ != nullptr && requested_source_ != nullptr &&
        current_source_->GetAudioTimescale() != requested_source_->GetAudioTimescale()) {
      codec_ = AV_CODEC_ID_NONE;
    }
    current_source_ = requested_source_;
  }
  if (current_source_ == nullptr) {
    LogError("failed to get audio source");
    return false;
  }
  if (context_ != nullptr) context_->SetActiveInput(current_source_);
  last_aac_header_ = UINT64_MAX;
  ring_position_ = -1;
  last_opus_header_ = UINT64_MAX;
  DetachReader();
  const std::string& app = current_source_->GetApp();
  const bool ndi = app == kNdiInputAppId;
  if (ndi || app == kDanteInputAppId) {
    decoder_.reset();
    codec_ = AV_CODEC_ID_NONE;
    const std::string& name = current_source_->GetStream();
    if (ndi) {
      reader_ = NDIReaderRegistry::Instance().Find(name);
    } else {
      reader_ = DanteReaderRegistry::Instance().Find(name);
    }
    if (reader_ == nullptr) {
      LogError(ndi ? "failed to get audio ndi reader for %s" : "failed to get audio dante reader for %s", name.c_str());
      return false;
    }
    MarkOutputsChanged();
  }
  return true;
}

void AudioDecoderThread::MarkOutputsChanged() {
  std::lock_guard<std::mutex> guard(outputs_lock_);
  outputs_changed_ = true;
}

bool AudioDecoderThread::TakeOutputsIfChanged(std::vector<FrameWriterPtr>& outputs) {
  std::lock_guard<std::mutex> guard(outputs_lock_);
  if (!outputs_changed_) return false;
  outputs = outputs_;
  outputs_changed_ = false;
  return true;
}

void AudioDecoderThread::PushOutputsToDecoder() {
  if (decoder_ == nullptr) return;
  std::vector<FrameWriterPtr> outputs;
  if (TakeOutputsIfChanged(outputs)) decoder_->SetOutputs(std::move(outputs));
}

void AudioDecoderThread::PushOutputsToReader() {
  if (reader_ == nullptr) return;
  std::vector<FrameWriterPtr> outputs;
  if (TakeOutputsIfChanged(outputs)) reader_->AddAudioDecoder(context_, outputs);
}

void AudioDecoderThread::DetachReader() {
  if (reader_ == nullptr) return;
  reader_->AddAudioDecoder(context_, {});
  reader_.reset();
}

// ---- Timestamps ----

AVRational AudioDecoderThread::LiveTimeBase() const {
  return AVRational{1, static_cast<int>(current_source_->GetAudioTimescale())};
}

void AudioDecoderThread::ApplyTimeBase(AVRational time_base) {
  if (context_ != nullptr) context_->UseAudioTimeBase(time_base);
  decoder_->SetTimeBase(time_base);
}

int64_t AudioDecoderThread::MapItemTimestamp(const RtmpBufferItem& item) {
  auto ts = static_cast<int64_t>(item.GetTimestamp());
  if (context_ == nullptr) return ts;
  ts = context_->AdjustAudioTimestamp(ts, LiveTimeBase());
  context_->SetLastAudioTimestamp(ts);
  return ts;
}

void AudioDecoderThread::NotifySwitchSync(const RtmpBufferItem& item) {
  if (context_ == nullptr) return;
  context_->ResyncAudio(current_source_, static_cast<int64_t>(item.GetTimestamp()), LiveTimeBase());
}

// ---- Live ----

bool AudioDecoderThread::DecodeLiveRound(bool& idle) {
  for (int round = 0; round < kRoundItems; ++round) {
    idle = true;
    if (IsStopRequested() || !EnsureLiveDecoder()) return false;
    if (codec_ == AV_CODEC_ID_NONE || decoder_ == nullptr) return true;
    if (!ProcessLiveItem(idle)) return false;
    if (idle) return true;
  }
  return true;
}

void AudioDecoderThread::FinishDecoder(AVCodecID codec, AVRational time_base, const std::string& name) {
  decoder_->SetName(name);
  ApplyTimeBase(time_base);
  codec_ = codec;
  MarkOutputsChanged();
  PushOutputsToDecoder();
}

void AudioDecoderThread::CreateDecoder(AVCodecID codec, AVRational time_base, const std::string& name) {
  decoder_.reset();
  decoder_ = factory_->MakeFFmpeg(codec, GetParamInt(params_, "threads", -1));
  FinishDecoder(codec, time_base, name);
}

void AudioDecoderThread::CreateAacDecoder(AVRational time_base, const std::string& name) {
  decoder_.reset();
  auto wanted = params_.find("decoder");
  if (wanted != params_.end() && wanted->second == "libfdk_aac") {
    if (factory_->IsFdkAvailable()) {
      decoder_ = factory_->MakeFdk();
    } else {
      LogInfo("libfdk_aac decoder is unavailable, using default audio decoder for [%s]", name.c_str());
    }
  }
  if (decoder_ == nullptr) decoder_ = factory_->MakeFFmpeg(AV_CODEC_ID_AAC, GetParamInt(params_, "threads", -1));
  FinishDecoder(AV_CODEC_ID_AAC, time_base, name);
}

void AudioDecoderThread::ComputeForwardFlags() {
  forward_flags_ = (GetParamBool(params_, "forward_scte35", false) || GetConfig().GetScte35ForwardingEnabled()
                        ? kForwardScte35
                        : 0) |
                   (GetParamBool(params_, "forward_dvb_subtitles", false) ? kForwardSubtitles : 0) |
                   (GetParamBool(params_, "forward_metadata", false) ? kForwardMetadata : 0);
}

bool AudioDecoderThread::EnsureAacDecoder() {
  RtmpBufferItemPtr metadata, audio_header, video_header;
  current_source_->GetSequenceHeaders(metadata, audio_header, video_header);
  if (audio_header == nullptr) return false;
  if (audio_header->GetSequence() == last_aac_header_) return true;
  if (audio_header->GetSize() < kAacTagHeader) {
    LogError("wrong aac seq header %d, [%s/%s]", static_cast<int>(audio_header->GetSize()),
             current_source_->GetApp().c_str(), current_source_->GetStream().c_str());
    return false;
  }
  CreateAacDecoder(LiveTimeBase(), display_name_);
  decoder_->SetAudioConfig(audio_header->GetData() + kAacTagHeader, audio_header->GetSize() - kAacTagHeader);
  last_aac_header_ = audio_header->GetSequence();
  ComputeForwardFlags();
  return true;
}

bool AudioDecoderThread::EnsureOpusDecoder() {
  RtmpBufferItemPtr header = current_source_->GetOpusHeader();
  if (header == nullptr) return false;
  if (header->GetSequence() == last_opus_header_) return true;
  CreateDecoder(AV_CODEC_ID_OPUS, LiveTimeBase(), display_name_);
  decoder_->SetAudioConfig(header->GetData(), header->GetSize());
  last_opus_header_ = header->GetSequence();
  ComputeForwardFlags();
  return true;
}

bool AudioDecoderThread::EnsureEac3Decoder() {
  if (codec_ == AV_CODEC_ID_EAC3) return true;
  codec_ = AV_CODEC_ID_NONE;
  if (eac3_state_ == kEac3Unknown) {
    if (!factory_->HasDecoder(AV_CODEC_ID_EAC3)) {
      LogError("failed to find eac3 decoder for [%s/%s]", current_source_->GetApp().c_str(),
               current_source_->GetStream().c_str());
      eac3_state_ = kEac3Missing;
      decoder_.reset();
      return true;
    }
    LogDebug("found eac3 decoder for [%s/%s]", current_source_->GetApp().c_str(),
             current_source_->GetStream().c_str());
    eac3_state_ = kEac3Found;
  }
  CreateDecoder(AV_CODEC_ID_EAC3, LiveTimeBase(), display_name_);
  ComputeForwardFlags();
  return true;
}

bool AudioDecoderThread::EnsureLiveDecoder() {
  const RtmpStreamBuffer& source = *current_source_;
  AVCodecID simple = AV_CODEC_ID_NONE;
  if (source.IsAudioSpeex()) {
    simple = AV_CODEC_ID_SPEEX;
  } else if (source.IsAudioAac()) {
    return EnsureAacDecoder();
  } else if (source.IsAudioMp3()) {
    simple = AV_CODEC_ID_MP3;
  } else if (source.IsAudioMulaw()) {
    simple = AV_CODEC_ID_PCM_MULAW;
  } else if (source.IsAudioAlaw()) {
    simple = AV_CODEC_ID_PCM_ALAW;
  } else if (source.IsAudioAc3()) {
    simple = AV_CODEC_ID_AC3;
  } else if (source.IsAudioEac3() && eac3_state_ != kEac3Missing) {
    return EnsureEac3Decoder();
  } else if (source.IsAudioOpus()) {
    return EnsureOpusDecoder();
  } else if (source.IsAudioEac3()) {
    // FFmpeg has no E-AC-3 decoder: nothing is read while the source stays so.
    decoder_.reset();
    codec_ = AV_CODEC_ID_NONE;
    return true;
  }
  if (simple == AV_CODEC_ID_NONE) {
    ComputeForwardFlags();
    return true;
  }
  if (codec_ == simple && decoder_ != nullptr) return true;
  decoder_.reset();
  decoder_ = factory_->MakeFFmpeg(simple, GetParamInt(params_, "threads", -1));
  if (simple == AV_CODEC_ID_SPEEX) {
    // FLV's Speex is always 16 kHz mono and comes without a header; FFmpeg's
    // decoder cannot open without being told.
    decoder_->SetSampleRate(16000);
    decoder_->SetChannelCount(1);
  } else if (simple == AV_CODEC_ID_PCM_MULAW || simple == AV_CODEC_ID_PCM_ALAW) {
    // G.711 carries no header: FFmpeg's PCM decoders need rate and channels.
    uint32_t sample_rate = 0, channels = 0;
    source.GetAudioFormat(sample_rate, channels);
    if (sample_rate > 0) decoder_->SetSampleRate(static_cast<int32_t>(sample_rate));
    if (channels > 0) decoder_->SetChannelCount(static_cast<int32_t>(channels));
  }
  FinishDecoder(simple, LiveTimeBase(), display_name_);
  ComputeForwardFlags();
  return true;
}

void AudioDecoderThread::AttachItem(const RtmpBufferItemPtr& item) {
  decoder_->AddPendingItem(std::make_shared<ForwardItem>(item));
}

void AudioDecoderThread::ForwardDescriptorIfChanged() {
  if (decoder_ == nullptr || current_source_ == nullptr) return;
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  if (current_source_->GetMpeg2tsDescriptorIfChanged(descriptor, descriptor_version_) && descriptor != nullptr) {
    decoder_->AddPendingItem(std::make_shared<DescriptorForwardItem>(std::move(descriptor)));
  }
}

bool AudioDecoderThread::ProcessLiveItem(bool& idle) {
  RtmpBufferItemPtr item;
  int result = ring_position_ < 0 ? current_source_->NextForDecoder(ring_position_, item)
                                  : current_source_->NextChecked(ring_position_, item);
  if (result == kRingOverrun) {
    LogError("failed to decode audio in appropriate rate [%s/%s]", current_source_->GetApp().c_str(),
             current_source_->GetStream().c_str());
    ring_position_ = -1;
    result = current_source_->NextForDecoder(ring_position_, item);
  }
  if (result == kRingNothingNew) return true;
  if (result != kRingItem || item == nullptr) {
    LogError("failed to read audio item [%s/%s]", current_source_->GetApp().c_str(),
             current_source_->GetStream().c_str());
    return false;
  }
  idle = false;
  switch (item->GetType()) {
    case RtmpBufferItemType::Metadata:
      if ((forward_flags_ & kForwardMetadata) != 0 && CarriesStreamTitle(*item)) AttachItem(item);
      return true;
    case RtmpBufferItemType::AudioFrame:
      return ProcessFlvAudio(item);
    case RtmpBufferItemType::Ac3Frame:
      NotifySwitchSync(*item);
      ForwardDescriptorIfChanged();
      return DecodePacket(item, 1, 2, "wrong message size %d, [%s/%s]", "failed to decode ac3 packet from [%s/%s]");
    case RtmpBufferItemType::Eac3Frame:
      if (eac3_state_ != kEac3Found) return true;
      NotifySwitchSync(*item);
      ForwardDescriptorIfChanged();
      return DecodePacket(item, 1, 2, "wrong eac3 packet size %d, [%s/%s]",
                          "failed to decode eac3 packet from [%s/%s]");
    case RtmpBufferItemType::G711Frame:
      NotifySwitchSync(*item);
      ForwardDescriptorIfChanged();
      return DecodePacket(item, 0, 1, "wrong message size %d, [%s/%s]", "failed to decode pcm packet from [%s/%s]");
    case RtmpBufferItemType::SpliceInfo:
      if ((forward_flags_ & kForwardScte35) != 0) AttachItem(item);
      return true;
    case RtmpBufferItemType::Subtitle:
      if ((forward_flags_ & kForwardSubtitles) != 0) AttachItem(item);
      return true;
    case RtmpBufferItemType::IcyMetadata:
      if ((forward_flags_ & kForwardMetadata) != 0) AttachItem(item);
      return true;
    case RtmpBufferItemType::OpusFrame:
      NotifySwitchSync(*item);
      ForwardDescriptorIfChanged();
      return DecodePacket(item, 0, 1, "wrong opus packet size %d, [%s/%s]",
                          "failed to decode opus packet from [%s/%s]");
    default:
      return true;
  }
}

bool AudioDecoderThread::ProcessFlvAudio(const RtmpBufferItemPtr& item) {
  NotifySwitchSync(*item);
  const char* app = current_source_->GetApp().c_str();
  const char* stream = current_source_->GetStream().c_str();
  if (item->GetSize() < 2) {
    LogError("wrong message size %d, [%s/%s]", static_cast<int>(item->GetSize()), app, stream);
    return false;
  }
  const AVCodecID codec = FlvSoundCodec(item->GetData()[0]);
  if (codec != codec_) {
    LogError("wrong sound format %d %d [%s/%s]", static_cast<int>(codec), static_cast<int>(codec_), app, stream);
    return false;
  }
  ForwardDescriptorIfChanged();
  switch (codec) {
    case AV_CODEC_ID_AAC:
      return DecodePacket(item, 2, 2, "wrong message size %d, [%s/%s]", "failed to decode aac packet from [%s/%s]");
    case AV_CODEC_ID_MP3:
      return DecodePacket(item, 1, 2, "wrong message size %d, [%s/%s]", "failed to decode mp3 packet from [%s/%s]");
    default:
      return DecodePacket(item, 1, 2, "wrong message size %d, [%s/%s]",
                          "failed to decode speex packet from [%s/%s]");
  }
}

bool AudioDecoderThread::DecodePacket(const RtmpBufferItemPtr& item, uint32_t skip, uint32_t minimum,
                                      const char* size_message, const char* failure_message) {
  const char* app = current_source_->GetApp().c_str();
  const char* stream = current_source_->GetStream().c_str();
  if (item->GetSize() < minimum) {
    LogError(size_message, static_cast<int>(item->GetSize()), app, stream);
    return false;
  }
  AVPacket* packet = packet_->Get();
  packet->pts = packet->dts = MapItemTimestamp(*item);
  item_refs_.Attach(packet, item);
  packet->data = const_cast<uint8_t*>(item->GetData()) + skip;
  packet->size = static_cast<int>(item->GetSize() - skip);
  const bool written = decoder_->WritePacket(packet_);
  RingItemPacketRefs::Release(packet);
  if (!written) LogError(failure_message, app, stream);
  return written;
}

// ---- Files ----

bool AudioDecoderThread::DecodeFileRound(bool& idle) {
  if (!EnsureFileDecoder()) return false;
  if (decoder_ == nullptr) return true;
  return PacedFileInput::Round(*this, *file_reader_, file_packet_, *decoder_, file_time_base_, "audio", file_name_, now_,
                               file_start_time_, last_file_round_, idle);
}

bool AudioDecoderThread::DecodeFilePacket() {
  return PacedFileInput::DecodeOne(*file_reader_, file_packet_, *decoder_, file_name_);
}

bool AudioDecoderThread::EnsureFileDecoder() {
  AVCodecID codec = AV_CODEC_ID_NONE;
  if (!file_reader_->GetCodecId(codec)) return false;
  if (codec == AV_CODEC_ID_AAC) {
    if (codec_ == AV_CODEC_ID_AAC) return true;
    if (!file_reader_->GetTimeBase(file_time_base_)) return false;
    CreateAacDecoder(file_time_base_, file_name_);
    std::vector<uint8_t> config;
    if (!file_reader_->GetExtradata(config)) return false;
    decoder_->SetAudioConfig(config.data(), static_cast<uint32_t>(config.size()));
  } else if (codec == AV_CODEC_ID_MP3) {
    if (codec_ == AV_CODEC_ID_MP3) return true;
    if (!file_reader_->GetTimeBase(file_time_base_)) return false;
    CreateDecoder(AV_CODEC_ID_MP3, file_time_base_, file_name_);
  } else {
    LogError("unsupported audio format: %d [%s]", static_cast<int>(codec), file_name_.c_str());
    return false;
  }
  MarkOutputsChanged();
  PushOutputsToDecoder();
  file_start_time_ = last_file_round_ = now_;
  file_reader_->SetPositionMs(0);
  forward_flags_ = 0;
  return true;
}
