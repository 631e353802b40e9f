#pragma once
// The codec libraries, loaded at run time and never linked: FFmpeg 5.1 and
// x264 are required for transcoding at all; QuickSync, the NVIDIA driver
// libraries, fdk-aac, LAME and SVT-HEVC each only switch one feature on.
//
// Every bound function sits in a process-wide table per library, named like
// the export and typed from its header; adapters call through the tables.
// The tables and the availability flags are written only by
// LoadTranscodingLibraries / UnloadTranscodingLibraries, on one thread while
// no adapter exists, and read without locks afterwards. A table is cleared
// when its library fails halfway through binding or is unloaded, so a half-bound library
// never leaves callable slots behind; the availability flags are the guard
// every user of an optional library tests first.
extern "C" {
#include <lame/lame.h>
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <stdint.h>
#include <x264.h>

#include <cstdarg>
#include <functional>
#include <string>

#include "core/base/dynamic_library.h"

#define TARVEX_CODEC_SLOT(name) decltype(&::name) name = nullptr

// The old channel-layout calls are deprecated in FFmpeg 5.1 but exported and
// still the ones the audio adapters were written against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct AvFilterFunctions {
  TARVEX_CODEC_SLOT(avfilter_license);
  TARVEX_CODEC_SLOT(avfilter_graph_alloc);
  TARVEX_CODEC_SLOT(avfilter_graph_free);
  TARVEX_CODEC_SLOT(av_buffersink_get_frame);
  TARVEX_CODEC_SLOT(av_buffersrc_write_frame);
  TARVEX_CODEC_SLOT(avfilter_get_by_name);
  TARVEX_CODEC_SLOT(avfilter_graph_config);
  TARVEX_CODEC_SLOT(avfilter_graph_create_filter);
  TARVEX_CODEC_SLOT(avfilter_graph_parse2);
  TARVEX_CODEC_SLOT(avfilter_link);
  // Gone since FFmpeg 5 (filters register themselves): null then.
  void (*avfilter_register_all)() = nullptr;
  TARVEX_CODEC_SLOT(avfilter_inout_free);
  TARVEX_CODEC_SLOT(av_buffersink_get_frame_rate);
  TARVEX_CODEC_SLOT(av_buffersrc_parameters_set);
};

struct AvFormatFunctions {
  // Gone since FFmpeg 5: null then.
  void (*av_register_all)() = nullptr;
  TARVEX_CODEC_SLOT(avformat_license);
  TARVEX_CODEC_SLOT(avformat_open_input);
  TARVEX_CODEC_SLOT(avformat_close_input);
  TARVEX_CODEC_SLOT(av_read_frame);
  TARVEX_CODEC_SLOT(av_seek_frame);
};

struct AvCodecFunctions {
  TARVEX_CODEC_SLOT(avcodec_license);
  TARVEX_CODEC_SLOT(avcodec_alloc_context3);
  TARVEX_CODEC_SLOT(avcodec_close);
  TARVEX_CODEC_SLOT(avcodec_fill_audio_frame);
  TARVEX_CODEC_SLOT(avcodec_find_decoder);
  TARVEX_CODEC_SLOT(avcodec_find_decoder_by_name);
  TARVEX_CODEC_SLOT(avcodec_find_encoder);
  TARVEX_CODEC_SLOT(avcodec_find_encoder_by_name);
  TARVEX_CODEC_SLOT(avcodec_open2);
  // Gone since FFmpeg 5: null then (codecs register themselves; the packet
  // time base is AVCodecContext::pkt_timebase, see SetPacketTimeBase).
  void (*avcodec_register_all)() = nullptr;
  void (*av_codec_set_pkt_timebase)(AVCodecContext*, AVRational) = nullptr;
  TARVEX_CODEC_SLOT(av_new_packet);
  TARVEX_CODEC_SLOT(av_init_packet);
  TARVEX_CODEC_SLOT(av_packet_ref);
  TARVEX_CODEC_SLOT(av_packet_unref);
  TARVEX_CODEC_SLOT(av_packet_new_side_data);
  TARVEX_CODEC_SLOT(av_packet_free_side_data);
  TARVEX_CODEC_SLOT(avcodec_send_packet);
  TARVEX_CODEC_SLOT(avcodec_receive_frame);
  TARVEX_CODEC_SLOT(avcodec_send_frame);
  TARVEX_CODEC_SLOT(avcodec_receive_packet);
  TARVEX_CODEC_SLOT(avcodec_find_best_pix_fmt_of_list);
  // Required as well: heap packets for the adapters that keep them.
  TARVEX_CODEC_SLOT(av_packet_alloc);
  TARVEX_CODEC_SLOT(av_packet_free);
};

