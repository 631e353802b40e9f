#pragma once
/* The SVT-HEVC encoder entry points and records the HEVC adapter uses,
 * declared here because the library ships no Debian headers. The order
 * follows the library's public API: error codes, the encoder configuration,
 * the buffer header and input picture records, then the entry points. The
 * configuration ends in reserved room so that a library whose record is
 * longer than the members named here never writes past it. Plain C, so that
 * the test stand-in of the library shares it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t EB_ERRORTYPE;
enum {
  EB_ErrorNone = 0,
  EB_ErrorInsufficientResources = (int32_t)0x80001000,
  EB_ErrorUndefined = (int32_t)0x80001001,
  EB_ErrorBadParameter = (int32_t)0x80001005,
  EB_NoErrorEmptyQueue = (int32_t)0x80002033
};

/* Slice types of a picture. */
enum { EB_P_PICTURE = 0, EB_B_PICTURE = 1, EB_I_PICTURE = 2, EB_IDR_PICTURE = 3, EB_INVALID_PICTURE = 0xFF };

/* Buffer flags. */
enum { EB_BUFFERFLAG_EOS = 0x00000001 };

/* Colour formats. */
enum { EB_YUV400 = 0, EB_YUV420 = 1, EB_YUV422 = 2, EB_YUV444 = 3 };

typedef struct EB_COMPONENTTYPE {
  uint32_t nSize;
  void* pComponentPrivate;
  void* pApplicationPrivate;
} EB_COMPONENTTYPE;

typedef struct EB_H265_ENC_CONFIGURATION {
  /* Coding structure. */
  uint8_t encMode;
  int32_t intraPeriodLength;
  int32_t intraRefreshType;
  uint32_t hierarchicalLevels;
  uint32_t baseLayerSwitchMode;
  uint8_t predStructure;
  uint32_t interlacedVideo;
  /* Input. */
  uint32_t sourceWidth;
  uint32_t sourceHeight;
  uint32_t frameRate;
  int32_t frameRateNumerator;
  int32_t frameRateDenominator;
  uint32_t encoderBitDepth;
  uint32_t encoderColorFormat;
  uint32_t compressedTenBitFormat;
  uint64_t framesToBeEncoded;
  /* Tools. */
  uint32_t sceneChangeDetection;
  uint32_t lookAheadDistance;
  uint32_t qp;
  uint32_t useQpFile;
  uint32_t disableDlfFlag;
  uint32_t enableSaoFlag;
  uint32_t useDefaultMeHme;
  uint32_t enableHmeFlag;
  uint32_t searchAreaWidth;
  uint32_t searchAreaHeight;
  uint32_t constrainedIntra;
  /* Rate control. */
  uint32_t tune;
  uint32_t rateControlMode;
  uint32_t targetBitRate;
  uint32_t maxQpAllowed;
  uint32_t minQpAllowed;
  uint32_t bitRateReduction;
  uint32_t improveSharpness;
  /* Stream. */
  uint32_t videoUsabilityInfo;
  uint32_t highDynamicRangeInput;
  uint32_t accessUnitDelimiter;
  uint32_t bufferingPeriodSEI;
  uint32_t pictureTimingSEI;
  uint32_t registeredUserDataSeiFlag;
  uint32_t unregisteredUserDataSeiFlag;
  uint32_t recoveryPointSeiFlag;
  uint32_t enableTemporalId;
  uint32_t profile;
  uint32_t tier;
  uint32_t level;
  uint32_t fpsInVps;
  uint32_t hrdFlag;
  uint32_t vbvMaxrate;
  uint32_t vbvBufsize;
  uint64_t vbvBufInit;
  uint8_t tileColumnCount;
  uint8_t tileRowCount;
  uint32_t tileSliceMode;
  /* Platform. */
  uint32_t channelId;
  uint32_t activeChannelCount;
  uint32_t logicalProcessors;
  int32_t targetSocket;
  uint8_t switchThreadsToRtPriority;
  uint32_t threadCount;
  uint32_t asmType;
  uint32_t speedControlFlag;
  uint32_t injectorFrameRate;
  uint32_t codeVpsSpsPps;
  uint32_t codeEosNal;
  uint32_t reconEnabled;
  uint32_t unrestrictedMotionVector;
  uint8_t reserved[4096];
} EB_H265_ENC_CONFIGURATION;

typedef struct EB_BUFFERHEADERTYPE {
  uint32_t nSize;
  uint8_t* pBuffer;
  uint32_t nFilledLen;
  uint32_t nAllocLen;
  void* pAppPrivate;
  uint32_t nFlags;
  int64_t dts;
  int64_t pts;
  uint32_t nTickCount;
  uint32_t qpValue;
  uint32_t sliceType;
  uint8_t reserved[44];
} EB_BUFFERHEADERTYPE;

typedef struct EB_H265_ENC_INPUT {
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  uint8_t* lumaExt;
  uint8_t* cbExt;
  uint8_t* crExt;
  uint32_t yStride;
  uint32_t crStride;
  uint32_t cbStride;
} EB_H265_ENC_INPUT;

#ifdef __cplusplus
static_assert(sizeof(EB_BUFFERHEADERTYPE) == 112, "the library's buffer header is 112 bytes");
#else
_Static_assert(sizeof(EB_BUFFERHEADERTYPE) == 112, "the library's buffer header is 112 bytes");
#endif

typedef EB_ERRORTYPE (*SvtEbInitHandle)(EB_COMPONENTTYPE** handle, void* application, EB_H265_ENC_CONFIGURATION* config);
typedef EB_ERRORTYPE (*SvtEbH265EncSetParameter)(EB_COMPONENTTYPE* handle, EB_H265_ENC_CONFIGURATION* config);
typedef EB_ERRORTYPE (*SvtEbInitEncoder)(EB_COMPONENTTYPE* handle);
typedef EB_ERRORTYPE (*SvtEbH265EncStreamHeader)(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE** header);
typedef EB_ERRORTYPE (*SvtEbH265EncReleaseStreamHeader)(EB_BUFFERHEADERTYPE* header);
typedef EB_ERRORTYPE (*SvtEbH265EncSendPicture)(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE* picture);
typedef EB_ERRORTYPE (*SvtEbH265GetPacket)(EB_COMPONENTTYPE* handle, EB_BUFFERHEADERTYPE** packet,
                                           unsigned char picture_send_done);
typedef void (*SvtEbH265ReleaseOutBuffer)(EB_BUFFERHEADERTYPE** packet);
typedef EB_ERRORTYPE (*SvtEbDeinitEncoder)(EB_COMPONENTTYPE* handle);
typedef EB_ERRORTYPE (*SvtEbDeinitHandle)(EB_COMPONENTTYPE* handle);

#ifdef __cplusplus
}
#endif
