#include "transcoder/filter_thread_count.h"

#include "codecs/codec_parameters.h"
#include "core/base/config.h"

int32_t AudioFilterGraphThreads() { return GetFilterThreadCount(GetConfig().GetMaxAudioFilterThreads()); }

int32_t VideoFilterGraphThreads() { return GetFilterThreadCount(GetConfig().GetMaxVideoFilterThreads()); }
