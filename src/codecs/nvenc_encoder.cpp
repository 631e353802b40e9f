#include "codecs/nvenc_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/nvenc_context_cache.h"
#include "core/base/logger.h"
#include "formats/avc_config.h"
#include "formats/nal_forms.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

// The preset GUIDs of this API generation are marked deprecated; they are the
// ones the "preset" key names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr int32_t kCodecH264 = 27;
constexpr int32_t kCodecHevc = 173;
constexpr uint32_t kCaptionChunk = 93;
constexpr uint32_t kBitstreamSize = 0x100000;
constexpr uint32_t kSequenceBufferSize = 512;

struct NamedGuid {
  const char* name;
  const GUID* guid;
};

const NamedGuid kPresets[] = {{"hp", &NV_ENC_PRESET_HP_GUID},
                              {"hq", &NV_ENC_PRESET_HQ_GUID},
                              {"bd", &NV_ENC_PRESET_BD_GUID},
                              {"ll", &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID},
                              {"llhp", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID},
                              {"llhq", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID},
                              {"lossless", &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID},
                              {"losslesshp", &NV_ENC_PRESET_LOSSLESS_HP_GUID},
                              {"default", &NV_ENC_PRESET_DEFAULT_GUID}};
const NamedGuid kH264Profiles[] = {{"baseline", &NV_ENC_H264_PROFILE_BASELINE_GUID},
                                   {"main", &NV_ENC_H264_PROFILE_MAIN_GUID},
                                   {"high", &NV_ENC_H264_PROFILE_HIGH_GUID},
                                   {"high444", &NV_ENC_H264_PROFILE_HIGH_444_GUID},
                                   {"auto", &NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID}};
const NamedGuid kHevcProfiles[] = {{"main", &NV_ENC_HEVC_PROFILE_MAIN_GUID},
                                   {"main10", &NV_ENC_HEVC_PROFILE_MAIN10_GUID},
                                   {"rext", &NV_ENC_HEVC_PROFILE_FREXT_GUID},
                                   {"auto", &NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID}};

constexpr NvencNamedValue kH264Levels[] = {{"auto", 0}, {"1", 10},   {"1.0", 10}, {"1b", 9},   {"1.0b", 9}, {"1.1", 11},
                                           {"1.2", 12}, {"1.3", 13}, {"2", 20},   {"2.0", 20}, {"2.1", 21}, {"2.2", 22},
                                           {"3", 30},   {"3.0", 30}, {"3.1", 31}, {"3.2", 32}, {"4", 40},   {"4.0", 40},
                                           {"4.1", 41}, {"4.2", 42}, {"5", 50},   {"5.0", 50}, {"5.1", 51}};
constexpr NvencNamedValue kHevcLevels[] = {{"auto", 0}, {"1", 30},  {"2", 60},   {"21", 63}, {"3", 90},
                                           {"31", 93},  {"4", 120}, {"41", 123}, {"5", 150}, {"51", 153},
                                           {"52", 156}, {"6", 180}, {"61", 183}, {"62", 186}};
constexpr NvencNamedValue kTiers[] = {{"main", 0}, {"high", 1}};
constexpr NvencNamedValue kCuSizes[] = {{"auto", 0}, {"8", 1}, {"16", 2}, {"32", 3}, {"64", 4}};
constexpr NvencNamedValue kRateControls[] = {
    {"cqp", 0},       {"vbr", 1}, {"cbr", 2}, {"vbr_minqp", 4}, {"ll_2pass_quality", 8}, {"ll_2pass_size", 16},
    {"vbr_2pass", 32}};
constexpr NvencNamedValue kMvPrecisions[] = {{"default", 0}, {"full_pell", 1}, {"half_pell", 2}, {"quarter_pel", 3}};
constexpr NvencNamedValue kFrameFieldModes[] = {{"frame", 1}, {"filed", 2}, {"mbaff", 3}};
constexpr NvencNamedValue kAdaptiveTransforms[] = {{"auto", 0}, {"disable", 1}, {"enable", 2}};
constexpr NvencNamedValue kFmoModes[] = {{"auto", 0}, {"disable", 2}, {"enable", 1}};
constexpr NvencNamedValue kBdirectModes[] = {{"auto", 0}, {"disable", 1}, {"temporal", 2}, {"spatial", 3}};
// "cabac" last: without CABAC support the table is cut before it.
constexpr NvencNamedValue kEntropyCodings[] = {{"auto", 0}, {"cavlc", 2}, {"cabac", 1}};

bool Has(const ParameterMap& map, const char* key) { return map.find(key) != map.end(); }

int32_t Named(const ParameterMap& map, const char* key, const NvencNamedValue* table, size_t count,
              int32_t default_value) {
  const auto found = map.find(key);
  if (found == map.end()) return default_value;
  for (size_t i = 0; i < count; ++i) {
    if (found->second == table[i].name) return table[i].value;
  }
  return default_value;
}

template <size_t N>
int32_t Named(const ParameterMap& map, const char* key, const NvencNamedValue (&table)[N], int32_t default_value) {
  return Named(map, key, table, N, default_value);
}

template <size_t N>
GUID NamedGuidValue(const ParameterMap& map, const char* key, const NamedGuid (&table)[N], const GUID& default_value) {
  const auto found = map.find(key);
  if (found == map.end()) return default_value;
  for (const NamedGuid& entry : table) {
    if (found->second == entry.name) return *entry.guid;
  }
  return default_value;
}

int32_t Int(const ParameterMap& map, const char* key, int32_t minimum, int32_t maximum, int32_t default_value) {
  return GetParamIntInRange(map, key, minimum, maximum, default_value);
}

// Kilobits to bits; the field is 32 bits wide.
uint32_t Kilobits(const ParameterMap& map, const char* key) {
  const int64_t bits = static_cast<int64_t>(Int(map, key, 0, INT_MAX, 0)) * 1000;
  return static_cast<uint32_t>(std::min<int64_t>(bits, UINT32_MAX));
}

