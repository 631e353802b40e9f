#pragma once
// The few CUDA, CUVID and NVML types and entry point signatures the NVIDIA
// adapters call, declared here because the driver headers are not on these
// machines. The tables of codec_libraries.h hold the entry points untyped;
// NvidiaCall casts one to the signature written here.
#include <cstddef>
#include <cstdint>

#include "codecs/codec_libraries.h"

using CUresult = int;
using CUdevice = int;
using CUcontext = struct CUctx_st*;
using CUvideoctxlock = struct _CUcontextlock_st*;
using nvmlReturn_t = unsigned;
using nvmlDevice_t = struct nvmlDevice_st*;

inline constexpr nvmlReturn_t kNvmlSuccess = 0;
inline constexpr nvmlReturn_t kNvmlErrorNotFound = 6;

struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

struct NvmlUtilization {
  unsigned gpu;
  unsigned memory;
};

namespace nvidia {
using CuInit = CUresult (*)(unsigned);
using CuDeviceGetCount = CUresult (*)(int*);
using CuDeviceGet = CUresult (*)(CUdevice*, int);
using CuDeviceGetName = CUresult (*)(char*, int, CUdevice);
using CuDeviceGetUuid = CUresult (*)(unsigned char*, CUdevice);
using CuCtxCreate = CUresult (*)(CUcontext*, unsigned, CUdevice);
using CuCtxDestroy = CUresult (*)(CUcontext);
using CuCtxPopCurrent = CUresult (*)(CUcontext*);
using CuCtxPushCurrent = CUresult (*)(CUcontext);
using CuCtxSetCurrent = CUresult (*)(CUcontext);
using CuvidCtxLockCreate = CUresult (*)(CUvideoctxlock*, CUcontext);
using CuvidCtxLockDestroy = CUresult (*)(CUvideoctxlock);
using NvmlDeviceGetCount = nvmlReturn_t (*)(unsigned*);
using NvmlDeviceGetHandleByIndex = nvmlReturn_t (*)(unsigned, nvmlDevice_t*);
using NvmlDeviceGetHandleByUuid = nvmlReturn_t (*)(const char*, nvmlDevice_t*);
using NvmlDeviceGetUuid = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned);
using NvmlDeviceGetName = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned);
using NvmlDeviceGetUtilization = nvmlReturn_t (*)(nvmlDevice_t, unsigned*, unsigned*);
using NvmlDeviceGetMemoryInfo = nvmlReturn_t (*)(nvmlDevice_t, NvmlMemory*);
using NvmlDeviceGetUtilizationRates = nvmlReturn_t (*)(nvmlDevice_t, NvmlUtilization*);
}  // namespace nvidia

// The bound entry point as Signature; null when its library is not bound.
template <typename Signature>
Signature NvidiaCall(CodecEntry entry) {
  return reinterpret_cast<Signature>(entry);
}

// CUVID, the NVIDIA video parser and decoder. Only the members this server
// reads or writes are named; reserved room keeps the driver's layout.
using CUvideoparser = struct _CUvideoparser*;
using CUvideodecoder = struct _CUvideodecoder*;
using CUvideotimestamp = long long;

inline constexpr unsigned kCuvidPacketEndOfStream = 1;
inline constexpr unsigned kCuvidPacketTimestamp = 2;

struct CuvidVideoFormat {
  int codec;
  struct {
    unsigned numerator;
    unsigned denominator;
  } frame_rate;
  unsigned char progressive_sequence;
  unsigned char bit_depth_luma_minus8;
  unsigned char bit_depth_chroma_minus8;
  unsigned char min_num_decode_surfaces;
  unsigned coded_width;
  unsigned coded_height;
  struct {
    int left;
    int top;
    int right;
    int bottom;
  } display_area;
  int chroma_format;
  unsigned bitrate;
  struct {
    int x;
    int y;
  } display_aspect_ratio;
  struct {
    unsigned char video_format_and_range;
    unsigned char colour_primaries;
    unsigned char transfer_characteristics;
    unsigned char matrix_coefficients;
  } video_signal_description;
  unsigned seqhdr_data_length;
};

inline constexpr size_t kCuvidSequenceHeaderLimit = 1024;

struct CuvidVideoFormatEx {
  CuvidVideoFormat format;
  unsigned char raw_seqhdr_data[kCuvidSequenceHeaderLimit];
};

struct CuvidPictureParams;
struct CuvidDisplayInfo {
  int picture_index;
  int progressive_frame;
  int top_field_first;
  int repeat_first_field;
  CUvideotimestamp timestamp;
};

