#include "codecs/svt_hevc_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "formats/nal_forms.h"

namespace {

template <typename Signature>
Signature SvtCall(CodecEntry entry) {
  return reinterpret_cast<Signature>(entry);
}

std::mutex g_channel_mutex;
uint32_t g_next_channel = 1;

uint32_t TakeChannelId() {
  std::lock_guard<std::mutex> lock(g_channel_mutex);
  return g_next_channel++;
}

struct NamedValue {
  const char* text;
  uint32_t value;
};

constexpr NamedValue kProfiles[] = {{"main", 1}, {"main10", 2}};
constexpr NamedValue kTiers[] = {{"main", 0}, {"high", 1}};
constexpr NamedValue kLevels[] = {
    {"auto", 0}, {"1", 10},   {"2", 20},   {"20", 20},  {"2.0", 20}, {"21", 21},  {"2.1", 21},  {"3", 30},
    {"30", 30},  {"3.0", 30}, {"31", 31},  {"3.1", 31}, {"4", 40},   {"40", 40},  {"4.0", 40},  {"41", 41},
    {"4.1", 41}, {"5", 50},   {"50", 50},  {"5.0", 50}, {"51", 51},  {"5.1", 51}, {"52", 52},   {"5.2", 52},
    {"6", 60},   {"60", 60},  {"6.0", 60}, {"61", 61},  {"6.1", 61}, {"62", 62},  {"6.2", 62},
};
constexpr NamedValue kRateControls[] = {{"cqp", 0}, {"vbr", 1}};

template <size_t N>
uint32_t Named(const ParameterMap& map, const char* key, const NamedValue (&table)[N], uint32_t current) {
  const auto found = map.find(key);
  if (found == map.end()) return current;
  for (const NamedValue& entry : table) {
    if (found->second == entry.text) return entry.value;
  }
  return current;
}

// Keys read one after the other for the same field: a later valid one wins.
template <typename Field>
void ReadInt(const ParameterMap& map, std::initializer_list<const char*> keys, int32_t minimum, int32_t maximum,
             Field& field) {
  int32_t value = static_cast<int32_t>(field);
  for (const char* key : keys) value = GetParamIntInRange(map, key, minimum, maximum, value);
  field = static_cast<Field>(value);
}

}  // namespace

