#include "codecs/codec_libraries.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "platform/install_path.h"

#include <ffnvcodec/nvEncodeAPI.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

const uint32_t kNvencFunctionListVersion = NV_ENCODE_API_FUNCTION_LIST_VER;

namespace {

AvFilterFunctions g_avfilter;
AvFormatFunctions g_avformat;
AvCodecFunctions g_avcodec;
AvUtilFunctions g_avutil;
SwScaleFunctions g_swscale;
SwResampleFunctions g_swresample;
X264Functions g_x264;
QuickSyncFunctions g_quicksync;
NvCudaFunctions g_nvcuda;
NvEncFunctions g_nvenc;
NvCuvidFunctions g_nvcuvid;
NvmlFunctions g_nvml;
FdkFunctions g_fdk;
Mp3LameFunctions g_lame;
SvtHevcFunctions g_svthevc;
NV_ENCODE_API_FUNCTION_LIST g_nvenc_list;

bool g_quicksync_available = false;
bool g_nvenc_available = false;
bool g_cuvid_available = false;
bool g_nvml_available = false;
bool g_fdk_available = false;
bool g_lame_available = false;
bool g_svthevc_available = false;

#define TARVEX_STRINGIFY2(x) #x
#define TARVEX_STRINGIFY(x) TARVEX_STRINGIFY2(x)
constexpr char kX264OpenName[] = "x264_encoder_open_" TARVEX_STRINGIFY(X264_BUILD);

// A function FFmpeg 5 dropped: the slot stays null. GetSymbol logs the
// miss at verbose level and throws even when not required.
template <typename Slot>
void BindOptional(DynamicLibrary& library, const char* name, Slot& slot) {
  try {
    library.GetSymbol(slot, name, false);
  } catch (const std::exception&) {
    slot = nullptr;
  }
}

}  // namespace

AvFilterFunctions& AvFilterApi() { return g_avfilter; }
AvFormatFunctions& AvFormatApi() { return g_avformat; }
AvCodecFunctions& AvCodecApi() { return g_avcodec; }
AvUtilFunctions& AvUtilApi() { return g_avutil; }
SwScaleFunctions& SwScaleApi() { return g_swscale; }
SwResampleFunctions& SwResampleApi() { return g_swresample; }
X264Functions& X264Api() { return g_x264; }
QuickSyncFunctions& QuickSyncApi() { return g_quicksync; }
NvCudaFunctions& NvCudaApi() { return g_nvcuda; }
NvEncFunctions& NvEncApi() { return g_nvenc; }
NvCuvidFunctions& NvCuvidApi() { return g_nvcuvid; }
NvmlFunctions& NvmlApi() { return g_nvml; }
FdkFunctions& FdkApi() { return g_fdk; }
Mp3LameFunctions& Mp3LameApi() { return g_lame; }
SvtHevcFunctions& SvtHevcApi() { return g_svthevc; }
NvencFunctionList& GetNvencFunctionList() { return g_nvenc_list; }

#define TARVEX_LIBRARY_BASICS(Class, file_name, table)  \
  Class::Class() : DynamicLibrary(file_name) {}         \
  Class& Class::Instance() {                            \
    static Class library;                               \
    return library;                                     \
  }                                                     \
  void Class::UnloadAndClear() {                        \
    Unload();                                           \
    table = decltype(table)();                          \
  }

