#include "access/signed_link.h"

#include <openssl/crypto.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <vector>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/session_types.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"

namespace {

constexpr size_t kMinPairs = 3;
constexpr size_t kMaxPairs = 6;

long ReadLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// A date or time field: leading zeros dropped, then a decimal integer by
// stream extraction (nothing readable gives 0, overflow the limit).
int32_t ReadField(const std::string& field) {
  std::istringstream in(Utils::TrimLeft(field, "0"));
  int32_t value = 0;
  in >> value;
  return value;
}

// Out of the calendar's 16-bit constructors' reach: 0 is rejected by each of
// them with its own error text, where a truncated value might pass.
unsigned short CalendarField(int32_t value) {
  return value < 0 || value > std::numeric_limits<unsigned short>::max() ? 0 : static_cast<unsigned short>(value);
}

}  // namespace

SignedLinkParse ParseSignedLink(std::string_view raw, std::string& signature_text, SignedLinkParams& params) {
  params = SignedLinkParams();
  signature_text = PercentDecode(raw);
  if (signature_text.empty()) return SignedLinkParse::kEmpty;
  const std::string decoded = Utils::Base64DecodeShort(signature_text);
  if (decoded.size() > kSignedLinkMaxText) return SignedLinkParse::kTooLong;
  if (decoded.empty()) return SignedLinkParse::kEmpty;
  std::vector<std::string> pairs;
  Utils::Split(decoded, '&', pairs, false);
  if (pairs.size() < kMinPairs || pairs.size() > kMaxPairs) return SignedLinkParse::kWrongCount;
  std::string strm_len;
  std::string checkip;
  bool has_strm_len = false;
  for (const std::string& pair : pairs) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 >= pair.size()) continue;
    const std::string_view name(pair.data(), equals);
    std::string value = pair.substr(equals + 1);
    if (name == "server_time") {
      params.server_time = std::move(value);
      params.has_server_time = true;
    } else if (name == "hash_value") {
      params.hash_value = std::move(value);
      params.has_hash_value = true;
    } else if (name == "validminutes") {
      params.validminutes_text = std::move(value);
      params.has_validminutes = true;
    } else if (name == "strm_len") {
      strm_len = std::move(value);
      has_strm_len = true;
    } else if (name == "id") {
      params.id = std::move(value);
      params.has_id = true;
    } else if (name == "checkip") {
      checkip = std::move(value);
    }
  }
  if (params.has_validminutes) params.validminutes = ReadLong(params.validminutes_text);
  if (has_strm_len) params.strm_len = ReadLong(strm_len);
  params.checkip = checkip == "true";
  return SignedLinkParse::kParsed;
}

std::string SignedLinkKey(const SignedLinkParams& params, const std::string& client_ip) {
  if (!params.has_id) return client_ip;
  return params.checkip ? client_ip + params.id : params.id;
}

std::string SignedLinkExpectedHash(const std::string& key, const std::string& password,
                                   const SignedLinkParams& params, std::string_view prefix) {
  std::string text;
  text.reserve(key.size() + password.size() + params.server_time.size() + params.validminutes_text.size() +
               prefix.size());
  text.append(key).append(password).append(params.server_time).append(params.validminutes_text).append(prefix);
  return Utils::Md5Base64(text);
}

bool SignedLinkHashEquals(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

namespace {

struct SignedLinkWord {
  std::string_view word;
  int32_t type;
};

constexpr SignedLinkWord kSignedLinkWords[] = {
    {"HLS", SessionTypes::kHls},         {"HLS_MPEGTS", SessionTypes::kHls},  {"HLS_FMP4", SessionTypes::kHls},
    {"DASH", SessionTypes::kDash},       {"MPEG2TS", SessionTypes::kMpegTs},  {"MPEGTS", SessionTypes::kMpegTs},
    {"ICECAST", SessionTypes::kIcecast}, {"KWIQ", SessionTypes::kKwiq},       {"RTMP", SessionTypes::kRtmp},
    {"RTSP", SessionTypes::kRtsp},       {"HDS", SessionTypes::kHds},         {"SAN", SessionTypes::kHds},
    {"SMOOTH", SessionTypes::kSmooth},   {"PD", SessionTypes::kPd},           {"SRT", SessionTypes::kSrt},
    {"THUMBNAIL", SessionTypes::kThumbnail},
};

}  // namespace

uint32_t SignedLinkWordTypes(std::string_view word) {
  for (const SignedLinkWord& known : kSignedLinkWords) {
    if (known.word == word) return 1u << known.type;
  }
  return 0;
}

const char* SignedLinkWordList() {
  return "HLS, HLS_MPEGTS, HLS_FMP4, DASH, MPEG2TS, ICECAST, KWIQ, RTMP, RTSP, HDS, SMOOTH, PD, SRT, THUMBNAIL; "
         "MPEGTS and SAN as older names";
}

SignedLinkTimeParse ParseSignedLinkTime(const std::string& text, int64_t& seconds, std::string& error) {
  std::vector<std::string> fields;
  Utils::Split(text, ' ', fields, false);
  if (fields.size() != 3) return SignedLinkTimeParse::kUnparsable;
  std::vector<std::string> date;
  std::vector<std::string> time;
  Utils::Split(fields[0], '/', date, false);
  Utils::Split(fields[1], ':', time, false);
  if (date.size() != 3 || time.size() != 3) return SignedLinkTimeParse::kUnparsable;
  const int32_t month = ReadField(date[0]);
  const int32_t day = ReadField(date[1]);
  const int32_t year = ReadField(date[2]);
  if (month == 0 || day == 0 || year == 0) return SignedLinkTimeParse::kUnparsable;
  int64_t hour = ReadField(time[0]);
  const int64_t minute = ReadField(time[1]);
  const int64_t second = ReadField(time[2]);
  if (fields[2] == "PM") {
    if (hour != 12) hour += 12;
  } else if (hour == 12) {
    hour = 0;
  }
  int64_t days = 0;
  try {
    // Built field by field so the first bad field names the error.
    const boost::gregorian::greg_month m(CalendarField(month));
    const boost::gregorian::greg_day d(CalendarField(day));
    const boost::gregorian::greg_year y(CalendarField(year));
    const boost::gregorian::date date_value(y, m, d);
    days = (date_value - boost::gregorian::date(1970, 1, 1)).days();
  } catch (const std::exception& e) {
    error = e.what();
    return SignedLinkTimeParse::kCalendar;
  }
  // Each term is within 2^31 * 3600: the sum cannot overflow.
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return SignedLinkTimeParse::kOk;
}

std::string FormatSignedLinkTime(int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor division keeps times before 1970 on the right day.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Far outside any real clock (hours are not range-checked): clamp to
  // what the calendar can show rather than wrap.
  constexpr int64_t kDayLimit = 11000000;  // about the year 32000
  if (days > kDayLimit) days = kDayLimit;
  if (days < -kDayLimit) days = -kDayLimit;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%s-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

int64_t SignedLinkValidSeconds(long minutes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t value = minutes;
  if (value > kMax / 60) return kMax;
  if (value < kMin / 60) return kMin;
  return value * 60;
}
