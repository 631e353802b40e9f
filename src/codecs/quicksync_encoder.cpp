#include "codecs/quicksync_encoder.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <cstring>
#include <thread>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "formats/avc_config.h"
#include "formats/nal_forms.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr int32_t kCodecH264 = 27;
constexpr int32_t kCodecHevc = 173;
constexpr mfxU16 kFrameTypeIdr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr uint32_t kCaptionChunk = 93;

struct NamedValue {
  const char* text;
  int32_t value;
};

template <size_t N>
int32_t Named(const ParameterMap& map, const char* key, const NamedValue (&table)[N], int32_t default_value) {
  const auto found = map.find(key);
  if (found == map.end()) return default_value;
  for (const NamedValue& entry : table) {
    if (found->second == entry.text) return entry.value;
  }
  return default_value;
}

constexpr NamedValue kImpls[] = {{"sw", MFX_IMPL_SOFTWARE}, {"hw", MFX_IMPL_HARDWARE_ANY}, {"auto", MFX_IMPL_AUTO}};
constexpr NamedValue kPresets[] = {{"ultrafast", 7}, {"veryfast", 7}, {"faster", 6}, {"fast", 5},
                                   {"medium", 4},    {"slow", 3},     {"slower", 2}, {"veryslow", 1}};
constexpr NamedValue kH264Profiles[] = {
    {"baseline", 66}, {"main", 77}, {"high", 100}, {"extended", 88}, {"high422", 122}};
constexpr NamedValue kH264Levels[] = {{"1", 10},  {"1b", 9},  {"11", 11}, {"12", 12}, {"13", 13}, {"2", 20},
                                      {"21", 21}, {"22", 22}, {"3", 30},  {"31", 31}, {"32", 32}, {"4", 40},
                                      {"41", 41}, {"42", 42}, {"5", 50},  {"51", 51}, {"52", 52}};
constexpr NamedValue kHevcProfiles[] = {{"main", 1}, {"main10", 2}, {"mainsp", 3}, {"rext", 4}};
constexpr NamedValue kHevcLevels[] = {{"1", 10},  {"2", 20},  {"21", 21}, {"3", 30}, {"31", 31}, {"4", 40}, {"41", 41},
                                      {"5", 50},  {"51", 51}, {"52", 52}, {"6", 60}, {"61", 61}, {"62", 62}};
constexpr NamedValue kRateControls[] = {{"cbr", 1}, {"vbr", 2},   {"cqp", 3},     {"avbr", 4},    {"la", 8},
                                        {"icq", 9}, {"vcm", 10},  {"la_icq", 11}, {"la_hrd", 13}, {"qvbr", 14}};
constexpr NamedValue kOnOff[] = {{"0", MFX_CODINGOPTION_OFF},
                                 {"off", MFX_CODINGOPTION_OFF},
                                 {"1", MFX_CODINGOPTION_ON},
                                 {"on", MFX_CODINGOPTION_ON}};

mfxU16 Range(const ParameterMap& map, const char* key, int32_t minimum, int32_t maximum, int32_t default_value) {
  return static_cast<mfxU16>(GetParamIntInRange(map, key, minimum, maximum, default_value));
}

template <typename Record>
void SetHeader(Record& record, mfxU32 id) {
  std::memset(&record, 0, sizeof(record));
  record.Header.BufferId = id;
  record.Header.BufferSz = sizeof(record);
}

}  // namespace

mfxIMPL GetQuickSyncImplParam(const ParameterMap& map) { return Named(map, "impl", kImpls, MFX_IMPL_AUTO_ANY); }

mfxPluginUID GetQuickSyncEncoderPlugin(const ParameterMap& map, bool software) {
  const auto found = map.find("plugin");
  if (found != map.end()) {
    if (found->second == "hevce_sw") return MFX_PLUGINID_HEVCE_SW;
    if (found->second == "hevce_hw") return MFX_PLUGINID_HEVCE_HW;
    if (found->second == "hevce_gacc") return MFX_PLUGINID_HEVCE_GACC;
  }
  return software ? MFX_PLUGINID_HEVCE_SW : MFX_PLUGINID_HEVCE_HW;
}

bool IsQuickSyncSoftware(mfxIMPL impl) { return (impl & 0xFF) == MFX_IMPL_SOFTWARE; }

