#include "srt/lib/srt_library.h"

#include <cstring>
#include <exception>

#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "platform/install_path.h"

namespace {

SrtFunctionTable g_table;
bool g_loaded = false;

// libsrt's encoding of 1.4.3: major << 16 | minor << 8 | patch.
constexpr uint32_t kSrtVersion143 = 0x010403;

}  // namespace

SrtFunctionTable& SrtApi() { return g_table; }

LibSrt& LibSrt::Instance() {
  static LibSrt library;
  return library;
}

void LibSrt::Load(const std::string& directory) {
  DynamicLibrary::Load(directory);
  SrtFunctionTable table;
  GetSymbol(table.srt_startup, "srt_startup");
  GetSymbol(table.srt_cleanup, "srt_cleanup");
  GetSymbol(table.srt_socket, "srt_socket");
  GetSymbol(table.srt_bind, "srt_bind");
  GetSymbol(table.srt_listen, "srt_listen");
  GetSymbol(table.srt_accept, "srt_accept");
  GetSymbol(table.srt_connect, "srt_connect");
  GetSymbol(table.srt_close, "srt_close");
  GetSymbol(table.srt_getsockname, "srt_getsockname");
  GetSymbol(table.srt_setsockopt, "srt_setsockopt");
  GetSymbol(table.srt_setsockflag, "srt_setsockflag");
  GetSymbol(table.srt_getsockopt, "srt_getsockopt");
  GetSymbol(table.srt_sendmsg, "srt_sendmsg");
  GetSymbol(table.srt_recvmsg, "srt_recvmsg");
  GetSymbol(table.srt_sendmsg2, "srt_sendmsg2");
  GetSymbol(table.srt_recvmsg2, "srt_recvmsg2");
  GetSymbol(table.srt_getsockstate, "srt_getsockstate");
  GetSymbol(table.srt_epoll_create, "srt_epoll_create");
  GetSymbol(table.srt_epoll_add_usock, "srt_epoll_add_usock");
  GetSymbol(table.srt_epoll_remove_usock, "srt_epoll_remove_usock");
  GetSymbol(table.srt_epoll_update_usock, "srt_epoll_update_usock");
  GetSymbol(table.srt_epoll_wait, "srt_epoll_wait");
  GetSymbol(table.srt_epoll_release, "srt_epoll_release");
  // Logged like a required export, but SRT works without it.
  try {
    GetSymbol(table.srt_epoll_set, "srt_epoll_set");
  } catch (const std::exception&) {
    table.srt_epoll_set = nullptr;
  }
  GetSymbol(table.srt_getlasterror_str, "srt_getlasterror_str");
  GetSymbol(table.srt_getlasterror, "srt_getlasterror");
  GetSymbol(table.srt_bstats, "srt_bstats");
  GetSymbol(table.srt_bistats, "srt_bistats");
  GetSymbol(table.srt_listen_callback, "srt_listen_callback");
  try {
    GetSymbol(table.srt_getversion, "srt_getversion");
  } catch (const std::exception&) {
    table.srt_getversion = nullptr;
  }
  try {
    GetSymbol(table.srt_setrejectreason, "srt_setrejectreason", false);
  } catch (const std::exception&) {
    table.srt_setrejectreason = nullptr;
  }
  try {
    GetSymbol(table.srt_setloghandler, "srt_setloghandler", false);
    GetSymbol(table.srt_setloglevel, "srt_setloglevel", false);
    GetSymbol(table.srt_setlogflags, "srt_setlogflags", false);
  } catch (const std::exception&) {
    table.srt_setloghandler = nullptr;
    table.srt_setloglevel = nullptr;
    table.srt_setlogflags = nullptr;
  }
  try {
    GetSymbol(table.srt_create_socket, "srt_create_socket", false);
    GetSymbol(table.srt_create_group, "srt_create_group", false);
    GetSymbol(table.srt_prepare_endpoint, "srt_prepare_endpoint", false);
    GetSymbol(table.srt_connect_group, "srt_connect_group", false);
    GetSymbol(table.srt_group_data, "srt_group_data", false);
    GetSymbol(table.srt_msgctrl_init, "srt_msgctrl_init", false);
    LogInfo("SRT bonding is supported");
  } catch (const std::exception&) {
    table.srt_create_socket = nullptr;
    table.srt_create_group = nullptr;
    table.srt_prepare_endpoint = nullptr;
    table.srt_connect_group = nullptr;
    table.srt_group_data = nullptr;
    table.srt_msgctrl_init = nullptr;
    LogInfo("SRT bonding is not supported (requires SRT 1.5)");
  }
  g_table = table;
}

bool LoadSrtLibraries() {
  try {
    LibSrt::Instance().Load(GetSrtInstallDirectory());
  } catch (const std::exception& e) {
    LogDebug("LoadSrtLibraries exception what()='%s'", e.what());
    // The debug line alone leaves an operator guessing why SRT is off.
    LogError("LoadSrtLibraries exception what()='%s'", e.what());
    g_table = SrtFunctionTable();
    LibSrt::Instance().Unload();
    return false;
  }
  g_loaded = true;
  return true;
}

void UnloadSrtLibraries() { LibSrt::Instance().Unload(); }

bool IsSrtLibraryLoaded() { return g_loaded; }

std::string GetSrtInstallDirectory() {
  const std::string path = Platform::GetInstallPath("srt");
  if (path.empty()) return std::string();
  return Utils::JoinPath(path, "lib");
}

bool SrtHasGroupSupport() {
  const SrtFunctionTable& t = g_table;
  return t.srt_create_socket != nullptr && t.srt_create_group != nullptr && t.srt_prepare_endpoint != nullptr &&
         t.srt_connect_group != nullptr && t.srt_group_data != nullptr && t.srt_msgctrl_init != nullptr;
}

bool SrtIsNewerThan143() {
  return g_table.srt_getversion != nullptr && g_table.srt_getversion() > kSrtVersion143;
}

const char* SrtLastErrorText() {
  if (g_table.srt_getlasterror_str == nullptr) return "";
  const char* text = g_table.srt_getlasterror_str();
  return text != nullptr ? text : "";
}

std::string SrtLastErrorWithSystemText() {
  std::string text = SrtLastErrorText();
  int system_error = 0;
  if (g_table.srt_getlasterror != nullptr) g_table.srt_getlasterror(&system_error);
  if (system_error != 0) text += std::string(text.empty() ? "" : ": ") + std::strerror(system_error);
  return text;
}

void ResetSrtLibraryForTesting() {
  LibSrt::Instance().Unload();
  g_table = SrtFunctionTable();
  g_loaded = false;
}