int32_t PixelFormatOf(NV_ENC_BUFFER_FORMAT format) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_NV12:
      return AV_PIX_FMT_NV12;
    case NV_ENC_BUFFER_FORMAT_YV12:
      return AV_PIX_FMT_YUV420P;
    case NV_ENC_BUFFER_FORMAT_YUV444:
      return AV_PIX_FMT_YUV444P;
    case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
      return AV_PIX_FMT_P010LE;
    case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
      return AV_PIX_FMT_YUV444P16LE;
    default:
      return -1;
  }
}

template <typename Vui>
void ApplyColour(Vui& vui, const int32_t colour[3]) {
  if (colour[0] != 2) vui.colourPrimaries = static_cast<decltype(vui.colourPrimaries)>(colour[0]);
  if (colour[1] != 2) vui.transferCharacteristics = static_cast<decltype(vui.transferCharacteristics)>(colour[1]);
  if (colour[2] != 2) vui.colourMatrix = static_cast<decltype(vui.colourMatrix)>(colour[2]);
  if (colour[0] != 2 || colour[1] != 2 || colour[2] != 2) {
    vui.videoSignalTypePresentFlag = 1;
    vui.colourDescriptionPresentFlag = 1;
  }
}

uint32_t RoundUp32(int32_t value) { return (static_cast<uint32_t>(value) + 31u) & ~31u; }

}  // namespace

NvencEncoder::NvencEncoder(int32_t codec, std::shared_ptr<AvcPacketWriter> writer)
    : writer_(std::move(writer)), codec_(codec) {}

NvencEncoder::~NvencEncoder() {
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  if (session_ != nullptr) {
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    if (api.nvEncEncodePicture(session_, &eos) != NV_ENC_SUCCESS) LogError("failed to flush nvenc encoder");
  }
  for (Slot& slot : slots_) {
    if (!slot.created) continue;
    if (api.nvEncDestroyInputBuffer(session_, slot.input) != NV_ENC_SUCCESS) {
      LogError("failed to destroy nvenc input buffer");
    }
    if (api.nvEncDestroyBitstreamBuffer(session_, slot.bitstream) != NV_ENC_SUCCESS) {
      LogError("failed to destroy nvenc bitstream buffer");
    }
  }
  if (session_ != nullptr) {
    if (api.nvEncDestroyEncoder(session_) != NV_ENC_SUCCESS) LogError("failed to destroy nvenc session");
    session_ = nullptr;
  }
  if (context_ != nullptr) NvencContextCache::Instance().ReleaseContext(context_);
}

void NvencEncoder::SetParameters(const ParameterMap& parameters) {
  parameters_ = parameters;
  TakeKeepSar(parameters_);
}

size_t NvencEncoder::GetBusySlotCount() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }));
}

size_t NvencEncoder::GetCreatedSlotCount() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.created; }));
}

bool NvencEncoder::GetEncodeGuid(GUID& guid) const {
  if (codec_ == kCodecH264) {
    guid = NV_ENC_CODEC_H264_GUID;
    return true;
  }
  if (codec_ == kCodecHevc) {
    guid = NV_ENC_CODEC_HEVC_GUID;
    return true;
  }
  LogError("failed to get nvenc encode GUID for codec=%d", codec_);
  return false;
}

bool NvencEncoder::QueryCap(NV_ENC_CAPS capability, int32_t& result) {
  result = 0;
  GUID guid;
  if (!GetEncodeGuid(guid)) return false;
  NV_ENC_CAPS_PARAM query{};
  query.version = NV_ENC_CAPS_PARAM_VER;
  query.capsToQuery = capability;
  int value = 0;
  if (GetNvencFunctionList().nvEncGetEncodeCaps(session_, guid, &query, &value) != NV_ENC_SUCCESS) return false;
  result = value;
  return true;
}

bool NvencEncoder::ApplyGuarded(const char* key, NV_ENC_CAPS capability, const NvencNamedValue* table, size_t count,
                                const char* unsupported, int32_t& value) {
  if (!Has(parameters_, key)) return true;
  int32_t supported = 0;
  if (!QueryCap(capability, supported)) return false;
  if (supported == 0) {
    LogError(unsupported, session_);
    return true;
  }
  value = Named(parameters_, key, table, count, value);
  return true;
}

void NvencEncoder::CloseSession() {
  if (session_ != nullptr) {
    GetNvencFunctionList().nvEncDestroyEncoder(session_);
    session_ = nullptr;
  }
  if (context_ != nullptr) {
    NvencContextCache::Instance().ReleaseContext(context_);
    context_ = nullptr;
  }
  if (converter_ != nullptr) {
    SwScaleApi().sws_freeContext(converter_);
    converter_ = nullptr;
    converter_output_format_ = -1;
  }
}

bool NvencEncoder::Open(int32_t width, int32_t height, AVRational frame_duration, int32_t pixel_format,
                        const int32_t colour[3]) {
  GUID guid;
  if (!GetEncodeGuid(guid)) return false;
  context_ = nullptr;
  if (!NvencContextCache::Instance().AcquireEncoderContext(context_, GetGpuParam(parameters_), name_)) {
    LogError("failed to create cuda ctx");
    CloseSession();
    return false;
  }
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = context_;
  open.apiVersion = NVENCAPI_VERSION;
  NVENCSTATUS status = api.nvEncOpenEncodeSessionEx(&open, &session_);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to open nvenc encode session, %d", static_cast<int>(status));
    session_ = nullptr;
    CloseSession();
    return false;
  }
  bool ok = Configure(width, height, frame_duration, guid) && ChooseBufferFormat(pixel_format, width, height, guid);
  if (ok) {
    input_pixel_format_ = pixel_format;
    if (codec_ == kCodecH264) {
      ok = ApplyH264Config(colour);
      if (!ok) LogError("failed to set nvenc avc params");
    } else {
      ok = ApplyHevcConfig(colour);
      if (!ok) LogError("failed to set nvenc hevc params");
    }
  }
  if (ok) {
    status = api.nvEncInitializeEncoder(session_, &initialize_);
    if (status != NV_ENC_SUCCESS) {
      LogError("failed to init encoder=%p, status=%d", session_, static_cast<int>(status));
      ok = false;
    }
  }
  uint8_t sequence[kSequenceBufferSize] = {};
  uint32_t sequence_size = 0;
  if (ok) {
    NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
    payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    payload.inBufferSize = kSequenceBufferSize;
    payload.spsppsBuffer = sequence;
    payload.outSPSPPSPayloadSize = &sequence_size;
    status = api.nvEncGetSequenceParams(session_, &payload);
    if (status != NV_ENC_SUCCESS) {
      LogError("failed to get sps/pps encoder=%p, status=%d", session_, static_cast<int>(status));
      ok = false;
    }
    // The driver reports the length: never trust it past the buffer.
    sequence_size = std::min(sequence_size, kSequenceBufferSize);
  }
  if (ok) {
    writer_->SetTimeBase(time_base_);
    ok = codec_ == kCodecH264 ? SendH264Config(sequence, sequence_size) : SendHevcConfig(sequence, sequence_size);
  }
  if (!ok) {
    CloseSession();
    return false;
  }
  const int64_t macroblocks = static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16);
  slots_.assign(macroblocks >= 8160 ? 32 : 48, Slot());
  pending_.clear();
  return true;
}

