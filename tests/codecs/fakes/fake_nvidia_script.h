/* What the NVIDIA stand-ins share: their scripting by environment and the
 * call record. Every call appends one line to $TARVEX_FAKE_NVML_CALLS (when
 * set), which outlives the libraries' unloading. The devices and their
 * UUIDs are the same in the CUDA and NVML stand-ins. */
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline void fake_record(const char* format, ...) {
  const char* path = getenv("TARVEX_FAKE_NVML_CALLS");
  if (path == NULL) return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(file, format, arguments);
  va_end(arguments);
  fputc('\n', file);
  fclose(file);
}

/* $name as a number, fallback when unset or empty. */
static inline int fake_env_int(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? atoi(value) : fallback;
}

/* Item index of the comma-separated list in $name, fallback when absent. */
static inline int fake_env_item(const char* name, int index, int fallback) {
  const char* value = getenv(name);
  if (value == NULL || index < 0) return fallback;
  for (int i = 0; i < index; ++i) {
    value = strchr(value, ',');
    if (value == NULL) return fallback;
    ++value;
  }
  return value[0] != '\0' && value[0] != ',' ? atoi(value) : fallback;
}

/* The answer of an entry point: $TARVEX_FAKE_FAIL_<entry> when set, else 0. */
static inline int fake_result(const char* entry) {
  char name[128];
  snprintf(name, sizeof(name), "TARVEX_FAKE_FAIL_%s", entry);
  return fake_env_int(name, 0);
}

/* Number of GPUs: $TARVEX_FAKE_GPUS, 1 when unset. */
static inline int fake_gpu_count(void) { return fake_env_int("TARVEX_FAKE_GPUS", 1); }

/* The 16 UUID bytes of GPU i. */
static inline void fake_uuid(int i, unsigned char bytes[16]) {
  for (int k = 0; k < 16; ++k) bytes[k] = (unsigned char)(0x10 * (k % 16) + i + 1);
}

/* "GPU-" and the 36-character form of the UUID of GPU i. */
static inline void fake_uuid_text(int i, char text[41]) {
  unsigned char b[16];
  fake_uuid(i, b);
  snprintf(text, 41, "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