TARVEX_LIBRARY_BASICS(LibAVFilter, "avfilter-tarvex-7.dll", g_avfilter)
TARVEX_LIBRARY_BASICS(LibAVFormat, "avformat-tarvex-58.dll", g_avformat)
TARVEX_LIBRARY_BASICS(LibAVCodec, "avcodec-tarvex-58.dll", g_avcodec)
TARVEX_LIBRARY_BASICS(LibAVUtil, "avutil-tarvex-56.dll", g_avutil)
TARVEX_LIBRARY_BASICS(LibSWScale, "swscale-tarvex-5.dll", g_swscale)
TARVEX_LIBRARY_BASICS(LibSWResample, "swresample-tarvex-3.dll", g_swresample)
TARVEX_LIBRARY_BASICS(LibX264, "libx264-tarvex-163.dll", g_x264)
TARVEX_LIBRARY_BASICS(LibQuickSync, "quicksync-tarvex.dll", g_quicksync)
TARVEX_LIBRARY_BASICS(LibNVCUDA, "nvcuda.dll", g_nvcuda)
TARVEX_LIBRARY_BASICS(LibNVENC, "nvEncodeAPI64.dll", g_nvenc)
TARVEX_LIBRARY_BASICS(LibNVCUVID, "nvcuvid.dll", g_nvcuvid)
TARVEX_LIBRARY_BASICS(LibNVML, "nvml.dll", g_nvml)
TARVEX_LIBRARY_BASICS(LibFDK, "fdk-aac-tarvex-2.dll", g_fdk)
TARVEX_LIBRARY_BASICS(LibMp3Lame, "libmp3lame-tarvex.dll", g_lame)
TARVEX_LIBRARY_BASICS(LibSvtHevcEnc, "SvtHevcEnc-tarvex.dll", g_svthevc)
#undef TARVEX_LIBRARY_BASICS

// Each LoadAndBind binds into a scratch table and publishes it only once
// every function was found.
#define BIND(name) BindSymbol(#name, t.name)

void LibAVFilter::LoadAndBind(const std::string& directory) {
  Load(directory);
  AvFilterFunctions t;
  BIND(avfilter_license);
  BIND(avfilter_graph_alloc);
  BIND(avfilter_graph_free);
  BIND(av_buffersink_get_frame);
  BIND(av_buffersrc_write_frame);
  BIND(avfilter_get_by_name);
  BIND(avfilter_graph_config);
  BIND(avfilter_graph_create_filter);
  BIND(avfilter_graph_parse2);
  BIND(avfilter_link);
  BindOptional(*this, "avfilter_register_all", t.avfilter_register_all);
  BIND(avfilter_inout_free);
  BIND(av_buffersink_get_frame_rate);
  BIND(av_buffersrc_parameters_set);
  g_avfilter = t;
}

void LibAVFormat::LoadAndBind(const std::string& directory) {
  Load(directory);
  AvFormatFunctions t;
  BindOptional(*this, "av_register_all", t.av_register_all);
  BIND(avformat_license);
  BIND(avformat_open_input);
  BIND(avformat_close_input);
  BIND(av_read_frame);
  BIND(av_seek_frame);
  g_avformat = t;
}

void LibAVCodec::LoadAndBind(const std::string& directory) {
  Load(directory);
  AvCodecFunctions t;
  BIND(avcodec_license);
  BIND(avcodec_alloc_context3);
  BIND(avcodec_close);
  BIND(avcodec_fill_audio_frame);
  BIND(avcodec_find_decoder);
  BIND(avcodec_find_decoder_by_name);
  BIND(avcodec_find_encoder);
  BIND(avcodec_find_encoder_by_name);
  BIND(avcodec_open2);
  BindOptional(*this, "avcodec_register_all", t.avcodec_register_all);
  BindOptional(*this, "av_codec_set_pkt_timebase", t.av_codec_set_pkt_timebase);
  BIND(av_new_packet);
  BIND(av_init_packet);
  BIND(av_packet_ref);
  BIND(av_packet_unref);
  BIND(av_packet_new_side_data);
  BIND(av_packet_free_side_data);
  BIND(avcodec_send_packet);
  BIND(avcodec_receive_frame);
  BIND(avcodec_send_frame);
  BIND(avcodec_receive_packet);
  BIND(avcodec_find_best_pix_fmt_of_list);
  BIND(av_packet_alloc);
  BIND(av_packet_free);
  g_avcodec = t;
}