bool NvencEncoder::Configure(int32_t w, int32_t h, AVRational frame_duration, const GUID& codec_guid) {
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  const ParameterMap& map = parameters_;
  // A. Preset and initialize parameters.
  const GUID preset = NamedGuidValue(map, "preset", kPresets, NV_ENC_PRESET_DEFAULT_GUID);
  NV_ENC_PRESET_CONFIG preset_config{};
  preset_config.version = NV_ENC_PRESET_CONFIG_VER;
  preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
  const NVENCSTATUS status = api.nvEncGetEncodePresetConfig(session_, codec_guid, preset, &preset_config);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to get nvenc preset config, session=%p, %d", session_, static_cast<int>(status));
    return false;
  }
  initialize_ = NV_ENC_INITIALIZE_PARAMS{};
  initialize_.version = NV_ENC_INITIALIZE_PARAMS_VER;
  initialize_.encodeWidth = static_cast<uint32_t>(w);
  initialize_.encodeHeight = static_cast<uint32_t>(h);
  int dar_w = w;
  int dar_h = h;
  if (keep_sar_) {
    AvUtilApi().av_reduce(&dar_w, &dar_h, static_cast<int64_t>(w) * sample_aspect_ratio_.num,
                          static_cast<int64_t>(h) * sample_aspect_ratio_.den, 1048576);
  } else if (Has(map, "sar")) {
    const AVRational sar = GetParamRational(map, "sar", AVRational{1, 1});
    AvUtilApi().av_reduce(&dar_w, &dar_h, static_cast<int64_t>(w) * sar.num, static_cast<int64_t>(h) * sar.den,
                          1048576);
  }
  initialize_.darWidth = static_cast<uint32_t>(dar_w);
  initialize_.darHeight = static_cast<uint32_t>(dar_h);
  const int32_t fps_n = Int(map, "fps_n", 1, INT_MAX, -1);
  const int32_t fps_d = Int(map, "fps_d", 1, INT_MAX, -1);
  if (fps_n != -1 && fps_d != -1) {
    initialize_.frameRateNum = static_cast<uint32_t>(fps_n);
    initialize_.frameRateDen = static_cast<uint32_t>(fps_d);
  } else if (frame_duration.num >= 1 && frame_duration.den >= 1 && frame_duration.den / frame_duration.num <= 99) {
    initialize_.frameRateNum = static_cast<uint32_t>(frame_duration.den);
    initialize_.frameRateDen = static_cast<uint32_t>(frame_duration.num);
  } else {
    initialize_.frameRateNum = 25;
    initialize_.frameRateDen = 1;
  }
  initialize_.enableEncodeAsync = 0;
  initialize_.enablePTD = 1;
  initialize_.presetGUID = preset;
  initialize_.encodeConfig = &config_;
  config_ = preset_config.presetCfg;

  // B. Common fields.
  if (Has(map, "bframes")) config_.frameIntervalP = Int(map, "bframes", 0, INT_MAX, 0) + 1;
  if (Has(map, "keyint")) {
    const int32_t keyint = Int(map, "keyint", 0, INT_MAX, 250);
    if (keyint == 0) {
      config_.gopLength = NVENC_INFINITE_GOPLENGTH;
      config_.frameIntervalP = 1;
    } else if (keyint == 1) {
      config_.gopLength = 1;
      config_.frameIntervalP = 0;
    } else {
      config_.gopLength = static_cast<uint32_t>(keyint);
    }
  }
  int32_t supported = 0;
  if (!QueryCap(NV_ENC_CAPS_SUPPORT_MONOCHROME, supported)) return false;
  if (supported != 0) {
    config_.monoChromeEncoding = Int(map, "monoChromeEncoding", 0, 1, static_cast<int32_t>(config_.monoChromeEncoding));
  } else if (Has(map, "monoChromeEncoding")) {
    LogError("No HW support for monochrome encoding, nvenc=%p", session_);
  }
  int32_t field_mode = config_.frameFieldMode;
  if (!ApplyGuarded("frameFieldMode", NV_ENC_CAPS_SUPPORT_FIELD_ENCODING, kFrameFieldModes, std::size(kFrameFieldModes),
                    "No HW support for field mode encoding, nvenc=%p", field_mode)) {
    return false;
  }
  config_.frameFieldMode = static_cast<NV_ENC_PARAMS_FRAME_FIELD_MODE>(field_mode);
  config_.mvPrecision = static_cast<NV_ENC_MV_PRECISION>(Named(map, "mvPrecision", kMvPrecisions, config_.mvPrecision));

  // C. Rate control.
  NV_ENC_RC_PARAMS& rc = config_.rcParams;
  rc.averageBitRate = Kilobits(map, "bitrate");
  rc.maxBitRate = Kilobits(map, "max_bitrate");
  rc.vbvInitialDelay = Kilobits(map, "init_bufsize");
  rc.vbvBufferSize = Kilobits(map, "bufsize");
  if (Has(map, "qmin")) {
    rc.enableMinQP = 1;
    const uint32_t qp = static_cast<uint32_t>(Int(map, "qmin", 0, INT_MAX, 0));
    rc.minQP.qpInterP = rc.minQP.qpInterB = rc.minQP.qpIntra = qp;
  }
  if (Has(map, "qmax")) {
    rc.enableMaxQP = 1;
    const uint32_t qp = static_cast<uint32_t>(Int(map, "qmax", 0, INT_MAX, 0));
    rc.maxQP.qpInterP = rc.maxQP.qpInterB = rc.maxQP.qpIntra = qp;
  }
  if (Has(map, "initialRCQP")) {
    rc.enableInitialRCQP = 1;
    const uint32_t qp = static_cast<uint32_t>(Int(map, "initialRCQP", 0, INT_MAX, 0));
    rc.initialRCQP.qpInterP = rc.initialRCQP.qpInterB = rc.initialRCQP.qpIntra = qp;
  }
  rc.enableAQ = Int(map, "enableAQ", 0, 1, static_cast<int32_t>(rc.enableAQ));
  if (rc.enableAQ == 1) rc.aqStrength = Int(map, "aqStrength", 1, 15, static_cast<int32_t>(rc.aqStrength));
  rc.enableTemporalAQ = Int(map, "enableTemporalAQ", 0, 1, static_cast<int32_t>(rc.enableTemporalAQ));
  rc.strictGOPTarget = Int(map, "strictGOPTarget", 0, 1, static_cast<int32_t>(rc.strictGOPTarget));
  rc.targetQuality = static_cast<uint8_t>(Int(map, "quality", 0, 15, 0));
  if (!QueryCap(NV_ENC_CAPS_SUPPORT_LOOKAHEAD, supported)) return false;
  if (supported != 0) {
    rc.enableLookahead = Int(map, "enableLookahead", 0, 1, static_cast<int32_t>(rc.enableLookahead));
    if (rc.enableLookahead == 1) {
      rc.disableIadapt = Int(map, "disableIadapt", 0, 1, static_cast<int32_t>(rc.disableIadapt));
      rc.disableBadapt = Int(map, "disableBadapt", 0, 1, static_cast<int32_t>(rc.disableBadapt));
      rc.lookaheadDepth = static_cast<uint16_t>(Int(map, "lookaheadDepth", 0, 32, rc.lookaheadDepth));
    }
  } else if (Has(map, "enableLookahead")) {
    LogError("No HW support for lookahead encoding, nvenc=%p", session_);
  }
  if (Has(map, "rate_control")) {
    rc.rateControlMode = static_cast<NV_ENC_PARAMS_RC_MODE>(
        Named(map, "rate_control", kRateControls, static_cast<int32_t>(rc.rateControlMode)));
    if (rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP) {
      rc.constQP.qpIntra = static_cast<uint32_t>(Int(map, "qpi", 0, INT_MAX, static_cast<int32_t>(rc.constQP.qpIntra)));
      rc.constQP.qpInterP =
          static_cast<uint32_t>(Int(map, "qpp", 0, INT_MAX, static_cast<int32_t>(rc.constQP.qpInterP)));
      rc.constQP.qpInterB =
          static_cast<uint32_t>(Int(map, "qpb", 0, INT_MAX, static_cast<int32_t>(rc.constQP.qpInterB)));
    }
  }
  return true;
}

