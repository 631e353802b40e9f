/* NvEncodeAPICreateInstance answering $TARVEX_FAKE_NVENC_STATUS (0 when
 * unset). It appends the list's version, as received, to the file
 * $TARVEX_FAKE_NVML_CALLS and, on success, fills the first entry. */
#include <stdio.h>
#include <stdlib.h>

struct FunctionList {
  unsigned version;
  unsigned reserved;
  void* functions[320];
};

static int fake_encode(void) { return 0; }

int NvEncodeAPICreateInstance(struct FunctionList* list) {
  const char* path = getenv("TARVEX_FAKE_NVML_CALLS");
  FILE* file = path != NULL ? fopen(path, "a") : NULL;
  if (file != NULL) {
    fprintf(file, "NvEncodeAPICreateInstance version=0x%x\n", list->version);
    fclose(file);
  }
  const char* status = getenv("TARVEX_FAKE_NVENC_STATUS");
  const int result = status != NULL ? atoi(status) : 0;
  if (result == 0) list->functions[0] = (void*)&fake_encode;
  return result;
}
