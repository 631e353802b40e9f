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