bool NvencEncoder::ApplyH264Config(const int32_t colour[3]) {
  const ParameterMap& map = parameters_;
  NV_ENC_CONFIG_H264& h = config_.encodeCodecConfig.h264Config;
  NV_ENC_RC_PARAMS& rc = config_.rcParams;
  initialize_.encodeGUID = NV_ENC_CODEC_H264_GUID;
  if (Has(map, "profile")) {
    config_.profileGUID = NamedGuidValue(map, "profile", kH264Profiles, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID);
  }
  if (Has(map, "level")) h.level = static_cast<uint32_t>(Named(map, "level", kH264Levels, 0));
  if (Int(map, "lossless", 0, 1, 0) == 1) {
    h.qpPrimeYZeroTransformBypassFlag = 1;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    rc.constQP.qpInterP = rc.constQP.qpInterB = rc.constQP.qpIntra = 0;
    config_.profileGUID = NV_ENC_H264_PROFILE_HIGH_444_GUID;
  }
  h.enableIntraRefresh = Int(map, "enableIntraRefresh", 0, 1, static_cast<int32_t>(h.enableIntraRefresh));
  if (h.enableIntraRefresh == 1) {
    if (config_.gopLength == NVENC_INFINITE_GOPLENGTH) {
      h.intraRefreshPeriod =
          static_cast<uint32_t>(Int(map, "intraRefreshPeriod", 0, INT_MAX, static_cast<int32_t>(h.intraRefreshPeriod)));
    }
    h.intraRefreshCnt =
        static_cast<uint32_t>(Int(map, "intraRefreshCnt", 0, INT_MAX, static_cast<int32_t>(h.intraRefreshCnt)));
  }
  h.idrPeriod = config_.gopLength;
  int32_t supported = 0;
  if (!QueryCap(NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING, supported)) {
    LogError("failed to check for constrained enc support");
    return false;
  }
  if (supported != 0) {
    h.enableConstrainedEncoding =
        Int(map, "enableConstrainedEncoding", 0, 1, static_cast<int32_t>(h.enableConstrainedEncoding));
    h.useConstrainedIntraPred =
        Int(map, "useConstrainedIntraPred", 0, 1, static_cast<int32_t>(h.useConstrainedIntraPred));
  } else if (Has(map, "enableConstrainedEncoding")) {
    LogError("No HW support for Constrained Encoding mode, nvenc=%p", session_);
  }
  h.separateColourPlaneFlag =
      Int(map, "separateColourPlaneFlag", 0, 1, static_cast<int32_t>(h.separateColourPlaneFlag));
  h.disableDeblockingFilterIDC =
      static_cast<uint32_t>(Int(map, "deblockingFilterMode", 0, 2, static_cast<int32_t>(h.disableDeblockingFilterIDC)));

  int32_t value = h.adaptiveTransformMode;
  if (!ApplyGuarded("adaptiveTransform", NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM, kAdaptiveTransforms,
                    std::size(kAdaptiveTransforms), "No HW support for Adaptive Transform, nvenc=%p", value)) {
    LogError("failed to get adaptiveTransform");
    return false;
  }
  h.adaptiveTransformMode = static_cast<NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE>(value);
  value = h.fmoMode;
  if (!ApplyGuarded("fmo", NV_ENC_CAPS_SUPPORT_FMO, kFmoModes, std::size(kFmoModes), "No  HW support for FMO, nvenc=%p",
                    value)) {
    LogError("failed to get fmo");
    return false;
  }
  h.fmoMode = static_cast<NV_ENC_H264_FMO_MODE>(value);
  value = h.bdirectMode;
  if (!ApplyGuarded("bdirect", NV_ENC_CAPS_SUPPORT_BDIRECT_MODE, kBdirectModes, std::size(kBdirectModes),
                    "No HW support for BDirect modes, nvenc=%p", value)) {
    LogError("failed to get bdirect");
    return false;
  }
  h.bdirectMode = static_cast<NV_ENC_H264_BDIRECT_MODE>(value);
  if (Has(map, "entropyCoding")) {
    if (!QueryCap(NV_ENC_CAPS_SUPPORT_CABAC, supported)) {
      LogError("failed to get entropyCoding");
      return false;
    }
    const size_t usable = supported != 0 ? std::size(kEntropyCodings) : std::size(kEntropyCodings) - 1;
    h.entropyCodingMode = static_cast<NV_ENC_H264_ENTROPY_CODING_MODE>(
        Named(map, "entropyCoding", kEntropyCodings, usable, static_cast<int32_t>(h.entropyCodingMode)));
  }
  h.maxNumRefFrames = static_cast<uint32_t>(Int(map, "refs", 0, INT_MAX, static_cast<int32_t>(h.maxNumRefFrames)));
  if (Has(map, "sliceMode")) h.sliceMode = static_cast<uint32_t>(Int(map, "sliceMode", 0, 3, h.sliceMode));
  if (Has(map, "sliceModeData")) {
    h.sliceModeData =
        static_cast<uint32_t>(Int(map, "sliceModeData", 0, INT_MAX, static_cast<int32_t>(h.sliceModeData)));
  }
  if (sei_timecodes_) h.outputPictureTimingSEI = 1;
  if (buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV444 || buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV444_10BIT) {
    h.chromaFormatIDC = 3;
  }
  ApplyColour(h.h264VUIParameters, colour);
  return true;
}