void SvtHevcEncoder::ApplyParameters(const ParameterMap& map, AVRational frame_duration,
                                     EB_H265_ENC_CONFIGURATION& config) {
  config.profile = Named(map, "profile", kProfiles, config.profile);
  config.tier = Named(map, "tier", kTiers, config.tier);
  config.level = Named(map, "level", kLevels, config.level);
  ReadInt(map, {"encMode"}, 0, 11, config.encMode);
  int32_t fps_num = -1;
  int32_t fps_den = -1;
  ReadInt(map, {"fps-num", "fps_n"}, 1, INT32_MAX, fps_num);
  ReadInt(map, {"fps-denom", "fps_d"}, 1, INT32_MAX, fps_den);
  ReadInt(map, {"keyint", "intra-period"}, -2, INT32_MAX, config.intraPeriodLength);
  ReadInt(map, {"cgop", "irefresh-type"}, -1, INT32_MAX, config.intraRefreshType);
  ReadInt(map, {"hierarchical-levels"}, 0, 3, config.hierarchicalLevels);
  ReadInt(map, {"base-layer-switch-mode"}, 0, 1, config.baseLayerSwitchMode);
  ReadInt(map, {"pred-struct"}, 0, 2, config.predStructure);
  ReadInt(map, {"brr"}, 0, 1, config.bitRateReduction);
  ReadInt(map, {"sharp"}, 0, 1, config.improveSharpness);
  ReadInt(map, {"interlaced-video"}, 0, 1, config.interlacedVideo);
  ReadInt(map, {"q", "qp"}, 0, 51, config.qp);
  ReadInt(map, {"tile_row_cnt"}, 0, INT32_MAX, config.tileRowCount);
  ReadInt(map, {"tile_col_cnt"}, 0, INT32_MAX, config.tileColumnCount);
  ReadInt(map, {"tile_slice_mode"}, 0, 1, config.tileSliceMode);
  // Stored as given: 1 switches the deblocking filter off.
  ReadInt(map, {"deblock"}, 0, 1, config.disableDlfFlag);
  ReadInt(map, {"sao"}, 0, 1, config.enableSaoFlag);
  ReadInt(map, {"use-default-me-hme"}, 0, 1, config.useDefaultMeHme);
  ReadInt(map, {"hme"}, 0, 1, config.enableHmeFlag);
  ReadInt(map, {"search-w"}, 1, 256, config.searchAreaWidth);
  ReadInt(map, {"search-h"}, 1, 256, config.searchAreaHeight);
  ReadInt(map, {"constrd-intra"}, 0, 1, config.constrainedIntra);
  config.rateControlMode = Named(map, "rate_control", kRateControls, config.rateControlMode);
  ReadInt(map, {"rc"}, 0, 1, config.rateControlMode);
  ReadInt(map, {"scenecut", "scd"}, 0, 1, config.sceneChangeDetection);
  ReadInt(map, {"la_depth", "lad"}, 0, 256, config.lookAheadDistance);
  if (config.rateControlMode == 1) {
    config.targetBitRate = static_cast<uint32_t>(
        GetParamIntWithSuffix(map, "bitrate", static_cast<int32_t>(config.targetBitRate)));
    ReadInt(map, {"tbr"}, 1, INT32_MAX, config.targetBitRate);
    ReadInt(map, {"qmax", "max-qp"}, 0, 51, config.maxQpAllowed);
    ReadInt(map, {"qmin", "min-qp"}, 0, 50, config.minQpAllowed);
  }
  ReadInt(map, {"hrd"}, 0, 1, config.hrdFlag);
  if (config.hrdFlag != 0) {
    ReadInt(map, {"vbv-maxrate"}, 0, INT32_MAX, config.vbvMaxrate);
    ReadInt(map, {"bufsize", "vbv-bufsize"}, 0, INT32_MAX, config.vbvBufsize);
    ReadInt(map, {"init_bufsize", "vbv-init"}, 0, 100, config.vbvBufInit);
  }
  ReadInt(map, {"lp"}, 0, INT32_MAX, config.logicalProcessors);
  ReadInt(map, {"ss"}, -1, 1, config.targetSocket);
  config.switchThreadsToRtPriority = static_cast<uint8_t>(GetParamIntInRange(map, "rt", 0, 1, 0));
  ReadInt(map, {"threads"}, 0, INT32_MAX, config.threadCount);
  ReadInt(map, {"asm"}, 0, 1, config.asmType);
  ReadInt(map, {"speed-ctrl"}, 0, 1, config.speedControlFlag);
  ReadInt(map, {"umv"}, 0, 1, config.unrestrictedMotionVector);

  if (fps_num != -1 && fps_den != -1) {
    config.frameRateNumerator = fps_num;
    config.frameRateDenominator = fps_den;
  } else if (frame_duration.num >= 1 && frame_duration.den >= 1 && frame_duration.den / frame_duration.num <= 99) {
    config.frameRateNumerator = frame_duration.den;
    config.frameRateDenominator = frame_duration.num;
  } else {
    config.frameRateNumerator = 25;
    config.frameRateDenominator = 1;
  }
}

SvtHevcEncoder::SvtHevcEncoder(std::shared_ptr<AvcPacketWriter> writer)
    : writer_(std::move(writer)), config_(std::make_unique<EB_H265_ENC_CONFIGURATION>()) {}

