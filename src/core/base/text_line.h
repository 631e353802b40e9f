#pragma once
// Line reading for text readers that accept LF and CRLF files.
#include <iosfwd>
#include <string>

// Reads up to the next '\n' (consumed, not stored) and strips every CR and
// LF at the end of the line. False when nothing could be read; a last line
// without '\n' is still returned.
bool ReadTextLine(std::istream& in, std::string& line);
