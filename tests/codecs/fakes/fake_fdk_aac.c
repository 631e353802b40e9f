/* fdk-aac stand-in. The encoder answers with the frames of the ADTS file
 * $TARVEX_FAKE_FDK_AAC (headers removed, in file order, cycling) and its
 * AudioSpecificConfig; the decoder cuts what it is filled with into frames
 * of $TARVEX_FAKE_FDK_FRAME_BYTES bytes (0 or unset: everything filled is
 * one frame) and answers each with PCM and the stream information of
 * $TARVEX_FAKE_FDK_CHANNEL_TYPES (channel type list, default "1,1"),
 * $TARVEX_FAKE_FDK_FRAME_SIZE (1024) and $TARVEX_FAKE_FDK_RATE (48000).
 * Failures: $TARVEX_FAKE_FDK_OPEN_STATUS (aacEncOpen), $TARVEX_FAKE_FDK_FAIL_PARAM
 * (the parameter id aacEncoder_SetParam refuses), $TARVEX_FAKE_FDK_CONFIG_STATUS
 * (aacDecoder_ConfigRaw), $TARVEX_FAKE_FDK_DECODE_STATUS (aacDecoder_DecodeFrame). */
#include "../../../src/codecs/fdk_aac_api.h"
#include "fake_codec_script.h"

#define EXPORT __attribute__((visibility("default")))

static int live_handles;

/* ---- Encoder ---- */

struct AACENCODER {
  unsigned channels;
  unsigned sample_rate;
  int calls;
};

static unsigned char* aac_file;
static size_t aac_size;
static size_t frame_offsets[4096];
static size_t frame_sizes[4096];
static int frame_count;
static unsigned char asc[2];

static void load_fixture(void) {
  if (aac_file != NULL) return;
  aac_file = fake_read_file(getenv("TARVEX_FAKE_FDK_AAC"), &aac_size);
  for (size_t at = 0; aac_file != NULL && at + 7 <= aac_size && frame_count < 4096;) {
    const unsigned char* h = aac_file + at;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
    const size_t length = ((size_t)(h[3] & 3) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
    const size_t header = (h[1] & 1) ? 7 : 9;
    if (length <= header || at + length > aac_size) break;
    if (frame_count == 0) {
      const unsigned object_type = (h[2] >> 6) + 1;
      const unsigned rate_index = (h[2] >> 2) & 0xF;
      const unsigned channels = ((h[2] & 1) << 2) | (h[3] >> 6);
      asc[0] = (unsigned char)((object_type << 3) | (rate_index >> 1));
      asc[1] = (unsigned char)(((rate_index & 1) << 7) | (channels << 3));
    }
    frame_offsets[frame_count] = at + header;
    frame_sizes[frame_count] = length - header;
    ++frame_count;
    at += length;
  }
}

EXPORT AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle, unsigned modules, unsigned max_channels) {
  fake_record("aacEncOpen modules=%u channels=%u", modules, max_channels);
  const int status = fake_env_int("TARVEX_FAKE_FDK_OPEN_STATUS", 0);
  if (status != 0) return status;
  *handle = (HANDLE_AACENCODER)calloc(1, sizeof(struct AACENCODER));
  (*handle)->channels = max_channels;
  ++live_handles;
  return AACENC_OK;
}

EXPORT AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle) {
  fake_record("aacEncClose");
  if (handle == NULL || *handle == NULL) return AACENC_INVALID_HANDLE;
  free(*handle);
  *handle = NULL;
  --live_handles;
  return AACENC_OK;
}

EXPORT AACENC_ERROR aacEncEncode(HANDLE_AACENCODER handle, const AACENC_BufDesc* in, const AACENC_BufDesc* out,
                                 const AACENC_InArgs* in_args, AACENC_OutArgs* out_args) {
  if (in == NULL && out == NULL) {
    fake_record("aacEncEncode init");
    return fake_env_int("TARVEX_FAKE_FDK_INIT_STATUS", 0);
  }
  fake_record("aacEncEncode samples=%d in_bytes=%d element=%d id=%d out_bytes=%d out_id=%d", in_args->numInSamples,
              in->bufSizes[0], in->bufElSizes[0], in->bufferIdentifiers[0], out->bufSizes[0],
              out->bufferIdentifiers[0]);
  load_fixture();
  memset(out_args, 0, sizeof(*out_args));
  out_args->numInSamples = in_args->numInSamples;
  /* The encoder's own delay: the first frame gives nothing. */
  const int index = handle->calls++ - fake_env_int("TARVEX_FAKE_FDK_DELAY", 1);
  if (index < 0 || frame_count == 0) return AACENC_OK;
  const int frame = index % frame_count;
  if ((int)frame_sizes[frame] > out->bufSizes[0]) return AACENC_ENCODE_ERROR;
  memcpy(out->bufs[0], aac_file + frame_offsets[frame], frame_sizes[frame]);
  out_args->numOutBytes = (int)frame_sizes[frame];
  return AACENC_OK;
}

EXPORT AACENC_ERROR aacEncInfo(HANDLE_AACENCODER handle, AACENC_InfoStruct* info) {
  (void)handle;
  fake_record("aacEncInfo");
  load_fixture();
  memset(info, 0, sizeof(*info));
  info->frameLength = (unsigned)fake_env_int("TARVEX_FAKE_FDK_ENCODER_FRAME", 1024);
  info->confSize = 2;
  memcpy(info->confBuf, asc, 2);
  return AACENC_OK;
}