SvtHevcEncoder::~SvtHevcEncoder() {
  if (handle_ == nullptr) return;
  const SvtHevcFunctions& api = SvtHevcApi();
  if (encoder_initialised_) {
    EB_BUFFERHEADERTYPE eos{};
    eos.nFlags = EB_BUFFERFLAG_EOS;
    if (SvtCall<SvtEbH265EncSendPicture>(api.EbH265EncSendPicture)(handle_, &eos) == EB_ErrorNone) {
      const auto get = SvtCall<SvtEbH265GetPacket>(api.EbH265GetPacket);
      const auto release = SvtCall<SvtEbH265ReleaseOutBuffer>(api.EbH265ReleaseOutBuffer);
      // What is drained here is discarded: the stream has ended for its readers.
      for (;;) {
        EB_BUFFERHEADERTYPE* out = nullptr;
        if (get(handle_, &out, 1) == EB_NoErrorEmptyQueue || out == nullptr) break;
        const bool last = (out->nFlags & EB_BUFFERFLAG_EOS) != 0;
        release(&out);
        if (last) break;
      }
    }
  }
  ReleaseHandle(encoder_initialised_);
}

void SvtHevcEncoder::ReleaseHandle(bool deinit_encoder) {
  const SvtHevcFunctions& api = SvtHevcApi();
  if (deinit_encoder) SvtCall<SvtEbDeinitEncoder>(api.EbDeinitEncoder)(handle_);
  SvtCall<SvtEbDeinitHandle>(api.EbDeinitHandle)(handle_);
  handle_ = nullptr;
  encoder_initialised_ = false;
}

bool SvtHevcEncoder::Open(int32_t width, int32_t height, AVRational time_base, AVRational frame_duration) {
  const SvtHevcFunctions& api = SvtHevcApi();
  EB_H265_ENC_CONFIGURATION& config = *config_;
  std::memset(&config, 0, sizeof(config));
  EB_ERRORTYPE error = SvtCall<SvtEbInitHandle>(api.EbInitHandle)(&handle_, this, &config);
  if (error != EB_ErrorNone) {
    LogError("failed to init encode handle, err=%d", error);
    handle_ = nullptr;
    return false;
  }
  config.sourceWidth = static_cast<uint32_t>(width);
  config.sourceHeight = static_cast<uint32_t>(height);
  config.encoderBitDepth = 8;
  config.encoderColorFormat = EB_YUV420;
  config.channelId = TakeChannelId();
  ApplyParameters(parameters_, frame_duration, config);

  error = SvtCall<SvtEbH265EncSetParameter>(api.EbH265EncSetParameter)(handle_, &config);
  if (error != EB_ErrorNone) {
    LogError("failed to set encode params, err=%d", error);
    ReleaseHandle(false);
    return false;
  }
  error = SvtCall<SvtEbInitEncoder>(api.EbInitEncoder)(handle_);
  if (error != EB_ErrorNone) {
    LogError("failed to init encoder, err=%d", error);
    ReleaseHandle(false);
    return false;
  }
  encoder_initialised_ = true;
  writer_->SetTimeBase(time_base);

  // The next frame opens again from the start: a handle kept after a
  // failure below would leak the library's threads and buffers per frame.
  const auto release_header = SvtCall<SvtEbH265EncReleaseStreamHeader>(api.EbH265EncReleaseStreamHeader);
  EB_BUFFERHEADERTYPE* header = nullptr;
  error = SvtCall<SvtEbH265EncStreamHeader>(api.EbH265EncStreamHeader)(handle_, &header);
  if (error != EB_ErrorNone || header == nullptr) {
    LogError("failed to get encode header, err=%d", error);
    if (header != nullptr) release_header(header);
    ReleaseHandle(true);
    return false;
  }
  HevcConfigHelper helper;
  // A header without all three parameter sets would give a stream no
  // player can start.
  const bool parsed = header->pBuffer != nullptr && helper.AddAnnexB(header->pBuffer, header->nFilledLen) &&
                      !helper.GetVpsList().empty() && !helper.GetSpsList().empty() && !helper.GetPpsList().empty();
  release_header(header);
  if (!parsed) {
    LogError("failed to parse annexb sps/pps/vps");
    ReleaseHandle(true);
    return false;
  }
  writer_->SetParameterSets(helper.GetVpsList(), helper.GetSpsList(), helper.GetPpsList());
  seed_count_ = 1 << std::min<uint32_t>(config.hierarchicalLevels, 3);
  return true;
}

