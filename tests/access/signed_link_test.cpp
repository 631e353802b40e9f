// Reading of "qorAuthSign" links and their time stamps: the parts that take
// outside text apart, checked on their edges.
#include "access/signed_link.h"
#include "core/base/session_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/base/base64.h"

namespace {

// Percent-encoded Base64 of text, as a web site puts it into a link.
std::string Encode(const std::string& text) {
  std::string out;
  for (char c : Utils::Base64Encode(text)) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

TEST(SignedLink, ParsesPairsInAnyOrder) {
  std::string text;
  SignedLinkParams params;
  ASSERT_EQ(ParseSignedLink(Encode("validminutes= 20x&id=v1&&hash_value=abc=&server_time=3/5/2024 5:04:09 PM"
                                   "&checkip=true&strm_len=+6"),
                            text, params),
            SignedLinkParse::kParsed);
  EXPECT_EQ(text, Utils::Base64Encode("validminutes= 20x&id=v1&&hash_value=abc=&server_time=3/5/2024 5:04:09 PM"
                                      "&checkip=true&strm_len=+6"));
  EXPECT_EQ(params.server_time, "3/5/2024 5:04:09 PM");
  EXPECT_EQ(params.hash_value, "abc=");  // split at the first "=" only
  EXPECT_EQ(params.validminutes_text, " 20x");
  EXPECT_EQ(params.validminutes, 20);  // strtol reading
  EXPECT_EQ(params.strm_len, 6);
  EXPECT_TRUE(params.has_id);
  EXPECT_EQ(params.id, "v1");
  EXPECT_TRUE(params.checkip);
}

TEST(SignedLink, MalformedLinks) {
  struct Case {
    std::string raw;
    SignedLinkParse result;
  };
  const std::string three = "server_time=1/1/2024 1:00:00 AM&hash_value=h&validminutes=5";
  const Case cases[] = {
      {"", SignedLinkParse::kEmpty},
      {"%zz" + Encode(three), SignedLinkParse::kEmpty},  // a bad escape empties the text
      {"!!!!", SignedLinkParse::kEmpty},                 // decodes to nothing
      {Encode(three), SignedLinkParse::kParsed},
      {Encode("a=1&b=2"), SignedLinkParse::kWrongCount},
      {Encode("a=1&b=2&c=3&d=4&e=5&f=6"), SignedLinkParse::kParsed},
      {Encode("a=1&b=2&c=3&d=4&e=5&f=6&g=7"), SignedLinkParse::kWrongCount},
      {Encode(three + "&" + std::string(512 - three.size() - 1, 'x')), SignedLinkParse::kParsed},
      {Encode(three + "&" + std::string(512 - three.size(), 'x')), SignedLinkParse::kTooLong},
      {Encode(std::string(100000, 'y')), SignedLinkParse::kTooLong},
  };
  for (const Case& c : cases) {
    std::string text;
    SignedLinkParams params;
    EXPECT_EQ(ParseSignedLink(c.raw, text, params), c.result) << c.raw.substr(0, 80);
  }
}

TEST(SignedLink, PairsThatCarryNothing) {
  std::string text;
  SignedLinkParams params;
  ASSERT_EQ(ParseSignedLink(Encode("=x&id=&server_time=a&server_time=b&checkip=TRUE&id=7"), text, params),
            SignedLinkParse::kParsed);
  EXPECT_EQ(params.server_time, "b");  // a later pair replaces an earlier one
  EXPECT_FALSE(params.has_hash_value);
  EXPECT_FALSE(params.has_validminutes);
  EXPECT_EQ(params.validminutes, -1);
  EXPECT_EQ(params.strm_len, -1);
  EXPECT_EQ(params.id, "7");
  EXPECT_FALSE(params.checkip);  // only "true" counts
}

TEST(SignedLink, KeyChoice) {
  SignedLinkParams params;
  EXPECT_EQ(SignedLinkKey(params, "10.0.0.1"), "10.0.0.1");
  params.checkip = true;  // without an id the address alone
  EXPECT_EQ(SignedLinkKey(params, "10.0.0.1"), "10.0.0.1");
  params.has_id = true;
  params.id = "v1";
  EXPECT_EQ(SignedLinkKey(params, "10.0.0.1"), "10.0.0.1v1");
  params.checkip = false;
  EXPECT_EQ(SignedLinkKey(params, "10.0.0.1"), "v1");
}

TEST(SignedLink, HashComparison) {
  EXPECT_TRUE(SignedLinkHashEquals("abc=", "abc="));
  EXPECT_FALSE(SignedLinkHashEquals("abc=", "abc"));  // padding is part of the text
  EXPECT_FALSE(SignedLinkHashEquals("abc=", "abd="));
  EXPECT_FALSE(SignedLinkHashEquals("", "x"));
  SignedLinkParams params;
  params.server_time = "3/5/2024 5:04:09 PM";
  params.validminutes_text = "20";
  // MD5 of "keypw3/5/2024 5:04:09 PM20live/t", computed independently.
  EXPECT_EQ(SignedLinkExpectedHash("key", "pw", params, "live/t"), "C9WMY6kVUuXFNlKMtzKxHA==");
}

TEST(SignedLink, TimeParsing) {
  struct Case {
    const char* text;
    SignedLinkTimeParse result;
    const char* formatted;  // or the calendar error
  };
  const Case cases[] = {
      {"3/5/2024 5:04:09 PM", SignedLinkTimeParse::kOk, "2024-Mar-05 17:04:09"},
      {"03/05/2024 05:04:09 PM", SignedLinkTimeParse::kOk, "2024-Mar-05 17:04:09"},
      {"3/5/2024   5:04:09 PM", SignedLinkTimeParse::kOk, "2024-Mar-05 17:04:09"},
      {"3/5/2024 5:04:09 AM", SignedLinkTimeParse::kOk, "2024-Mar-05 05:04:09"},
      {"3/5/2024 12:00:00 AM", SignedLinkTimeParse::kOk, "2024-Mar-05 00:00:00"},
      {"3/5/2024 12:30:00 PM", SignedLinkTimeParse::kOk, "2024-Mar-05 12:30:00"},
      {"3/5/2024 1:00:00 PM", SignedLinkTimeParse::kOk, "2024-Mar-05 13:00:00"},
      {"3/5/2024 13:00:00 PM", SignedLinkTimeParse::kOk, "2024-Mar-06 01:00:00"},
      {"3/5/2024 0:90:61 AM", SignedLinkTimeParse::kOk, "2024-Mar-05 01:31:01"},  // a duration
      {"3/5/2024 12:00:00 pm", SignedLinkTimeParse::kOk, "2024-Mar-05 00:00:00"},  // only "PM" is PM
      {"2/29/2024 1:00:00 AM", SignedLinkTimeParse::kOk, "2024-Feb-29 01:00:00"},
      {"12/31/9999 11:59:59 PM", SignedLinkTimeParse::kOk, "9999-Dec-31 23:59:59"},
      {"3/5/2024 5:04 PM", SignedLinkTimeParse::kUnparsable, ""},
      {"3/5/2024 5:04:09", SignedLinkTimeParse::kUnparsable, ""},
      {"3/5 5:04:09 PM", SignedLinkTimeParse::kUnparsable, ""},
      {"0/5/2024 5:04:09 PM", SignedLinkTimeParse::kUnparsable, ""},
      {"3/x/2024 5:04:09 PM", SignedLinkTimeParse::kUnparsable, ""},
      {"3/5/2024 5:04:09 PM extra", SignedLinkTimeParse::kUnparsable, ""},
      {"13/5/2024 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Month number is out of range 1..12"},
      {"-1/5/2024 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Month number is out of range 1..12"},
      {"2/30/2024 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Day of month is not valid for year"},
      {"3/32/2024 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Day of month value is out of range 1..31"},
      {"3/5/1399 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Year is out of valid range: 1400..9999"},
      // Would pass as 4464 if it were cut to 16 bits.
      {"3/5/70000 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Year is out of valid range: 1400..9999"},
      {"3/5/99999999999 5:04:09 PM", SignedLinkTimeParse::kCalendar, "Year is out of valid range: 1400..9999"},
  };
  for (const Case& c : cases) {
    int64_t seconds = 0;
    std::string error;
    const SignedLinkTimeParse result = ParseSignedLinkTime(c.text, seconds, error);
    EXPECT_EQ(result, c.result) << c.text;
    if (result == SignedLinkTimeParse::kOk) {
      EXPECT_EQ(FormatSignedLinkTime(seconds), c.formatted) << c.text;
    } else if (result == SignedLinkTimeParse::kCalendar) {
      EXPECT_EQ(error, c.formatted) << c.text;
    }
  }
  int64_t seconds = 0;
  std::string error;
  ASSERT_EQ(ParseSignedLinkTime("3/5/2024 5:04:09 PM", seconds, error), SignedLinkTimeParse::kOk);
  EXPECT_EQ(seconds, 1709658249);
  // Hours are not range-checked: the largest hour still gives a number.
  ASSERT_EQ(ParseSignedLinkTime("1/1/2024 99999999999:0:0 PM", seconds, error), SignedLinkTimeParse::kOk);
  EXPECT_GT(seconds, int64_t{INT32_MAX} * 3000);
  EXPECT_FALSE(FormatSignedLinkTime(seconds).empty());
  EXPECT_FALSE(FormatSignedLinkTime(INT64_MIN).empty());
}

TEST(SignedLink, ValidSecondsSaturate) {
  EXPECT_EQ(SignedLinkValidSeconds(20), 1200);
  EXPECT_EQ(SignedLinkValidSeconds(0), 0);
  EXPECT_EQ(SignedLinkValidSeconds(-1), -60);
  EXPECT_EQ(SignedLinkValidSeconds(LONG_MAX), INT64_MAX);
  EXPECT_EQ(SignedLinkValidSeconds(LONG_MIN), INT64_MIN);
  EXPECT_EQ(SignedLinkValidSeconds(INT64_MAX / 60), INT64_MAX / 60 * 60);
}

TEST(SignedLink, ProtocolWords) {
  // The RtmpSettings names of the outputs, the older names rule files hold,
  // and THUMBNAIL; nothing else, in no other case.
  const struct {
    const char* word;
    int32_t type;  // -1: no type
  } cases[] = {
      {"HLS", SessionTypes::kHls},       {"HLS_MPEGTS", SessionTypes::kHls}, {"HLS_FMP4", SessionTypes::kHls},
      {"MPEG2TS", SessionTypes::kMpegTs}, {"MPEGTS", SessionTypes::kMpegTs}, {"DASH", SessionTypes::kDash},
      {"ICECAST", SessionTypes::kIcecast}, {"KWIQ", SessionTypes::kKwiq},    {"RTMP", SessionTypes::kRtmp},
      {"RTSP", SessionTypes::kRtsp},     {"HDS", SessionTypes::kHds},        {"SAN", SessionTypes::kHds},
      {"SMOOTH", SessionTypes::kSmooth}, {"PD", SessionTypes::kPd},          {"SRT", SessionTypes::kSrt},
      {"THUMBNAIL", SessionTypes::kThumbnail}, {"BOGUS", -1},               {"hls", -1},
      {"", -1},                          {"WHIP", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignedLinkWordTypes(c.word), c.type < 0 ? 0u : 1u << c.type) << c.word;
  }
}

}  // namespace