EXPORT AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER handle, AACENC_PARAM param, unsigned value) {
  fake_record("aacEncoder_SetParam 0x%04x=%u", (unsigned)param, value);
  if (param == AACENC_SAMPLERATE) handle->sample_rate = value;
  return (int)param == fake_env_int("TARVEX_FAKE_FDK_FAIL_PARAM", -1) ? AACENC_INVALID_CONFIG : AACENC_OK;
}

EXPORT unsigned aacEncoder_GetParam(HANDLE_AACENCODER handle, AACENC_PARAM param) {
  (void)handle;
  (void)param;
  return 0;
}

EXPORT int aacEncGetLibInfo(void* info) {
  (void)info;
  return 0;
}

/* ---- Decoder ---- */

struct AAC_DECODER_INSTANCE {
  unsigned char buffer[65536];
  size_t filled;
  AUDIO_CHANNEL_TYPE types[64];
  CStreamInfo info;
};

EXPORT HANDLE_AACDECODER aacDecoder_Open(int transport, unsigned layers) {
  fake_record("aacDecoder_Open transport=%d layers=%u", transport, layers);
  if (fake_env_int("TARVEX_FAKE_FDK_DECODER_OPEN_FAILS", 0) != 0) return NULL;
  ++live_handles;
  return (HANDLE_AACDECODER)calloc(1, sizeof(struct AAC_DECODER_INSTANCE));
}

EXPORT AAC_DECODER_ERROR aacDecoder_ConfigRaw(HANDLE_AACDECODER handle, uint8_t* config[], const unsigned length[]) {
  (void)handle;
  fake_record("aacDecoder_ConfigRaw length=%u first=0x%02x", length[0], length[0] > 0 ? config[0][0] : 0);
  return fake_env_int("TARVEX_FAKE_FDK_CONFIG_STATUS", 0);
}

EXPORT AAC_DECODER_ERROR aacDecoder_SetParam(HANDLE_AACDECODER handle, int param, int value) {
  (void)handle;
  fake_record("aacDecoder_SetParam 0x%04x=%d", param, value);
  return 0;
}

EXPORT AAC_DECODER_ERROR aacDecoder_Fill(HANDLE_AACDECODER handle, uint8_t* buffer[], const unsigned size[],
                                         unsigned* valid) {
  fake_record("aacDecoder_Fill size=%u valid=%u", size[0], *valid);
  size_t take = *valid;
  if (take > sizeof(handle->buffer) - handle->filled) take = sizeof(handle->buffer) - handle->filled;
  memcpy(handle->buffer + handle->filled, buffer[0] + (size[0] - *valid), take);
  handle->filled += take;
  *valid -= (unsigned)take;
  return fake_env_int("TARVEX_FAKE_FDK_FILL_STATUS", 0);
}

EXPORT AAC_DECODER_ERROR aacDecoder_DecodeFrame(HANDLE_AACDECODER handle, int16_t* samples, int size, unsigned flags) {
  size_t frame_bytes = (size_t)fake_env_int("TARVEX_FAKE_FDK_FRAME_BYTES", 0);
  if (frame_bytes == 0) frame_bytes = handle->filled;
  if (handle->filled == 0 || handle->filled < frame_bytes) return AAC_DEC_NOT_ENOUGH_BITS;
  fake_record("aacDecoder_DecodeFrame size=%d flags=%u bytes=%zu", size, flags, frame_bytes);
  memmove(handle->buffer, handle->buffer + frame_bytes, handle->filled - frame_bytes);
  handle->filled -= frame_bytes;
  const int status = fake_env_int("TARVEX_FAKE_FDK_DECODE_STATUS", 0);
  if (status != 0) return status;
  int channels = fake_env_count("TARVEX_FAKE_FDK_CHANNEL_TYPES");
  if (channels == 0) {
    channels = 2;
    handle->types[0] = handle->types[1] = ACT_FRONT;
  } else {
    if (channels > 64) channels = 64;
    for (int i = 0; i < channels; ++i) {
      handle->types[i] = (AUDIO_CHANNEL_TYPE)fake_env_item("TARVEX_FAKE_FDK_CHANNEL_TYPES", i, 0);
    }
  }
  handle->info.numChannels = channels;
  handle->info.frameSize = fake_env_int("TARVEX_FAKE_FDK_FRAME_SIZE", 1024);
  handle->info.sampleRate = fake_env_int("TARVEX_FAKE_FDK_RATE", 48000);
  handle->info.pChannelType = handle->types;
  /* Like the library, never beyond the buffer it was given: sample i of
   * channel c is c * 1000 + i % 1000. */
  const int total = handle->info.frameSize * channels;
  for (int i = 0; i < total && i < size; ++i) {
    samples[i] = (int16_t)((i % channels) * 1000 + (i / channels) % 1000);
  }
  return AAC_DEC_OK;
}

EXPORT void aacDecoder_Close(HANDLE_AACDECODER handle) {
  fake_record("aacDecoder_Close");
  if (handle == NULL) return;
  free(handle);
  --live_handles;
}

EXPORT CStreamInfo* aacDecoder_GetStreamInfo(HANDLE_AACDECODER handle) {
  if (fake_env_int("TARVEX_FAKE_FDK_NO_STREAM_INFO", 0) != 0) return NULL;
  return &handle->info;
}

/* ---- For the tests ---- */

EXPORT const char* tarvex_fake_fdk_calls(void) { return fake_calls; }
EXPORT void tarvex_fake_fdk_reset(void) { fake_reset_calls(); }
EXPORT int tarvex_fake_fdk_live_handles(void) { return live_handles; }