struct AvUtilFunctions {
  TARVEX_CODEC_SLOT(avutil_license);
  TARVEX_CODEC_SLOT(av_version_info);
  TARVEX_CODEC_SLOT(av_free);
  TARVEX_CODEC_SLOT(av_freep);
  TARVEX_CODEC_SLOT(av_frame_alloc);
  TARVEX_CODEC_SLOT(av_frame_free);
  TARVEX_CODEC_SLOT(av_frame_clone);
  TARVEX_CODEC_SLOT(av_rescale_q);
  TARVEX_CODEC_SLOT(av_get_sample_fmt_name);
  TARVEX_CODEC_SLOT(av_get_channel_layout_nb_channels);
  TARVEX_CODEC_SLOT(av_malloc);
  TARVEX_CODEC_SLOT(av_mallocz);
  TARVEX_CODEC_SLOT(av_opt_set);
  TARVEX_CODEC_SLOT(av_samples_get_buffer_size);
  TARVEX_CODEC_SLOT(av_samples_copy);
  TARVEX_CODEC_SLOT(av_log_set_level);
  TARVEX_CODEC_SLOT(av_get_channel_layout_string);
  TARVEX_CODEC_SLOT(av_image_copy_plane);
  TARVEX_CODEC_SLOT(av_log_set_callback);
  TARVEX_CODEC_SLOT(av_strerror);
  TARVEX_CODEC_SLOT(av_buffer_alloc);
  TARVEX_CODEC_SLOT(av_cpu_count);
  TARVEX_CODEC_SLOT(av_dict_set);
  TARVEX_CODEC_SLOT(av_dict_get);
  TARVEX_CODEC_SLOT(av_dict_free);
  TARVEX_CODEC_SLOT(av_frame_copy_props);
  TARVEX_CODEC_SLOT(av_frame_get_side_data);
  TARVEX_CODEC_SLOT(av_frame_get_buffer);
  TARVEX_CODEC_SLOT(av_reduce);
  TARVEX_CODEC_SLOT(av_frame_new_side_data);
  TARVEX_CODEC_SLOT(av_frame_remove_side_data);
  TARVEX_CODEC_SLOT(av_sample_fmt_is_planar);
  TARVEX_CODEC_SLOT(av_hwdevice_ctx_create);
  TARVEX_CODEC_SLOT(av_buffer_ref);
  TARVEX_CODEC_SLOT(av_buffer_unref);
  TARVEX_CODEC_SLOT(av_get_default_channel_layout);
  TARVEX_CODEC_SLOT(av_hwframe_ctx_alloc);
  TARVEX_CODEC_SLOT(av_hwframe_ctx_init);
  TARVEX_CODEC_SLOT(av_div_q);
  TARVEX_CODEC_SLOT(av_image_check_sar);
  TARVEX_CODEC_SLOT(av_image_fill_pointers);
  TARVEX_CODEC_SLOT(av_image_copy);
  // The FFmpeg 5.1 channel layouts (AVFrame::ch_layout and friends), which
  // the audio adapters need beside the old masks.
  TARVEX_CODEC_SLOT(av_channel_layout_default);
  TARVEX_CODEC_SLOT(av_channel_layout_from_mask);
  TARVEX_CODEC_SLOT(av_channel_layout_copy);
  TARVEX_CODEC_SLOT(av_channel_layout_uninit);
  TARVEX_CODEC_SLOT(av_channel_layout_compare);
  TARVEX_CODEC_SLOT(av_channel_layout_describe);
  // Not called by the server itself: tests drive the log bridge through it.
  TARVEX_CODEC_SLOT(av_log);
  // Packets that point into live ring items without copying them.
  TARVEX_CODEC_SLOT(av_buffer_create);
  // Plane buffers that the worker pipe readers take again frame after frame.
  TARVEX_CODEC_SLOT(av_buffer_pool_init);
  TARVEX_CODEC_SLOT(av_buffer_pool_get);
  TARVEX_CODEC_SLOT(av_buffer_pool_uninit);
};

