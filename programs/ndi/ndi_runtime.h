#pragma once
// The NDI runtime as the worker sees it: the library loaded at run time, the
// table of entry points its NDIlib_v4_load returns, and the records handed
// to those entries. The table and records are declared here from the entries
// and fields the worker uses (no vendor headers): the table is a run of
// 8-byte function pointers, read by position.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

struct NdiSource {
  const char* ndi_name;
  const char* url_address;
};
static_assert(sizeof(NdiSource) == 16);

struct NdiFinderSettings {
  bool show_local_sources = true;
  const char* groups = nullptr;
  const char* extra_ips = nullptr;
};

// Colour format 1: UYVY for frames without alpha, BGRA with alpha.
inline constexpr int kNdiColorUyvyBgra = 1;
inline constexpr int kNdiBandwidthHighest = 100;

struct NdiReceiverSettings {
  NdiSource source_to_connect_to{nullptr, nullptr};
  int color_format = kNdiColorUyvyBgra;
  int bandwidth = kNdiBandwidthHighest;
  bool allow_video_fields = true;
  const char* receiver_name = nullptr;
};

struct NdiSenderSettings {
  const char* ndi_name = nullptr;
  const char* groups = nullptr;
  // The worker paces every frame itself.
  bool clock_video = false;
  bool clock_audio = false;
};

// FourCC codes: the characters in memory order.
constexpr uint32_t NdiFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
inline constexpr uint32_t kNdiFourCCUyvy = NdiFourCC('U', 'Y', 'V', 'Y');
inline constexpr uint32_t kNdiFourCCBgra = NdiFourCC('B', 'G', 'R', 'A');
inline constexpr uint32_t kNdiFourCCNv12 = NdiFourCC('N', 'V', '1', '2');
inline constexpr uint32_t kNdiFourCCI420 = NdiFourCC('I', '4', '2', '0');
inline constexpr uint32_t kNdiFourCCFltp = NdiFourCC('F', 'L', 'T', 'p');

inline constexpr int kNdiFieldsInterleaved = 0;
inline constexpr int kNdiProgressive = 1;
// "Synthesise the timecode" in the runtime's terms; also the records' default.
inline constexpr int64_t kNdiTimecodeSynthesize = std::numeric_limits<int64_t>::max();

// Times are in 100-ns units.
struct NdiVideoFrame {
  int width = 0;
  int height = 0;
  uint32_t fourcc = kNdiFourCCUyvy;
  int frame_rate_n = 30000;
  int frame_rate_d = 1001;
  float picture_aspect_ratio = 0;
  int frame_format_type = kNdiProgressive;
  int64_t timecode = kNdiTimecodeSynthesize;
  uint8_t* data = nullptr;
  int line_stride = 0;
  const char* metadata = nullptr;
  int64_t timestamp = 0;
};

// What a capture fills: planar float with a FourCC.
struct NdiAudioFrameReceived {
  int sample_rate = 48000;
  int channels = 2;
  int samples = 0;
  int64_t timecode = kNdiTimecodeSynthesize;
  uint32_t fourcc = kNdiFourCCFltp;
  uint8_t* data = nullptr;
  int channel_stride = 0;
  const char* metadata = nullptr;
  int64_t timestamp = 0;
};

// What a send takes: planar float, no FourCC.
struct NdiAudioFrameSent {
  int sample_rate = 48000;
  int channels = 2;
  int samples = 0;
  int64_t timecode = kNdiTimecodeSynthesize;
  float* data = nullptr;
  int channel_stride = 0;
  const char* metadata = nullptr;
  int64_t timestamp = 0;
};

// Results of the capture entry.
inline constexpr int kNdiFrameNone = 0;
inline constexpr int kNdiFrameVideo = 1;
inline constexpr int kNdiFrameAudio = 2;

using NdiHandle = void*;

struct NdiFunctionTable {
  bool (*initialize)();  // 0
  void (*destroy)();     // 1
  void* unused_2_4[3];
  NdiHandle (*find_create)(const NdiFinderSettings*);  // 5
  void (*find_destroy)(NdiHandle);                     // 6
  void* unused_7;
  NdiHandle (*send_create)(const NdiSenderSettings*);  // 8
  void (*send_destroy)(NdiHandle);                     // 9
  void* unused_10_22[13];
  void (*recv_destroy)(NdiHandle);  // 23
  void* unused_24_41[18];
  bool (*find_wait_for_sources)(NdiHandle, uint32_t);                  // 42
  const NdiSource* (*find_get_current_sources)(NdiHandle, uint32_t*);  // 43
  void* unused_44_46[3];
  void (*recv_free_video)(NdiHandle, const NdiVideoFrame*);  // 47
  void* unused_48_49[2];
  void (*send_video)(NdiHandle, const NdiVideoFrame*);  // 50
  void* unused_51;
  void (*send_audio)(NdiHandle, const NdiAudioFrameSent*);  // 52
  void* unused_53_83[31];
  NdiHandle (*recv_create)(const NdiReceiverSettings*);  // 84
  void* unused_85_94[10];
  const NdiSource* (*send_get_source_name)(NdiHandle);  // 95
  void* unused_96_100[5];
  int (*recv_capture)(NdiHandle, NdiVideoFrame*, NdiAudioFrameReceived*, void* metadata, uint32_t timeout_ms);  // 101
  void (*recv_free_audio)(NdiHandle, const NdiAudioFrameReceived*);                                             // 102
};
static_assert(offsetof(NdiFunctionTable, find_create) == 40);
static_assert(offsetof(NdiFunctionTable, send_create) == 64);
static_assert(offsetof(NdiFunctionTable, recv_destroy) == 184);
static_assert(offsetof(NdiFunctionTable, find_wait_for_sources) == 336);
static_assert(offsetof(NdiFunctionTable, recv_free_video) == 376);
static_assert(offsetof(NdiFunctionTable, send_video) == 400);
static_assert(offsetof(NdiFunctionTable, send_audio) == 416);
static_assert(offsetof(NdiFunctionTable, recv_create) == 672);
static_assert(offsetof(NdiFunctionTable, send_get_source_name) == 760);
static_assert(offsetof(NdiFunctionTable, recv_capture) == 808);
static_assert(offsetof(NdiFunctionTable, recv_free_audio) == 816);

using NdiLoadFunction = const NdiFunctionTable* (*)();
inline constexpr const char* kNdiLoadSymbol = "NDIlib_v4_load";
// The runtime's file name ("libndi.so.5" here) and the variable naming its
// directory when the transcoder installation names none.
inline constexpr const char* kNdiLibraryName = "Processing.NDI.Lib.x64.dll";
inline constexpr const char* kNdiRuntimeDirEnv = "NDI_RUNTIME_DIR_V5";

// The directory LoadNDILibraries looks in: the transcoder's library
// directory, else NDI_RUNTIME_DIR_V5 when set and not empty, else empty
// (the bare name).
std::string NdiRuntimeDirectory();
// True once the runtime is loaded and NDIlib_v4_load resolved; on failure
// nothing stays loaded and why (the loader's reason, with the directory
// looked in) is what the caller logs.
bool LoadNDILibraries(std::string* why = nullptr);
void UnloadNDILibraries();
// Calls NDIlib_v4_load. Null when the runtime gave no table or a table that
// lacks one of the entries the worker calls (logged): calling a missing
// entry would crash the worker.
const NdiFunctionTable* GetNdiFunctionTable();
