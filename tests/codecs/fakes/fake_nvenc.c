/* NVENC stand-in (libnvidia-encode.so.1), scripted by environment; every
 * call appends a line to $TARVEX_FAKE_NVML_CALLS (fake_nvidia_script.h).
 *
 *   TARVEX_FAKE_NVENC_STATUS        NvEncodeAPICreateInstance's answer (0)
 *   TARVEX_FAKE_FAIL_<entry>        status of that entry point (0 = success)
 *   TARVEX_FAKE_NVENC_CAPS          "cap:value,..." answers of nvEncGetEncodeCaps
 *                                   (every other capability answers 1)
 *   TARVEX_FAKE_NVENC_CAP_FAIL      a capability whose query fails
 *   TARVEX_FAKE_NVENC_FORMATS       decimal buffer formats (1,16,4096)
 *   TARVEX_FAKE_NVENC_LOCK_FAILURES the first n input locks fail
 *   TARVEX_FAKE_NVENC_STREAM        an Annex B file whose access units are the
 *                                   coded pictures, in a loop; its first SPS
 *                                   and PPS (VPS, SPS, PPS for HEVC) are the
 *                                   sequence parameters
 *   TARVEX_FAKE_NVENC_SEQUENCE      a file whose bytes replace them
 *   TARVEX_FAKE_NVENC_DELAYS        "cpb length,dpb length,cpb,dpb": with
 *                                   outputPictureTimingSEI, every H.264
 *                                   picture gets NVENC's own pic_timing
 *                                   (those delays, no clock timestamp)
 *
 * The client's SEI payloads of a picture go into its access unit, one SEI
 * NAL unit each, before the first slice and after NVENC's own pic_timing.
 * Pictures are reordered as NVENC does with frameIntervalP p > 1: after the
 * first (IDR) picture, p - 1 submissions answer NV_ENC_ERR_NEED_MORE_INPUT
 * and the p-th releases the group; the coded pictures (the last submitted
 * first) fill the group's output buffers in submission order. A forced IDR
 * restarts the stream at its first access unit. Input buffers are host
 * memory; locking one that is locked answers NV_ENC_ERR_LOCK_BUSY. */
#include <ffnvcodec/nvEncodeAPI.h>

#include "fake_nvidia_script.h"

#define FAKE_MAX_UNITS 4096
#define FAKE_MAX_GROUP 64

typedef struct {
  unsigned char* data;
  uint32_t pitch;
  uint32_t height;
  int locked;
} FakeInput;

typedef struct {
  unsigned char* data;
  uint32_t capacity;
  uint32_t size;
  uint64_t timestamp;
  NV_ENC_PIC_TYPE type;
  int ready;
} FakeOutput;

typedef struct {
  uint64_t timestamp;
  FakeOutput* output;
  int force_idr;
  unsigned char sei[2048];
  uint32_t sei_size;
} FakePending;

typedef struct {
  int hevc;
  int picture_timing;
  uint32_t interval_p;
  unsigned submitted;
  FakePending pending[FAKE_MAX_GROUP];
  int pending_count;
  size_t next_unit;
} FakeSession;

static unsigned char* g_stream;
static size_t g_stream_size;
static size_t g_unit_start[FAKE_MAX_UNITS];
static size_t g_unit_size[FAKE_MAX_UNITS];
static int g_unit_idr[FAKE_MAX_UNITS];
static int g_unit_count;
static unsigned char g_sequence[1024];
static uint32_t g_sequence_size;
static int g_lock_failures;

static const unsigned char kDefaultUnit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
static const unsigned char kDefaultH264Sequence[] = {0,    0,    0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80,
                                                     0xf6, 0xc0, 0, 0, 0,    1,    0x68, 0xce, 0x3c, 0x80};
static const unsigned char kDefaultHevcSequence[] = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff,
                                                     0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00,
                                                     0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62};

static int is_hevc_guid(GUID guid) { return guid.Data1 == NV_ENC_CODEC_HEVC_GUID.Data1; }

static int nal_type(const unsigned char* nal, int hevc) { return hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f; }

static int is_vcl(int type, int hevc) { return hevc ? type < 32 : (type == 1 || type == 5); }

