/* SVT-HEVC stand-in. The stream header is the VPS, SPS and PPS of the
 * Annex B file $TARVEX_FAKE_SVT_HEVC (an HEVC stream without B-frames); each
 * picture sent comes back at once, in input order, as the next access unit
 * of that file (cycling) with the input's pts. Slice types: 3 for a picture
 * sent as IDR, else item n of $TARVEX_FAKE_SVT_SLICE_TYPES for packet n,
 * else 3 for an access unit with an IRAP picture and 0 (P) for the others. The defaults written by
 * EbInitHandle: hierarchicalLevels $TARVEX_FAKE_SVT_LEVELS (0), level 0,
 * rateControlMode 0, targetBitRate 7000000, intraPeriodLength -2,
 * switchThreadsToRtPriority 1. Failures: $TARVEX_FAKE_SVT_FAIL names the
 * entry point that answers EB_ErrorUndefined ("EbInitHandle",
 * "EbH265EncSetParameter", "EbInitEncoder", "EbH265EncStreamHeader",
 * "EbH265EncSendPicture", "EbH265GetPacket"); $TARVEX_FAKE_SVT_BAD_HEADER=1
 * gives a header without start codes, 2 one with 17 VPS. */
#include "../../../src/codecs/svt_hevc_api.h"
#include "fake_codec_script.h"

#define EXPORT __attribute__((visibility("default")))

enum { kMaxUnits = 4096, kMaxQueue = 256 };

static int live_handles;
static int held_buffers;

static unsigned char* file_bytes;
static size_t file_size;
static unsigned char header_bytes[4096];
static size_t header_size;
static size_t unit_offsets[kMaxUnits];
static size_t unit_sizes[kMaxUnits];
static int unit_count;

struct Encoder {
  EB_H265_ENC_CONFIGURATION config;
  int64_t queue_pts[kMaxQueue];
  uint32_t queue_slice[kMaxQueue];
  int queued;
  int packets;
  int eos_sent;
  int eos_given;
};

static int failing(const char* entry) {
  const char* name = getenv("TARVEX_FAKE_SVT_FAIL");
  return name != NULL && strcmp(name, entry) == 0;
}

/* Start of the next start code at or after at, file_size when none. */
static size_t next_start(size_t at, size_t* code_length) {
  for (size_t i = at; i + 3 <= file_size; ++i) {
    if (file_bytes[i] == 0 && file_bytes[i + 1] == 0) {
      if (file_bytes[i + 2] == 1) {
        *code_length = 3;
        return i;
      }
      if (i + 4 <= file_size && file_bytes[i + 2] == 0 && file_bytes[i + 3] == 1) {
        *code_length = 4;
        return i;
      }
    }
  }
  *code_length = 0;
  return file_size;
}

static void load_fixture(void) {
  if (file_bytes != NULL) return;
  file_bytes = fake_read_file(getenv("TARVEX_FAKE_SVT_HEVC"), &file_size);
  if (file_bytes == NULL) return;
  size_t code = 0;
  size_t at = next_start(0, &code);
  size_t unit_start = file_size;   /* start of the access unit being collected */
  size_t prefix_start = file_size; /* first non-VCL unit since the last slice */
  int have_vps = 0, have_sps = 0, have_pps = 0;
  while (at < file_size) {
    size_t next_code = 0;
    const size_t payload = at + code;
    const size_t end = next_start(payload, &next_code);
    if (payload + 3 > file_size) break;
    const int type = (file_bytes[payload] >> 1) & 0x3F;
    const size_t length = end - at;
    int* seen = type == 32 ? &have_vps : type == 33 ? &have_sps : type == 34 ? &have_pps : NULL;
    if (seen != NULL && !*seen && header_size + length <= sizeof(header_bytes)) {
      memcpy(header_bytes + header_size, file_bytes + at, length);
      header_size += length;
      *seen = 1;
    }
    if (type >= 32 && type <= 39) {
      if (prefix_start == file_size) prefix_start = at;
    } else if (type < 32) {
      const int first_slice = (file_bytes[payload + 2] & 0x80) != 0;
      if (first_slice) {
        const size_t boundary = prefix_start != file_size ? prefix_start : at;
        if (unit_start != file_size && unit_count < kMaxUnits) {
          unit_offsets[unit_count] = unit_start;
          unit_sizes[unit_count] = boundary - unit_start;
          ++unit_count;
        }
        unit_start = boundary;
      }
      prefix_start = file_size;
    }
    at = end;
    code = next_code;
  }
  if (unit_start != file_size && unit_count < kMaxUnits) {
    unit_offsets[unit_count] = unit_start;
    unit_sizes[unit_count] = file_size - unit_start;
    ++unit_count;
  }
}

