#include "codecs/quicksync_decoder.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "formats/annexb.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr int32_t kCodecH264 = 27;
constexpr int32_t kCodecHevc = 173;
constexpr int32_t kCodecVp8 = 139;
constexpr int32_t kCodecVp9 = 167;

template <typename Record>
void SetHeader(Record& record, mfxU32 id) {
  std::memset(&record, 0, sizeof(record));
  record.Header.BufferId = id;
  record.Header.BufferSz = sizeof(record);
}

// The session, or null after an error line (a session made before the
// failing step is closed again).
mfxSession InitQuickSyncDecodeSession(int32_t codec, mfxIMPL implementation) {
  const QuickSyncFunctions& api = QuickSyncApi();
  if (!IsQuickSyncAvailable() || api.QuickSync_MFXInit == nullptr) {
    LogError("failed to load quick sync");
    return nullptr;
  }
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 17;
  mfxSession session = nullptr;
  mfxStatus status = QuickSyncCall<QsvInit>(api.QuickSync_MFXInit)(implementation, &version, &session);
  if (status == MFX_ERR_UNSUPPORTED) {
    LogError("failed to find quick sync >= %d.%d", 1, 17);
    return nullptr;
  }
  if (status < MFX_ERR_NONE) {
    LogError("failed to init quick sync session, error=%d", status);
    return nullptr;
  }
  const auto fail = [&]() -> mfxSession {
    QuickSyncCall<QsvClose>(api.QuickSync_MFXClose)(session);
    return nullptr;
  };
  mfxIMPL impl = 0;
  status = QuickSyncCall<QsvQueryImpl>(api.QuickSync_MFXQueryIMPL)(session, &impl);
  if (status != MFX_ERR_NONE) {
    LogError("failed to get current impl, error=%d", status);
    return fail();
  }
  const mfxIMPL base = impl & 0xFF;
  const mfxPluginUID* plugin = nullptr;
  const char* message = nullptr;
  if (codec == kCodecHevc) {
    plugin = base == MFX_IMPL_SOFTWARE ? &MFX_PLUGINID_HEVCD_SW : &MFX_PLUGINID_HEVCD_HW;
    message = "failed to load quicksync hevc plugin, error=%d";
  } else if (codec == kCodecVp8) {
    plugin = &MFX_PLUGINID_VP8D_HW;
    message = "failed to load quicksync vp8 decoder plugin, error=%d";
  } else if (codec == kCodecVp9) {
    plugin = &MFX_PLUGINID_VP9D_HW;
    message = "failed to load quicksync vp9 decoder plugin, error=%d\n";
  }
  if (plugin != nullptr) {
    status = QuickSyncCall<QsvUserLoad>(api.QuickSync_MFXVideoUSER_Load)(session, plugin, 0);
    if (status != MFX_ERR_NONE) {
      LogError(message, status);
      return fail();
    }
  }
  status = QuickSyncCall<QsvQueryVersion>(api.QuickSync_MFXQueryVersion)(session, &version);
  if (status != MFX_ERR_NONE) {
    LogError("failed to get quick sync version, error=%d", status);
    return fail();
  }
  if (base == MFX_IMPL_SOFTWARE) {
    LogInfo("%p quick sync %d.%d sw", static_cast<void*>(session), version.Major, version.Minor);
  } else if (base == MFX_IMPL_HARDWARE || base == MFX_IMPL_HARDWARE2 || base == MFX_IMPL_HARDWARE3 ||
             base == MFX_IMPL_HARDWARE4) {
    LogInfo("%p quick sync %d.%d hw", static_cast<void*>(session), version.Major, version.Minor);
  } else {
    LogInfo("%p quick sync %d.%d unknown, impl=%d", static_cast<void*>(session), version.Major, version.Minor,
            static_cast<int>(impl));
  }
  return session;
}

}  // namespace

