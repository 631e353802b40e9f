#pragma once
// Where an add-on component (the transcoder's codec libraries, the SRT
// library) is installed. The server was designed around an installer that
// records the folder; here the operator names it in the environment.
#include <string>

namespace Platform {

// The value of TARVEX_SRT_PATH for "srt" or TARVEX_TRANSCODER_PATH for
// "transcoder" when set and not empty; else empty, which tells the loader to
// search the system library directories. Any other component: empty.
std::string GetInstallPath(const std::string& component);

}  // namespace Platform