bool IsQuickSyncHardware(mfxIMPL impl) {
  const mfxIMPL base = impl & 0xFF;
  return base == MFX_IMPL_HARDWARE || base == MFX_IMPL_HARDWARE2 || base == MFX_IMPL_HARDWARE3 ||
         base == MFX_IMPL_HARDWARE4;
}

std::shared_ptr<VideoEncoder> CreateQuickSyncH264Encoder(std::shared_ptr<AvcPacketWriter> writer) {
  return std::make_shared<QuickSyncEncoder>(kCodecH264, std::move(writer));
}

std::shared_ptr<VideoEncoder> CreateQuickSyncHevcEncoder(std::shared_ptr<AvcPacketWriter> writer) {
  return std::make_shared<QuickSyncEncoder>(kCodecHevc, std::move(writer));
}

QuickSyncEncoder::QuickSyncEncoder(int32_t codec, std::shared_ptr<AvcPacketWriter> writer)
    : writer_(std::move(writer)), codec_(codec) {}

QuickSyncEncoder::~QuickSyncEncoder() {
  if (session_ != nullptr) {
    LogDebug("%p quick sync close", static_cast<void*>(session_));
    CloseSession();
  }
  for (SurfaceSlot& slot : surfaces_) FreePayloads(slot.control);
}

void QuickSyncEncoder::SetParameters(const ParameterMap& parameters) {
  parameters_ = parameters;
  TakeKeepSar(parameters_);
}

void QuickSyncEncoder::CloseSession() {
  const QuickSyncFunctions& api = QuickSyncApi();
  if (encoder_initialised_) QuickSyncCall<QsvEncodeClose>(api.QuickSync_MFXVideoENCODE_Close)(session_);
  QuickSyncCall<QsvClose>(api.QuickSync_MFXClose)(session_);
  session_ = nullptr;
  encoder_initialised_ = false;
}

void QuickSyncEncoder::Attach(mfxExtBuffer* buffer) {
  if (params_.NumExtParam < std::size(extensions_)) extensions_[params_.NumExtParam++] = buffer;
}

bool QuickSyncEncoder::HasExtension(mfxU32 id) const {
  for (mfxU16 i = 0; i < params_.NumExtParam; ++i) {
    if (extensions_[i]->BufferId == id) return true;
  }
  return false;
}

