#pragma once
// libsrt, loaded at run time (Debian's libsrt1.5-openssl) into one
// process-wide function table. The server never links libsrt: without it
// (or with an incomplete one) SRT is simply off for the run.
//
// The table is written only by LoadSrtLibraries/UnloadSrtLibraries on the
// main thread, before the SRT threads start and after they were joined, and
// read without locks by every thread in between.
#include <srt/srt.h>

#include <string>

#include "core/base/dynamic_library.h"

// One entry per export, named like it; null until resolved.
struct SrtFunctionTable {
#define TARVEX_SRT_ENTRY(name) decltype(&::name) name = nullptr
  TARVEX_SRT_ENTRY(srt_startup);
  TARVEX_SRT_ENTRY(srt_cleanup);
  // Deprecated in the header in favour of srt_create_socket, still exported.
  SRTSOCKET (*srt_socket)(int, int, int) = nullptr;
  TARVEX_SRT_ENTRY(srt_bind);
  TARVEX_SRT_ENTRY(srt_listen);
  TARVEX_SRT_ENTRY(srt_accept);
  TARVEX_SRT_ENTRY(srt_connect);
  TARVEX_SRT_ENTRY(srt_close);
  TARVEX_SRT_ENTRY(srt_getsockname);
  TARVEX_SRT_ENTRY(srt_setsockopt);
  TARVEX_SRT_ENTRY(srt_setsockflag);
  TARVEX_SRT_ENTRY(srt_getsockopt);
  TARVEX_SRT_ENTRY(srt_sendmsg);
  TARVEX_SRT_ENTRY(srt_recvmsg);
  TARVEX_SRT_ENTRY(srt_sendmsg2);
  TARVEX_SRT_ENTRY(srt_recvmsg2);
  TARVEX_SRT_ENTRY(srt_getsockstate);
  TARVEX_SRT_ENTRY(srt_epoll_create);
  TARVEX_SRT_ENTRY(srt_epoll_add_usock);
  TARVEX_SRT_ENTRY(srt_epoll_remove_usock);
  TARVEX_SRT_ENTRY(srt_epoll_update_usock);
  TARVEX_SRT_ENTRY(srt_epoll_wait);
  TARVEX_SRT_ENTRY(srt_epoll_release);
  // Optional: null when missing (selectors then skip it).
  TARVEX_SRT_ENTRY(srt_epoll_set);
  TARVEX_SRT_ENTRY(srt_getlasterror_str);
  TARVEX_SRT_ENTRY(srt_getlasterror);
  TARVEX_SRT_ENTRY(srt_bstats);
  TARVEX_SRT_ENTRY(srt_bistats);
  TARVEX_SRT_ENTRY(srt_listen_callback);
  // Optional: null when missing.
  TARVEX_SRT_ENTRY(srt_getversion);
  // Optional: the reason a listen callback gives a refused caller.
  TARVEX_SRT_ENTRY(srt_setrejectreason);
  // Optional, all three or none: the library's own log lines.
  TARVEX_SRT_ENTRY(srt_setloghandler);
  TARVEX_SRT_ENTRY(srt_setloglevel);
  TARVEX_SRT_ENTRY(srt_setlogflags);
  // Socket groups: all six or none.
  TARVEX_SRT_ENTRY(srt_create_socket);
  TARVEX_SRT_ENTRY(srt_create_group);
  TARVEX_SRT_ENTRY(srt_prepare_endpoint);
  TARVEX_SRT_ENTRY(srt_connect_group);
  TARVEX_SRT_ENTRY(srt_group_data);
  TARVEX_SRT_ENTRY(srt_msgctrl_init);
#undef TARVEX_SRT_ENTRY
};

// The process-wide table.
SrtFunctionTable& SrtApi();

// The loaded library ("srt-tarvex.dll", which the platform table maps to
// libsrt.so.1.5). One instance, constructed during static initialisation.
class LibSrt final : public DynamicLibrary {
 public:
  static LibSrt& Instance();
  // Loads from directory (empty: the system search) and resolves the table;
  // throws what DynamicLibrary throws for a missing library or a missing
  // required export.
  void Load(const std::string& directory);

 private:
  LibSrt() : DynamicLibrary("srt-tarvex.dll") {}
};

// Never throws. On success sets the loaded flag.
bool LoadSrtLibraries();
// Unloads the library; the loaded flag stays as it was.
void UnloadSrtLibraries();
bool IsSrtLibraryLoaded();
// GetInstallPath("srt") joined with "lib", or empty.
std::string GetSrtInstallDirectory();
bool SrtHasGroupSupport();
// srt_getversion present and above 1.4.3.
bool SrtIsNewerThan143();
// The library's last error text, or "" when the library is not loaded.
const char* SrtLastErrorText();
// libsrt's text, then the system's reason beneath it when it gave one
// ("...: Address already in use"): libsrt's own text names no cause.
std::string SrtLastErrorWithSystemText();

// Tests load several stub libraries in one process.
void ResetSrtLibraryForTesting();
