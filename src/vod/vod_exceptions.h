#pragma once
// Failures of the VOD chunk and segment makers, thrown by value. Like the
// loader's, they derive from no standard exception: a request guard names
// each family it handles.
#include <string>

// A chunk number at or past the structure's chunk count.
struct HLSProcessorException {};

// The fMP4 init and media segment makers (and the DASH packager after them).
struct DashTransmuxingException {
  explicit DashTransmuxingException(std::string text, bool missing = false)
      : message(std::move(text)), missing_segment(missing) {}
  std::string message;
  // A segment the track does not have (a time or number past its end): the
  // request names nothing there (404), the file itself is sound.
  bool missing_segment;
};