bool QuickSyncEncoder::BuildParams(int32_t w, int32_t h, AVRational frame_duration, const int32_t colour[3],
                                   bool hardware) {
  std::memset(&params_, 0, sizeof(params_));
  params_.ExtParam = extensions_;
  params_.NumExtParam = 0;
  SetHeader(coding_option_, MFX_EXTBUFF_CODING_OPTION);
  SetHeader(coding_option2_, MFX_EXTBUFF_CODING_OPTION2);
  SetHeader(coding_option3_, MFX_EXTBUFF_CODING_OPTION3);
  Attach(&coding_option_.Header);
  Attach(&coding_option2_.Header);
  if (hardware) Attach(&coding_option3_.Header);

  const ParameterMap& map = parameters_;
  mfxInfoMFX& mfx = params_.mfx;
  if (codec_ == kCodecH264) {
    mfx.CodecId = MFX_CODEC_AVC;
    mfx.CodecProfile = static_cast<mfxU16>(Named(map, "profile", kH264Profiles, 0));
    mfx.CodecLevel = static_cast<mfxU16>(Named(map, "level", kH264Levels, 0));
  } else if (codec_ == kCodecHevc) {
    mfx.CodecId = MFX_CODEC_HEVC;
    mfx.CodecProfile = static_cast<mfxU16>(Named(map, "profile", kHevcProfiles, 0));
    mfx.CodecLevel = static_cast<mfxU16>(Named(map, "level", kHevcLevels, 0));
  } else {
    LogError("unsupported quick sync codec=%d", codec_);
    return false;
  }
  if (colour[0] != 2 || colour[1] != 2 || colour[2] != 2) {
    SetHeader(signal_info_, MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
    signal_info_.ColourDescriptionPresent = 1;
    signal_info_.ColourPrimaries = static_cast<mfxU16>(colour[0]);
    signal_info_.TransferCharacteristics = static_cast<mfxU16>(colour[1]);
    signal_info_.MatrixCoefficients = static_cast<mfxU16>(colour[2]);
    Attach(&signal_info_.Header);
  }

  params_.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  mfxFrameInfo& info = mfx.FrameInfo;
  info.FourCC = MFX_FOURCC_NV12;
  info.CropX = 0;
  info.CropY = 0;
  info.CropW = static_cast<mfxU16>(w);
  info.CropH = static_cast<mfxU16>(h);
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.BitDepthLuma = 8;
  info.BitDepthChroma = 8;
  info.Width = static_cast<mfxU16>((w + 31) & ~31);
  int32_t height_alignment = 16;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  const auto pict_struct = map.find("pict_struct");
  if (pict_struct != map.end() && pict_struct->second == "tff") {
    info.PicStruct = MFX_PICSTRUCT_FIELD_TFF;
    height_alignment = 32;
  } else if (pict_struct != map.end() && pict_struct->second == "bff") {
    info.PicStruct = MFX_PICSTRUCT_FIELD_BFF;
    height_alignment = 32;
  }
  info.Height = static_cast<mfxU16>((h + height_alignment - 1) / height_alignment * height_alignment);

  if (keep_sar_) {
    info.AspectRatioW = static_cast<mfxU16>(sample_aspect_ratio_.num);
    info.AspectRatioH = static_cast<mfxU16>(sample_aspect_ratio_.den);
  } else if (map.find("sar") != map.end()) {
    const AVRational sar = GetParamRational(map, "sar", AVRational{1, 1});
    info.AspectRatioW = static_cast<mfxU16>(sar.num & 0xFFFF);
    info.AspectRatioH = static_cast<mfxU16>(sar.den & 0xFFFF);
  } else {
    info.AspectRatioW = 1;
    info.AspectRatioH = 1;
  }

  const int32_t fps_n = GetParamIntInRange(map, "fps_n", 1, INT32_MAX, -1);
  const int32_t fps_d = GetParamIntInRange(map, "fps_d", 1, INT32_MAX, -1);
  if (fps_n != -1 && fps_d != -1) {
    info.FrameRateExtN = static_cast<mfxU32>(fps_n);
    info.FrameRateExtD = static_cast<mfxU32>(fps_d);
  } else if (frame_duration.num >= 1 && frame_duration.den >= 1 && frame_duration.den / frame_duration.num <= 99) {
    info.FrameRateExtN = static_cast<mfxU32>(frame_duration.den);
    info.FrameRateExtD = static_cast<mfxU32>(frame_duration.num);
  } else {
    info.FrameRateExtN = 25;
    info.FrameRateExtD = 1;
  }

  mfx.BRCParamMultiplier = 1;
  params_.AsyncDepth = Range(map, "async_depth", 1, 65535, 0);
  mfx.TargetUsage = static_cast<mfxU16>(Named(map, "preset", kPresets, 4));
  mfx.RateControlMethod = static_cast<mfxU16>(Named(map, "rate_control", kRateControls, MFX_RATECONTROL_VBR));
  switch (mfx.RateControlMethod) {
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
    case MFX_RATECONTROL_VCM:
    case MFX_RATECONTROL_LA_HRD:
      mfx.TargetKbps = Range(map, "bitrate", 1, 65535, 1000);
      mfx.InitialDelayInKB = Range(map, "init_bufsize", 1, 65535, 0);
      mfx.MaxKbps = Range(map, "max_bitrate", 1, 65535, 0);
      break;
    case MFX_RATECONTROL_CQP:
      mfx.QPI = Range(map, "qpi", 1, 51, 0);
      mfx.QPP = Range(map, "qpp", 1, 51, 0);
      mfx.QPB = Range(map, "qpb", 1, 51, 0);
      break;
    case MFX_RATECONTROL_AVBR:
      mfx.TargetKbps = Range(map, "bitrate", 1, 65535, 1000);
      mfx.Accuracy = Range(map, "accuracy", 1, 100, 0);
      mfx.Convergence = Range(map, "convergence", 1, 100, 0);
      break;
    case MFX_RATECONTROL_LA:
      mfx.TargetKbps = Range(map, "bitrate", 1, 65535, 1000);
      coding_option2_.LookAheadDepth = Range(map, "la_depth", 10, 100, 0);
      break;
    case MFX_RATECONTROL_ICQ:
      mfx.ICQQuality = Range(map, "icq_quality", 1, 51, 0);
      break;
    case MFX_RATECONTROL_LA_ICQ:
      mfx.ICQQuality = Range(map, "icq_quality", 1, 51, 0);
      coding_option2_.LookAheadDepth = Range(map, "la_depth", 10, 100, 0);
      break;
    case MFX_RATECONTROL_QVBR:
      mfx.TargetKbps = Range(map, "bitrate", 1, 65535, 1000);
      mfx.InitialDelayInKB = Range(map, "init_bufsize", 1, 65535, 0);
      mfx.MaxKbps = Range(map, "max_bitrate", 1, 65535, 1);
      coding_option3_.QVBRQuality = Range(map, "qvbr_quality", 1, 51, 0);
      break;
    default:
      break;
  }
  mfx.BufferSizeInKB = Range(map, "bufsize", 1, 65535, 0);
  mfx.GopPicSize = Range(map, "keyint", 1, 65535, 0);
  mfx.GopRefDist = Range(map, "bf", 1, 65535, 0);
  mfx.GopOptFlag = 0;
  if (GetParamIntInRange(map, "cgop", 0, 1, 1) != 0) mfx.GopOptFlag |= MFX_GOP_CLOSED;
  if (GetParamIntInRange(map, "scenecut", 0, 1, 1) != 0) mfx.GopOptFlag |= MFX_GOP_STRICT;
  mfx.IdrInterval = Range(map, "idr_interval", 0, 65535, 0);
  mfx.NumSlice = Range(map, "slices", 0, 65535, 0);
  mfx.NumRefFrame = Range(map, "refs", 0, 65535, 0);
  coding_option_.CAVLC = static_cast<mfxU16>(Named(map, "cavlc", kOnOff, 0));
  coding_option_.SingleSeiNalUnit = MFX_CODINGOPTION_OFF;
  coding_option2_.MBBRC = static_cast<mfxU16>(Named(map, "mbbrc", kOnOff, 0));
  switch (GetParamIntInRange(map, "trellis", 0, 3, -1)) {
    case 0:
      coding_option2_.Trellis = MFX_TRELLIS_OFF;
      break;
    case 1:
      coding_option2_.Trellis = MFX_TRELLIS_I;
      break;
    case 2:
      coding_option2_.Trellis = MFX_TRELLIS_I | MFX_TRELLIS_P;
      break;
    case 3:
      coding_option2_.Trellis = MFX_TRELLIS_I | MFX_TRELLIS_P | MFX_TRELLIS_B;
      break;
    default:
      break;
  }
  switch (GetParamIntInRange(map, "b_pyramid", 0, 1, -1)) {
    case 0:
      coding_option2_.BRefType = MFX_B_REF_OFF;
      break;
    case 1:
      coding_option2_.BRefType = MFX_B_REF_PYRAMID;
      break;
    default:
      break;
  }
  coding_option2_.AdaptiveI = static_cast<mfxU16>(Named(map, "i_adapt", kOnOff, 0));
  coding_option2_.AdaptiveB = static_cast<mfxU16>(Named(map, "b_adapt", kOnOff, 0));
  return true;
}

bool QuickSyncEncoder::Open(int32_t width, int32_t height, AVRational frame_duration, const int32_t colour[3]) {
  if (!IsQuickSyncAvailable() || QuickSyncApi().QuickSync_MFXInit == nullptr) {
    LogError("failed to load quick sync");
    return false;
  }
  if (OpenSession(width, height, frame_duration, colour)) return true;
  // Every frame tries again from a new session: one left behind here would
  // leak a session, its threads and its surfaces per frame.
  if (session_ != nullptr) CloseSession();
  surfaces_.clear();
  pixels_.reset();
  slots_.clear();
  packet_memory_.reset();
  return false;
}

bool QuickSyncEncoder::OpenSession(int32_t width, int32_t height, AVRational frame_duration,
                                   const int32_t colour[3]) {
  const QuickSyncFunctions& api = QuickSyncApi();
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 17;
  mfxStatus status = QuickSyncCall<QsvInit>(api.QuickSync_MFXInit)(GetQuickSyncImplParam(parameters_), &version,
                                                                   &session_);
  if (status == MFX_ERR_UNSUPPORTED) {
    LogError("failed to find quick sync >= %d.%d", 1, 17);
    session_ = nullptr;
    return false;
  }
  if (status < MFX_ERR_NONE) {
    LogError("failed to init quick sync session, error=%d", status);
    session_ = nullptr;
    return false;
  }
  void* session = static_cast<void*>(session_);
  mfxIMPL impl = 0;
  status = QuickSyncCall<QsvQueryImpl>(api.QuickSync_MFXQueryIMPL)(session_, &impl);
  if (status != MFX_ERR_NONE) {
    LogError("failed to get current impl, error=%d", status);
    return false;
  }
  const bool software = IsQuickSyncSoftware(impl);
  const bool hardware = IsQuickSyncHardware(impl);
  if (codec_ == kCodecHevc) {
    const mfxPluginUID plugin = GetQuickSyncEncoderPlugin(parameters_, software);
    status = QuickSyncCall<QsvUserLoad>(api.QuickSync_MFXVideoUSER_Load)(session_, &plugin, 0);
    if (status != MFX_ERR_NONE) {
      LogError("failed to load quicksync hevc plugin, error=%d", status);
      return false;
    }
  }
  status = QuickSyncCall<QsvQueryVersion>(api.QuickSync_MFXQueryVersion)(session_, &version);
  if (status != MFX_ERR_NONE) {
    LogError("failed to get quick sync version, error=%d", status);
    return false;
  }
  LogDebug(software ? "%p quick sync %d.%d sw" : hardware ? "%p quick sync %d.%d hw" : "%p quick sync %d.%d unknown",
           session, version.Major, version.Minor);
  if (!BuildParams(width, height, frame_duration, colour, hardware)) return false;

  status = QuickSyncCall<QsvEncodeQuery>(api.QuickSync_MFXVideoENCODE_Query)(session_, &params_, &params_);
  if (status != MFX_ERR_NONE) {
    LogInfo("%p failed to set requested encoder params, set corrected values, error=%d", session, status);
  }
  status = QuickSyncCall<QsvEncodeInit>(api.QuickSync_MFXVideoENCODE_Init)(session_, &params_);
  if (status == MFX_WRN_PARTIAL_ACCELERATION) {
    LogInfo("%p partial hw acceleration", session);
  } else if (status == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
    LogInfo("%p some video params were incompatible with others, incompatibility resolved", session);
  } else if (status < MFX_ERR_NONE) {
    LogError("%p failed to init quick sync encoder, error=%d", session, status);
    return false;
  }
  encoder_initialised_ = true;

  SetHeader(sps_pps_, MFX_EXTBUFF_CODING_OPTION_SPSPPS);
  sps_pps_.SPSBuffer = sps_;
  sps_pps_.PPSBuffer = pps_;
  sps_pps_.SPSBufSize = sizeof(sps_);
  sps_pps_.PPSBufSize = sizeof(pps_);
  Attach(&sps_pps_.Header);
  if (codec_ == kCodecHevc) {
    SetHeader(vps_option_, MFX_EXTBUFF_CODING_OPTION_VPS);
    vps_option_.VPSBuffer = vps_;
    vps_option_.VPSBufSize = sizeof(vps_);
    Attach(&vps_option_.Header);
  }
  status = QuickSyncCall<QsvEncodeGetVideoParam>(api.QuickSync_MFXVideoENCODE_GetVideoParam)(session_, &params_);
  if (status < MFX_ERR_NONE) {
    LogError("%p quick sync failed to get sps/pps, ret=%d", session, status);
    return false;
  }
  // The sizes come back from the library: never trust them past the buffers.
  const uint32_t sps_size = std::min<uint32_t>(sps_pps_.SPSBufSize, sizeof(sps_));
  const uint32_t pps_size = std::min<uint32_t>(sps_pps_.PPSBufSize, sizeof(pps_));
  writer_->SetTimeBase(AVRational{1, 90000});
  if (codec_ == kCodecH264) {
    H264ConfigRecordBuilder builder;
    builder.SetSps(sps_, sps_size);
    builder.SetPps(pps_, pps_size);
    std::vector<uint8_t> record;
    builder.Build(record);
    writer_->SetDecoderConfig(record.data(), static_cast<uint32_t>(record.size()));
  } else {
    HevcConfigHelper helper;
    if (!helper.AddAnnexB(vps_, std::min<uint32_t>(vps_option_.VPSBufSize, sizeof(vps_)))) {
      LogError("failed to parse annexb vps");
      return false;
    }
    if (!helper.AddAnnexB(sps_, sps_size)) {
      LogError("failed to parse annexb sps");
      return false;
    }
    if (!helper.AddAnnexB(pps_, pps_size)) {
      LogError("failed to parse annexb pps");
      return false;
    }
    writer_->SetParameterSets(helper.GetVpsList(), helper.GetSpsList(), helper.GetPpsList());
  }

  mfxFrameAllocRequest request{};
  status = QuickSyncCall<QsvEncodeQueryIoSurf>(api.QuickSync_MFXVideoENCODE_QueryIOSurf)(session_, &params_, &request);
  if (status < MFX_ERR_NONE) {
    LogError("%p quick sync failed to get surface num, ret=%d", session, status);
    return false;
  }
  const size_t count = static_cast<size_t>(coding_option2_.LookAheadDepth) + request.NumFrameSuggested +
                       params_.AsyncDepth;
  surface_width_ = request.Info.Width;
  surface_height_ = request.Info.Height;
  const size_t surface_bytes = static_cast<size_t>(surface_width_) * surface_height_ * 12 / 8;
  if (count == 0 || surface_bytes == 0) {
    LogError("%p failed to alloc surface buffer", session);
    return false;
  }
  pixels_.reset(new (std::nothrow) uint8_t[count * surface_bytes]);
  if (pixels_ == nullptr) {
    LogError("%p failed to alloc surface buffer", session);
    return false;
  }
  surfaces_.assign(count, SurfaceSlot{});
  for (size_t i = 0; i < count; ++i) {
    mfxFrameSurface1& surface = surfaces_[i].surface;
    surface.Info = params_.mfx.FrameInfo;
    surface.Data.Pitch = surface_width_;
    surface.Data.Y = pixels_.get() + i * surface_bytes;
    surface.Data.UV = surface.Data.Y + static_cast<size_t>(surface_width_) * surface_height_;
  }
  const size_t slot_count = std::max<size_t>(1, params_.AsyncDepth);
  const size_t capacity = static_cast<size_t>(params_.mfx.BRCParamMultiplier) * params_.mfx.BufferSizeInKB * 1000;
  if (capacity == 0) {
    LogError("%p failed to alloc packet buffer", session);
    return false;
  }
  packet_memory_.reset(new (std::nothrow) uint8_t[slot_count * capacity]);
  if (packet_memory_ == nullptr) {
    LogError("%p failed to alloc packet buffer", session);
    return false;
  }
  slots_.assign(slot_count, BitstreamSlot{});
  for (size_t i = 0; i < slot_count; ++i) {
    slots_[i].bitstream.Data = packet_memory_.get() + i * capacity;
    slots_[i].bitstream.MaxLength = static_cast<mfxU32>(capacity);
  }
  cursor_ = 0;
  LogDebug("%p quick sync encoder created", session);
  return true;
}

bool QuickSyncEncoder::Encode(const AVFrameWrapperPtr& wrapper, bool force_key_frame, int64_t pts) {
  if (wrapper == nullptr || wrapper->frame == nullptr) return false;
  const AVFrame* frame = wrapper->frame;
  const int32_t colour[3] = {frame->color_primaries, frame->color_trc, frame->colorspace};
  if (!open_) {
    if (keep_sar_) {
      if (frame->sample_aspect_ratio.num >= 1 && frame->sample_aspect_ratio.den >= 1) {
        sample_aspect_ratio_ = frame->sample_aspect_ratio;
      } else {
        keep_sar_ = false;
      }
    }
    if (!Open(frame->width, frame->height, wrapper->frame_duration, colour)) return false;
    open_width_ = frame->width;
    open_height_ = frame->height;
    std::memcpy(open_colour_, colour, sizeof(open_colour_));
    open_ = true;
  }
  if (frame->width != open_width_ || frame->height != open_height_) {
    LogError("failed to change frame size from %dx%d to %dx%d on the fly for [%s]", open_width_, open_height_,
             frame->width, frame->height, name_.c_str());
    return false;
  }
  if (keep_sar_ && av_cmp_q(frame->sample_aspect_ratio, sample_aspect_ratio_) != 0) {
    LogError("failed to change sar from %d/%d to %d/%d on the fly for [%s]", sample_aspect_ratio_.num,
             sample_aspect_ratio_.den, frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den, name_.c_str());
    return false;
  }
  if (std::memcmp(colour, open_colour_, sizeof(open_colour_)) != 0) {
    LogError("failed to change color params from %d/%d/%d to %d/%d/%d on the fly for [%s]", open_colour_[0],
             open_colour_[1], open_colour_[2], colour[0], colour[1], colour[2], name_.c_str());
    return false;
  }
  void* session = static_cast<void*>(session_);
  size_t index = 0;
  mfxFrameSurface1* surface = AcquireSurface(*wrapper, pts, index);
  if (surface == nullptr) return false;
  if (cursor_ >= slots_.size()) {
    LogError("%p failed to get free packet", session);
    return false;
  }
  mfxEncodeCtrl& control = surfaces_[index].control;
  FreePayloads(control);
  std::memset(&control, 0, sizeof(control));
  bool pass_control = false;
  if (cea708_ && codec_ == kCodecH264) pass_control = AddCaptions(control, frame);
  if (force_key_frame) {
    control.FrameType = kFrameTypeIdr;
    pass_control = true;
  }

  BitstreamSlot& slot = slots_[cursor_];
  slot.sync = nullptr;
  slot.bitstream.DataLength = 0;
  const auto encode = QuickSyncCall<QsvEncodeFrameAsync>(QuickSyncApi().QuickSync_MFXVideoENCODE_EncodeFrameAsync);
  mfxStatus status = MFX_ERR_NONE;
  for (;;) {
    status = encode(session_, pass_control ? &control : nullptr, surface, &slot.bitstream, &slot.sync);
    if (status != MFX_WRN_DEVICE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (slot.sync != nullptr) ++cursor_;
  if (status == MFX_ERR_MORE_DATA) return true;
  if (status != MFX_ERR_NONE) {
    LogError("%p failed to encode frame %d\n", session, status);
    return false;
  }
  if (cursor_ < slots_.size()) return true;
  return DrainSlots();
}

mfxFrameSurface1* QuickSyncEncoder::AcquireSurface(const AVFrameWrapper& wrapper, int64_t pts, size_t& index) {
  const AVFrame* frame = wrapper.frame;
  void* session = static_cast<void*>(session_);
  if (frame->format != AV_PIX_FMT_NV12) {
    LogError("%p invalid frame format %d", session, frame->format);
    return nullptr;
  }
  if (frame->linesize[0] != surface_width_) {
    LogError("%p invalid frame width %d", session, frame->linesize[0]);
    return nullptr;
  }
  // The chroma plane is copied in one block of the surface's pitch as well:
  // a narrower plane would be read past its end.
  if (frame->linesize[1] != surface_width_) {
    LogError("%p invalid frame width %d", session, frame->linesize[1]);
    return nullptr;
  }
  if (frame->height > surface_height_) {
    LogError("%p invalid frame height %d", session, frame->height);
    return nullptr;
  }
  mfxFrameSurface1* surface = nullptr;
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    if (surfaces_[i].surface.Data.Locked == 0) {
      surface = &surfaces_[i].surface;
      index = i;
      break;
    }
  }
  if (surface == nullptr) {
    LogError("%p failed to get unlocked frame", session);
    return nullptr;
  }
  const int64_t stamp = pts != AV_NOPTS_VALUE ? pts : frame->pts;
  surface->Data.TimeStamp =
      static_cast<mfxU64>(AvUtilApi().av_rescale_q(stamp, wrapper.time_base, AVRational{1, 90000}));
  const size_t luma = static_cast<size_t>(surface_width_) * static_cast<size_t>(frame->height);
  std::memcpy(surface->Data.Y, frame->data[0], luma);
  std::memcpy(surface->Data.UV, frame->data[1], luma / 2);
  return surface;
}

bool QuickSyncEncoder::AddCaptions(mfxEncodeCtrl& control, const AVFrame* frame) {
  const AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
  if (side == nullptr || side->data == nullptr) return false;
  const uint32_t size = static_cast<uint32_t>(side->size);
  const uint32_t count = size / kCaptionChunk + 1;
  auto** list = static_cast<mfxPayload**>(AvUtilApi().av_mallocz(sizeof(mfxPayload*) * count));
  if (list == nullptr) return false;
  control.Payload = list;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = i * kCaptionChunk;
    const uint32_t m = std::min(kCaptionChunk, size - offset);
    // The record, then the SEI type and size bytes and the m + 11 payload bytes.
    auto* block = static_cast<uint8_t*>(AvUtilApi().av_mallocz(sizeof(mfxPayload) + m + 13));
    if (block == nullptr) {
      FreePayloads(control);
      return false;
    }
    auto* payload = reinterpret_cast<mfxPayload*>(block);
    payload->Type = 4;
    payload->BufSize = static_cast<mfxU16>(m + 13);
    payload->NumBit = payload->BufSize * 8u;
    payload->Data = block + sizeof(mfxPayload);
    payload->Data[0] = 4;
    payload->Data[1] = static_cast<uint8_t>(payload->BufSize - 2);
    WriteA53CaptionPayload(payload->Data + 2, side->data + offset, m);
    list[i] = payload;
    control.NumPayload = static_cast<mfxU16>(i + 1);
  }
  return true;
}

void QuickSyncEncoder::FreePayloads(mfxEncodeCtrl& control) {
  if (control.Payload != nullptr) {
    for (mfxU16 i = 0; i < control.NumPayload; ++i) AvUtilApi().av_free(control.Payload[i]);
    AvUtilApi().av_free(control.Payload);
  }
  control.Payload = nullptr;
  control.NumPayload = 0;
}

bool QuickSyncEncoder::DrainSlots() {
  void* session = static_cast<void*>(session_);
  const auto sync = QuickSyncCall<QsvSyncOperation>(QuickSyncApi().QuickSync_MFXVideoCORE_SyncOperation);
  for (BitstreamSlot& slot : slots_) {
    if (slot.sync == nullptr) continue;
    const mfxStatus status = sync(session_, slot.sync, 60000);
    if (status != MFX_ERR_NONE) {
      LogError("%p failed to sync encoder %d\n", session, status);
      return false;
    }
    slot.sync = nullptr;
    const mfxBitstream& bitstream = slot.bitstream;
    if (bitstream.DataLength < 3 || bitstream.DataLength > bitstream.MaxLength) return false;
    output_.Clear();
    if (!ConvertOutput(bitstream.Data, bitstream.DataLength)) return false;
    auto packet = std::make_shared<AVPacketWrapper>();
    AVPacket* raw = packet->Get();
    raw->dts = bitstream.DecodeTimeStamp < 0 ? 0 : bitstream.DecodeTimeStamp;
    raw->pts = static_cast<int64_t>(bitstream.TimeStamp);
    if ((bitstream.FrameType & (MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_xIDR)) != 0) raw->flags |= AV_PKT_FLAG_KEY;
    // Points into the reused buffer: the writer copies what it keeps.
    raw->data = output_.Data();
    raw->size = static_cast<int>(output_.Size());
    const bool written = writer_->WritePacket(packet);
    raw->data = nullptr;
    raw->size = 0;
    if (!written) return false;
  }
  cursor_ = 0;
  return true;
}

bool QuickSyncEncoder::ConvertOutput(const uint8_t* d, uint32_t length) {
  bool started = false;
  uint32_t start = 0;
  uint32_t p = 0;
  while (length > 3 && p < length - 3) {
    uint32_t code = 0;
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      code = 3;
    } else if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
      code = 4;
    }
    if (code == 0) {
      ++p;
      continue;
    }
    if (started && !AppendUnit(d + start, p - start)) return false;
    p += code;
    start = p;
    started = true;
  }
  if (started && !AppendUnit(d + start, length - start)) return false;
  return true;
}

bool QuickSyncEncoder::AppendUnit(const uint8_t* data, uint32_t size) {
  if (!output_.Reserve(static_cast<uint64_t>(output_.Size()) + size + 4) || !output_.AppendUInt32BE(size) ||
      !output_.Append(data, size)) {
    LogError("%p failed to alloc quick sync encoder buffer", static_cast<void*>(session_));
    return false;
  }
  return true;
}

#pragma GCC diagnostic pop
