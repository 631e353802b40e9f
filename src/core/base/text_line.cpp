#include "core/base/text_line.h"

#include <istream>

bool ReadTextLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return true;
}

bool TextLines::Next(std::string& line) {
  while (start_ < text_.size()) {
    size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view view = text_.substr(start_, end - start_);
    start_ = end + 1;
    while (!view.empty() && (view.back() == '\r' || view.back() == '\t' || view.back() == ' ')) view.remove_suffix(1);
    if (view.empty()) continue;
    line.assign(view);
    return true;
  }
  return false;
}