/* Whether access unit i holds an IRAP picture (NAL types 16..21). */
static int has_irap(int i) {
  const size_t end = unit_offsets[i] + unit_sizes[i];
  for (size_t at = unit_offsets[i]; at + 3 < end; ++at) {
    if (file_bytes[at] == 0 && file_bytes[at + 1] == 0 && file_bytes[at + 2] == 1) {
      const int type = (file_bytes[at + 3] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) return 1;
    }
  }
  return 0;
}

static struct Encoder* encoder_of(EB_COMPONENTTYPE* handle) { return (struct Encoder*)handle->pComponentPrivate; }

EXPORT EB_ERRORTYPE EbInitHandle(EB_COMPONENTTYPE** handle, void* application, EB_H265_ENC_CONFIGURATION* config) {
  fake_record("EbInitHandle");
  if (failing("EbInitHandle")) return EB_ErrorUndefined;
  EB_COMPONENTTYPE* component = (EB_COMPONENTTYPE*)calloc(1, sizeof(EB_COMPONENTTYPE));
  component->nSize = sizeof(EB_COMPONENTTYPE);
  component->pApplicationPrivate = application;
  component->pComponentPrivate = calloc(1, sizeof(struct Encoder));
  memset(config, 0, sizeof(*config));
  config->encMode = 9;
  config->intraPeriodLength = -2;
  config->intraRefreshType = 1;
  config->hierarchicalLevels = (uint32_t)fake_env_int("TARVEX_FAKE_SVT_LEVELS", 0);
  config->predStructure = 2;
  config->qp = 32;
  config->targetBitRate = 7000000;
  config->maxQpAllowed = 48;
  config->minQpAllowed = 10;
  config->profile = 1;
  config->level = 0;
  config->searchAreaWidth = 16;
  config->searchAreaHeight = 7;
  config->switchThreadsToRtPriority = 1;
  config->vbvMaxrate = 111;
  config->vbvBufsize = 222;
  config->vbvBufInit = 90;
  *handle = component;
  ++live_handles;
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbH265EncSetParameter(EB_COMPONENTTYPE* handle, EB_H265_ENC_CONFIGURATION* config) {
  fake_record("EbH265EncSetParameter channel=%u size=%ux%u fps=%d/%d levels=%u rc=%u tbr=%u rt=%u threads=%u",
              config->channelId, config->sourceWidth, config->sourceHeight, config->frameRateNumerator,
              config->frameRateDenominator, config->hierarchicalLevels, config->rateControlMode,
              config->targetBitRate, config->switchThreadsToRtPriority, config->threadCount);
  if (failing("EbH265EncSetParameter")) return EB_ErrorBadParameter;
  encoder_of(handle)->config = *config;
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbInitEncoder(EB_COMPONENTTYPE* handle) {
  (void)handle;
  fake_record("EbInitEncoder");
  return failing("EbInitEncoder") ? EB_ErrorInsufficientResources : EB_ErrorNone;
}

static EB_BUFFERHEADERTYPE* new_buffer(const unsigned char* bytes, size_t size) {
  EB_BUFFERHEADERTYPE* buffer = (EB_BUFFERHEADERTYPE*)calloc(1, sizeof(EB_BUFFERHEADERTYPE));
  buffer->nSize = sizeof(EB_BUFFERHEADERTYPE);
  buffer->pBuffer = (uint8_t*)malloc(size > 0 ? size : 1);
  if (size > 0) memcpy(buffer->pBuffer, bytes, size);
  buffer->nFilledLen = (uint32_t)size;
  buffer->nAllocLen = (uint32_t)size;
  ++held_buffers;
  return buffer;
}

static void free_buffer(EB_BUFFERHEADERTYPE* buffer) {
  if (buffer == NULL) return;
  free(buffer->pBuffer);
  free(buffer);
  --held_buffers;
}

EXPORT EB_ERRORTYPE EbH265EncStreamHeader(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE** header) {
  (void)handle;
  fake_record("EbH265EncStreamHeader");
  load_fixture();
  if (failing("EbH265EncStreamHeader")) {
    *header = NULL;
    return EB_ErrorUndefined;
  }
  const int bad = fake_env_int("TARVEX_FAKE_SVT_BAD_HEADER", 0);
  if (bad == 1) {
    static const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    *header = new_buffer(junk, sizeof(junk));
  } else if (bad == 2) {
    /* More VPS than HEVC has ids for. */
    unsigned char many[17 * 7];
    for (int i = 0; i < 17; ++i) {
      const unsigned char unit[7] = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
      memcpy(many + i * 7, unit, 7);
    }
    *header = new_buffer(many, sizeof(many));
  } else {
    *header = new_buffer(header_bytes, header_size);
  }
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbH265EncReleaseStreamHeader(EB_BUFFERHEADERTYPE* header) {
  fake_record("EbH265EncReleaseStreamHeader");
  free_buffer(header);
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbH265EncEosNal(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE** out) {
  (void)handle;
  (void)out;
  fake_record("EbH265EncEosNal");
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbH265EncSendPicture(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE* picture) {
  struct Encoder* encoder = encoder_of(handle);
  if (picture->nFlags & EB_BUFFERFLAG_EOS) {
    fake_record("EbH265EncSendPicture eos");
    encoder->eos_sent = 1;
    return EB_ErrorNone;
  }
  const EB_H265_ENC_INPUT* input = (const EB_H265_ENC_INPUT*)picture->pBuffer;
  fake_record("EbH265EncSendPicture pts=%lld slice=%u size=%u len=%u strides=%u,%u,%u planes=%d", (long long)picture->pts,
              picture->sliceType, picture->nSize, picture->nFilledLen, input->yStride, input->cbStride,
              input->crStride, input->luma != NULL && input->cb != NULL && input->cr != NULL);
  if (failing("EbH265EncSendPicture")) return EB_ErrorUndefined;
  if (encoder->queued == kMaxQueue) return EB_ErrorInsufficientResources;
  encoder->queue_pts[encoder->queued] = picture->pts;
  encoder->queue_slice[encoder->queued] = picture->sliceType;
  ++encoder->queued;
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbH265GetPacket(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE** packet, unsigned char done) {
  struct Encoder* encoder = encoder_of(handle);
  *packet = NULL;
  if (failing("EbH265GetPacket")) return EB_ErrorUndefined;
  if (encoder->queued == 0) {
    if (encoder->eos_sent && !encoder->eos_given && done) {
      encoder->eos_given = 1;
      *packet = new_buffer(NULL, 0);
      (*packet)->nFlags = EB_BUFFERFLAG_EOS;
      fake_record("EbH265GetPacket eos");
      return EB_ErrorNone;
    }
    return EB_NoErrorEmptyQueue;
  }
  load_fixture();
  const int n = encoder->packets++;
  const int unit = unit_count > 0 ? n % unit_count : 0;
  *packet = unit_count > 0 ? new_buffer(file_bytes + unit_offsets[unit], unit_sizes[unit]) : new_buffer(NULL, 0);
  (*packet)->pts = encoder->queue_pts[0];
  (*packet)->dts = -12345;
  (*packet)->sliceType = encoder->queue_slice[0] == EB_IDR_PICTURE
                             ? EB_IDR_PICTURE
                             : (uint32_t)fake_env_item("TARVEX_FAKE_SVT_SLICE_TYPES", n,
                                                       unit_count > 0 && has_irap(unit) ? EB_IDR_PICTURE : EB_P_PICTURE);
  memmove(encoder->queue_pts, encoder->queue_pts + 1, sizeof(int64_t) * (size_t)(encoder->queued - 1));
  memmove(encoder->queue_slice, encoder->queue_slice + 1, sizeof(uint32_t) * (size_t)(encoder->queued - 1));
  --encoder->queued;
  fake_record("EbH265GetPacket pts=%lld slice=%u bytes=%u done=%u", (long long)(*packet)->pts, (*packet)->sliceType,
              (*packet)->nFilledLen, done);
  return EB_ErrorNone;
}

EXPORT void EbH265ReleaseOutBuffer(EB_BUFFERHEADERTYPE** packet) {
  fake_record("EbH265ReleaseOutBuffer");
  if (packet == NULL) return;
  free_buffer(*packet);
  *packet = NULL;
}

EXPORT EB_ERRORTYPE EbH265GetRecon(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE* recon) {
  (void)handle;
  (void)recon;
  fake_record("EbH265GetRecon");
  return EB_NoErrorEmptyQueue;
}

EXPORT EB_ERRORTYPE EbDeinitEncoder(EB_COMPONENTTYPE* handle) {
  (void)handle;
  fake_record("EbDeinitEncoder");
  return EB_ErrorNone;
}

EXPORT EB_ERRORTYPE EbDeinitHandle(EB_COMPONENTTYPE* handle) {
  fake_record("EbDeinitHandle");
  if (handle == NULL) return EB_ErrorBadParameter;
  free(handle->pComponentPrivate);
  free(handle);
  --live_handles;
  return EB_ErrorNone;
}

/* ---- For the tests ---- */

EXPORT const char* tarvex_fake_svt_calls(void) { return fake_calls; }
EXPORT void tarvex_fake_svt_reset(void) { fake_reset_calls(); }
EXPORT int tarvex_fake_svt_live_handles(void) { return live_handles; }
EXPORT int tarvex_fake_svt_held_buffers(void) { return held_buffers; }
