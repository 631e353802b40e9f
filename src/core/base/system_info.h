#pragma once
// Facts about the machine the server runs on, and the texts of system
// error codes.
#include <string>

namespace Utils {

// The system's message for an error code: an errno value (positive) or a
// resolver code from getaddrinfo (negative EAI_* values). Each call returns
// its own string, so threads never share a buffer.
std::string GetSystemErrorText(int code);

}  // namespace Utils