AVFrame* AllocNv12Frame(int64_t pts, int32_t width, int32_t height, bool key, AVRational sample_aspect_ratio) {
  const AvUtilFunctions& api = AvUtilApi();
  AVFrame* frame = api.av_frame_alloc();
  if (frame == nullptr) return nullptr;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  frame->linesize[0] = frame->linesize[1] = (width + 31) & ~31;
  const size_t bytes = static_cast<size_t>(frame->linesize[0]) * height + static_cast<size_t>(frame->linesize[1]) * (height / 2);
  frame->buf[0] = api.av_buffer_alloc(bytes);
  if (frame->buf[0] == nullptr) {
    api.av_frame_free(&frame);
    return nullptr;
  }
  frame->data[0] = frame->buf[0]->data;
  frame->data[1] = frame->data[0] + static_cast<size_t>(frame->linesize[0]) * height;
  frame->extended_data = frame->data;
  frame->pts = pts;
  frame->key_frame = key ? 1 : 0;
  if (sample_aspect_ratio.num > 0 && sample_aspect_ratio.den > 0) frame->sample_aspect_ratio = sample_aspect_ratio;
  return frame;
}

std::shared_ptr<QuckSyncDecoder> QuckSyncDecoder::Create(int32_t codec, mfxIMPL implementation) {
  mfxSession session = InitQuickSyncDecodeSession(codec, implementation);
  if (session == nullptr) return nullptr;
  return std::shared_ptr<QuckSyncDecoder>(new QuckSyncDecoder(session, codec));
}

QuckSyncDecoder::QuckSyncDecoder(mfxSession session, int32_t codec) : VideoDecoder(false), session_(session), codec_(codec) {}

QuckSyncDecoder::~QuckSyncDecoder() {
  if (session_ == nullptr) return;
  const QuickSyncFunctions& api = QuickSyncApi();
  QuickSyncCall<QsvDecodeClose>(api.QuickSync_MFXVideoDECODE_Close)(session_);
  QuickSyncCall<QsvClose>(api.QuickSync_MFXClose)(session_);
}

void QuckSyncDecoder::SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  staging_.Clear();
  AppendParameterSetsAsAnnexB(staging_, vps, sps, pps);
}

int64_t QuckSyncDecoder::GetFrameDuration() {
  return AvUtilApi().av_rescale_q(1, frame_duration_, time_base_);
}