using CuvidSequenceCallback = int (*)(void*, CuvidVideoFormat*);
using CuvidDecodeCallback = int (*)(void*, CuvidPictureParams*);
using CuvidDisplayCallback = int (*)(void*, CuvidDisplayInfo*);

struct CuvidParserParams {
  int CodecType;
  unsigned ulMaxNumDecodeSurfaces;
  unsigned ulClockRate;
  unsigned ulErrorThreshold;
  unsigned ulMaxDisplayDelay;
  unsigned uReserved1[5];
  void* pUserData;
  CuvidSequenceCallback pfnSequenceCallback;
  CuvidDecodeCallback pfnDecodePicture;
  CuvidDisplayCallback pfnDisplayPicture;
  void* pvReserved2[7];
  CuvidVideoFormatEx* pExtVideoInfo;
};

struct CuvidSourceDataPacket {
  unsigned long flags;
  unsigned long payload_size;
  const unsigned char* payload;
  CUvideotimestamp timestamp;
};

// The head of CUVIDPICPARAMS; the parser owns the whole record and it is
// only ever handed on by pointer.
struct CuvidPictureParams {
  int PicWidthInMbs;
  int FrameHeightInMbs;
  int CurrPicIdx;
  int field_pic_flag;
  int bottom_field_flag;
  int second_field;
  unsigned nBitstreamDataLen;
  const unsigned char* pBitstreamData;
  unsigned nNumSlices;
  const unsigned* pSliceDataOffsets;
  int ref_pic_flag;
  int intra_pic_flag;
};

struct CuvidDecodeCreateInfo {
  unsigned long ulWidth;
  unsigned long ulHeight;
  unsigned long ulNumDecodeSurfaces;
  int CodecType;
  int ChromaFormat;
  unsigned long ulCreationFlags;
  unsigned long Reserved1[5];
  struct {
    short left;
    short top;
    short right;
    short bottom;
  } display_area;
  int OutputFormat;
  int DeinterlaceMode;
  unsigned long ulTargetWidth;
  unsigned long ulTargetHeight;
  unsigned long ulNumOutputSurfaces;
  CUvideoctxlock vidLock;
  struct {
    short left;
    short top;
    short right;
    short bottom;
  } target_rect;
  unsigned long Reserved2[5];
};

struct CuvidProcParams {
  int progressive_frame;
  int second_field;
  int top_field_first;
  int unpaired_field;
  unsigned reserved_flags;
  unsigned reserved_zero;
  unsigned long long raw_input_dptr;
  unsigned raw_input_pitch;
  unsigned raw_input_format;
  unsigned long long raw_output_dptr;
  unsigned raw_output_pitch;
  unsigned Reserved1;
  void* output_stream;
  unsigned Reserved[46];
  void* Reserved2[2];
};

// CUDA_MEMCPY2D; memory type 1 is host, 2 device.
struct CudaMemcpy2D {
  size_t srcXInBytes, srcY;
  int srcMemoryType;
  const void* srcHost;
  unsigned long long srcDevice;
  void* srcArray;
  size_t srcPitch;
  size_t dstXInBytes, dstY;
  int dstMemoryType;
  void* dstHost;
  unsigned long long dstDevice;
  void* dstArray;
  size_t dstPitch;
  size_t WidthInBytes, Height;
};

namespace nvidia {
using CuvidCreateVideoParser = CUresult (*)(CUvideoparser*, CuvidParserParams*);
using CuvidParseVideoData = CUresult (*)(CUvideoparser, CuvidSourceDataPacket*);
using CuvidDestroyVideoParser = CUresult (*)(CUvideoparser);
using CuvidCreateDecoder = CUresult (*)(CUvideodecoder*, CuvidDecodeCreateInfo*);
using CuvidDestroyDecoder = CUresult (*)(CUvideodecoder);
using CuvidDecodePicture = CUresult (*)(CUvideodecoder, CuvidPictureParams*);
using CuvidMapVideoFrame = CUresult (*)(CUvideodecoder, int, unsigned long long*, unsigned*, CuvidProcParams*);
using CuvidUnmapVideoFrame = CUresult (*)(CUvideodecoder, unsigned long long);
using CuvidCtxLock = CUresult (*)(CUvideoctxlock, unsigned);
using CuMemcpy2D = CUresult (*)(const CudaMemcpy2D*);
}  // namespace nvidia
