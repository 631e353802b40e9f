/* CUVID for machines without an NVIDIA driver. Context locks are counted
 * heap records (tarvex_fake_cuvid_live_locks). The parser plays a script:
 * on the first payload, and whenever $TARVEX_FAKE_CUVID_FORMAT changed since,
 * the sequence callback gets that format ("codec,coded w,coded h,display
 * w,display h,chroma,progressive,rate num,rate den,dar x,dar y,primaries");
 * every other payload is one picture: decode callback (surface index
 * counting round, reference and intra flags from the letters of
 * $TARVEX_FAKE_CUVID_PICTURES, cycled: K both, I intra only, P reference
 * only), then the display callback once more than the display delay is
 * held; end of stream displays the rest. A mapped surface is a host buffer
 * whose luma rows hold their row number and chroma rows 0x80 plus theirs.
 * Failures come from $TARVEX_FAKE_FAIL_<entry>; calls are recorded
 * (fake_nvidia_script.h). */
#include <stdint.h>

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
  fake_record("cuvidCtxLock %u", flags);
  return fake_result("cuvidCtxLock");
}

int cuvidCtxUnlock(void* lock, unsigned flags) {
  (void)lock;
  fake_record("cuvidCtxUnlock %u", flags);
  return fake_result("cuvidCtxUnlock");
}

struct Format {
  int codec;
  unsigned rate_num, rate_den;
  unsigned char progressive, luma8, chroma8, surfaces;
  unsigned coded_width, coded_height;
  int left, top, right, bottom;
  int chroma_format;
  unsigned bitrate;
  int dar_x, dar_y;
  unsigned char video_format, primaries, transfer, matrix;
  unsigned seqhdr_length;
};

struct Params {
  int codec;
  unsigned surfaces, clock, threshold, delay, reserved[5];
  void* user;
  int (*sequence)(void*, struct Format*);
  int (*decode)(void*, void*);
  int (*display)(void*, void*);
  void* reserved2[7];
  unsigned char* extra; /* Format followed by up to 1024 header bytes */
};

struct Picture {
  int width_in_mbs, height_in_mbs, index, field, bottom, second;
  unsigned length;
  const unsigned char* data;
  unsigned slices;
  const unsigned* offsets;
  int reference, intra;
  unsigned reserved[64];
};

struct Display {
  int index, progressive, top_field_first, repeat;
  long long timestamp;
};

struct Parser {
  struct Params params;
  char format[256];
  int sequenced;
  int pictures;
  struct Display held[32];
  int held_count;
};

struct Packet {
  unsigned long flags, size;
  const unsigned char* payload;
  long long timestamp;
};

int cuvidCreateVideoParser(struct Parser** parser, const struct Params* params) {
  char header[80] = "";
  unsigned length = 0;
  if (params->extra != NULL) {
    length = ((const struct Format*)params->extra)->seqhdr_length;
    const unsigned char* bytes = params->extra + sizeof(struct Format);
    for (unsigned i = 0; i < length && i < 24; ++i) snprintf(header + 3 * i, 4, "%02x ", bytes[i]);
  }
  fake_record("cuvidCreateVideoParser codec=%d clock=%u surfaces=%u delay=%u seqhdr=%u %s", params->codec,
              params->clock, params->surfaces, params->delay, length, header);
  const int result = fake_result("cuvidCreateVideoParser");
  if (result != 0) return result;
  *parser = (struct Parser*)calloc(1, sizeof(struct Parser));
  (*parser)->params = *params;
  (*parser)->params.extra = NULL;
  return 0;
}

int cuvidDestroyVideoParser(struct Parser* parser) {
  fake_record("cuvidDestroyVideoParser");
  free(parser);
  return 0;
}

static int display_oldest(struct Parser* parser) {
  struct Display shown = parser->held[0];
  for (int i = 1; i < parser->held_count; ++i) parser->held[i - 1] = parser->held[i];
  --parser->held_count;
  return parser->params.display(parser->params.user, &shown);
}