bool NvencEncoder::ApplyHevcConfig(const int32_t colour[3]) {
  const ParameterMap& map = parameters_;
  NV_ENC_CONFIG_HEVC& h = config_.encodeCodecConfig.hevcConfig;
  initialize_.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
  if (Has(map, "profile")) {
    config_.profileGUID = NamedGuidValue(map, "profile", kHevcProfiles, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID);
  }
  if (Has(map, "level")) h.level = static_cast<uint32_t>(Named(map, "level", kHevcLevels, 0));
  h.tier = static_cast<uint32_t>(Named(map, "tier", kTiers, 0));
  h.minCUSize = static_cast<NV_ENC_HEVC_CUSIZE>(Named(map, "minCUSize", kCuSizes, 0));
  h.maxCUSize = static_cast<NV_ENC_HEVC_CUSIZE>(Named(map, "maxCUSize", kCuSizes, 0));
  h.useConstrainedIntraPred = Int(map, "useConstrainedIntraPred", 0, 1, 0);
  h.disableDeblockAcrossSliceBoundary = Int(map, "disableDeblockAcrossSliceBoundary", 0, 1, 0);
  h.outputAUD = Int(map, "outputAUD", 0, 1, 1);
  h.enableLTR = Int(map, "enableLTR", 0, 1, 0);
  h.enableIntraRefresh = Int(map, "enableIntraRefresh", 0, 1, static_cast<int32_t>(h.enableIntraRefresh));
  if (h.enableIntraRefresh == 1) {
    if (config_.gopLength == NVENC_INFINITE_GOPLENGTH) {
      h.intraRefreshPeriod =
          static_cast<uint32_t>(Int(map, "intraRefreshPeriod", 0, INT_MAX, static_cast<int32_t>(h.intraRefreshPeriod)));
    }
    h.intraRefreshCnt =
        static_cast<uint32_t>(Int(map, "intraRefreshCnt", 0, INT_MAX, static_cast<int32_t>(h.intraRefreshCnt)));
  }
  const bool yuv444 =
      buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV444 || buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
  const bool ten_bit =
      buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || buffer_format_ == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
  h.chromaFormatIDC = yuv444 ? 3 : 1;
  h.pixelBitDepthMinus8 = ten_bit ? 2 : 0;
  h.idrPeriod = config_.gopLength;
  h.maxNumRefFramesInDPB =
      static_cast<uint32_t>(Int(map, "refs", 0, INT_MAX, static_cast<int32_t>(h.maxNumRefFramesInDPB)));
  h.ltrTrustMode = static_cast<uint32_t>(Int(map, "ltrTrustMode", 0, INT_MAX, static_cast<int32_t>(h.ltrTrustMode)));
  h.ltrNumFrames = static_cast<uint32_t>(Int(map, "ltrNumFrames", 0, INT_MAX, static_cast<int32_t>(h.ltrNumFrames)));
  if (Has(map, "sliceMode")) h.sliceMode = static_cast<uint32_t>(Int(map, "sliceMode", 0, 3, h.sliceMode));
  if (Has(map, "sliceModeData")) {
    h.sliceModeData =
        static_cast<uint32_t>(Int(map, "sliceModeData", 0, INT_MAX, static_cast<int32_t>(h.sliceModeData)));
  }
  h.maxTemporalLayersMinus1 = static_cast<uint32_t>(
      Int(map, "maxTemporalLayersMinus1", 0, INT_MAX, static_cast<int32_t>(h.maxTemporalLayersMinus1)));
  ApplyColour(h.hevcVUIParameters, colour);
  return true;
}

