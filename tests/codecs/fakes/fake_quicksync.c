/* QuickSync wrapper stand-in: the Media SDK calls under the QuickSync_
 * prefix. Coded output and parameter sets come from the Annex B file
 * $TARVEX_FAKE_QSV_STREAM (H.264 or HEVC, as the session encodes), one
 * access unit per EncodeFrameAsync that succeeds, cycling. Scripting:
 * $TARVEX_FAKE_QSV_IMPL (QueryIMPL's answer, 2 hardware by default),
 * $TARVEX_FAKE_QSV_ENCODE_STATUSES and $TARVEX_FAKE_QSV_DECODE_STATUSES
 * (the answer of each successive EncodeFrameAsync / DecodeFrameAsync call
 * of a session, 0 after the list; 2 is busy, -10 more data, -11 more
 * surface, which locks the work surface), $TARVEX_FAKE_QSV_DTS_SHIFT (the
 * DecodeTimeStamp is the TimeStamp minus it), $TARVEX_FAKE_QSV_<STEP>_STATUS
 * for INIT, VERSION, LOAD, QUERY, ENCODE_INIT, GETPARAM, SYNC, HEADER and
 * DECODE_INIT; the decoded header: $TARVEX_FAKE_QSV_WIDTH/_HEIGHT (320x240),
 * $TARVEX_FAKE_QSV_CROPX, $TARVEX_FAKE_QSV_FPS_N/_FPS_D (0/0),
 * $TARVEX_FAKE_QSV_COLOUR ("p,t,m"); decoded frame types (the DEFI
 * FrameType) $TARVEX_FAKE_QSV_FRAME_TYPES, else 0x41 then 0x42. */
#include <stdint.h>

#include "../../../src/codecs/quicksync_api.h"
#include "fake_codec_script.h"

#define EXPORT __attribute__((visibility("default")))

enum { kMaxUnits = 4096 };

struct _mfxSession {
  mfxU32 codec;
  int encode_calls;
  int decode_calls;
  int packets;
};

static int live_sessions;
static unsigned char* stream;
static size_t stream_size;
static mfxU32 stream_codec;
static size_t unit_offsets[kMaxUnits];
static size_t unit_sizes[kMaxUnits];
static int unit_count;
static unsigned char vps[512], sps[512], pps[512];
static size_t vps_size, sps_size, pps_size;

static size_t next_start(size_t at, size_t* code_length) {
  for (size_t i = at; i + 3 <= stream_size; ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0) {
      if (stream[i + 2] == 1) {
        *code_length = 3;
        return i;
      }
      if (i + 4 <= stream_size && stream[i + 2] == 0 && stream[i + 3] == 1) {
        *code_length = 4;
        return i;
      }
    }
  }
  *code_length = 0;
  return stream_size;
}

static void keep_first(unsigned char* into, size_t* size, const unsigned char* unit, size_t length) {
  if (*size == 0 && length <= 512) {
    memcpy(into, unit, length);
    *size = length;
  }
}

/* Access units of the stream file (the prefix non-VCL units belong to the
 * picture that follows them), and its first parameter sets with start codes. */
static void load_stream(mfxU32 codec) {
  if (stream != NULL && stream_codec == codec) return;
  free(stream);
  stream = fake_read_file(getenv("TARVEX_FAKE_QSV_STREAM"), &stream_size);
  stream_codec = codec;
  unit_count = 0;
  vps_size = sps_size = pps_size = 0;
  if (stream == NULL) return;
  const int hevc = codec == MFX_CODEC_HEVC;
  size_t code = 0;
  size_t at = next_start(0, &code);
  size_t unit_start = stream_size, prefix_start = stream_size;
  while (at < stream_size) {
    size_t next_code = 0;
    const size_t payload = at + code;
    const size_t end = next_start(payload, &next_code);
    if (payload + 3 > stream_size) break;
    const int type = hevc ? (stream[payload] >> 1) & 0x3F : stream[payload] & 0x1F;
    const int vcl = hevc ? type < 32 : type >= 1 && type <= 5;
    const int prefix = hevc ? type >= 32 && type <= 39 : type >= 6 && type <= 9;
    if (hevc ? type == 32 : 0) keep_first(vps, &vps_size, stream + at, end - at);
    if (type == (hevc ? 33 : 7)) keep_first(sps, &sps_size, stream + at, end - at);
    if (type == (hevc ? 34 : 8)) keep_first(pps, &pps_size, stream + at, end - at);
    if (prefix) {
      if (prefix_start == stream_size) prefix_start = at;
    } else if (vcl) {
      const int first = (stream[payload + (hevc ? 2 : 1)] & 0x80) != 0;
      if (first) {
        const size_t boundary = prefix_start != stream_size ? prefix_start : at;
        if (unit_start != stream_size && unit_count < kMaxUnits) {
          unit_offsets[unit_count] = unit_start;
          unit_sizes[unit_count++] = boundary - unit_start;
        }
        unit_start = boundary;
      }
      prefix_start = stream_size;
    }
    at = end;
    code = next_code;
  }
  if (unit_start != stream_size && unit_count < kMaxUnits) {
    unit_offsets[unit_count] = unit_start;
    unit_sizes[unit_count++] = stream_size - unit_start;
  }
}

