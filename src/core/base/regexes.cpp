#include "core/base/regexes.h"

#include <iterator>
#include <stdexcept>

namespace Utils {

bool RegexMatch(std::string_view text, const boost::regex& expression) {
  try {
    return boost::regex_match(text.data(), text.data() + text.size(), expression);
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool RegexMatch(std::string_view text, const boost::regex& expression, boost::cmatch& groups) {
  try {
    return boost::regex_match(text.data(), text.data() + text.size(), groups, expression);
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool RegexSearch(std::string_view text, const boost::regex& expression, boost::cmatch& groups) {
  try {
    return boost::regex_search(text.data(), text.data() + text.size(), groups, expression);
  } catch (const std::runtime_error&) {
    return false;
  }
}

void RegexReplaceTo(std::string& out, std::string_view text, const boost::regex& expression,
                    const char* format) {
  out.clear();
  try {
    boost::regex_replace(std::back_inserter(out), text.data(), text.data() + text.size(), expression,
                         format);
  } catch (const std::runtime_error&) {
    out.assign(text);
  }
}

std::string RegexReplace(std::string_view text, const boost::regex& expression, const char* format) {
  std::string out;
  out.reserve(text.size());
  RegexReplaceTo(out, text, expression, format);
  return out;
}

}  // namespace Utils
