#pragma once
#include <string>

// The server's version text, major.minor.patch-build.
constexpr const char kVersionText[] = "4.0.1-4";

std::string GetVersionString();

// "Tarvex/" + version: the Server header of every HTTP reply and the
// User-Agent of outgoing requests when none is configured.
extern const std::string kServerName;