void LibAVUtil::LoadAndBind(const std::string& directory) {
  Load(directory);
  AvUtilFunctions t;
  BIND(avutil_license);
  BIND(av_version_info);
  BIND(av_free);
  BIND(av_freep);
  BIND(av_frame_alloc);
  BIND(av_frame_free);
  BIND(av_frame_clone);
  BIND(av_rescale_q);
  BIND(av_get_sample_fmt_name);
  BIND(av_get_channel_layout_nb_channels);
  BIND(av_malloc);
  BIND(av_mallocz);
  BIND(av_opt_set);
  BIND(av_samples_get_buffer_size);
  BIND(av_samples_copy);
  BIND(av_log_set_level);
  BIND(av_get_channel_layout_string);
  BIND(av_image_copy_plane);
  BIND(av_log_set_callback);
  BIND(av_strerror);
  BIND(av_buffer_alloc);
  BIND(av_cpu_count);
  BIND(av_dict_set);
  BIND(av_dict_get);
  BIND(av_dict_free);
  BIND(av_frame_copy_props);
  BIND(av_frame_get_side_data);
  BIND(av_frame_get_buffer);
  BIND(av_reduce);
  BIND(av_frame_new_side_data);
  BIND(av_frame_remove_side_data);
  BIND(av_sample_fmt_is_planar);
  BIND(av_hwdevice_ctx_create);
  BIND(av_buffer_ref);
  BIND(av_buffer_unref);
  BIND(av_get_default_channel_layout);
  BIND(av_hwframe_ctx_alloc);
  BIND(av_hwframe_ctx_init);
  BIND(av_div_q);
  BIND(av_image_check_sar);
  BIND(av_image_fill_pointers);
  BIND(av_image_copy);
  BIND(av_channel_layout_default);
  BIND(av_channel_layout_from_mask);
  BIND(av_channel_layout_copy);
  BIND(av_channel_layout_uninit);
  BIND(av_channel_layout_compare);
  BIND(av_channel_layout_describe);
  BIND(av_log);
  BIND(av_buffer_create);
  BIND(av_buffer_pool_init);
  BIND(av_buffer_pool_get);
  BIND(av_buffer_pool_uninit);
  g_avutil = t;
}

void LibSWScale::LoadAndBind(const std::string& directory) {
  Load(directory);
  SwScaleFunctions t;
  BIND(swscale_license);
  BIND(sws_getContext);
  BIND(sws_scale);
  BIND(sws_freeContext);
  g_swscale = t;
}

void LibSWResample::LoadAndBind(const std::string& directory) {
  Load(directory);
  SwResampleFunctions t;
  BIND(swresample_license);
  BIND(swr_alloc_set_opts);
  BIND(swr_init);
  BIND(swr_free);
  BIND(swr_convert_frame);
  BIND(swr_alloc_set_opts2);
  g_swresample = t;
}

void LibX264::LoadAndBind(const std::string& directory) {
  Load(directory);
  X264Functions t;
  BindSymbol(kX264OpenName, t.x264_encoder_open);
  BIND(x264_encoder_close);
  BIND(x264_param_default);
  BIND(x264_param_default_preset);
  BIND(x264_param_apply_profile);
  BIND(x264_param_parse);
  BIND(x264_encoder_headers);
  BIND(x264_picture_init);
  BIND(x264_encoder_delayed_frames);
  BIND(x264_encoder_encode);
  BIND(x264_encoder_parameters);
  g_x264 = t;
}

void LibQuickSync::LoadAndBind(const std::string& directory) {
  Load(directory);
  QuickSyncFunctions t;
  BIND(QuickSync_MFXInit);
  BIND(QuickSync_MFXClose);
  BIND(QuickSync_MFXQueryIMPL);
  BIND(QuickSync_MFXQueryVersion);
  BIND(QuickSync_MFXVideoUSER_Load);
  BIND(QuickSync_MFXVideoCORE_SyncOperation);
  BIND(QuickSync_MFXVideoENCODE_Query);
  BIND(QuickSync_MFXVideoENCODE_QueryIOSurf);
  BIND(QuickSync_MFXVideoENCODE_Init);
  BIND(QuickSync_MFXVideoENCODE_Reset);
  BIND(QuickSync_MFXVideoENCODE_Close);
  BIND(QuickSync_MFXVideoENCODE_GetVideoParam);
  BIND(QuickSync_MFXVideoENCODE_GetEncodeStat);
  BIND(QuickSync_MFXVideoENCODE_EncodeFrameAsync);
  BIND(QuickSync_MFXVideoDECODE_Init);
  BIND(QuickSync_MFXVideoDECODE_DecodeHeader);
  BIND(QuickSync_MFXVideoDECODE_Close);
  BIND(QuickSync_MFXVideoDECODE_DecodeFrameAsync);
  g_quicksync = t;
}