struct SwScaleFunctions {
  TARVEX_CODEC_SLOT(swscale_license);
  TARVEX_CODEC_SLOT(sws_getContext);
  TARVEX_CODEC_SLOT(sws_scale);
  TARVEX_CODEC_SLOT(sws_freeContext);
};

struct SwResampleFunctions {
  TARVEX_CODEC_SLOT(swresample_license);
  TARVEX_CODEC_SLOT(swr_alloc_set_opts);
  TARVEX_CODEC_SLOT(swr_init);
  TARVEX_CODEC_SLOT(swr_free);
  TARVEX_CODEC_SLOT(swr_convert_frame);
  // The AVChannelLayout form of swr_alloc_set_opts.
  TARVEX_CODEC_SLOT(swr_alloc_set_opts2);
};

struct X264Functions {
  // Exported as x264_encoder_open_<X264_BUILD>; the header's macro names it.
  decltype(&::x264_encoder_open) x264_encoder_open = nullptr;
  TARVEX_CODEC_SLOT(x264_encoder_close);
  TARVEX_CODEC_SLOT(x264_param_default);
  TARVEX_CODEC_SLOT(x264_param_default_preset);
  TARVEX_CODEC_SLOT(x264_param_apply_profile);
  TARVEX_CODEC_SLOT(x264_param_parse);
  TARVEX_CODEC_SLOT(x264_encoder_headers);
  TARVEX_CODEC_SLOT(x264_picture_init);
  TARVEX_CODEC_SLOT(x264_encoder_delayed_frames);
  TARVEX_CODEC_SLOT(x264_encoder_encode);
  TARVEX_CODEC_SLOT(x264_encoder_parameters);
};

struct Mp3LameFunctions {
  TARVEX_CODEC_SLOT(lame_init);
  TARVEX_CODEC_SLOT(lame_close);
  TARVEX_CODEC_SLOT(lame_set_num_channels);
  TARVEX_CODEC_SLOT(lame_set_mode);
  TARVEX_CODEC_SLOT(lame_set_in_samplerate);
  TARVEX_CODEC_SLOT(lame_set_out_samplerate);
  TARVEX_CODEC_SLOT(lame_set_quality);
  TARVEX_CODEC_SLOT(lame_set_VBR);
  TARVEX_CODEC_SLOT(lame_set_VBR_quality);
  TARVEX_CODEC_SLOT(lame_set_VBR_mean_bitrate_kbps);
  TARVEX_CODEC_SLOT(lame_set_brate);
  TARVEX_CODEC_SLOT(lame_set_bWriteVbrTag);
  TARVEX_CODEC_SLOT(lame_set_disable_reservoir);
  TARVEX_CODEC_SLOT(lame_init_params);
  TARVEX_CODEC_SLOT(lame_get_encoder_delay);
  TARVEX_CODEC_SLOT(lame_get_framesize);
  TARVEX_CODEC_SLOT(lame_encode_buffer);
  TARVEX_CODEC_SLOT(lame_encode_flush);
  TARVEX_CODEC_SLOT(lame_set_preset);
  TARVEX_CODEC_SLOT(lame_set_VBR_min_bitrate_kbps);
  TARVEX_CODEC_SLOT(lame_set_VBR_max_bitrate_kbps);
  TARVEX_CODEC_SLOT(lame_set_VBR_hard_min);
};

