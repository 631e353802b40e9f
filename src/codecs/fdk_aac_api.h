#pragma once
/* The fdk-aac (version 2) entry points and records the AAC adapters use,
 * declared here because the library ships no Debian headers. The order
 * follows the library's public API: the encoder first, then the decoder.
 * Only what the adapters read or write is named; records the library
 * returns by pointer are declared up to the last member read. The file is
 * plain C so that the test stand-in of the library shares it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Encoder ---- */

typedef struct AACENCODER* HANDLE_AACENCODER;
typedef int AACENC_ERROR;

enum {
  AACENC_OK = 0x0000,
  AACENC_INVALID_HANDLE = 0x0020,
  AACENC_MEMORY_ERROR = 0x0021,
  AACENC_UNSUPPORTED_PARAMETER = 0x0022,
  AACENC_INVALID_CONFIG = 0x0023,
  AACENC_INIT_ERROR = 0x0040,
  AACENC_ENCODE_ERROR = 0x0060,
  AACENC_ENCODE_EOF = 0x0080
};

/* Parameter ids of aacEncoder_SetParam. */
typedef enum {
  AACENC_AOT = 0x0100,
  AACENC_BITRATE = 0x0101,
  AACENC_BITRATEMODE = 0x0102,
  AACENC_SAMPLERATE = 0x0103,
  AACENC_SBR_MODE = 0x0104,
  AACENC_CHANNELMODE = 0x0106,
  AACENC_CHANNELORDER = 0x0107,
  AACENC_AFTERBURNER = 0x0200,
  AACENC_BANDWIDTH = 0x0203,
  AACENC_TRANSMUX = 0x0300,
  AACENC_SIGNALING_MODE = 0x0302
} AACENC_PARAM;

/* Transport types, shared by the encoder and the decoder. */
enum { TT_MP4_RAW = 0, TT_MP4_ADTS = 2 };

/* Buffer identifiers of AACENC_BufDesc. */
enum { IN_AUDIO_DATA = 0, OUT_BITSTREAM_DATA = 3 };

typedef struct {
  int numBufs;
  void** bufs;
  int* bufferIdentifiers;
  int* bufSizes;
  int* bufElSizes;
} AACENC_BufDesc;

typedef struct {
  int numInSamples;
  int numAncBytes;
} AACENC_InArgs;

typedef struct {
  int numOutBytes;
  int numInSamples;
  int numAncBytes;
  int bitResState;
} AACENC_OutArgs;

typedef struct {
  unsigned maxOutBufBytes;
  unsigned maxAncBytes;
  unsigned inBufFillLevel;
  unsigned inputChannels;
  unsigned frameLength;
  unsigned nDelay;
  unsigned nDelayCore;
  uint8_t confBuf[64];
  unsigned confSize;
} AACENC_InfoStruct;

typedef AACENC_ERROR (*FdkAacEncOpen)(HANDLE_AACENCODER* handle, unsigned modules, unsigned max_channels);
typedef AACENC_ERROR (*FdkAacEncClose)(HANDLE_AACENCODER* handle);
typedef AACENC_ERROR (*FdkAacEncEncode)(HANDLE_AACENCODER handle, const AACENC_BufDesc* in, const AACENC_BufDesc* out,
                                        const AACENC_InArgs* in_args, AACENC_OutArgs* out_args);
typedef AACENC_ERROR (*FdkAacEncInfo)(HANDLE_AACENCODER handle, AACENC_InfoStruct* info);
typedef AACENC_ERROR (*FdkAacEncoderSetParam)(HANDLE_AACENCODER handle, AACENC_PARAM param, unsigned value);

/* ---- Decoder ---- */

typedef struct AAC_DECODER_INSTANCE* HANDLE_AACDECODER;
typedef int AAC_DECODER_ERROR;

enum { AAC_DEC_OK = 0x0000, AAC_DEC_NOT_ENOUGH_BITS = 0x1002 };

/* Channel types of the stream information. */
typedef enum {
  ACT_NONE = 0,
  ACT_FRONT = 1,
  ACT_SIDE = 2,
  ACT_BACK = 3,
  ACT_LFE = 4,
  ACT_FRONT_TOP = 0x11
} AUDIO_CHANNEL_TYPE;

/* The leading members of the decoder's stream information. */
typedef struct {
  int sampleRate;
  int frameSize;
  int numChannels;
  AUDIO_CHANNEL_TYPE* pChannelType;
  uint8_t* pChannelIndices;
} CStreamInfo;

typedef HANDLE_AACDECODER (*FdkAacDecoderOpen)(int transport, unsigned layers);
typedef AAC_DECODER_ERROR (*FdkAacDecoderConfigRaw)(HANDLE_AACDECODER handle, uint8_t* config[],
                                                    const unsigned length[]);
typedef AAC_DECODER_ERROR (*FdkAacDecoderFill)(HANDLE_AACDECODER handle, uint8_t* buffer[], const unsigned size[],
                                               unsigned* valid);
typedef AAC_DECODER_ERROR (*FdkAacDecoderDecodeFrame)(HANDLE_AACDECODER handle, int16_t* samples, int size,
                                                      unsigned flags);
typedef void (*FdkAacDecoderClose)(HANDLE_AACDECODER handle);
typedef CStreamInfo* (*FdkAacDecoderGetStreamInfo)(HANDLE_AACDECODER handle);

#ifdef __cplusplus
}
#endif
