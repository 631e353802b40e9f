#include "platform/library_names.h"

namespace Platform {

const LibraryNameRow kLibraryNames[] = {
    // Debian's OpenSSL flavour of libsrt (package libsrt1.5-openssl).
    {"srt-tarvex.dll", "libsrt.so.1.5"},
    {"avcodec-tarvex-58.dll", "libavcodec.so.59"},
    {"avformat-tarvex-58.dll", "libavformat.so.59"},
    {"avfilter-tarvex-7.dll", "libavfilter.so.8"},
    {"avutil-tarvex-56.dll", "libavutil.so.57"},
    {"swscale-tarvex-5.dll", "libswscale.so.6"},
    {"swresample-tarvex-3.dll", "libswresample.so.4"},
    {"libx264-tarvex-163.dll", "libx264.so.164"},
    {"libmp3lame-tarvex.dll", "libmp3lame.so.0"},
    // Not packaged by Debian or not present on these machines: loading them
    // fails and the feature stays off.
    {"fdk-aac-tarvex-2.dll", "libfdk-aac.so.2"},
    {"SvtHevcEnc-tarvex.dll", "libSvtHevcEnc.so.1"},
    {"nvcuda.dll", "libcuda.so.1"},
    {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
    {"nvcuvid.dll", "libnvcuvid.so.1"},
    {"nvml.dll", "libnvidia-ml.so.1"},
    {"quicksync-tarvex.dll", "libquicksync-tarvex.so"},
    {"Processing.NDI.Lib.x64.dll", "libndi.so.5"},
};
const size_t kLibraryNameCount = sizeof(kLibraryNames) / sizeof(kLibraryNames[0]);

std::string_view LinuxLibraryName(std::string_view dll_name) {
  for (size_t i = 0; i < kLibraryNameCount; ++i) {
    if (kLibraryNames[i].dll_name == dll_name) return kLibraryNames[i].linux_name;
  }
  return dll_name;
}

}  // namespace Platform