#pragma GCC diagnostic pop
#undef TARVEX_CODEC_SLOT

// The libraries whose headers are not on these machines (Media SDK wrapper,
// CUDA, NVENC, CUVID, fdk-aac, SVT-HEVC): their slots hold the address as an
// untyped entry; each adapter casts it to the signature it was written for.
using CodecEntry = void (*)();

struct QuickSyncFunctions {
  CodecEntry QuickSync_MFXInit = nullptr, QuickSync_MFXClose = nullptr, QuickSync_MFXQueryIMPL = nullptr,
             QuickSync_MFXQueryVersion = nullptr, QuickSync_MFXVideoUSER_Load = nullptr,
             QuickSync_MFXVideoCORE_SyncOperation = nullptr, QuickSync_MFXVideoENCODE_Query = nullptr,
             QuickSync_MFXVideoENCODE_QueryIOSurf = nullptr, QuickSync_MFXVideoENCODE_Init = nullptr,
             QuickSync_MFXVideoENCODE_Reset = nullptr, QuickSync_MFXVideoENCODE_Close = nullptr,
             QuickSync_MFXVideoENCODE_GetVideoParam = nullptr, QuickSync_MFXVideoENCODE_GetEncodeStat = nullptr,
             QuickSync_MFXVideoENCODE_EncodeFrameAsync = nullptr, QuickSync_MFXVideoDECODE_Init = nullptr,
             QuickSync_MFXVideoDECODE_DecodeHeader = nullptr, QuickSync_MFXVideoDECODE_Close = nullptr,
             QuickSync_MFXVideoDECODE_DecodeFrameAsync = nullptr;
};

struct NvCudaFunctions {
  CodecEntry cuInit = nullptr, cuDeviceGetCount = nullptr, cuDeviceGet = nullptr, cuDeviceGetName = nullptr,
             cuDeviceComputeCapability = nullptr, cuCtxCreate_v2 = nullptr, cuCtxPopCurrent_v2 = nullptr,
             cuCtxDestroy_v2 = nullptr, cuCtxPushCurrent_v2 = nullptr, cuMemcpy2D_v2 = nullptr,
             cuGetErrorName = nullptr, cuGetErrorString = nullptr, cuCtxSetCurrent = nullptr,
             cuDeviceGetUuid = nullptr;
};

// NVIDIA's NV_ENCODE_API_FUNCTION_LIST (ffnvcodec/nvEncodeAPI.h, included
// only where NVENC is called): the record NvEncodeAPICreateInstance fills,
// with the version word of the header the program is built against.
struct _NV_ENCODE_API_FUNCTION_LIST;
using NvencFunctionList = _NV_ENCODE_API_FUNCTION_LIST;
extern const uint32_t kNvencFunctionListVersion;

struct NvEncFunctions {
  int (*NvEncodeAPICreateInstance)(NvencFunctionList*) = nullptr;
};

struct NvCuvidFunctions {
  CodecEntry cuvidCreateVideoParser = nullptr, cuvidParseVideoData = nullptr, cuvidDestroyVideoParser = nullptr,
             cuvidCreateDecoder = nullptr, cuvidDestroyDecoder = nullptr, cuvidDecodePicture = nullptr,
             cuvidMapVideoFrame64 = nullptr, cuvidUnmapVideoFrame64 = nullptr, cuvidCtxLockCreate = nullptr,
             cuvidCtxLockDestroy = nullptr, cuvidCtxLock = nullptr, cuvidCtxUnlock = nullptr;
};

