/* An NVML for machines without an NVIDIA driver. nvmlInit_v2 answers
 * $TARVEX_FAKE_NVML_INIT (0 when unset). The devices are those of the CUDA
 * stand-in ($TARVEX_FAKE_GPUS, same UUIDs); handles are addresses of a
 * static table, ascending by index. Utilisations come per GPU from the
 * comma-separated lists $TARVEX_FAKE_NVML_ENCODER / _DECODER (0 when
 * absent); a GPU listed in $TARVEX_FAKE_NVML_ENCODER_FAIL_GPU or
 * _DECODER_FAIL_GPU answers 999 there, and $TARVEX_FAKE_NVML_BY_UUID
 * replaces the answer of nvmlDeviceGetHandleByUUID. The name, memory and
 * rate queries fail as $TARVEX_FAKE_FAIL_<entry> says. Every call is
 * recorded (fake_nvidia_script.h). */
#include "fake_nvidia_script.h"

struct FakeDevice {
  int index;
  int unused;
};
static struct FakeDevice g_devices[16] = {{0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},
                                          {8, 0},  {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}};

static int count(void) {
  const int n = fake_gpu_count();
  return n < 16 ? n : 16;
}

static int index_of(const void* handle) {
  const struct FakeDevice* device = (const struct FakeDevice*)handle;
  return device >= g_devices && device < g_devices + count() ? device->index : -1;
}

unsigned nvmlInit_v2(void) {
  fake_record("nvmlInit_v2");
  return (unsigned)fake_env_int("TARVEX_FAKE_NVML_INIT", 0);
}

unsigned nvmlShutdown(void) {
  fake_record("nvmlShutdown");
  return 0;
}

unsigned nvmlDeviceGetCount_v2(unsigned* n) {
  fake_record("nvmlDeviceGetCount_v2");
  *n = (unsigned)count();
  return 0;
}

unsigned nvmlDeviceGetHandleByIndex_v2(unsigned i, void** handle) {
  fake_record("nvmlDeviceGetHandleByIndex_v2 %u", i);
  if ((int)i >= count()) return 2; /* invalid argument */
  *handle = &g_devices[i];
  return 0;
}

unsigned nvmlDeviceGetUUID(void* handle, char* uuid, unsigned length) {
  const int i = index_of(handle);
  fake_record("nvmlDeviceGetUUID %d", i);
  if (i < 0) return 2;
  char text[41];
  fake_uuid_text(i, text);
  snprintf(uuid, length, "%s", text);
  return 0;
}

unsigned nvmlDeviceGetHandleByUUID(const char* uuid, void** handle) {
  fake_record("nvmlDeviceGetHandleByUUID %s", uuid);
  const int forced = fake_env_int("TARVEX_FAKE_NVML_BY_UUID", 0);
  if (forced != 0) return (unsigned)forced;
  for (int i = 0; i < count(); ++i) {
    char text[41];
    fake_uuid_text(i, text);
    if (strcmp(text, uuid) == 0) {
      *handle = &g_devices[i];
      return 0;
    }
  }
  return 6; /* not found */
}

static unsigned utilization(const char* kind, const char* list, const char* fail, void* handle, unsigned* value,
                            unsigned* period) {
  const int i = index_of(handle);
  fake_record("nvmlDeviceGet%sUtilization %d", kind, i);
  if (i < 0) return 2;
  if (fake_env_int(fail, -1) == i) return 999;
  *value = (unsigned)fake_env_item(list, i, 0);
  if (period != NULL) *period = 1000000;
  return 0;
}

unsigned nvmlDeviceGetEncoderUtilization(void* handle, unsigned* value, unsigned* period) {
  return utilization("Encoder", "TARVEX_FAKE_NVML_ENCODER", "TARVEX_FAKE_NVML_ENCODER_FAIL_GPU", handle, value,
                     period);
}

unsigned nvmlDeviceGetDecoderUtilization(void* handle, unsigned* value, unsigned* period) {
  return utilization("Decoder", "TARVEX_FAKE_NVML_DECODER", "TARVEX_FAKE_NVML_DECODER_FAIL_GPU", handle, value,
                     period);
}

unsigned nvmlDeviceGetName(void* handle, char* name, unsigned length) {
  const int i = index_of(handle);
  if (i < 0) return 2;
  if (fake_result("nvmlDeviceGetName") != 0) return (unsigned)fake_result("nvmlDeviceGetName");
  snprintf(name, length, "Fake GPU %d", i);
  return 0;
}

struct Memory {
  unsigned long long total, free, used;
};
unsigned nvmlDeviceGetMemoryInfo(void* handle, struct Memory* memory) {
  const int i = index_of(handle);
  if (i < 0) return 2;
  if (fake_result("nvmlDeviceGetMemoryInfo") != 0) return (unsigned)fake_result("nvmlDeviceGetMemoryInfo");
  memory->total = 8ull << 30;
  memory->used = (unsigned long long)(i + 1) << 30;
  memory->free = memory->total - memory->used;
  return 0;
}

struct Rates {
  unsigned gpu, memory;
};
unsigned nvmlDeviceGetUtilizationRates(void* handle, struct Rates* rates) {
  const int i = index_of(handle);
  if (i < 0) return 2;
  const int failure = fake_result("nvmlDeviceGetUtilizationRates");
  if (failure != 0) return (unsigned)failure;
  rates->gpu = (unsigned)fake_env_item("TARVEX_FAKE_NVML_GPU", i, 0);
  rates->memory = (unsigned)fake_env_item("TARVEX_FAKE_NVML_MEMORY", i, 0);
  return 0;
}