bool NvencEncoder::ChooseBufferFormat(int32_t pixel_format, int32_t width, int32_t height, const GUID& codec_guid) {
  if (pixel_format == AV_PIX_FMT_YUV420P) {
    buffer_format_ = NV_ENC_BUFFER_FORMAT_YV12;
    return true;
  }
  if (pixel_format == AV_PIX_FMT_NV12) {
    buffer_format_ = NV_ENC_BUFFER_FORMAT_NV12;
    return true;
  }
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  uint32_t count = 0;
  NVENCSTATUS status = api.nvEncGetInputFormatCount(session_, codec_guid, &count);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to get nvenc format count for [%s], %d", name_.c_str(), static_cast<int>(status));
    return false;
  }
  // The driver's count sizes the list: bounded, as a count from outside.
  count = std::min<uint32_t>(count, 256);
  std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
  uint32_t returned = 0;
  status = api.nvEncGetInputFormats(session_, codec_guid, formats.data(), count, &returned);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to get nvenc format list for [%s], %d", name_.c_str(), static_cast<int>(status));
    return false;
  }
  std::map<int32_t, NV_ENC_BUFFER_FORMAT> by_pixel_format;
  for (uint32_t i = 0; i < std::min(returned, count); ++i) {
    const int32_t pixel = PixelFormatOf(formats[i]);
    if (pixel >= 0) by_pixel_format.emplace(pixel, formats[i]);
  }
  const auto found = by_pixel_format.find(pixel_format);
  if (found != by_pixel_format.end()) {
    buffer_format_ = found->second;
    return true;
  }
  std::vector<AVPixelFormat> list;
  for (const auto& entry : by_pixel_format) list.push_back(static_cast<AVPixelFormat>(entry.first));
  list.push_back(AV_PIX_FMT_NONE);
  const AVPixelFormat chosen =
      AvCodecApi().avcodec_find_best_pix_fmt_of_list(list.data(), static_cast<AVPixelFormat>(pixel_format), 0, nullptr);
  if (chosen == AV_PIX_FMT_NONE) {
    LogError("failed to find conv format for [%s]", name_.c_str());
    return false;
  }
  if (!CreateConverter(width, height, pixel_format, chosen)) {
    LogError("failed to create frame converter: %d->%d for [%s]", pixel_format, static_cast<int>(chosen),
             name_.c_str());
    return false;
  }
  buffer_format_ = by_pixel_format[chosen];
  return true;
}

bool NvencEncoder::SendH264Config(const uint8_t* bytes, uint32_t length) {
  H264ConfigRecordBuilder builder;
  std::vector<uint8_t> record;
  if (!builder.AddAnnexB(bytes, length) || !builder.Build(record)) {
    LogError("failed to create avc seq header for encoder=%p", session_);
    return false;
  }
  writer_->SetDecoderConfig(record.data(), static_cast<uint32_t>(record.size()));
  if (sei_timecodes_) {
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    sps_info_ = AvcSpsInfo();
    if (!ParseAvcDecoderConfig(record.data(), static_cast<uint32_t>(record.size()), max_width, max_height,
                               &sps_info_) ||
        !sps_info_.pic_struct_present_flag) {
      LogError("failed to add sei timecodes for nvenc encoder=%p", session_);
      return false;
    }
  }
  return true;
}

bool NvencEncoder::SendHevcConfig(const uint8_t* bytes, uint32_t length) {
  HevcConfigHelper helper;
  if (!helper.AddAnnexB(bytes, length)) {
    LogError("failed to create hevc seq header for encoder=%p", session_);
    return false;
  }
  writer_->SetParameterSets(helper.GetVpsList(), helper.GetSpsList(), helper.GetPpsList());
  return true;
}

bool NvencEncoder::CreateSlotBuffers(Slot& slot, int32_t width, int32_t height) {
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  NV_ENC_CREATE_INPUT_BUFFER input{};
  input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  input.width = RoundUp32(width);
  input.height = RoundUp32(height);
  input.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  input.bufferFmt = buffer_format_;
  NVENCSTATUS status = api.nvEncCreateInputBuffer(session_, &input);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to create input buffer encoder=%p, status=%d", session_, static_cast<int>(status));
    return false;
  }
  NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
  bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  bitstream.size = kBitstreamSize;
  bitstream.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  status = api.nvEncCreateBitstreamBuffer(session_, &bitstream);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to create output bitstream encoder=%p, status=%d", session_, static_cast<int>(status));
    // The slot stays not created: its input buffer would otherwise be made
    // again, and leak, on the next try.
    api.nvEncDestroyInputBuffer(session_, input.inputBuffer);
    return false;
  }
  slot.width = input.width;
  slot.height = input.height;
  slot.format = buffer_format_;
  slot.input = input.inputBuffer;
  slot.bitstream_size = kBitstreamSize;
  slot.bitstream = bitstream.bitstreamBuffer;
  slot.created = true;
  return true;
}

void NvencEncoder::AbandonSlot(Slot& slot, bool input_locked) {
  if (input_locked) GetNvencFunctionList().nvEncUnlockInputBuffer(session_, slot.input);
  slot.busy = false;
}

bool NvencEncoder::CopyIntoBuffer(const AVFrame* frame, uint8_t* d, uint32_t pitch, uint32_t buffer_height) {
  const AvUtilFunctions& util = AvUtilApi();
  const int w = frame->width;
  const int h = frame->height;
  const int p = static_cast<int>(pitch);
  const int H = static_cast<int>(buffer_height);
  switch (frame->format) {
    case AV_PIX_FMT_NV12:
      if (p < w) return false;
      util.av_image_copy_plane(d, p, frame->data[0], frame->linesize[0], w, h);
      util.av_image_copy_plane(d + static_cast<size_t>(H) * p, p, frame->data[1], frame->linesize[1], w, h / 2);
      return true;
    case AV_PIX_FMT_YUV420P: {
      if (p < w) return false;
      util.av_image_copy_plane(d, p, frame->data[0], frame->linesize[0], w, h);
      uint8_t* v = d + static_cast<size_t>(H) * p;
      util.av_image_copy_plane(v, p / 2, frame->data[2], frame->linesize[2], w / 2, h / 2);
      uint8_t* u = v + static_cast<size_t>(H) * p / 4;
      util.av_image_copy_plane(u, p / 2, frame->data[1], frame->linesize[1], w / 2, h / 2);
      return true;
    }
    case AV_PIX_FMT_P010LE:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUV444P16LE: {
      const int bytes_per_sample = frame->format == AV_PIX_FMT_YUV444P ? 1 : 2;
      if (p < w * bytes_per_sample) return false;
      uint8_t* planes[4] = {};
      const int lines[4] = {p, p, p, p};
      if (util.av_image_fill_pointers(planes, static_cast<AVPixelFormat>(frame->format), H, d, lines) < 0) {
        LogError("failed to init nvBuffers, format=%d", frame->format);
        return false;
      }
      int line_sizes[4] = {p, p, p, p};
      util.av_image_copy(planes, line_sizes, const_cast<const uint8_t**>(frame->data), frame->linesize,
                         static_cast<AVPixelFormat>(frame->format), width_, height_);
      return true;
    }
    default:
      return false;
  }
}