void LibNVCUDA::LoadAndBind(const std::string& directory) {
  Load(directory);
  NvCudaFunctions t;
  BIND(cuInit);
  BIND(cuDeviceGetCount);
  BIND(cuDeviceGet);
  BIND(cuDeviceGetName);
  BIND(cuDeviceComputeCapability);
  BIND(cuCtxCreate_v2);
  BIND(cuCtxPopCurrent_v2);
  BIND(cuCtxDestroy_v2);
  BIND(cuCtxPushCurrent_v2);
  BIND(cuMemcpy2D_v2);
  BIND(cuGetErrorName);
  BIND(cuGetErrorString);
  BIND(cuCtxSetCurrent);
  BIND(cuDeviceGetUuid);
  g_nvcuda = t;
}

void LibNVENC::LoadAndBind(const std::string& directory) {
  Load(directory);
  NvEncFunctions t;
  BIND(NvEncodeAPICreateInstance);
  g_nvenc = t;
  g_nvenc_list = NV_ENCODE_API_FUNCTION_LIST();
  g_nvenc_list.version = kNvencFunctionListVersion;
  const int status = t.NvEncodeAPICreateInstance(&g_nvenc_list);
  if (status != 0) {
    LogError("failed to create nvenc api instance(code=%d)", status);
    throw std::runtime_error("failed to create nvenc api instance");
  }
}

void LibNVCUVID::LoadAndBind(const std::string& directory) {
  Load(directory);
  NvCuvidFunctions t;
  BIND(cuvidCreateVideoParser);
  BIND(cuvidParseVideoData);
  BIND(cuvidDestroyVideoParser);
  BIND(cuvidCreateDecoder);
  BIND(cuvidDestroyDecoder);
  BIND(cuvidDecodePicture);
  BIND(cuvidMapVideoFrame64);
  BIND(cuvidUnmapVideoFrame64);
  BIND(cuvidCtxLockCreate);
  BIND(cuvidCtxLockDestroy);
  BIND(cuvidCtxLock);
  BIND(cuvidCtxUnlock);
  g_nvcuvid = t;
}

void LibNVML::LoadAndBind(const std::string& directory) {
  Load(directory);
  NvmlFunctions t;
  BIND(nvmlInit_v2);
  BIND(nvmlShutdown);
  BIND(nvmlDeviceGetCount_v2);
  BIND(nvmlDeviceGetHandleByIndex_v2);
  BIND(nvmlDeviceGetDecoderUtilization);
  BIND(nvmlDeviceGetEncoderUtilization);
  BIND(nvmlDeviceGetHandleByUUID);
  BIND(nvmlDeviceGetMemoryInfo);
  BIND(nvmlDeviceGetUtilizationRates);
  BIND(nvmlDeviceGetName);
  BIND(nvmlDeviceGetUUID);
  g_nvml = t;
}

void LibFDK::LoadAndBind(const std::string& directory) {
  Load(directory);
  FdkFunctions t;
  BIND(aacEncOpen);
  BIND(aacEncClose);
  BIND(aacEncEncode);
  BIND(aacEncInfo);
  BIND(aacEncoder_SetParam);
  BIND(aacEncoder_GetParam);
  BIND(aacEncGetLibInfo);
  BIND(aacDecoder_Open);
  BIND(aacDecoder_ConfigRaw);
  BIND(aacDecoder_SetParam);
  BIND(aacDecoder_Fill);
  BIND(aacDecoder_DecodeFrame);
  BIND(aacDecoder_Close);
  BIND(aacDecoder_GetStreamInfo);
  g_fdk = t;
}

