/* An NVML for machines without an NVIDIA driver. nvmlInit_v2 answers the
 * number in $TARVEX_FAKE_NVML_INIT (0 when unset); nvmlInit_v2 and
 * nvmlShutdown append their names to the file $TARVEX_FAKE_NVML_CALLS, which
 * outlives the library's unloading. */
#include <stdio.h>
#include <stdlib.h>

static void record(const char* name) {
  const char* path = getenv("TARVEX_FAKE_NVML_CALLS");
  if (path == NULL) return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  fprintf(file, "%s\n", name);
  fclose(file);
}

unsigned nvmlInit_v2(void) {
  record("nvmlInit_v2");
  const char* result = getenv("TARVEX_FAKE_NVML_INIT");
  return result != NULL ? (unsigned)atoi(result) : 0u;
}

unsigned nvmlShutdown(void) {
  record("nvmlShutdown");
  return 0;
}

#define ENTRY(name) \
  int name(void) { return 0; }
ENTRY(nvmlDeviceGetCount_v2)
ENTRY(nvmlDeviceGetHandleByIndex_v2)
ENTRY(nvmlDeviceGetDecoderUtilization)
ENTRY(nvmlDeviceGetEncoderUtilization)
ENTRY(nvmlDeviceGetHandleByUUID)
ENTRY(nvmlDeviceGetMemoryInfo)
ENTRY(nvmlDeviceGetUtilizationRates)
ENTRY(nvmlDeviceGetName)
ENTRY(nvmlDeviceGetUUID)
