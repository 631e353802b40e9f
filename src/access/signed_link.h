#pragma once
// The "qorAuthSign" link parameter a customer's web site adds to a player
// link: percent-encoded Base64 of "server_time=..&hash_value=..&validminutes=.."
// with optional "strm_len", "id" and "checkip". The hash is
// Base64(MD5(key + password + server_time + validminutes + stream prefix)).
// Everything here is stateless, so the hotlink protection, the fuzz target
// and the tests share one reading of the link.
#include <cstdint>
#include <string>
#include <string_view>

// Longest decoded link text accepted; a longer one counts as no link.
inline constexpr size_t kSignedLinkMaxText = 512;

// What the decoded link carries. Absent numbers are -1.
struct SignedLinkParams {
  bool has_server_time = false;
  bool has_hash_value = false;
  bool has_validminutes = false;
  bool has_id = false;
  std::string server_time;
  std::string hash_value;
  std::string validminutes_text;
  std::string id;
  // strtol readings: leading blanks, a sign, digits; unreadable gives 0.
  long validminutes = -1;
  long strm_len = -1;
  // Only the exact text "true" counts.
  bool checkip = false;
};

enum class SignedLinkParse {
  kEmpty,       // no parameter, or it did not decode to anything
  kTooLong,     // decoded text longer than kSignedLinkMaxText
  kWrongCount,  // not 3 to 6 name=value pairs
  kParsed,
};

// Decodes the raw (still percent-encoded) parameter. signature_text
// receives the percent-decoded text (what log lines show); params is
// filled only for kParsed.
SignedLinkParse ParseSignedLink(std::string_view raw, std::string& signature_text, SignedLinkParams& params);

// The key the web site signs: the client address without an id, the id
// alone, or the address followed by the id with checkip.
std::string SignedLinkKey(const SignedLinkParams& params, const std::string& client_ip);

// Base64 of the MD5 of key, password, server_time, validminutes and prefix.
std::string SignedLinkExpectedHash(const std::string& key, const std::string& password,
                                   const SignedLinkParams& params, std::string_view prefix);

// Constant-time comparison: the hash is a secret derived from the
// password, and a byte-wise early exit would leak how much of a guess was
// right. Different lengths never match.
bool SignedLinkHashEquals(std::string_view expected, std::string_view given);

// The session types (bit 1 << type) a word of a rule's "Protocols" signs:
// the RtmpSettings names of the same outputs ("HLS", "HLS_MPEGTS" and
// "HLS_FMP4" each sign every HLS list and segment; "MPEG2TS" the continuous
// TS; "DASH", "RTMP", "RTSP", "ICECAST", "KWIQ", "HDS", "SMOOTH"), the
// names older rule files hold ("MPEGTS", "SAN"), "PD" and "SRT", and
// "THUMBNAIL" for live and DVR thumbnails. 0 for any other word.
uint32_t SignedLinkWordTypes(std::string_view word);

// Every word SignedLinkWordTypes takes, for messages.
const char* SignedLinkWordList();

enum class SignedLinkTimeParse {
  kOk,
  kUnparsable,  // not "M/D/Y h:m:s AM|PM" in three fields each, or a zero date field
  kCalendar,    // month, day or year outside the calendar (error text given)
};

// "3/5/2024 5:04:09 PM" (UTC) as seconds since 1970. Hours, minutes and
// seconds are not range-checked: they add up as a duration. 12 AM is
// midnight, 12 PM noon, and PM adds 12 to every other hour.
SignedLinkTimeParse ParseSignedLinkTime(const std::string& text, int64_t& seconds, std::string& error);

// "2024-Mar-05 17:04:09" for seconds since 1970.
std::string FormatSignedLinkTime(int64_t seconds);

// minutes * 60, saturating at the limits of int64_t: a link may claim any
// number of minutes.
int64_t SignedLinkValidSeconds(long minutes);