void LibMp3Lame::LoadAndBind(const std::string& directory) {
  Load(directory);
  Mp3LameFunctions t;
  BIND(lame_init);
  BIND(lame_close);
  BIND(lame_set_num_channels);
  BIND(lame_set_mode);
  BIND(lame_set_in_samplerate);
  BIND(lame_set_out_samplerate);
  BIND(lame_set_quality);
  BIND(lame_set_VBR);
  BIND(lame_set_VBR_quality);
  BIND(lame_set_VBR_mean_bitrate_kbps);
  BIND(lame_set_brate);
  BIND(lame_set_bWriteVbrTag);
  BIND(lame_set_disable_reservoir);
  BIND(lame_init_params);
  BIND(lame_get_encoder_delay);
  BIND(lame_get_framesize);
  BIND(lame_encode_buffer);
  BIND(lame_encode_flush);
  BIND(lame_set_preset);
  BIND(lame_set_VBR_min_bitrate_kbps);
  BIND(lame_set_VBR_max_bitrate_kbps);
  BIND(lame_set_VBR_hard_min);
  g_lame = t;
}

void LibSvtHevcEnc::LoadAndBind(const std::string& directory) {
  Load(directory);
  SvtHevcFunctions t;
  BIND(EbInitHandle);
  BIND(EbH265EncSetParameter);
  BIND(EbInitEncoder);
  BIND(EbH265EncStreamHeader);
  BIND(EbH265EncReleaseStreamHeader);
  BIND(EbH265EncEosNal);
  BIND(EbH265EncSendPicture);
  BIND(EbH265GetPacket);
  BIND(EbH265ReleaseOutBuffer);
  BIND(EbH265GetRecon);
  BIND(EbDeinitEncoder);
  BIND(EbDeinitHandle);
  g_svthevc = t;
}

#undef BIND

std::string GetTranscoderLibDir() {
  const std::string path = Platform::GetInstallPath("transcoder");
  if (path.empty()) return std::string();
  return Utils::JoinPath(path, "lib");
}

namespace {

void UnloadRequiredGroup() {
  LibAVFilter::Instance().UnloadAndClear();
  LibAVFormat::Instance().UnloadAndClear();
  LibAVCodec::Instance().UnloadAndClear();
  LibAVUtil::Instance().UnloadAndClear();
  LibSWScale::Instance().UnloadAndClear();
  LibSWResample::Instance().UnloadAndClear();
  LibX264::Instance().UnloadAndClear();
}

void LogGroupFailure(const std::exception& e) { LogDebug("LoadTranscodingLibraries exception what()='%s'", e.what()); }

}  // namespace

bool LoadTranscodingLibraries() {
  const std::string directory = GetTranscoderLibDir();
  try {
    LibAVFilter::Instance().LoadAndBind(directory);
    LibAVFormat::Instance().LoadAndBind(directory);
    LibAVCodec::Instance().LoadAndBind(directory);
    LibAVUtil::Instance().LoadAndBind(directory);
    LibSWScale::Instance().LoadAndBind(directory);
    LibSWResample::Instance().LoadAndBind(directory);
    LibX264::Instance().LoadAndBind(directory);
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    // Transcoding is off for the whole run: the debug line alone would leave
    // an operator guessing why.
    LogError("LoadTranscodingLibraries exception what()='%s'", e.what());
    UnloadRequiredGroup();
    return false;
  }

  try {
    LibQuickSync::Instance().LoadAndBind(directory);
    g_quicksync_available = true;
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    LibQuickSync::Instance().UnloadAndClear();
  }

  try {
    LibNVCUDA::Instance().LoadAndBind(std::string());
    LibNVENC::Instance().LoadAndBind(std::string());
    g_nvenc_available = true;
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    LibNVCUDA::Instance().UnloadAndClear();
    LibNVENC::Instance().UnloadAndClear();
  }

  try {
    LibNVCUVID::Instance().LoadAndBind(std::string());
    g_cuvid_available = true;
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    LibNVCUVID::Instance().UnloadAndClear();
  }

  try {
    LibNVML::Instance().LoadAndBind(std::string());
    const unsigned result = g_nvml.nvmlInit_v2();
    if (result == 0) {
      g_nvml_available = true;
    } else {
      // Stays loaded until the end; nvmlShutdown is owed only after a
      // successful init.
      LogError("failed to init nvml, res=%u", result);
    }
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    LibNVML::Instance().UnloadAndClear();
  }

  try {
    LibFDK::Instance().LoadAndBind(directory);
    g_fdk_available = true;
  } catch (const std::exception& e) {
    LogGroupFailure(e);
    LibFDK::Instance().UnloadAndClear();
  }

  try {
    LibMp3Lame::Instance().LoadAndBind(directory);
    g_lame_available = true;
  } catch (const std::exception&) {
    LibMp3Lame::Instance().UnloadAndClear();
  }

  try {
    LibSvtHevcEnc::Instance().LoadAndBind(directory);
    g_svthevc_available = true;
  } catch (const std::exception&) {
    LibSvtHevcEnc::Instance().UnloadAndClear();
  }
  return true;
}