bool SvtHevcEncoder::Encode(const AVFrameWrapperPtr& wrapper, bool force_key_frame, int64_t) {
  if (wrapper == nullptr || wrapper->frame == nullptr) return false;
  const AVFrame* frame = wrapper->frame;
  if (frame->format != AV_PIX_FMT_YUV420P) {
    LogError("unsupported frame format, %d", frame->format);
    return false;
  }
  if (!open_) {
    if (!Open(frame->width, frame->height, wrapper->time_base, wrapper->frame_duration)) return false;
    open_width_ = frame->width;
    open_height_ = frame->height;
    open_ = true;
  }
  if (frame->width != open_width_ || frame->height != open_height_) {
    LogError("failed to change frame size from %dx%d to %dx%d on the fly", open_width_, open_height_, frame->width,
             frame->height);
    return false;
  }
  EB_H265_ENC_INPUT input{};
  input.luma = frame->data[0];
  input.cb = frame->data[1];
  input.cr = frame->data[2];
  input.yStride = static_cast<uint32_t>(frame->linesize[0]);
  input.cbStride = static_cast<uint32_t>(frame->linesize[1]);
  input.crStride = static_cast<uint32_t>(frame->linesize[2]);
  EB_BUFFERHEADERTYPE picture{};
  picture.nSize = sizeof(EB_BUFFERHEADERTYPE);
  picture.pBuffer = reinterpret_cast<uint8_t*>(&input);
  picture.nFilledLen = static_cast<uint32_t>(frame->linesize[0] * frame->height +
                                             frame->linesize[1] * frame->height / 2 +
                                             frame->linesize[2] * frame->height / 2);
  picture.pts = frame->pts;
  picture.sliceType = force_key_frame ? EB_IDR_PICTURE : 0;
  picture.nFlags = 0;
  const EB_ERRORTYPE error = SvtCall<SvtEbH265EncSendPicture>(SvtHevcApi().EbH265EncSendPicture)(handle_, &picture);
  if (error != EB_ErrorNone) {
    LogError("failed to encode frame, err=%d", error);
    return false;
  }
  if (pending_.empty()) {
    pending_.insert(pending_.end(), static_cast<size_t>(seed_count_), frame->pts);
  } else {
    pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), frame->pts), frame->pts);
  }
  return WriteReadyPackets();
}

bool SvtHevcEncoder::WriteReadyPackets() {
  const SvtHevcFunctions& api = SvtHevcApi();
  const auto get = SvtCall<SvtEbH265GetPacket>(api.EbH265GetPacket);
  const auto release = SvtCall<SvtEbH265ReleaseOutBuffer>(api.EbH265ReleaseOutBuffer);
  for (;;) {
    EB_BUFFERHEADERTYPE* out = nullptr;
    const EB_ERRORTYPE error = get(handle_, &out, 0);
    if (error == EB_NoErrorEmptyQueue) return true;
    if (error != EB_ErrorNone || out == nullptr) {
      LogError("failed to get packet, err=%d", error);
      return false;
    }
    auto packet = std::make_shared<AVPacketWrapper>();
    AVPacket* raw = packet->Get();
    raw->pts = out->pts;
    if (out->sliceType == EB_IDR_PICTURE || out->sliceType == EB_I_PICTURE) raw->flags |= AV_PKT_FLAG_KEY;
    if (pending_.empty()) {
      release(&out);
      return false;
    }
    raw->dts = pending_.front();
    pending_.pop_front();
    output_.Clear();
    if (out->nFilledLen > 3 && out->pBuffer != nullptr &&
        !AppendAnnexBAsLengthPrefixed(output_, out->pBuffer, out->nFilledLen)) {
      LogError("failed to convert annexb buffer to avcc");
      output_.Clear();
    }
    release(&out);
    if (output_.Size() == 0) return false;
    // Points into the reused buffer: the writer copies what it keeps.
    raw->data = output_.Data();
    raw->size = static_cast<int>(output_.Size());
    const bool written = writer_->WritePacket(packet);
    raw->data = nullptr;
    raw->size = 0;
    if (!written) return false;
  }
}
