#include "core/base/xml_escape.h"

namespace Utils {

void XmlEscapeAppend(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        continue;
    }
    out.append(text, plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  XmlEscapeAppend(out, text);
  return out;
}

}  // namespace Utils