void UnloadTranscodingLibraries() {
  LibQuickSync::Instance().UnloadAndClear();
  LibNVCUDA::Instance().UnloadAndClear();
  LibNVENC::Instance().UnloadAndClear();
  LibNVCUVID::Instance().UnloadAndClear();
  if (g_nvml_available && g_nvml.nvmlShutdown != nullptr) g_nvml.nvmlShutdown();
  LibNVML::Instance().UnloadAndClear();
  LibFDK::Instance().UnloadAndClear();
  LibMp3Lame::Instance().UnloadAndClear();
  LibSvtHevcEnc::Instance().UnloadAndClear();
  // FFmpeg keeps calling the installed callback from its own threads only
  // while it is loaded; nothing of it runs past this point.
  UnloadRequiredGroup();
}

bool InitTranscoding() {
  if (!LoadTranscodingLibraries()) return false;
  if (g_avformat.av_register_all != nullptr) g_avformat.av_register_all();
  if (g_avcodec.avcodec_register_all != nullptr) g_avcodec.avcodec_register_all();
  if (g_avfilter.avfilter_register_all != nullptr) g_avfilter.avfilter_register_all();
  g_avutil.av_log_set_level(GetFFmpegLogLevel());
  g_avutil.av_log_set_callback(&FFmpegLogCallback);
  return true;
}

bool IsQuickSyncAvailable() { return g_quicksync_available; }
bool IsNvencAvailable() { return g_nvenc_available; }
bool IsCuvidAvailable() { return g_cuvid_available; }
bool IsNvmlAvailable() { return g_nvml_available; }
bool IsFdkAvailable() { return g_fdk_available; }
bool IsLameAvailable() { return g_lame_available; }
bool IsSvtHevcAvailable() { return g_svthevc_available; }

bool HasMjpegEncoder() {
  return g_avcodec.avcodec_find_encoder != nullptr && g_avcodec.avcodec_find_encoder(AV_CODEC_ID_MJPEG) != nullptr;
}

int GetFFmpegEncoderCodecId(const char* name) {
  if (g_avcodec.avcodec_find_encoder_by_name == nullptr || name == nullptr) return AV_CODEC_ID_NONE;
  const AVCodec* codec = g_avcodec.avcodec_find_encoder_by_name(name);
  return codec != nullptr ? static_cast<int>(codec->id) : static_cast<int>(AV_CODEC_ID_NONE);
}

void InitPacket(AVPacket* packet, int size) {
  if (size > 0) {
    g_avcodec.av_new_packet(packet, size);
    return;
  }
  g_avcodec.av_init_packet(packet);
  packet->data = nullptr;
  packet->size = 0;
}

void UnrefPacket(AVPacket* packet) { g_avcodec.av_packet_unref(packet); }

void FreeCodecContext(AVCodecContext*& context) {
  if (context == nullptr) return;
  g_avcodec.avcodec_close(context);
  g_avutil.av_free(context);
  context = nullptr;
}

void SetPacketTimeBase(AVCodecContext* context, AVRational time_base) {
  if (g_avcodec.av_codec_set_pkt_timebase != nullptr) {
    g_avcodec.av_codec_set_pkt_timebase(context, time_base);
  } else {
    context->pkt_timebase = time_base;
  }
}