bool QuckSyncDecoder::InitDecoder() {
  const QuickSyncFunctions& api = QuickSyncApi();
  void* session = static_cast<void*>(session_);
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  bool appended = false;
  std::memset(&params_, 0, sizeof(params_));
  if (codec_ == kCodecH264) {
    params_.mfx.CodecId = MFX_CODEC_AVC;
    if (!AvcConfigToAnnexB(staging_, decoder_config_.data(), static_cast<uint32_t>(decoder_config_.size()))) {
      return false;
    }
    // A picture start after the parameter sets lets the header parse end.
    if (!staging_.Append(kStartCode, 4) || !staging_.AppendUInt8(0x65)) return false;
    appended = true;
  } else if (codec_ == kCodecHevc) {
    params_.mfx.CodecId = MFX_CODEC_HEVC;
    if (!staging_.Append(kStartCode, 4) || !staging_.AppendUInt8(0x13)) return false;
    appended = true;
  } else if (codec_ == kCodecVp8) {
    params_.mfx.CodecId = MFX_CODEC_VP8;
  } else if (codec_ == kCodecVp9) {
    params_.mfx.CodecId = MFX_CODEC_VP9;
  } else {
    LogError("unsupported quicksync codec=%d", codec_);
    return false;
  }
  const auto cut_back = [&] {
    if (appended) staging_.SetSize(staging_.Size() - 5);
  };
  SetHeader(signal_info_, MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  signal_list_[0] = &signal_info_.Header;
  params_.ExtParam = signal_list_;
  params_.NumExtParam = 1;
  mfxBitstream bitstream{};
  bitstream.Data = staging_.Data();
  bitstream.DataLength = bitstream.MaxLength = staging_.Size();
  mfxStatus status = QuickSyncCall<QsvDecodeHeader>(api.QuickSync_MFXVideoDECODE_DecodeHeader)(session_, &bitstream,
                                                                                                &params_);
  if (status != MFX_ERR_NONE) {
    LogError("failed to process seq header, status=%d", status);
    cut_back();
    return false;
  }
  const mfxFrameInfo& info = params_.mfx.FrameInfo;
  if (info.CropX != 0 || info.CropY != 0) {
    LogError("unsupported crop: %d,%d,%d,%d", info.CropX, info.CropY, info.CropW, info.CropH);
    cut_back();
    return false;
  }
  params_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  params_.AsyncDepth = 1;
  params_.ExtParam = nullptr;
  params_.NumExtParam = 0;
  params_.mfx.FrameInfo.BitDepthLuma = 8;
  params_.mfx.FrameInfo.BitDepthChroma = 8;
  // A second attempt after a later failure must not initialise twice.
  if (decoder_initialised_) {
    QuickSyncCall<QsvDecodeClose>(api.QuickSync_MFXVideoDECODE_Close)(session_);
    decoder_initialised_ = false;
  }
  status = QuickSyncCall<QsvDecodeInit>(api.QuickSync_MFXVideoDECODE_Init)(session_, &params_);
  if (status != MFX_ERR_NONE) {
    LogError("failed to init decoder, status=%d", status);
    cut_back();
    return false;
  }
  decoder_initialised_ = true;
  cut_back();

  const size_t width = info.Width;
  const size_t height = info.Height;
  const size_t surface_bytes = width * height * 12 / 8;
  pixels_.reset(surface_bytes > 0 ? new (std::nothrow) uint8_t[kSurfaceCount * surface_bytes] : nullptr);
  if (pixels_ == nullptr) {
    LogError("%p failed to alloc surface buffer", session);
    return false;
  }
  surfaces_.assign(kSurfaceCount, mfxFrameSurface1{});
  frame_infos_.assign(kSurfaceCount, mfxExtDecodedFrameInfo{});
  surface_extensions_.assign(kSurfaceCount, nullptr);
  for (size_t i = 0; i < kSurfaceCount; ++i) {
    mfxFrameSurface1& surface = surfaces_[i];
    surface.Info = info;
    surface.Data.Pitch = static_cast<mfxU16>(width);
    surface.Data.Y = pixels_.get() + i * surface_bytes;
    surface.Data.UV = surface.Data.Y + width * height;
    SetHeader(frame_infos_[i], MFX_EXTBUFF_DECODED_FRAME_INFO);
    surface_extensions_[i] = &frame_infos_[i].Header;
    surface.Data.ExtParam = &surface_extensions_[i];
    surface.Data.NumExtParam = 1;
  }
  if (info.FrameRateExtN != 0 && info.FrameRateExtD != 0) {
    frame_duration_ = AVRational{static_cast<int>(info.FrameRateExtD), static_cast<int>(info.FrameRateExtN)};
  }
  return true;
}

bool QuckSyncDecoder::WritePacket(const AVPacketWrapperPtr& packet) {
  if (packet == nullptr) return true;
  AVPacket* raw = packet->Get();
  if (initialised_) {
    staging_.Clear();
  } else {
    if (codec_ == kCodecVp8 || codec_ == kCodecVp9) {
      staging_.Clear();
      if (raw->data != nullptr && raw->size > 0 && !staging_.Append(raw->data, static_cast<uint64_t>(raw->size))) {
        return false;
      }
    }
    if (!InitDecoder()) return false;
    initialised_ = true;
  }
  const QuickSyncFunctions& api = QuickSyncApi();
  void* session = static_cast<void*>(session_);
  mfxBitstream bitstream{};
  bitstream.DecodeTimeStamp = AvUtilApi().av_rescale_q(raw->dts, time_base_, AVRational{1, 90000});
  bitstream.TimeStamp = static_cast<mfxU64>(AvUtilApi().av_rescale_q(raw->pts, time_base_, AVRational{1, 90000}));
  if (codec_ == kCodecH264 || codec_ == kCodecHevc) {
    if (raw->data == nullptr || raw->size <= 0 ||
        !AppendLengthPrefixedAsAnnexB(staging_, raw->data, static_cast<uint32_t>(raw->size))) {
      return false;
    }
    bitstream.Data = staging_.Data();
    bitstream.DataLength = bitstream.MaxLength = staging_.Size();
  } else if (codec_ == kCodecVp8 || codec_ == kCodecVp9) {
    bitstream.Data = raw->data;
    bitstream.DataLength = bitstream.MaxLength = raw->data != nullptr && raw->size > 0 ? raw->size : 0;
  } else {
    LogError("unsupported quicksync codec=%d", codec_);
    return false;
  }
  const auto decode = QuickSyncCall<QsvDecodeFrameAsync>(api.QuickSync_MFXVideoDECODE_DecodeFrameAsync);
  const auto sync = QuickSyncCall<QsvSyncOperation>(api.QuickSync_MFXVideoCORE_SyncOperation);
  while (bitstream.DataLength != 0) {
    mfxFrameSurface1* work = nullptr;
    for (mfxFrameSurface1& surface : surfaces_) {
      if (surface.Data.Locked == 0) {
        work = &surface;
        break;
      }
    }
    if (work == nullptr) {
      LogError("failed to get free surface for decoder");
      return false;
    }
    mfxFrameSurface1* output = nullptr;
    mfxSyncPoint sync_point = nullptr;
    mfxStatus status;
    for (;;) {
      status = decode(session_, &bitstream, work, &output, &sync_point);
      if (status != MFX_WRN_DEVICE_BUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status == MFX_ERR_MORE_DATA) break;
    if (status == MFX_ERR_MORE_SURFACE) continue;
    if (status == MFX_WRN_VIDEO_PARAM_CHANGED) {
      LogDebug("%p seq params changed", session);
    } else if (status != MFX_ERR_NONE) {
      LogError("failed to decode frame, status=%d", status);
      return false;
    }
    if (sync_point == nullptr || output == nullptr) continue;
    do {
      status = sync(session_, sync_point, 1000);
    } while (status == MFX_WRN_IN_EXECUTION);
    if (status != MFX_ERR_NONE) {
      LogError("%p failed to sync decoder %d\n", session, status);
      return false;
    }
    if (!DeliverSurface(*output)) return false;
  }
  return true;
}

bool QuckSyncDecoder::DeliverSurface(const mfxFrameSurface1& surface) {
  bool key = false;
  for (mfxU16 i = 0; i < surface.Data.NumExtParam && surface.Data.ExtParam != nullptr; ++i) {
    const mfxExtBuffer* buffer = surface.Data.ExtParam[i];
    if (buffer != nullptr && buffer->BufferId == MFX_EXTBUFF_DECODED_FRAME_INFO) {
      const mfxU16 type = reinterpret_cast<const mfxExtDecodedFrameInfo*>(buffer)->FrameType;
      key = (type & MFX_FRAMETYPE_REF) != 0 && (type & MFX_FRAMETYPE_I) != 0;
      break;
    }
  }
  const mfxFrameInfo& header = params_.mfx.FrameInfo;
  const int64_t pts =
      AvUtilApi().av_rescale_q(static_cast<int64_t>(surface.Data.TimeStamp), AVRational{1, 90000}, time_base_);
  AVFrame* frame = AllocNv12Frame(pts, header.CropW, header.CropH, key,
                                  AVRational{header.AspectRatioW, header.AspectRatioH});
  if (frame == nullptr) {
    LogError("failed to alloc output frame");
    return false;
  }
  const size_t pitch = surface.Data.Pitch;
  // The surface rows are read up to the crop: never more rows than the
  // surface holds.
  if (frame->linesize[0] < static_cast<int>(pitch) || frame->linesize[1] < static_cast<int>(pitch) ||
      frame->height < header.CropH || header.CropH > surface.Info.Height || header.CropW > pitch) {
    LogError("failed to copy planes to output frame, incorrect pitch/height");
    AvUtilApi().av_frame_free(&frame);
    return false;
  }
  for (int r = 0; r < header.CropH; ++r) {
    std::memcpy(frame->data[0] + static_cast<size_t>(frame->linesize[0]) * r, surface.Data.Y + pitch * r, pitch);
  }
  for (int r = 0; r < header.CropH / 2; ++r) {
    std::memcpy(frame->data[1] + static_cast<size_t>(frame->linesize[1]) * r, surface.Data.UV + pitch * r, pitch);
  }
  if (signal_info_.ColourDescriptionPresent != 0) {
    frame->color_primaries = static_cast<AVColorPrimaries>(signal_info_.ColourPrimaries);
    frame->color_trc = static_cast<AVColorTransferCharacteristic>(signal_info_.TransferCharacteristics);
    frame->colorspace = static_cast<AVColorSpace>(signal_info_.MatrixCoefficients);
  }
  auto wrapper = std::make_shared<AVFrameWrapper>(frame, time_base_, frame_duration_, nullptr);
  return WriteFrame(wrapper);
}

#pragma GCC diagnostic pop
