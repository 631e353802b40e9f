#pragma once
// Failures of the VOD chunk and segment makers, thrown by value. Like the
// loader's, they derive from no standard exception: a request guard names
// each family it handles.
#include <string>

// A chunk number at or past the structure's chunk count.
struct HLSProcessorException {};

// The fMP4 init and media segment makers (and the DASH packager after them).
struct DashTransmuxingException {
  explicit DashTransmuxingException(std::string text) : message(std::move(text)) {}
  std::string message;
};
