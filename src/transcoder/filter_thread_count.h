#pragma once
// The worker-thread count of the filter threads' FFmpeg graphs.
#include <cstdint>

// CPU count + 1 within max_audio_filter_threads; 1 on a single CPU.
int32_t AudioFilterGraphThreads();
// CPU count + 1 within max_video_filter_threads; 1 on a single CPU.
int32_t VideoFilterGraphThreads();
