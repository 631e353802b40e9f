#pragma once
// Line reading for text readers that accept LF and CRLF files.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

// Reads up to the next '\n' (consumed, not stored) and strips every CR and
// LF at the end of the line. False when nothing could be read; a last line
// without '\n' is still returned.
bool ReadTextLine(std::istream& in, std::string& line);

// The lines of a text held in memory, such as an HLS list, one by one:
// each without its line end and the blanks (CR, tab, space) before it;
// lines left empty are skipped. The text must outlive the reader.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  // False once the text is used up.
  bool Next(std::string& line);

 private:
  std::string_view text_;
  size_t start_ = 0;
};