AVFilterInOut* FindFilterInOut(AVFilterInOut* first, const char* name) {
  if (name == nullptr) return nullptr;
  for (AVFilterInOut* entry = first; entry != nullptr; entry = entry->next) {
    if (entry->name != nullptr && std::strcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

bool AllFilterInputsLinked(const AVFilterInOut* first) {
  for (const AVFilterInOut* entry = first; entry != nullptr; entry = entry->next) {
    if (entry->filter_ctx->inputs[entry->pad_idx] == nullptr) return false;
  }
  return true;
}

bool LinkFilterSinks(AVFilterGraph* graph, AVFilterInOut* outputs, const char* sink_name, const char* context,
                     const std::string& chain, const std::function<void(AVFilterContext*, const char*)>& added) {
  const AvFilterFunctions& api = AvFilterApi();
  const AVFilter* sink_filter = api.avfilter_get_by_name(sink_name);
  if (sink_filter == nullptr) {
    LogError("failed to get %s definition, %s%s", sink_name, context, chain.c_str());
    return false;
  }
  for (AVFilterInOut* entry = outputs; entry != nullptr; entry = entry->next) {
    AVFilterContext* sink = nullptr;
    if (api.avfilter_graph_create_filter(&sink, sink_filter, entry->name, nullptr, nullptr, graph) < 0) {
      LogError("failed to create %s, %s%s", sink_name, context, chain.c_str());
      return false;
    }
    if (api.avfilter_link(entry->filter_ctx, static_cast<unsigned>(entry->pad_idx), sink, 0) < 0) {
      LogError("failed to link %s, %s%s", sink_name, context, chain.c_str());
      return false;
    }
    if (entry->name == nullptr) {
      LogError("failed to link unnamed filter output: %s", chain.c_str());
      return false;
    }
    added(sink, entry->name);
  }
  return true;
}

void FreeFilterGraphParts(AVFilterGraph*& graph, AVFilterInOut*& inputs, AVFilterInOut*& outputs) {
  const AvFilterFunctions& api = AvFilterApi();
  if (graph != nullptr) api.avfilter_graph_free(&graph);
  if (inputs != nullptr) api.avfilter_inout_free(&inputs);
  if (outputs != nullptr) api.avfilter_inout_free(&outputs);
}

int GetFFmpegLogLevel() {
  switch (GetConfig().GetFfmpegLogLevel()) {
    case 1:
      return AV_LOG_ERROR;
    case 2:
      return AV_LOG_INFO;
    case 3:
      return AV_LOG_VERBOSE;
    case 4:
      return AV_LOG_TRACE;
    default:
      return AV_LOG_QUIET;
  }
}

namespace {

const char* FFmpegLevelName(int level) {
  switch (level) {
    case AV_LOG_FATAL:
      return "FATAL";
    case AV_LOG_ERROR:
      return "ERROR";
    case AV_LOG_WARNING:
      return "WARNING";
    case AV_LOG_INFO:
      return "INFO";
    case AV_LOG_VERBOSE:
      return "VERBOSE";
    case AV_LOG_DEBUG:
      return "DEBUG";
    case AV_LOG_TRACE:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

// The size limit keeps one byte of the buffer spare, so at most 254
// characters are kept, as the log line has always carried.
constexpr size_t kLogBufferSize = 256;
constexpr size_t kLogTextLimit = 255;

}  // namespace

void FFmpegLogCallback(void*, int level, const char* format, va_list arguments) {
  if (format == nullptr) return;
  // libavutil calls this for every message whatever the level set: a
  // demuxer's trace line comes with every packet read, so a message below
  // the level must cost no more than this test.
  if (level != AV_LOG_PANIC && level > GetFFmpegLogLevel()) return;
  char text[kLogBufferSize] = {};
  if (level == AV_LOG_PANIC) {
    va_list copy;
    va_copy(copy, arguments);
    std::vsnprintf(text, kLogTextLimit, format, copy);
    va_end(copy);
    LogError("FFMPEG PANIC: %s", text);
    return;
  }
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(text, kLogTextLimit, format, copy);
  va_end(copy);
  if (length < 1) return;
  // A cut text keeps what it has; only a complete one loses its final LF.
  if (static_cast<size_t>(length) < kLogTextLimit && text[length - 1] == '\n') text[length - 1] = '\0';
  LogAlways("FFMPEG %s: %s", FFmpegLevelName(level), text);
}

void ResetTranscodingLibrariesForTesting() {
  UnloadTranscodingLibraries();
  g_quicksync_available = false;
  g_nvenc_available = false;
  g_cuvid_available = false;
  g_nvml_available = false;
  g_fdk_available = false;
  g_lame_available = false;
  g_svthevc_available = false;
}
