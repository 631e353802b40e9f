#pragma once
/* The QuickSync wrapper library's entry points: the Media SDK's functions
 * under the prefix QuickSync_, with the Media SDK's signatures and records
 * (Debian's libmfx-dev headers; nothing links libmfx itself). The tables of
 * codec_libraries.h hold the entry points untyped; QuickSyncCall casts one
 * to the signature written here. Plain C, so that the test stand-in of the
 * wrapper shares it. */
#include <mfx/mfxstructures.h>
#include <mfx/mfxplugin.h>
#include <mfx/mfxvideo.h>
#include <mfx/mfxvp8.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef mfxStatus (*QsvInit)(mfxIMPL impl, mfxVersion* version, mfxSession* session);
typedef mfxStatus (*QsvClose)(mfxSession session);
typedef mfxStatus (*QsvQueryImpl)(mfxSession session, mfxIMPL* impl);
typedef mfxStatus (*QsvQueryVersion)(mfxSession session, mfxVersion* version);
typedef mfxStatus (*QsvUserLoad)(mfxSession session, const mfxPluginUID* uid, mfxU32 version);
typedef mfxStatus (*QsvSyncOperation)(mfxSession session, mfxSyncPoint sync, mfxU32 wait_ms);
typedef mfxStatus (*QsvEncodeQuery)(mfxSession session, mfxVideoParam* in, mfxVideoParam* out);
typedef mfxStatus (*QsvEncodeQueryIoSurf)(mfxSession session, mfxVideoParam* params, mfxFrameAllocRequest* request);
typedef mfxStatus (*QsvEncodeInit)(mfxSession session, mfxVideoParam* params);
typedef mfxStatus (*QsvEncodeClose)(mfxSession session);
typedef mfxStatus (*QsvEncodeGetVideoParam)(mfxSession session, mfxVideoParam* params);
typedef mfxStatus (*QsvEncodeFrameAsync)(mfxSession session, mfxEncodeCtrl* control, mfxFrameSurface1* surface,
                                         mfxBitstream* bitstream, mfxSyncPoint* sync);
typedef mfxStatus (*QsvDecodeInit)(mfxSession session, mfxVideoParam* params);
typedef mfxStatus (*QsvDecodeHeader)(mfxSession session, mfxBitstream* bitstream, mfxVideoParam* params);
typedef mfxStatus (*QsvDecodeClose)(mfxSession session);
typedef mfxStatus (*QsvDecodeFrameAsync)(mfxSession session, mfxBitstream* bitstream, mfxFrameSurface1* work,
                                         mfxFrameSurface1** output, mfxSyncPoint* sync);

#ifdef __cplusplus
}

#include "codecs/codec_libraries.h"

template <typename Signature>
Signature QuickSyncCall(CodecEntry entry) {
  return reinterpret_cast<Signature>(entry);
}
#endif