static int is_idr(int type, int hevc) { return hevc ? (type == 19 || type == 20) : type == 5; }

/* Length of the start code at p, 0 when none. */
static size_t start_code(const unsigned char* d, size_t size, size_t p) {
  if (p + 3 <= size && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (p + 4 <= size && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

static void append_sequence(const unsigned char* nal_with_code, size_t size) {
  if (g_sequence_size + size > sizeof(g_sequence)) return;
  memcpy(g_sequence + g_sequence_size, nal_with_code, size);
  g_sequence_size += (uint32_t)size;
}

/* Splits the stream into access units: a new one starts at a parameter set,
 * SEI or delimiter, or at a first slice, that follows a picture's slice. */
static void load_stream(int hevc) {
  free(g_stream);
  g_stream = NULL;
  g_stream_size = 0;
  g_unit_count = 0;
  g_sequence_size = 0;
  const char* path = getenv("TARVEX_FAKE_NVENC_STREAM");
  FILE* file = path != NULL && path[0] != '\0' ? fopen(path, "rb") : NULL;
  if (file != NULL) {
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    if (size > 0) {
      g_stream = malloc((size_t)size);
      if (g_stream != NULL && fread(g_stream, 1, (size_t)size, file) == (size_t)size) g_stream_size = (size_t)size;
    }
    fclose(file);
  }
  int previous_vcl = 0;
  int seen[3] = {0, 0, 0};
  for (size_t p = 0; p < g_stream_size;) {
    const size_t code = start_code(g_stream, g_stream_size, p);
    if (code == 0) {
      ++p;
      continue;
    }
    size_t end = p + code;
    while (end < g_stream_size && start_code(g_stream, g_stream_size, end) == 0) ++end;
    if (end <= p + code + 1) {
      p = end;
      continue;
    }
    const unsigned char* nal = g_stream + p + code;
    const int type = nal_type(nal, hevc);
    const int vcl = is_vcl(type, hevc);
    const int first_slice = vcl && (hevc ? (end - p - code > 2 && (nal[2] & 0x80) != 0) : (nal[1] & 0x80) != 0);
    if (g_unit_count == 0 || (previous_vcl && (!vcl || first_slice))) {
      if (g_unit_count < FAKE_MAX_UNITS) {
        g_unit_start[g_unit_count] = p;
        g_unit_idr[g_unit_count] = 0;
        ++g_unit_count;
      }
    }
    if (g_unit_count <= FAKE_MAX_UNITS) {
      g_unit_size[g_unit_count - 1] = end - g_unit_start[g_unit_count - 1];
      if (is_idr(type, hevc)) g_unit_idr[g_unit_count - 1] = 1;
    }
    const int parameter = hevc ? type - 32 : type - 6; /* VPS 0 SPS 1 PPS 2 / SPS 1 PPS 2 */
    if (parameter >= 0 && parameter <= 2 && !seen[parameter] && (hevc || parameter >= 1)) {
      seen[parameter] = 1;
      append_sequence(g_stream + p, end - p);
    }
    previous_vcl = vcl;
    p = end;
  }
  const char* sequence = getenv("TARVEX_FAKE_NVENC_SEQUENCE");
  file = sequence != NULL && sequence[0] != '\0' ? fopen(sequence, "rb") : NULL;
  if (file != NULL) {
    g_sequence_size = (uint32_t)fread(g_sequence, 1, sizeof(g_sequence), file);
    fclose(file);
  }
  if (g_sequence_size == 0) {
    const unsigned char* fallback = hevc ? kDefaultHevcSequence : kDefaultH264Sequence;
    const size_t size = hevc ? sizeof(kDefaultHevcSequence) : sizeof(kDefaultH264Sequence);
    append_sequence(fallback, size);
  }
}

/* Appends one SEI NAL unit (4-byte start code, header, type, size, payload,
 * trailing bits) with emulation prevention; false when it does not fit. */
static int append_sei_unit(unsigned char* out, uint32_t* size, uint32_t capacity, int hevc, uint32_t type,
                           const unsigned char* payload, uint32_t length) {
  unsigned char raw[1100];
  uint32_t n = 0;
  if (length > 1024) return 0;
  for (uint32_t t = type; t >= 255; t -= 255) raw[n++] = 255;
  raw[n++] = (unsigned char)(type % 255);
  for (uint32_t l = length; l >= 255; l -= 255) raw[n++] = 255;
  raw[n++] = (unsigned char)(length % 255);
  memcpy(raw + n, payload, length);
  n += length;
  raw[n++] = 0x80;
  const unsigned char header[6] = {0, 0, 0, 1, hevc ? 0x4e : 0x06, 0x01};
  const uint32_t header_size = hevc ? 6 : 5;
  if (*size + header_size + n * 3 / 2 + 2 > capacity) return 0;
  memcpy(out + *size, header, header_size);
  *size += header_size;
  int zeros = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (zeros >= 2 && raw[i] <= 3) {
      out[(*size)++] = 3;
      zeros = 0;
    }
    out[(*size)++] = raw[i];
    zeros = raw[i] == 0 ? zeros + 1 : 0;
  }
  return 1;
}

/* NVENC's own pic_timing: the delays, pic_struct 0 and no clock timestamp. */
static uint32_t own_pic_timing(unsigned char* out) {
  const int cpb_length = fake_env_item("TARVEX_FAKE_NVENC_DELAYS", 0, 0);
  const int dpb_length = fake_env_item("TARVEX_FAKE_NVENC_DELAYS", 1, 0);
  const int cpb = fake_env_item("TARVEX_FAKE_NVENC_DELAYS", 2, 0);
  const int dpb = fake_env_item("TARVEX_FAKE_NVENC_DELAYS", 3, 0);
  if (cpb_length <= 0 || cpb_length > 32 || dpb_length <= 0 || dpb_length > 32) return 0;
  memset(out, 0, 16);
  uint32_t bit = 0;
  for (int i = cpb_length - 1; i >= 0; --i, ++bit)
    out[bit / 8] |= (unsigned char)((((unsigned)cpb >> i) & 1u) << (7 - bit % 8));
  for (int i = dpb_length - 1; i >= 0; --i, ++bit)
    out[bit / 8] |= (unsigned char)((((unsigned)dpb >> i) & 1u) << (7 - bit % 8));
  bit += 4 + 1; /* pic_struct 0, clock_timestamp_flag 0 */
  if (bit % 8 != 0) {
    out[bit / 8] |= (unsigned char)(1u << (7 - bit % 8)); /* payload alignment: a one, then zeros */
    bit += 8 - bit % 8;
  }
  return bit / 8;
}

/* Test helpers. */
void tarvex_fake_nvenc_reset(void) { g_lock_failures = 0; }

static NVENCSTATUS fake_status(const char* entry) { return (NVENCSTATUS)fake_result(entry); }

static NVENCSTATUS open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  fake_record("nvEncOpenEncodeSessionEx version=0x%x type=%d api=0x%x", params->version, (int)params->deviceType,
              params->apiVersion);
  const NVENCSTATUS status = fake_status("nvEncOpenEncodeSessionEx");
  if (status != NV_ENC_SUCCESS) return status;
  FakeSession* session = calloc(1, sizeof(FakeSession));
  if (session == NULL) return NV_ENC_ERR_OUT_OF_MEMORY;
  session->interval_p = 1;
  *encoder = session;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS get_caps(void* encoder, GUID guid, NV_ENC_CAPS_PARAM* caps, int* value) {
  (void)encoder;
  (void)guid;
  fake_record("nvEncGetEncodeCaps %d", (int)caps->capsToQuery);
  if (fake_env_int("TARVEX_FAKE_NVENC_CAP_FAIL", -1) == (int)caps->capsToQuery) return NV_ENC_ERR_INVALID_PARAM;
  *value = 1;
  const char* list = getenv("TARVEX_FAKE_NVENC_CAPS");
  while (list != NULL && list[0] != '\0') {
    int cap = 0;
    int answer = 0;
    if (sscanf(list, "%d:%d", &cap, &answer) == 2 && cap == (int)caps->capsToQuery) *value = answer;
    list = strchr(list, ',');
    if (list != NULL) ++list;
  }
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS get_format_count(void* encoder, GUID guid, uint32_t* count) {
  (void)encoder;
  (void)guid;
  fake_record("nvEncGetInputFormatCount");
  const NVENCSTATUS status = fake_status("nvEncGetInputFormatCount");
  if (status != NV_ENC_SUCCESS) return status;
  uint32_t n = 0;
  while (fake_env_item("TARVEX_FAKE_NVENC_FORMATS", (int)n, -1) >= 0) ++n;
  *count = getenv("TARVEX_FAKE_NVENC_FORMATS") != NULL ? n : 3;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS get_formats(void* encoder, GUID guid, NV_ENC_BUFFER_FORMAT* formats, uint32_t size,
                               uint32_t* count) {
  (void)encoder;
  (void)guid;
  fake_record("nvEncGetInputFormats %u", size);
  const NVENCSTATUS status = fake_status("nvEncGetInputFormats");
  if (status != NV_ENC_SUCCESS) return status;
  static const int defaults[] = {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_YV12, NV_ENC_BUFFER_FORMAT_YUV444};
  uint32_t n = 0;
  for (; n < size; ++n) {
    const int value = getenv("TARVEX_FAKE_NVENC_FORMATS") != NULL
                          ? fake_env_item("TARVEX_FAKE_NVENC_FORMATS", (int)n, -1)
                          : (n < 3 ? defaults[n] : -1);
    if (value < 0) break;
    formats[n] = (NV_ENC_BUFFER_FORMAT)value;
  }
  *count = n;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS get_preset_config(void* encoder, GUID codec, GUID preset, NV_ENC_PRESET_CONFIG* config) {
  (void)encoder;
  fake_record("nvEncGetEncodePresetConfig preset=%08x version=0x%x cfg=0x%x", preset.Data1, config->version,
              config->presetCfg.version);
  const NVENCSTATUS status = fake_status("nvEncGetEncodePresetConfig");
  if (status != NV_ENC_SUCCESS) return status;
  /* Recognisable values, so that a test tells kept from written fields. */
  NV_ENC_CONFIG* c = &config->presetCfg;
  c->gopLength = 30;
  c->frameIntervalP = 1;
  c->mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  c->rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  c->rcParams.constQP.qpInterP = 28;
  c->rcParams.constQP.qpInterB = 31;
  c->rcParams.constQP.qpIntra = 25;
  c->rcParams.averageBitRate = 5000000;
  c->rcParams.maxBitRate = 6000000;
  c->rcParams.vbvBufferSize = 7000000;
  c->rcParams.vbvInitialDelay = 8000000;
  c->rcParams.targetQuality = 7;
  c->rcParams.lookaheadDepth = 8;
  if (is_hevc_guid(codec)) {
    NV_ENC_CONFIG_HEVC* h = &c->encodeCodecConfig.hevcConfig;
    h->tier = NV_ENC_TIER_HEVC_HIGH;
    h->minCUSize = NV_ENC_HEVC_CUSIZE_16x16;
    h->maxCUSize = NV_ENC_HEVC_CUSIZE_64x64;
    h->outputAUD = 0;
    h->enableLTR = 1;
    h->hevcVUIParameters.colourPrimaries = 9;
    h->hevcVUIParameters.transferCharacteristics = 5;
    h->hevcVUIParameters.colourMatrix = 6;
  } else {
    NV_ENC_CONFIG_H264* h = &c->encodeCodecConfig.h264Config;
    h->bdirectMode = NV_ENC_H264_BDIRECT_MODE_DISABLE;
    h->entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
    h->idrPeriod = 30;
    h->maxNumRefFrames = 2;
    h->h264VUIParameters.colourPrimaries = 9;
    h->h264VUIParameters.transferCharacteristics = 5;
    h->h264VUIParameters.colourMatrix = 6;
  }
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  FakeSession* session = encoder;
  const NV_ENC_CONFIG* c = params->encodeConfig;
  fake_record("nvEncInitializeEncoder version=0x%x %ux%u dar=%u:%u fps=%u/%u preset=%08x ptd=%u async=%u gop=%u p=%u",
              params->version, params->encodeWidth, params->encodeHeight, params->darWidth, params->darHeight,
              params->frameRateNum, params->frameRateDen, params->presetGUID.Data1, params->enablePTD,
              params->enableEncodeAsync, c != NULL ? c->gopLength : 0, c != NULL ? c->frameIntervalP : 0);
  const NVENCSTATUS status = fake_status("nvEncInitializeEncoder");
  if (status != NV_ENC_SUCCESS) return status;
  session->hevc = is_hevc_guid(params->encodeGUID);
  session->picture_timing = !session->hevc && c != NULL && c->encodeCodecConfig.h264Config.outputPictureTimingSEI;
  session->interval_p = c != NULL && c->frameIntervalP > 1 ? c->frameIntervalP : 1;
  if (session->interval_p > FAKE_MAX_GROUP) session->interval_p = FAKE_MAX_GROUP;
  load_stream(session->hevc);
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS get_sequence(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload) {
  (void)encoder;
  fake_record("nvEncGetSequenceParams version=0x%x size=%u", payload->version, payload->inBufferSize);
  const NVENCSTATUS status = fake_status("nvEncGetSequenceParams");
  if (status != NV_ENC_SUCCESS) return status;
  const uint32_t size = g_sequence_size < payload->inBufferSize ? g_sequence_size : payload->inBufferSize;
  memcpy(payload->spsppsBuffer, g_sequence, size);
  *payload->outSPSPPSPayloadSize = size;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS create_input(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* params) {
  (void)encoder;
  fake_record("nvEncCreateInputBuffer version=0x%x %ux%u heap=%d format=0x%x", params->version, params->width,
              params->height, (int)params->memoryHeap, (unsigned)params->bufferFmt);
  const NVENCSTATUS status = fake_status("nvEncCreateInputBuffer");
  if (status != NV_ENC_SUCCESS) return status;
  FakeInput* input = calloc(1, sizeof(FakeInput));
  if (input == NULL) return NV_ENC_ERR_OUT_OF_MEMORY;
  const int wide =
      params->bufferFmt == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || params->bufferFmt == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
  input->pitch = params->width * (wide ? 2 : 1);
  input->height = params->height;
  input->data = calloc((size_t)input->pitch * params->height, 3);
  if (input->data == NULL) {
    free(input);
    return NV_ENC_ERR_OUT_OF_MEMORY;
  }
  params->inputBuffer = input;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS destroy_input(void* encoder, NV_ENC_INPUT_PTR buffer) {
  (void)encoder;
  FakeInput* input = buffer;
  fake_record("nvEncDestroyInputBuffer locked=%d", input != NULL ? input->locked : -1);
  if (input != NULL) {
    free(input->data);
    free(input);
  }
  return fake_status("nvEncDestroyInputBuffer");
}

static NVENCSTATUS create_output(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  (void)encoder;
  fake_record("nvEncCreateBitstreamBuffer version=0x%x size=%u heap=%d", params->version, params->size,
              (int)params->memoryHeap);
  const NVENCSTATUS status = fake_status("nvEncCreateBitstreamBuffer");
  if (status != NV_ENC_SUCCESS) return status;
  FakeOutput* output = calloc(1, sizeof(FakeOutput));
  if (output == NULL) return NV_ENC_ERR_OUT_OF_MEMORY;
  output->capacity = params->size != 0 ? params->size : 0x100000;
  output->data = malloc(output->capacity);
  if (output->data == NULL) {
    free(output);
    return NV_ENC_ERR_OUT_OF_MEMORY;
  }
  params->bitstreamBuffer = output;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS destroy_output(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  (void)encoder;
  FakeOutput* output = buffer;
  fake_record("nvEncDestroyBitstreamBuffer");
  if (output != NULL) {
    free(output->data);
    free(output);
  }
  return fake_status("nvEncDestroyBitstreamBuffer");
}

/* The next access unit into an output buffer; a forced or first picture
 * starts the stream again at its first unit. */
static void code_picture(FakeSession* session, FakeOutput* output, const FakePending* coded, int restart, int b_frame) {
  const uint64_t timestamp = coded->timestamp;
  if (restart) session->next_unit = 0;
  const unsigned char* data = kDefaultUnit;
  size_t size = sizeof(kDefaultUnit);
  int idr = restart;
  if (g_unit_count > 0) {
    const size_t unit = session->next_unit % (size_t)g_unit_count;
    data = g_stream + g_unit_start[unit];
    size = g_unit_size[unit];
    idr = g_unit_idr[unit];
  }
  ++session->next_unit;
  /* The SEI units go in front of the first slice. */
  size_t slice = 0;
  for (size_t p = 0; p < size; ++p) {
    const size_t code = start_code(data, size, p);
    if (code != 0 && p + code < size && is_vcl(nal_type(data + p + code, session->hevc), session->hevc)) {
      slice = p;
      break;
    }
    if (code != 0) p += code - 1;
  }
  uint32_t written = 0;
  if (slice + coded->sei_size + 64 + (size - slice) <= output->capacity) {
    memcpy(output->data, data, slice);
    written = (uint32_t)slice;
    unsigned char timing[16];
    const uint32_t timing_size = session->picture_timing ? own_pic_timing(timing) : 0;
    if (timing_size > 0) append_sei_unit(output->data, &written, output->capacity, 0, 1, timing, timing_size);
    memcpy(output->data + written, coded->sei, coded->sei_size);
    written += coded->sei_size;
    memcpy(output->data + written, data + slice, size - slice);
    written += (uint32_t)(size - slice);
  }
  output->size = written;
  output->timestamp = timestamp;
  output->type = idr ? NV_ENC_PIC_TYPE_IDR : (b_frame ? NV_ENC_PIC_TYPE_B : NV_ENC_PIC_TYPE_P);
  output->ready = 1;
}

static NVENCSTATUS encode(void* encoder, NV_ENC_PIC_PARAMS* params) {
  FakeSession* session = encoder;
  if ((params->encodePicFlags & NV_ENC_PIC_FLAG_EOS) != 0) {
    fake_record("nvEncEncodePicture version=0x%x eos", params->version);
    return fake_status("nvEncEncodePicture_eos");
  }
  const NV_ENC_SEI_PAYLOAD* sei = session->hevc ? params->codecPicParams.hevcPicParams.seiPayloadArray
                                                : params->codecPicParams.h264PicParams.seiPayloadArray;
  const uint32_t sei_count = session->hevc ? params->codecPicParams.hevcPicParams.seiPayloadArrayCnt
                                           : params->codecPicParams.h264PicParams.seiPayloadArrayCnt;
  FakeInput* input = params->inputBuffer;
  fake_record("nvEncEncodePicture version=0x%x %ux%u ts=%llu flags=%u struct=%d format=0x%x sei=%u locked=%d",
              params->version, params->inputWidth, params->inputHeight, (unsigned long long)params->inputTimeStamp,
              params->encodePicFlags, (int)params->pictureStruct, (unsigned)params->bufferFmt, sei_count,
              input != NULL ? input->locked : -1);
  for (uint32_t i = 0; i < sei_count && sei != NULL; ++i) {
    fake_record("sei type=%u size=%u", sei[i].payloadType, sei[i].payloadSize);
  }
  if (input != NULL) {
    /* The first bytes of the plane regions: luma, behind it, a quarter
     * plane further and a whole plane further. */
    const size_t plane = (size_t)input->pitch * input->height;
    const unsigned char* d = input->data;
    fake_record("planes=%02x,%02x,%02x,%02x,%02x", d[0], d[plane], d[plane + 1], d[plane + plane / 4], d[2 * plane]);
  }
  const NVENCSTATUS status = fake_status("nvEncEncodePicture");
  if (status != NV_ENC_SUCCESS) return status;
  if (input == NULL || input->locked || params->outputBitstream == NULL) return NV_ENC_ERR_INVALID_PARAM;
  if (session->pending_count >= FAKE_MAX_GROUP) return NV_ENC_ERR_ENCODER_BUSY;
  FakePending* entry = &session->pending[session->pending_count++];
  entry->timestamp = params->inputTimeStamp;
  entry->output = params->outputBitstream;
  entry->output->ready = 0;
  entry->force_idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
  entry->sei_size = 0;
  for (uint32_t i = 0; i < sei_count && sei != NULL; ++i) {
    if (!append_sei_unit(entry->sei, &entry->sei_size, sizeof(entry->sei), session->hevc, sei[i].payloadType,
                         sei[i].payload, sei[i].payloadSize)) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
  }
  const unsigned n = session->submitted++;
  const uint32_t p = session->interval_p;
  const int release = p <= 1 || n == 0 || entry->force_idr || (n - 1) % p == p - 1;
  if (!release) return NV_ENC_ERR_NEED_MORE_INPUT;
  /* Coded order: the last submitted picture (the reference) first, then the
   * held ones; each fills the next output buffer of submission order. */
  const int count = session->pending_count;
  for (int i = 0; i < count; ++i) {
    const FakePending* coded = i == 0 ? &session->pending[count - 1] : &session->pending[i - 1];
    code_picture(session, session->pending[i].output, coded, n == 0 || coded->force_idr, i > 0);
  }
  session->pending_count = 0;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  (void)encoder;
  FakeOutput* output = params->outputBitstream;
  fake_record("nvEncLockBitstream version=0x%x wait=%u", params->version, params->doNotWait ? 0u : 1u);
  const NVENCSTATUS status = fake_status("nvEncLockBitstream");
  if (status != NV_ENC_SUCCESS) return status;
  if (output == NULL || !output->ready) return NV_ENC_ERR_ENCODER_BUSY;
  params->bitstreamBufferPtr = output->data;
  params->bitstreamSizeInBytes = (uint32_t)fake_env_int("TARVEX_FAKE_NVENC_OUTPUT_SIZE", (int)output->size);
  params->outputTimeStamp = output->timestamp;
  params->pictureType = output->type;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS unlock_bitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  (void)encoder;
  FakeOutput* output = buffer;
  fake_record("nvEncUnlockBitstream");
  if (output != NULL) output->ready = 0;
  return fake_status("nvEncUnlockBitstream");
}

static NVENCSTATUS lock_input(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* params) {
  (void)encoder;
  FakeInput* input = params->inputBuffer;
  fake_record("nvEncLockInputBuffer version=0x%x", params->version);
  if (g_lock_failures < fake_env_int("TARVEX_FAKE_NVENC_LOCK_FAILURES", 0)) {
    ++g_lock_failures;
    return NV_ENC_ERR_LOCK_BUSY;
  }
  const NVENCSTATUS status = fake_status("nvEncLockInputBuffer");
  if (status != NV_ENC_SUCCESS) return status;
  if (input == NULL) return NV_ENC_ERR_INVALID_PTR;
  if (input->locked) return NV_ENC_ERR_LOCK_BUSY;
  input->locked = 1;
  params->bufferDataPtr = input->data;
  params->pitch = input->pitch;
  return NV_ENC_SUCCESS;
}

static NVENCSTATUS unlock_input(void* encoder, NV_ENC_INPUT_PTR buffer) {
  (void)encoder;
  FakeInput* input = buffer;
  fake_record("nvEncUnlockInputBuffer");
  const NVENCSTATUS status = fake_status("nvEncUnlockInputBuffer");
  if (input != NULL) input->locked = 0;
  return status;
}

static NVENCSTATUS destroy_encoder(void* encoder) {
  fake_record("nvEncDestroyEncoder");
  free(encoder);
  return fake_status("nvEncDestroyEncoder");
}

NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  fake_record("NvEncodeAPICreateInstance version=0x%x", list->version);
  const NVENCSTATUS result = (NVENCSTATUS)fake_env_int("TARVEX_FAKE_NVENC_STATUS", 0);
  if (result != NV_ENC_SUCCESS) return result;
  list->nvEncOpenEncodeSessionEx = open_session;
  list->nvEncGetEncodeCaps = get_caps;
  list->nvEncGetInputFormatCount = get_format_count;
  list->nvEncGetInputFormats = get_formats;
  list->nvEncGetEncodePresetConfig = get_preset_config;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncGetSequenceParams = get_sequence;
  list->nvEncCreateInputBuffer = create_input;
  list->nvEncDestroyInputBuffer = destroy_input;
  list->nvEncCreateBitstreamBuffer = create_output;
  list->nvEncDestroyBitstreamBuffer = destroy_output;
  list->nvEncEncodePicture = encode;
  list->nvEncLockBitstream = lock_bitstream;
  list->nvEncUnlockBitstream = unlock_bitstream;
  list->nvEncLockInputBuffer = lock_input;
  list->nvEncUnlockInputBuffer = unlock_input;
  list->nvEncDestroyEncoder = destroy_encoder;
  return NV_ENC_SUCCESS;
}
