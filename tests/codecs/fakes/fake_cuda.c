/* The CUDA driver for machines without an NVIDIA driver. $TARVEX_FAKE_GPUS
 * devices named "Fake GPU <i>"; contexts are heap records counted by
 * tarvex_fake_cuda_live_contexts; device pointers are host pointers, so
 * cuMemcpy2D_v2 copies host memory. Failures come from
 * $TARVEX_FAKE_FAIL_<entry> (fake_nvidia_script.h). */
#include <stddef.h>
#include <stdint.h>

#include "fake_nvidia_script.h"

struct FakeContext {
  int device;
  unsigned flags;
};

static int g_live = 0;
static int g_created = 0;
static __thread struct FakeContext* g_stack[64];
static __thread int g_depth = 0;

int tarvex_fake_cuda_live_contexts(void) { return __atomic_load_n(&g_live, __ATOMIC_SEQ_CST); }
int tarvex_fake_cuda_created_contexts(void) { return __atomic_load_n(&g_created, __ATOMIC_SEQ_CST); }
/* The context current on the calling thread, null when none. */
void* tarvex_fake_cuda_current(void) { return g_depth > 0 ? g_stack[g_depth - 1] : NULL; }

int cuInit(unsigned flags) {
  fake_record("cuInit %u", flags);
  return fake_result("cuInit");
}

int cuDeviceGetCount(int* count) {
  const int result = fake_result("cuDeviceGetCount");
  if (result == 0) *count = fake_gpu_count();
  return result;
}

int cuDeviceGet(int* device, int ordinal) {
  const int result = fake_result("cuDeviceGet");
  if (result != 0) return result;
  /* $TARVEX_FAKE_BAD_GPU names a device that cannot be opened. */
  if (ordinal < 0 || ordinal >= fake_gpu_count() || fake_env_int("TARVEX_FAKE_BAD_GPU", -1) == ordinal) return 101;
  *device = ordinal;
  return 0;
}

int cuDeviceGetName(char* name, int length, int device) {
  const int result = fake_result("cuDeviceGetName");
  if (result == 0) snprintf(name, (size_t)length, "Fake GPU %d", device);
  return result;
}

int cuDeviceGetUuid(unsigned char* uuid, int device) {
  fake_record("cuDeviceGetUuid %d", device);
  if (fake_env_int("TARVEX_FAKE_UUID_FAIL_GPU", -1) == device) return 999;
  const int result = fake_result("cuDeviceGetUuid");
  if (result == 0) fake_uuid(device, uuid);
  return result;
}

int cuDeviceComputeCapability(int* major, int* minor, int device) {
  (void)device;
  *major = 7;
  *minor = 5;
  return 0;
}

static void push(struct FakeContext* context) {
  if (g_depth < 64) g_stack[g_depth++] = context;
}

int cuCtxCreate_v2(void** context, unsigned flags, int device) {
  fake_record("cuCtxCreate_v2 gpu=%d flags=%u", device, flags);
  const int result = fake_result("cuCtxCreate_v2");
  if (result != 0) return result;
  if (device < 0 || device >= fake_gpu_count()) return 101;
  struct FakeContext* made = (struct FakeContext*)malloc(sizeof(struct FakeContext));
  made->device = device;
  made->flags = flags;
  __atomic_add_fetch(&g_live, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g_created, 1, __ATOMIC_SEQ_CST);
  push(made);
  *context = made;
  return 0;
}

int cuCtxDestroy_v2(void* context) {
  fake_record("cuCtxDestroy_v2");
  const int result = fake_result("cuCtxDestroy_v2");
  if (result != 0) return result;
  for (int i = 0; i < g_depth; ++i) {
    if (g_stack[i] == context) g_stack[i] = NULL;
  }
  free(context);
  __atomic_sub_fetch(&g_live, 1, __ATOMIC_SEQ_CST);
  return 0;
}

int cuCtxPopCurrent_v2(void** context) {
  const int result = fake_result("cuCtxPopCurrent_v2");
  if (result != 0) return result;
  void* top = g_depth > 0 ? g_stack[--g_depth] : NULL;
  if (context != NULL) *context = top;
  return 0;
}

int cuCtxPushCurrent_v2(void* context) {
  const int result = fake_result("cuCtxPushCurrent_v2");
  if (result == 0) push((struct FakeContext*)context);
  return result;
}

int cuCtxSetCurrent(void* context) {
  const int result = fake_result("cuCtxSetCurrent");
  if (result != 0) return result;
  if (g_depth == 0) {
    push((struct FakeContext*)context);
  } else {
    g_stack[g_depth - 1] = (struct FakeContext*)context;
  }
  return 0;
}

/* CUDA_MEMCPY2D as the driver API lays it out. */
struct Memcpy2D {
  size_t srcXInBytes, srcY;
  int srcMemoryType;
  const void* srcHost;
  uint64_t srcDevice;
  void* srcArray;
  size_t srcPitch;
  size_t dstXInBytes, dstY;
  int dstMemoryType;
  void* dstHost;
  uint64_t dstDevice;
  void* dstArray;
  size_t dstPitch;
  size_t WidthInBytes, Height;
};

int cuMemcpy2D_v2(const struct Memcpy2D* copy) {
  const int result = fake_result("cuMemcpy2D_v2");
  if (result != 0) return result;
  /* Memory type 1 is host, 2 device: both are host memory here. */
  const unsigned char* source = copy->srcMemoryType == 2 ? (const unsigned char*)(uintptr_t)copy->srcDevice
                                                         : (const unsigned char*)copy->srcHost;
  unsigned char* target =
      copy->dstMemoryType == 2 ? (unsigned char*)(uintptr_t)copy->dstDevice : (unsigned char*)copy->dstHost;
  for (size_t row = 0; row < copy->Height; ++row) {
    memcpy(target + (copy->dstY + row) * copy->dstPitch + copy->dstXInBytes,
           source + (copy->srcY + row) * copy->srcPitch + copy->srcXInBytes, copy->WidthInBytes);
  }
  return 0;
}

int cuGetErrorName(int error, const char** text) {
  (void)error;
  *text = "CUDA_ERROR_FAKE";
  return 0;
}

int cuGetErrorString(int error, const char** text) {
  (void)error;
  *text = "fake error";
  return 0;
}