static mfxStatus step_status(const char* step) {
  char name[96];
  snprintf(name, sizeof(name), "TARVEX_FAKE_QSV_%s_STATUS", step);
  return (mfxStatus)fake_env_int(name, 0);
}

static mfxExtBuffer* find_extension(mfxExtBuffer** list, mfxU16 count, mfxU32 id) {
  for (mfxU16 i = 0; list != NULL && i < count; ++i) {
    if (list[i] != NULL && list[i]->BufferId == id) return list[i];
  }
  return NULL;
}

EXPORT mfxStatus QuickSync_MFXInit(mfxIMPL impl, mfxVersion* version, mfxSession* session) {
  fake_record("MFXInit impl=%d version=%u.%u", (int)impl, version->Major, version->Minor);
  const mfxStatus status = step_status("INIT");
  if (status < 0) return status;
  *session = (mfxSession)calloc(1, sizeof(struct _mfxSession));
  ++live_sessions;
  return status;
}

EXPORT mfxStatus QuickSync_MFXClose(mfxSession session) {
  fake_record("MFXClose");
  if (session == NULL) return MFX_ERR_INVALID_HANDLE;
  free(session);
  --live_sessions;
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  (void)session;
  *impl = (mfxIMPL)fake_env_int("TARVEX_FAKE_QSV_IMPL", MFX_IMPL_HARDWARE);
  fake_record("MFXQueryIMPL %d", (int)*impl);
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXQueryVersion(mfxSession session, mfxVersion* version) {
  (void)session;
  version->Major = 1;
  version->Minor = 35;
  fake_record("MFXQueryVersion");
  return step_status("VERSION");
}

EXPORT mfxStatus QuickSync_MFXVideoUSER_Load(mfxSession session, const mfxPluginUID* uid, mfxU32 version) {
  (void)session;
  fake_record("MFXVideoUSER_Load uid=%02x%02x%02x%02x version=%u", uid->Data[0], uid->Data[1], uid->Data[2],
              uid->Data[3], version);
  return step_status("LOAD");
}

EXPORT mfxStatus QuickSync_MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint sync, mfxU32 wait) {
  (void)session;
  fake_record("MFXVideoCORE_SyncOperation %p wait=%u", (void*)sync, wait);
  return step_status("SYNC");
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  (void)session;
  (void)in;
  (void)out;
  fake_record("MFXVideoENCODE_Query");
  return step_status("QUERY");
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* params,
                                                       mfxFrameAllocRequest* request) {
  (void)session;
  request->Info = params->mfx.FrameInfo;
  request->NumFrameSuggested = request->NumFrameMin = (mfxU16)fake_env_int("TARVEX_FAKE_QSV_SURFACES", 2);
  fake_record("MFXVideoENCODE_QueryIOSurf %ux%u", request->Info.Width, request->Info.Height);
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* params) {
  const mfxFrameInfo* info = &params->mfx.FrameInfo;
  fake_record("MFXVideoENCODE_Init codec=%08x %ux%u crop=%ux%u async=%u ext=%u", params->mfx.CodecId, info->Width,
              info->Height, info->CropW, info->CropH, params->AsyncDepth, params->NumExtParam);
  session->codec = params->mfx.CodecId;
  return step_status("ENCODE_INIT");
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* params) {
  (void)session;
  (void)params;
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_Close(mfxSession session) {
  (void)session;
  fake_record("MFXVideoENCODE_Close");
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* params) {
  fake_record("MFXVideoENCODE_GetVideoParam");
  load_stream(session->codec);
  mfxExtCodingOptionSPSPPS* sps_pps =
      (mfxExtCodingOptionSPSPPS*)find_extension(params->ExtParam, params->NumExtParam, MFX_EXTBUFF_CODING_OPTION_SPSPPS);
  mfxExtCodingOptionVPS* vps_option =
      (mfxExtCodingOptionVPS*)find_extension(params->ExtParam, params->NumExtParam, MFX_EXTBUFF_CODING_OPTION_VPS);
  if (sps_pps != NULL) {
    if (sps_pps->SPSBufSize < sps_size || sps_pps->PPSBufSize < pps_size) return MFX_ERR_NOT_ENOUGH_BUFFER;
    memcpy(sps_pps->SPSBuffer, sps, sps_size);
    memcpy(sps_pps->PPSBuffer, pps, pps_size);
    sps_pps->SPSBufSize = (mfxU16)sps_size;
    sps_pps->PPSBufSize = (mfxU16)pps_size;
  }
  if (vps_option != NULL) {
    if (vps_option->VPSBufSize < vps_size) return MFX_ERR_NOT_ENOUGH_BUFFER;
    memcpy(vps_option->VPSBuffer, vps, vps_size);
    vps_option->VPSBufSize = (mfxU16)vps_size;
  }
  if (params->mfx.BufferSizeInKB == 0) params->mfx.BufferSizeInKB = 256;
  if (params->mfx.BRCParamMultiplier == 0) params->mfx.BRCParamMultiplier = 1;
  return step_status("GETPARAM");
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_GetEncodeStat(mfxSession session, void* stat) {
  (void)session;
  (void)stat;
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* control,
                                                            mfxFrameSurface1* surface, mfxBitstream* bitstream,
                                                            mfxSyncPoint* sync) {
  const int call = session->encode_calls++;
  const mfxStatus status = (mfxStatus)fake_env_item("TARVEX_FAKE_QSV_ENCODE_STATUSES", call, 0);
  char payloads[256] = "";
  size_t used = 0;
  for (mfxU16 i = 0; control != NULL && i < control->NumPayload && used + 32 < sizeof(payloads); ++i) {
    const mfxPayload* payload = control->Payload[i];
    used += (size_t)snprintf(payloads + used, sizeof(payloads) - used, " payload=%u/%u/%u/%u", payload->Type,
                             payload->BufSize, payload->Data[0], payload->Data[1]);
  }
  fake_record("MFXVideoENCODE_EncodeFrameAsync ts=%llu ctrl=%d type=%u%s status=%d",
              (unsigned long long)surface->Data.TimeStamp, control != NULL, control != NULL ? control->FrameType : 0,
              payloads, (int)status);
  if (status != MFX_ERR_NONE) return status;
  load_stream(session->codec);
  if (unit_count == 0) return MFX_ERR_UNKNOWN;
  const int unit = session->packets % unit_count;
  if (unit_sizes[unit] > bitstream->MaxLength) return MFX_ERR_NOT_ENOUGH_BUFFER;
  memcpy(bitstream->Data, stream + unit_offsets[unit], unit_sizes[unit]);
  bitstream->DataLength = (mfxU32)unit_sizes[unit];
  bitstream->TimeStamp = surface->Data.TimeStamp;
  bitstream->DecodeTimeStamp = (mfxI64)surface->Data.TimeStamp - fake_env_int("TARVEX_FAKE_QSV_DTS_SHIFT", 0);
  if (control != NULL && control->FrameType != 0) {
    bitstream->FrameType = control->FrameType;
  } else {
    bitstream->FrameType = session->packets == 0 ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR
                                                 : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
  }
  ++session->packets;
  *sync = (mfxSyncPoint)(uintptr_t)(call + 1);
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* params) {
  (void)session;
  fake_record("MFXVideoDECODE_Init io=%u async=%u ext=%u depth=%u", params->IOPattern, params->AsyncDepth,
              params->NumExtParam, params->mfx.FrameInfo.BitDepthLuma);
  return step_status("DECODE_INIT");
}

EXPORT mfxStatus QuickSync_MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bitstream,
                                                        mfxVideoParam* params) {
  (void)session;
  const mfxU8* d = bitstream->Data + bitstream->DataOffset;
  const mfxU32 n = bitstream->DataLength;
  char tail[64] = "";
  size_t used = 0;
  for (mfxU32 i = n > 5 ? n - 5 : 0; i < n; ++i) used += (size_t)snprintf(tail + used, sizeof(tail) - used, " %02x", d[i]);
  fake_record("MFXVideoDECODE_DecodeHeader codec=%08x length=%u tail%s", params->mfx.CodecId, n, tail);
  const mfxStatus status = step_status("HEADER");
  if (status != MFX_ERR_NONE) return status;
  if (params->mfx.CodecId == MFX_CODEC_AVC || params->mfx.CodecId == MFX_CODEC_HEVC) {
    const int hevc = params->mfx.CodecId == MFX_CODEC_HEVC;
    int found = 0;
    for (mfxU32 i = 0; i + 3 < n && !found; ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        const int type = hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F;
        found = type == (hevc ? 33 : 7);
      }
    }
    if (!found) return MFX_ERR_MORE_DATA;
  }
  mfxFrameInfo* info = &params->mfx.FrameInfo;
  const int width = fake_env_int("TARVEX_FAKE_QSV_WIDTH", 320);
  const int height = fake_env_int("TARVEX_FAKE_QSV_HEIGHT", 240);
  info->FourCC = MFX_FOURCC_NV12;
  info->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info->Width = (mfxU16)((width + 15) & ~15);
  info->Height = (mfxU16)((height + 15) & ~15);
  info->CropX = (mfxU16)fake_env_int("TARVEX_FAKE_QSV_CROPX", 0);
  info->CropY = 0;
  info->CropW = (mfxU16)width;
  info->CropH = (mfxU16)height;
  info->FrameRateExtN = (mfxU32)fake_env_int("TARVEX_FAKE_QSV_FPS_N", 0);
  info->FrameRateExtD = (mfxU32)fake_env_int("TARVEX_FAKE_QSV_FPS_D", 0);
  info->AspectRatioW = 1;
  info->AspectRatioH = 1;
  info->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  mfxExtVideoSignalInfo* signal =
      (mfxExtVideoSignalInfo*)find_extension(params->ExtParam, params->NumExtParam, MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  if (signal != NULL && fake_env_count("TARVEX_FAKE_QSV_COLOUR") == 3) {
    signal->ColourDescriptionPresent = 1;
    signal->ColourPrimaries = (mfxU16)fake_env_item("TARVEX_FAKE_QSV_COLOUR", 0, 2);
    signal->TransferCharacteristics = (mfxU16)fake_env_item("TARVEX_FAKE_QSV_COLOUR", 1, 2);
    signal->MatrixCoefficients = (mfxU16)fake_env_item("TARVEX_FAKE_QSV_COLOUR", 2, 2);
  }
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoDECODE_Close(mfxSession session) {
  (void)session;
  fake_record("MFXVideoDECODE_Close");
  return MFX_ERR_NONE;
}

EXPORT mfxStatus QuickSync_MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bitstream,
                                                            mfxFrameSurface1* work, mfxFrameSurface1** output,
                                                            mfxSyncPoint* sync) {
  const int call = session->decode_calls++;
  const mfxStatus status = (mfxStatus)fake_env_item("TARVEX_FAKE_QSV_DECODE_STATUSES", call, 0);
  fake_record("MFXVideoDECODE_DecodeFrameAsync length=%u ts=%llu status=%d", bitstream->DataLength,
              (unsigned long long)bitstream->TimeStamp, (int)status);
  if (status == MFX_WRN_DEVICE_BUSY) return status;
  if (status == MFX_ERR_MORE_SURFACE) {
    work->Data.Locked = 1;
    return status;
  }
  if (status == MFX_ERR_MORE_DATA) {
    bitstream->DataOffset += bitstream->DataLength;
    bitstream->DataLength = 0;
    return status;
  }
  if (status != MFX_ERR_NONE && status != MFX_WRN_VIDEO_PARAM_CHANGED) return status;
  bitstream->DataOffset += bitstream->DataLength;
  bitstream->DataLength = 0;
  /* Luma row r is r + call, chroma 128. */
  const mfxU16 pitch = work->Data.Pitch;
  for (mfxU16 r = 0; r < work->Info.Height; ++r) memset(work->Data.Y + (size_t)pitch * r, (r + call) & 0xFF, pitch);
  memset(work->Data.UV, 128, (size_t)pitch * work->Info.Height / 2);
  work->Data.TimeStamp = bitstream->TimeStamp;
  mfxExtDecodedFrameInfo* info =
      (mfxExtDecodedFrameInfo*)find_extension(work->Data.ExtParam, work->Data.NumExtParam, MFX_EXTBUFF_DECODED_FRAME_INFO);
  if (info != NULL) {
    info->FrameType = (mfxU16)fake_env_item("TARVEX_FAKE_QSV_FRAME_TYPES", call, call == 0 ? 0x41 : 0x42);
  }
  *output = work;
  *sync = (mfxSyncPoint)(uintptr_t)(call + 1);
  return status;
}

/* ---- For the tests ---- */

EXPORT const char* tarvex_fake_qsv_calls(void) { return fake_calls; }
EXPORT void tarvex_fake_qsv_reset(void) { fake_reset_calls(); }
EXPORT int tarvex_fake_qsv_live_sessions(void) { return live_sessions; }
