/* The CUDA driver API entry points the loader binds, for machines without
 * an NVIDIA driver; nothing calls them in the tests. */
#define ENTRY(name) \
  int name(void) { return 0; }
ENTRY(cuInit)
ENTRY(cuDeviceGetCount)
ENTRY(cuDeviceGet)
ENTRY(cuDeviceGetName)
ENTRY(cuDeviceComputeCapability)
ENTRY(cuCtxCreate_v2)
ENTRY(cuCtxPopCurrent_v2)
ENTRY(cuCtxDestroy_v2)
ENTRY(cuCtxPushCurrent_v2)
ENTRY(cuMemcpy2D_v2)
ENTRY(cuGetErrorName)
ENTRY(cuGetErrorString)
ENTRY(cuCtxSetCurrent)
ENTRY(cuDeviceGetUuid)