bool NvencEncoder::AddSei(SeiPayloads& sei, const AVFrameWrapper& frame) {
  const AVFrame* raw = frame.frame;
  if (codec_ == kCodecH264 && cea708_) {
    const AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(raw, AV_FRAME_DATA_A53_CC);
    if (side != nullptr && side->data != nullptr) {
      const uint32_t n = static_cast<uint32_t>(side->size);
      const uint32_t count = n / kCaptionChunk + 1;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = i * kCaptionChunk;
        const uint32_t c = std::min(n - offset, kCaptionChunk);
        auto bytes = std::make_unique<uint8_t[]>(c + 11);
        WriteA53CaptionPayload(bytes.get(), side->data + offset, c);
        NV_ENC_SEI_PAYLOAD entry{};
        entry.payloadType = 4;
        entry.payloadSize = c + 11;
        entry.payload = bytes.get();
        sei.entries.push_back(entry);
        sei.bytes.push_back(std::move(bytes));
      }
    }
  }
  if (!sei_timecodes_) return true;
  const int64_t time = FindSeiTimecodeItem(frame);
  if (time == kNoSeiTimecode) return true;
  const FrameDuration duration{frame.frame_duration.num, frame.frame_duration.den};
  NV_ENC_SEI_PAYLOAD entry{};
  std::unique_ptr<uint8_t[]> bytes;
  bool written = false;
  if (codec_ == kCodecH264) {
    const uint32_t bits =
        sps_info_.cpb_removal_delay_length + sps_info_.dpb_output_delay_length + sps_info_.time_offset_length + 41;
    entry.payloadType = 1;
    entry.payloadSize = (bits + 7) / 8;
    bytes = std::make_unique<uint8_t[]>(entry.payloadSize);
    written = WritePicTimingTimecode(bytes.get(), entry.payloadSize, time, duration, &sps_info_);
  } else {
    // time_code with its time_offset_length field is 43 bits: 6 bytes.
    entry.payloadType = 136;
    entry.payloadSize = 6;
    bytes = std::make_unique<uint8_t[]>(entry.payloadSize);
    written = WriteHevcTimeCode(bytes.get(), entry.payloadSize, time, duration);
  }
  if (!written) return false;
  entry.payload = bytes.get();
  sei.entries.push_back(entry);
  sei.bytes.push_back(std::move(bytes));
  return true;
}

bool NvencEncoder::Encode(const AVFrameWrapperPtr& frame_in, bool force_key_frame, int64_t pts) {
  const AVFrameWrapperPtr held = frame_in;
  if (held == nullptr || held->frame == nullptr) return false;
  const AVFrame* frame = held->frame;
  const int32_t colour[3] = {frame->color_primaries, frame->color_trc, frame->colorspace};
  if (!opened_) {
    if (av_cmp_q(held->time_base, AVRational{1, 1000}) == 0 || av_cmp_q(held->time_base, AVRational{1, 90000}) == 0) {
      time_base_ = held->time_base;
    } else {
      time_base_ = AVRational{1, 90000};
    }
    if (keep_sar_) {
      if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
        sample_aspect_ratio_ = frame->sample_aspect_ratio;
      } else {
        keep_sar_ = false;
      }
    }
    if (!Open(frame->width, frame->height, held->frame_duration, frame->format, colour)) return false;
    width_ = frame->width;
    height_ = frame->height;
    std::copy(colour, colour + 3, colour_);
    opened_ = true;
  }
  if (frame->width != width_ || frame->height != height_) {
    LogError("failed to change frame size from %dx%d to %dx%d on the fly", width_, height_, frame->width,
             frame->height);
    return false;
  }
  if (frame->format != input_pixel_format_) {
    LogError("failed to change frame format from %d to %d on the fly for [%s]", input_pixel_format_, frame->format,
             name_.c_str());
    return false;
  }
  if (keep_sar_ && av_cmp_q(frame->sample_aspect_ratio, sample_aspect_ratio_) != 0) {
    LogError("failed to change sar from %d/%d to %d/%d on the fly", sample_aspect_ratio_.num, sample_aspect_ratio_.den,
             frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den);
    return false;
  }
  if (colour[0] != colour_[0] || colour[1] != colour_[1] || colour[2] != colour_[2]) {
    LogError("failed to change color params from %d/%d/%d to %d/%d/%d on the fly for [%s]", colour_[0], colour_[1],
             colour_[2], colour[0], colour[1], colour[2], name_.c_str());
    return false;
  }
  const auto free_slot = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
  if (free_slot == slots_.end()) {
    LogError("failed to get free buffer encoder=%p", session_);
    return false;
  }
  Slot& slot = *free_slot;
  if (!slot.created && !CreateSlotBuffers(slot, width_, height_)) return false;
  slot.busy = true;

  // From here every failure gives the slot back, its input unlocked: a slot
  // left busy would be lost for the session, and once all are lost every
  // frame fails.
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  NV_ENC_LOCK_INPUT_BUFFER lock{};
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = slot.input;
  NVENCSTATUS status = api.nvEncLockInputBuffer(session_, &lock);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to lock input buffer encoder=%p, status=%d", session_, static_cast<int>(status));
    AbandonSlot(slot, false);
    return false;
  }
  AVFrameWrapperPtr source;
  if (!ConvertFrame(source, held)) {
    LogError("failed to conv frame format %d->%d for [%s]", input_pixel_format_, converter_output_format_,
             name_.c_str());
    AbandonSlot(slot, true);
    return false;
  }
  if (lock.bufferDataPtr == nullptr ||
      !CopyIntoBuffer(source->frame, static_cast<uint8_t*>(lock.bufferDataPtr), lock.pitch, slot.height)) {
    AbandonSlot(slot, true);
    return false;
  }
  status = api.nvEncUnlockInputBuffer(session_, slot.input);
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to unlock input buffer encoder=%p, status=%d", session_, static_cast<int>(status));
    AbandonSlot(slot, false);
    return false;
  }
  int64_t t = pts != AV_NOPTS_VALUE ? pts : frame->pts;
  if (av_cmp_q(held->time_base, time_base_) != 0) t = AvUtilApi().av_rescale_q(t, held->time_base, time_base_);
  slot.input_timestamp = t;

  NV_ENC_PIC_PARAMS picture{};
  picture.version = NV_ENC_PIC_PARAMS_VER;
  picture.inputWidth = static_cast<uint32_t>(width_);
  picture.inputHeight = static_cast<uint32_t>(height_);
  picture.inputBuffer = slot.input;
  picture.bufferFmt = slot.format;
  picture.outputBitstream = slot.bitstream;
  picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  picture.inputTimeStamp = static_cast<uint64_t>(t);
  if (force_key_frame) picture.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR;
  SeiPayloads sei;
  // Timecode items travel on the decoder's frame, not on a converted copy.
  if (!AddSei(sei, *held)) {
    AbandonSlot(slot, false);
    return false;
  }
  if (codec_ == kCodecH264) {
    NV_ENC_PIC_PARAMS_H264& h = picture.codecPicParams.h264PicParams;
    h.sliceMode = config_.encodeCodecConfig.h264Config.sliceMode;
    h.sliceModeData = config_.encodeCodecConfig.h264Config.sliceModeData;
    h.seiPayloadArrayCnt = static_cast<uint32_t>(sei.entries.size());
    h.seiPayloadArray = sei.entries.empty() ? nullptr : sei.entries.data();
  } else {
    NV_ENC_PIC_PARAMS_HEVC& h = picture.codecPicParams.hevcPicParams;
    h.sliceMode = config_.encodeCodecConfig.hevcConfig.sliceMode;
    h.sliceModeData = config_.encodeCodecConfig.hevcConfig.sliceModeData;
    h.seiPayloadArrayCnt = static_cast<uint32_t>(sei.entries.size());
    h.seiPayloadArray = sei.entries.empty() ? nullptr : sei.entries.data();
  }
  status = api.nvEncEncodePicture(session_, &picture);
  if (status == NV_ENC_ERR_NEED_MORE_INPUT) {
    pending_.push_back(&slot);
    return true;
  }
  if (status != NV_ENC_SUCCESS) {
    LogError("failed to encode frame encoder=%p, status=%d", session_, static_cast<int>(status));
    slot.busy = false;
    return false;
  }
  pending_.push_back(&slot);
  return ReadBack();
}