struct NvmlFunctions {
  // nvmlReturn_t is an int-sized enum; 0 is NVML_SUCCESS.
  unsigned (*nvmlInit_v2)() = nullptr;
  unsigned (*nvmlShutdown)() = nullptr;
  CodecEntry nvmlDeviceGetCount_v2 = nullptr, nvmlDeviceGetHandleByIndex_v2 = nullptr,
             nvmlDeviceGetDecoderUtilization = nullptr, nvmlDeviceGetEncoderUtilization = nullptr,
             nvmlDeviceGetHandleByUUID = nullptr, nvmlDeviceGetMemoryInfo = nullptr,
             nvmlDeviceGetUtilizationRates = nullptr, nvmlDeviceGetName = nullptr, nvmlDeviceGetUUID = nullptr;
};

struct FdkFunctions {
  CodecEntry aacEncOpen = nullptr, aacEncClose = nullptr, aacEncEncode = nullptr, aacEncInfo = nullptr,
             aacEncoder_SetParam = nullptr, aacEncoder_GetParam = nullptr, aacEncGetLibInfo = nullptr,
             aacDecoder_Open = nullptr, aacDecoder_ConfigRaw = nullptr, aacDecoder_SetParam = nullptr,
             aacDecoder_Fill = nullptr, aacDecoder_DecodeFrame = nullptr, aacDecoder_Close = nullptr,
             aacDecoder_GetStreamInfo = nullptr;
};

struct SvtHevcFunctions {
  CodecEntry EbInitHandle = nullptr, EbH265EncSetParameter = nullptr, EbInitEncoder = nullptr,
             EbH265EncStreamHeader = nullptr, EbH265EncReleaseStreamHeader = nullptr, EbH265EncEosNal = nullptr,
             EbH265EncSendPicture = nullptr, EbH265GetPacket = nullptr, EbH265ReleaseOutBuffer = nullptr,
             EbH265GetRecon = nullptr, EbDeinitEncoder = nullptr, EbDeinitHandle = nullptr;
};

// The process-wide tables.
AvFilterFunctions& AvFilterApi();
AvFormatFunctions& AvFormatApi();
AvCodecFunctions& AvCodecApi();
AvUtilFunctions& AvUtilApi();
SwScaleFunctions& SwScaleApi();
SwResampleFunctions& SwResampleApi();
X264Functions& X264Api();
QuickSyncFunctions& QuickSyncApi();
NvCudaFunctions& NvCudaApi();
NvEncFunctions& NvEncApi();
NvCuvidFunctions& NvCuvidApi();
NvmlFunctions& NvmlApi();
FdkFunctions& FdkApi();
Mp3LameFunctions& Mp3LameApi();
SvtHevcFunctions& SvtHevcApi();

// One wrapper per library, under its Windows name (the platform table maps
// it to the Debian shared object). LoadAndBind loads from directory (empty:
// by bare name) and binds the whole table, throwing on the first failure
// with the text of DynamicLibrary::Load or GetSymbol ("failed to create nvenc
// api instance" for NVENC); Unload also clears the table.
#define TARVEX_CODEC_LIBRARY(Class)                  \
  class Class final : public DynamicLibrary {        \
   public:                                           \
    static Class& Instance();                        \
    void LoadAndBind(const std::string& directory);  \
    void UnloadAndClear();                           \
                                                     \
   private:                                          \
    Class();                                         \
    template <typename Slot>                         \
    void BindSymbol(const char* name, Slot& slot) {  \
      GetSymbol(slot, name, true);                   \
    }                                                \
  }
