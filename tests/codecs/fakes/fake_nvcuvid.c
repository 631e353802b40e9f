/* CUVID for machines without an NVIDIA driver: context locks are counted
 * heap records (tarvex_fake_cuvid_live_locks); the parser and decoder
 * entry points answer 0. */
#include "fake_nvidia_script.h"

static int g_locks = 0;

int tarvex_fake_cuvid_live_locks(void) { return __atomic_load_n(&g_locks, __ATOMIC_SEQ_CST); }

int cuvidCtxLockCreate(void** lock, void* context) {
  fake_record("cuvidCtxLockCreate");
  const int result = fake_result("cuvidCtxLockCreate");
  if (result != 0) return result;
  *lock = malloc(sizeof(void*));
  *(void**)*lock = context;
  __atomic_add_fetch(&g_locks, 1, __ATOMIC_SEQ_CST);
  return 0;
}

int cuvidCtxLockDestroy(void* lock) {
  fake_record("cuvidCtxLockDestroy");
  free(lock);
  __atomic_sub_fetch(&g_locks, 1, __ATOMIC_SEQ_CST);
  return 0;
}

int cuvidCtxLock(void* lock, unsigned flags) {
  (void)lock;
  (void)flags;
  return 0;
}

int cuvidCtxUnlock(void* lock, unsigned flags) {
  (void)lock;
  (void)flags;
  return 0;
}

#define ENTRY(name) \
  int name(void) { return 0; }
ENTRY(cuvidCreateVideoParser)
ENTRY(cuvidParseVideoData)
ENTRY(cuvidDestroyVideoParser)
ENTRY(cuvidCreateDecoder)
ENTRY(cuvidDestroyDecoder)
ENTRY(cuvidDecodePicture)
ENTRY(cuvidMapVideoFrame64)
ENTRY(cuvidUnmapVideoFrame64)