bool NvencEncoder::ReadBack() {
  NV_ENCODE_API_FUNCTION_LIST& api = GetNvencFunctionList();
  const bool reordering = config_.frameIntervalP >= 2;
  while (!pending_.empty()) {
    Slot& slot = *pending_.front();
    // Whatever happens to this picture, its slot is given back.
    pending_.pop_front();
    uint32_t slice_offsets[16] = {};
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.doNotWait = 0;
    lock.outputBitstream = slot.bitstream;
    lock.sliceOffsets = slice_offsets;
    NVENCSTATUS status = api.nvEncLockBitstream(session_, &lock);
    if (status != NV_ENC_SUCCESS) {
      LogError("failed to lock output bitstream encoder=%p, status=%d", session_, static_cast<int>(status));
      slot.busy = false;
      return false;
    }
    bool converted = false;
    const uint32_t size = std::min(lock.bitstreamSizeInBytes, slot.bitstream_size);
    if (size >= 3 && lock.bitstreamBufferPtr != nullptr) {
      output_.Clear();
      const auto* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
      if (codec_ == kCodecH264 && sei_timecodes_ &&
          (sps_info_.cpb_removal_delay_length != 0 || sps_info_.dpb_output_delay_length != 0)) {
        converted = ConvertAnnexBMergingPicTiming(output_, data, size, sps_info_);
      } else {
        converted = AppendAnnexBAsLengthPrefixed(output_, data, size);
      }
      if (!converted) LogError("failed to convert annexb buffer to avcc");
    }
    status = api.nvEncUnlockBitstream(session_, slot.bitstream);
    slot.busy = false;
    if (!converted) return false;
    if (status != NV_ENC_SUCCESS) {
      LogError("failed to unlock output bitstream encoder=%p, status=%d", session_, static_cast<int>(status));
      return false;
    }
    auto packet = std::make_shared<AVPacketWrapper>();
    AVPacket* raw = packet->Get();
    raw->pts = static_cast<int64_t>(lock.outputTimeStamp);
    raw->dts = reordering && static_cast<uint64_t>(slot.input_timestamp) <= lock.outputTimeStamp ? slot.input_timestamp
                                                                                                 : raw->pts;
    if (lock.pictureType == NV_ENC_PIC_TYPE_IDR) raw->flags |= AV_PKT_FLAG_KEY;
    // Points into the reused buffer: the writer copies what it keeps.
    raw->data = output_.Data();
    raw->size = static_cast<int>(output_.Size());
    const bool written = writer_->WritePacket(packet);
    raw->data = nullptr;
    raw->size = 0;
    if (!written) {
      LogError("failed to write output bitstream encoder=%p", session_);
      return false;
    }
  }
  return true;
}

std::shared_ptr<VideoEncoder> CreateNvencH264Encoder(std::shared_ptr<AvcPacketWriter> writer) {
  return std::make_shared<NvencEncoder>(kCodecH264, std::move(writer));
}

std::shared_ptr<VideoEncoder> CreateNvencHevcEncoder(std::shared_ptr<AvcPacketWriter> writer) {
  return std::make_shared<NvencEncoder>(kCodecHevc, std::move(writer));
}

#pragma GCC diagnostic pop