int cuvidParseVideoData(struct Parser* parser, const struct Packet* packet) {
  fake_record("cuvidParseVideoData flags=%lu size=%lu ts=%lld", packet->flags, packet->size,
              (packet->flags & 2) != 0 ? packet->timestamp : -1);
  const int result = fake_result("cuvidParseVideoData");
  if (result != 0) return result;
  if ((packet->flags & 1) != 0) {
    while (parser->held_count > 0) {
      if (!display_oldest(parser)) return 0;
    }
    return 0;
  }
  if (packet->size == 0) return 0;
  const char* format = getenv("TARVEX_FAKE_CUVID_FORMAT");
  if (format == NULL) format = "4,1280,720,1280,720,1,1,25,1,16,9,2";
  if (!parser->sequenced || strcmp(format, parser->format) != 0) {
    snprintf(parser->format, sizeof(parser->format), "%s", format);
    parser->sequenced = 1;
    struct Format f;
    memset(&f, 0, sizeof(f));
    /* fake_env_item reads a variable: the format text as it is now. */
    setenv("TARVEX_FAKE_CUVID_FORMAT_NOW", format, 1);
    const char* name = "TARVEX_FAKE_CUVID_FORMAT_NOW";
    f.codec = fake_env_item(name, 0, 4);
    f.coded_width = (unsigned)fake_env_item(name, 1, 1280);
    f.coded_height = (unsigned)fake_env_item(name, 2, 720);
    f.right = fake_env_item(name, 3, 1280);
    f.bottom = fake_env_item(name, 4, 720);
    f.chroma_format = fake_env_item(name, 5, 1);
    f.progressive = (unsigned char)fake_env_item(name, 6, 1);
    f.rate_num = (unsigned)fake_env_item(name, 7, 25);
    f.rate_den = (unsigned)fake_env_item(name, 8, 1);
    f.dar_x = fake_env_item(name, 9, 0);
    f.dar_y = fake_env_item(name, 10, 0);
    f.primaries = (unsigned char)fake_env_item(name, 11, 2);
    f.transfer = 2;
    f.matrix = 2;
    if (!parser->params.sequence(parser->params.user, &f)) return 0;
  }
  /* A payload of parameter sets only (H.264 SPS, HEVC VPS/SPS/PPS first)
   * has no picture. */
  if (packet->size > 4 && memcmp(packet->payload, "\0\0\0\1", 4) == 0) {
    const unsigned char first = packet->payload[4];
    const int hevc_type = (first >> 1) & 0x3f;
    if (parser->params.codec == 4 && (first & 0x1f) == 7) return 0;
    if (parser->params.codec == 8 && hevc_type >= 32 && hevc_type <= 34) return 0;
  }
  struct Picture picture;
  memset(&picture, 0, sizeof(picture));
  picture.index = parser->pictures % 20;
  const char* letters = getenv("TARVEX_FAKE_CUVID_PICTURES");
  if (letters == NULL || letters[0] == '\0') letters = "KPPPPPPPPPPPPPPPPPPPPPPP";
  const char letter = letters[parser->pictures % (int)strlen(letters)];
  picture.reference = letter == 'K' || letter == 'P';
  picture.intra = letter == 'K' || letter == 'I';
  picture.data = packet->payload;
  picture.length = (unsigned)packet->size;
  if (!parser->params.decode(parser->params.user, &picture)) return 0;
  fake_record("picture index=%d mbs=%d", picture.index, picture.width_in_mbs);
  struct Display shown;
  shown.index = picture.index;
  shown.progressive = fake_env_int("TARVEX_FAKE_CUVID_INTERLACED", 0) ? 0 : 1;
  shown.top_field_first = 1;
  shown.repeat = 0;
  shown.timestamp = (packet->flags & 2) != 0 ? packet->timestamp : 1000 + parser->pictures;
  ++parser->pictures;
  if (parser->held_count < 32) parser->held[parser->held_count++] = shown;
  while (parser->held_count > (int)parser->params.delay) {
    if (!display_oldest(parser)) return 0;
  }
  return 0;
}

struct CreateInfo {
  unsigned long width, height, surfaces;
  int codec, chroma;
  unsigned long flags, reserved1[5];
  short area[4];
  int output, deinterlace;
  unsigned long target_width, target_height, outputs;
  void* lock;
  short rect[4];
  unsigned long reserved2[5];
};

struct Decoder {
  unsigned long width, height;
};

int cuvidCreateDecoder(struct Decoder** decoder, const struct CreateInfo* info) {
  fake_record("cuvidCreateDecoder %lux%lu surfaces=%lu codec=%d chroma=%d flags=%lu output=%d deinterlace=%d "
              "target=%lux%lu outputs=%lu lock=%d rect=%d,%d,%d,%d",
              info->width, info->height, info->surfaces, info->codec, info->chroma, info->flags, info->output,
              info->deinterlace, info->target_width, info->target_height, info->outputs, info->lock != NULL,
              info->rect[0], info->rect[1], info->rect[2], info->rect[3]);
  const int result = fake_result("cuvidCreateDecoder");
  if (result != 0) return result;
  *decoder = (struct Decoder*)calloc(1, sizeof(struct Decoder));
  (*decoder)->width = info->width;
  (*decoder)->height = info->height;
  return 0;
}

int cuvidDestroyDecoder(struct Decoder* decoder) {
  fake_record("cuvidDestroyDecoder");
  free(decoder);
  return 0;
}

int cuvidDecodePicture(struct Decoder* decoder, const struct Picture* picture) {
  (void)decoder;
  (void)picture;
  return fake_result("cuvidDecodePicture");
}

struct ProcParams {
  int progressive, second_field, top_field_first, unpaired;
};

int cuvidMapVideoFrame64(struct Decoder* decoder, int index, unsigned long long* device, unsigned* pitch,
                         const struct ProcParams* process) {
  fake_record("cuvidMapVideoFrame64 index=%d progressive=%d", index, process->progressive);
  const int result = fake_result("cuvidMapVideoFrame64");
  if (result != 0) return result;
  const unsigned p = (unsigned)fake_env_int("TARVEX_FAKE_CUVID_PITCH", (int)((decoder->width + 511) & ~511ul));
  const size_t rows = decoder->height + decoder->height / 2;
  unsigned char* surface = (unsigned char*)malloc(p * rows);
  for (size_t row = 0; row < rows; ++row) {
    memset(surface + row * p, row < decoder->height ? (int)(row & 0x7f) : 0x80 + (int)((row - decoder->height) & 0x7f),
           p);
  }
  *device = (unsigned long long)(uintptr_t)surface;
  *pitch = p;
  return 0;
}

int cuvidUnmapVideoFrame64(struct Decoder* decoder, unsigned long long device) {
  (void)decoder;
  fake_record("cuvidUnmapVideoFrame64");
  free((void*)(uintptr_t)device);
  return fake_result("cuvidUnmapVideoFrame64");
}
