#include "core/base/url_query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlQuery, PercentDecode) {
  struct Case {
    std::string text, decoded;
  };
  const Case cases[] = {
      {"a%2Fb", "a/b"},
      {"a%2fb%20c", "a/b c"},
      {"a+b", "a+b"},
      {"%41%42", "AB"},
      {"plain/path.m3u8", "plain/path.m3u8"},
      {"", ""},
      {"a%2", ""},      // fewer than two characters
      {"a%", ""},
      {"a%zz", ""},     // no hex digits
      {"a%2g", ""},     // only one hex digit
      {"% 0", ""},      // a blank is no hex digit (strtol would accept it)
      {"%-1", ""},      // nor is a sign
      {"%+f", ""},
      {"%0x", ""},
      {"x%00y", std::string("x\0y", 3)},  // a well-formed NUL stays: callers check names
      {"%FF", "\xff"},
      {"%252F", "%2F"},  // decoded once only
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
}

}  // namespace