TARVEX_CODEC_LIBRARY(LibAVFilter);
TARVEX_CODEC_LIBRARY(LibAVFormat);
TARVEX_CODEC_LIBRARY(LibAVCodec);
TARVEX_CODEC_LIBRARY(LibAVUtil);
TARVEX_CODEC_LIBRARY(LibSWScale);
TARVEX_CODEC_LIBRARY(LibSWResample);
TARVEX_CODEC_LIBRARY(LibX264);
TARVEX_CODEC_LIBRARY(LibQuickSync);
TARVEX_CODEC_LIBRARY(LibNVCUDA);
TARVEX_CODEC_LIBRARY(LibNVENC);
TARVEX_CODEC_LIBRARY(LibNVCUVID);
TARVEX_CODEC_LIBRARY(LibNVML);
TARVEX_CODEC_LIBRARY(LibFDK);
TARVEX_CODEC_LIBRARY(LibMp3Lame);
TARVEX_CODEC_LIBRARY(LibSvtHevcEnc);
#undef TARVEX_CODEC_LIBRARY

// GetInstallPath("transcoder") joined with "lib", or empty (system search).
std::string GetTranscoderLibDir();

// True when the required group loaded; sets the flags of the optional groups
// that loaded. Never throws.
bool LoadTranscodingLibraries();
// Unloads every library; the flags keep their values.
void UnloadTranscodingLibraries();
// LoadTranscodingLibraries, then FFmpeg's registration, log level and log
// callback. False exactly when the required group failed (no FFmpeg call then).
bool InitTranscoding();

bool IsQuickSyncAvailable();
bool IsNvencAvailable();
bool IsCuvidAvailable();
bool IsNvmlAvailable();
bool IsFdkAvailable();
bool IsLameAvailable();
bool IsSvtHevcAvailable();

NvencFunctionList& GetNvencFunctionList();

// avcodec_find_encoder(AV_CODEC_ID_MJPEG) is not null.
bool HasMjpegEncoder();
// The AVCodecID of the encoder FFmpeg knows by that name, 0 when none.
int GetFFmpegEncoderCodecId(const char* name);
// size > 0: av_new_packet; otherwise an empty packet with null data.
void InitPacket(AVPacket* packet, int size);
// The names the transcoder threads know these by.
inline void InitEmptyPacket(AVPacket* packet) { InitPacket(packet, 0); }
inline int GetFfmpegEncoderCodecId(const char* name) { return GetFFmpegEncoderCodecId(name); }
void UnrefPacket(AVPacket* packet);
// avcodec_close and av_free on the held context, then clears the slot.
void FreeCodecContext(AVCodecContext*& context);
// The packet time base of a decoder: through av_codec_set_pkt_timebase when
// the library still has it, else the context's own field.
void SetPacketTimeBase(AVCodecContext* context, AVRational time_base);
// The first entry of the chain named exactly name; null when none.
AVFilterInOut* FindFilterInOut(AVFilterInOut* first, const char* name);
// Whether every open input pad of a parsed chain has its source, so the
// graph can be configured (the audio and video filters wait for this).
bool AllFilterInputsLinked(const AVFilterInOut* first);
// Frees a filter graph and the two lists its parsing returned; each slot
// may be null and is null afterwards.
void FreeFilterGraphParts(AVFilterGraph*& graph, AVFilterInOut*& inputs, AVFilterInOut*& outputs);
// Gives every output of a parsed chain a sink of the named kind
// ("buffersink", "abuffersink") and links it; added gets each sink with its
// output's name. Errors log "failed to ... <sink_name>, <context><chain>".
// False at the first failure, an unnamed output included (writers are found
// by name, so it could never get any).
bool LinkFilterSinks(AVFilterGraph* graph, AVFilterInOut* outputs, const char* sink_name, const char* context,
                     const std::string& chain, const std::function<void(AVFilterContext*, const char*)>& added);

// FFmpeg's level for the ffmpeg_log_level setting (none -8 .. debug 56).
int GetFFmpegLogLevel();
// Installed with av_log_set_callback; FFmpeg calls it from any thread.
void FFmpegLogCallback(void* context, int level, const char* format, va_list arguments);

// Tests load several library sets in one process: unloads everything and
// clears the flags.
void ResetTranscodingLibrariesForTesting();
