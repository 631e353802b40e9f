/* What the fdk-aac, SVT-HEVC and QuickSync stand-ins share: scripting by
 * environment (read at every call, so a test can change it between calls)
 * and the call record. Every call appends one line to the library's own
 * record, which the test reads through the library's exported
 * tarvex_fake_..._calls(), and to the file $TARVEX_FAKE_CODEC_CALLS when set
 * (for stand-ins loaded by another process). */
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char fake_calls[1 << 16];
static size_t fake_calls_size;

static inline void fake_record(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(line, sizeof(line) - 1, format, arguments);
  va_end(arguments);
  if (n < 0) return;
  if ((size_t)n > sizeof(line) - 2) n = (int)(sizeof(line) - 2);
  line[n++] = '\n';
  line[n] = '\0';
  /* The record keeps its first lines when a long run fills it. */
  if (fake_calls_size + (size_t)n < sizeof(fake_calls)) {
    memcpy(fake_calls + fake_calls_size, line, (size_t)n + 1);
    fake_calls_size += (size_t)n;
  }
  const char* path = getenv("TARVEX_FAKE_CODEC_CALLS");
  if (path == NULL) return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  fputs(line, file);
  fclose(file);
}

static inline void fake_reset_calls(void) {
  fake_calls_size = 0;
  fake_calls[0] = '\0';
}

/* $name as a number (decimal or 0x hex), fallback when unset or empty. */
static inline int fake_env_int(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? (int)strtol(value, NULL, 0) : fallback;
}

/* Item index of the comma-separated list in $name, fallback when absent. */
static inline int fake_env_item(const char* name, int index, int fallback) {
  const char* value = getenv(name);
  if (value == NULL || value[0] == '\0' || index < 0) return fallback;
  for (int i = 0; i < index; ++i) {
    value = strchr(value, ',');
    if (value == NULL) return fallback;
    ++value;
  }
  return value[0] != '\0' && value[0] != ',' ? (int)strtol(value, NULL, 0) : fallback;
}

/* Number of items of the comma-separated list in $name (0 when unset). */
static inline int fake_env_count(const char* name) {
  const char* value = getenv(name);
  if (value == NULL || value[0] == '\0') return 0;
  int count = 1;
  for (; *value != '\0'; ++value) count += *value == ',';
  return count;
}

/* The whole file at path, malloc'ed; NULL when unreadable. */
static inline unsigned char* fake_read_file(const char* path, size_t* size) {
  *size = 0;
  if (path == NULL) return NULL;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  long length = ftell(file);
  fseek(file, 0, SEEK_SET);
  unsigned char* bytes = length > 0 ? (unsigned char*)malloc((size_t)length) : NULL;
  if (bytes != NULL && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
    free(bytes);
    bytes = NULL;
  }
  fclose(file);
  if (bytes != NULL) *size = (size_t)length;
  return bytes;
}
