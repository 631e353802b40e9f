#include "rtsp/rtsp_parser.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "core/base/digest.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "rtsp/rtp_receive_session.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimChars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view TrimSpaces(std::string_view text) { return TrimChars(text, " "); }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Leading decimal digits, saturating at INT32_MAX; 0 without digits.
int32_t LeadingDecimal(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// A line for the log: bounded and printable, credentials masked, so hostile
// input can neither flood the log nor make it binary.
std::string ForLog(std::string_view line) { return Utils::EscapeLogBytes(Utils::MaskUrlSecrets(line)); }

// One line ending in LF: the text before it, without one CR; taken counts
// CR and LF. False while no LF is present.
bool ReadLine(const uint8_t* data, size_t n, std::string_view& line, size_t& taken) {
  const void* lf = std::memchr(data, '\n', n);
  if (!lf) return false;
  size_t end = static_cast<const uint8_t*>(lf) - data;
  taken = end + 1;
  if (end > 0 && data[end - 1] == '\r') --end;
  line = std::string_view(reinterpret_cast<const char*>(data), end);
  return true;
}

// Splits at whitespace runs; false when the text starts or ends with
// whitespace.
bool SplitWords(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  if (text.empty() || IsSpace(text.front()) || IsSpace(text.back())) return false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    while (j < text.size() && IsSpace(text[j])) ++j;
    i = j;
  }
  return true;
}

// "<prefix>\s+(\d\d\d)\s+(.+)" where the prefix was matched by the caller.
bool ParseStatusRest(std::string_view rest, uint32_t& status, std::string& reason) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (i == 0 || rest.size() < i + 3) return false;
  if (!IsDigit(rest[i]) || !IsDigit(rest[i + 1]) || !IsDigit(rest[i + 2])) return false;
  const uint32_t code = (rest[i] - '0') * 100 + (rest[i + 1] - '0') * 10 + (rest[i + 2] - '0');
  size_t j = i + 3;
  size_t k = j;
  while (k < rest.size() && IsSpace(rest[k])) ++k;
  if (k == j) return false;
  if (k == rest.size()) {
    // (.+) takes the last of the spaces.
    if (k - j < 2) return false;
    k = rest.size() - 1;
  }
  status = code;
  reason.assign(rest.substr(k));
  return true;
}

bool IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); });
}

// A Content-Length of digits only (RFC 9112 6.3), at most limit; false for
// a sign, a letter, an empty value or a larger number.
bool ParseContentLength(std::string_view text, size_t limit, size_t& out) {
  if (!IsAllDigits(text)) return false;
  size_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > limit) return false;
  }
  out = value;
  return true;
}

}  // namespace

RTSPParser::RTSPParser(bool lenient) : lenient_(lenient) {}

void RTSPParser::ResetMessage() {
  complete_ = false;
  refusal_ = Refusal::kNone;
  otherVersion_ = false;
  repeatedCseq_ = false;
  headBytes_ = 0;
  status_ = 0;
  reason_.clear();
  headers_.clear();
  content_length_ = 0;
  content_type_.clear();
  tracks_.clear();
}

std::string RTSPParser::GetHeader(const std::string& name, const std::string& key) const {
  auto header = headers_.find(name);
  if (header == headers_.end()) return {};
  auto value = header->second.find(key);
  return value == header->second.end() ? std::string() : value->second;
}

void RTSPParser::SetStreamName(const std::string& app, const std::string& stream) { name_ = app + "/" + stream; }

bool RTSPParser::ParseRange(std::string_view text, int& first, int& second) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
    size_t j = i;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j + 1 < text.size() && text[j] == '-' && IsDigit(text[j + 1])) {
      size_t k = j + 1;
      while (k < text.size() && IsDigit(text[k])) ++k;
      // A signed 32-bit conversion of an overlong number.
      auto convert = [](std::string_view digits) {
        uint32_t v = 0;
        for (char c : digits) v = v * 10u + static_cast<uint32_t>(c - '0');
        return static_cast<int>(v);
      };
      first = convert(text.substr(i, j - i));
      second = convert(text.substr(j + 1, k - j - 1));
      return true;
    }
  }
  return false;
}

void RTSPParser::SplitParameters(std::string_view value, std::map<std::string, std::string>& out) {
  bool first = true;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    const size_t eq = item.find('=');
    if (first && eq == std::string_view::npos) {
      out[""] = std::string(TrimChars(item, " \t\r\n"));
    } else {
      std::string_view key = TrimSpaces(item.substr(0, eq));
      if (!key.empty()) {
        out[Upper(key)] = eq == std::string_view::npos ? std::string() : std::string(TrimSpaces(item.substr(eq + 1)));
      }
    }
    first = false;
    if (end == value.size()) break;
    start = end + 1;
  }
}

bool RTSPParser::ParseHeaderLine(std::string_view line) {
  // "(\S+):\s*(.*)": the longest non-space run at the start that a colon
  // follows directly.
  size_t run = 0;
  while (run < line.size() && !IsSpace(line[run])) ++run;
  const size_t colon = line.substr(0, run).rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = TrimSpaces(line.substr(0, colon));
  std::string_view value = TrimSpaces(line.substr(colon + 1));
  // \s* may leave tabs: the value keeps what the trim of spaces leaves.
  while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);

  if (EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "WWW-Authenticate")) {
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || space + 1 >= value.size()) return false;
    std::string_view scheme = value.substr(0, space);
    if (!EqualsNoCase(scheme, "Digest") && !EqualsNoCase(scheme, "Basic")) return true;
    auto& inner = headers_[Upper(std::string(name) + "-" + std::string(scheme))];
    inner[""] = std::string(scheme);
    std::string_view rest = value.substr(space + 1);
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = rest.find(',', start);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view item = rest.substr(start, end - start);
      const size_t eq = item.find('=');
      std::string_view key = TrimSpaces(item.substr(0, eq));
      if (!key.empty()) {
        inner[Upper(key)] =
            eq == std::string_view::npos ? std::string() : std::string(TrimChars(item.substr(eq + 1), " \""));
      }
      if (end == rest.size()) break;
      start = end + 1;
    }
    return true;
  }
  std::string upper = Upper(name);
  if (upper == "CSEQ" && headers_.count(upper) != 0) repeatedCseq_ = true;
  if (upper == "CONTENT-BASE") {
    headers_[upper][""] = std::string(value);
    return true;
  }
  // A list of transports (RFC 2326 12.39) is the client's order of
  // preference: the first one is judged alone, so that the parameters of
  // the others do not mix into it.
  if (upper == "TRANSPORT") value = value.substr(0, value.find(','));
  auto& inner = headers_[upper];
  inner.clear();
  SplitParameters(value, inner);
  return true;
}

void RTSPParser::ParseSdp(std::string_view body, std::vector<SdpMediaTrack>& tracks) {
  // Attributes belong to the media section they stand in: none before the
  // first m= line, none in a section whose m= line made no track.
  bool in_track = false;
  while (!body.empty()) {
    std::string_view line;
    size_t taken = 0;
    if (!ReadLine(reinterpret_cast<const uint8_t*>(body.data()), body.size(), line, taken)) {
      line = body;
      taken = body.size();
    }
    body.remove_prefix(taken);

    if (line.starts_with("m=")) {
      in_track = false;
      // "m=<media> <port>[/<count>] <profile> <format> [<format>...]": the
      // track takes the first format.
      std::string_view rest = line.substr(2);
      if (rest.empty() || IsSpace(rest.front())) continue;
      // \D* may end in spaces, so split the leading four words by hand.
      std::vector<std::string_view> parts;
      size_t i = 0;
      for (int w = 0; w < 4 && i < rest.size(); ++w) {
        size_t j = i;
        if (w == 3) {
          while (j < rest.size() && IsDigit(rest[j])) ++j;
        } else {
          while (j < rest.size() && !IsSpace(rest[j])) ++j;
        }
        parts.push_back(rest.substr(i, j - i));
        i = j;
        if (w < 3) {
          size_t k = i;
          while (k < rest.size() && IsSpace(rest[k])) ++k;
          if (k == i) break;
          i = k;
        }
      }
      if (parts.size() != 4 || parts[3].empty()) continue;
      if (i < rest.size() && !IsSpace(rest[i])) continue;
      std::string_view port = parts[1];
      const size_t slash = port.find('/');
      if (slash == std::string_view::npos ? !IsAllDigits(port)
                                          : !IsAllDigits(port.substr(0, slash)) || !IsAllDigits(port.substr(slash + 1))) {
        continue;
      }
      SdpMediaTrack track;
      track.media = std::string(parts[0]);
      if (parts[2] == "RTP/AVP") {
        track.transport = 1;
      } else if (parts[2] == "RTP/AVP/UDP") {
        track.transport = 2;
      } else if (parts[2] == "RTP/AVP/TCP") {
        track.transport = 3;
      }
      track.format = LeadingDecimal(parts[3]);
      tracks.push_back(std::move(track));
      in_track = true;
      continue;
    }
    if (line.starts_with("a=control:")) {
      std::string_view value = line.substr(10);
      if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) { return IsSpace(c); })) continue;
      if (in_track) tracks.back().control = std::string(value);
      continue;
    }
    if (line.starts_with("a=rtpmap:")) {
      // "a=rtpmap:(\d+) ([^\/]+)\/([^\/]+)\/?([^\/]+)?"
      std::string_view rest = line.substr(9);
      size_t i = 0;
      while (i < rest.size() && IsDigit(rest[i])) ++i;
      if (i == 0 || i >= rest.size() || rest[i] != ' ') continue;
      std::string_view pt = rest.substr(0, i);
      std::string_view encoding = rest.substr(i + 1);
      const size_t s1 = encoding.find('/');
      if (s1 == 0 || s1 == std::string_view::npos) continue;
      std::string_view name = encoding.substr(0, s1);
      std::string_view after = encoding.substr(s1 + 1);
      const size_t s2 = after.find('/');
      std::string_view clock = after.substr(0, s2);
      std::string_view channels = s2 == std::string_view::npos ? std::string_view() : after.substr(s2 + 1);
      if (clock.empty() || channels.find('/') != std::string_view::npos) continue;
      if (!in_track) continue;
      SdpMediaTrack& track = tracks.back();
      if (LeadingDecimal(pt) != track.format) continue;
      track.payload_type = static_cast<uint8_t>(LeadingDecimal(pt) & 0xFF);
      track.encoding = std::string(name);
      track.clock_rate = LeadingDecimal(clock);
      track.channels = LeadingDecimal(channels);
      continue;
    }
    if (line.starts_with("a=fmtp:")) {
      std::string_view rest = line.substr(7);
      size_t i = 0;
      while (i < rest.size() && IsDigit(rest[i])) ++i;
      if (i == 0 || i >= rest.size() || rest[i] != ' ') continue;
      if (!in_track || LeadingDecimal(rest.substr(0, i)) != tracks.back().format) continue;
      auto& params = tracks.back().format_parameters;
      params.clear();
      SplitParameters(rest.substr(i + 1), params);
      continue;
    }
  }
}

int RTSPParser::ParseInterleaved(const InterleavedKindMap& kinds, const InterleavedSessionMap& sessions,
                                 const uint8_t* data, size_t n, size_t& used) {
  used = 0;
  if (n < 4) return 0;
  const int channel = data[1];
  const size_t length = (static_cast<size_t>(data[2]) << 8) | data[3];
  if (n - 4 < length) return 0;
  used = length + 4;
  auto kind = kinds.find(channel);
  if (kind == kinds.end()) return 0;
  auto session = sessions.find(channel);
  if (session == sessions.end() || session->second == nullptr) {
    LogError("unable to get stream info channel=%d stream=[%s]", channel, name_.c_str());
    return 0;
  }
  const uint8_t* payload = data + 4;
  if (kind->second == kInterleavedRtp) {
    const uint32_t result = session->second->ProcessRtp(payload, static_cast<uint32_t>(length));
    if (result != 0) LogError("parse_rtp returns %u stream=[%s]", result, name_.c_str());
    return static_cast<int>(result);
  }
  if (kind->second == kInterleavedRtcp) {
    const uint32_t result = session->second->ProcessRtcp(payload, static_cast<uint32_t>(length));
    if (result != 0) LogError("parse_rtcp returns %u stream=[%s]", result, name_.c_str());
    return static_cast<int>(result);
  }
  LogError("unknown stream type=%d stream=[%s]", kind->second, name_.c_str());
  return 0;
}

int RTSPParser::Refuse(Refusal why, const char* what) {
  LogError("%s too large for [%s]", what, name_.c_str());
  state_ = State::kStart;
  refusal_ = why;
  return 1;
}

int RTSPParser::Parse(const InterleavedKindMap& kinds, const InterleavedSessionMap& sessions, const uint8_t* data,
                      size_t length, size_t& consumed) {
  consumed = 0;
  while (consumed < length) {
    const uint8_t* p = data + consumed;
    const size_t n = length - consumed;
    switch (state_) {
      case State::kStart: {
        if (complete_) ResetMessage();
        if (n < 4) return 0;
        if (p[0] == '$') {
          size_t used = 0;
          const int result = ParseInterleaved(kinds, sessions, p, n, used);
          if (result != 0) {
            LogError("rtp_parse_interleaved returns %d, stream=[%s]", result, name_.c_str());
            if (!lenient_) return result;
            used = 1;
          }
          if (used == 0) return 0;
          consumed += used;
          break;
        }
        if (std::memcmp(p, "RTSP", 4) == 0) {
          state_ = State::kRtspStatusLine;
        } else if (std::memcmp(p, "HTTP", 4) == 0) {
          state_ = State::kHttpStatusLine;
        } else if (lenient_) {
          consumed += 1;
        } else {
          state_ = State::kRequestLine;
        }
        break;
      }
      case State::kRequestLine:
      case State::kRtspStatusLine:
      case State::kHttpStatusLine: {
        std::string_view line;
        size_t taken = 0;
        if (!ReadLine(p, n, line, taken)) {
          if (!lenient_ && n > kMaxLine) return Refuse(Refusal::kTooLarge, "first line");
          return 0;
        }
        if (!lenient_ && taken > kMaxLine) return Refuse(Refusal::kTooLarge, "first line");
        consumed += taken;
        headBytes_ = taken;
        bool ok = false;
        if (state_ == State::kRequestLine) {
          std::vector<std::string_view> words;
          // "RTSP/<digit>.<digit>": another version than 1.0 is read as
          // one (the framing is the same) so that it can be answered.
          if (SplitWords(line, words) && words.size() == 3 && words[2].size() == 8 &&
              words[2].substr(0, 5) == "RTSP/" && IsDigit(words[2][5]) && words[2][6] == '.' &&
              IsDigit(words[2][7])) {
            method_ = std::string(words[0]);
            url_ = std::string(words[1]);
            otherVersion_ = words[2] != "RTSP/1.0";
            ok = true;
          }
        } else if (state_ == State::kRtspStatusLine) {
          ok = line.size() > 8 && line.substr(0, 6) == "RTSP/1" && line[7] == '0' &&
               ParseStatusRest(line.substr(8), status_, reason_);
        } else {
          ok = line.size() > 8 && line.substr(0, 7) == "HTTP/1." && IsDigit(line[7]) &&
               ParseStatusRest(line.substr(8), status_, reason_);
        }
        if (!ok) {
          LogError(state_ == State::kRequestLine ? "unable to parse request line for [%s]: %s"
                                                 : "unable to parse status line for [%s]: %s",
                   name_.c_str(), ForLog(line).c_str());
          state_ = State::kStart;
          refusal_ = Refusal::kMalformedLine;
          return 1;
        }
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        std::string_view line;
        size_t taken = 0;
        if (!ReadLine(p, n, line, taken)) {
          if (!lenient_ && (n > kMaxLine || headBytes_ + n > kMaxHead)) return Refuse(Refusal::kTooLarge, "header");
          return 0;
        }
        if (!lenient_ && (taken > kMaxLine || headBytes_ + taken > kMaxHead)) {
          return Refuse(Refusal::kTooLarge, "header");
        }
        consumed += taken;
        headBytes_ += taken;
        if (!line.empty()) {
          if (!ParseHeaderLine(line)) {
            LogError("unable to parse header line for [%s]: %s", name_.c_str(), ForLog(line).c_str());
            state_ = State::kStart;
            refusal_ = Refusal::kMalformedLine;
            return 1;
          }
          break;
        }
        content_type_ = GetHeader("CONTENT-TYPE", "");
        if (EqualsNoCase(content_type_, "application/x-rtsp-tunnelled")) {
          complete_ = true;
          state_ = State::kStart;
          return 0;
        }
        if (lenient_) {
          content_length_ = LeadingDecimal(GetHeader("CONTENT-LENGTH", ""));
        } else if (headers_.count("CONTENT-LENGTH") != 0) {
          // Framing a strict peer cannot get wrong: a length that is not a
          // plain number, or one beyond any description, loses the message
          // boundaries, so nothing after it can be read.
          const std::string text = GetHeader("CONTENT-LENGTH", "");
          size_t value = 0;
          if (!ParseContentLength(text, kMaxBody, value)) {
            LogError("bad Content-Length '%s' for [%s]", ForLog(text).c_str(), name_.c_str());
            state_ = State::kStart;
            refusal_ = Refusal::kBadContentLength;
            return 1;
          }
          content_length_ = static_cast<int32_t>(value);
        } else {
          content_length_ = 0;
        }
        if (content_length_ > 0) {
          state_ = State::kBody;
        } else if (content_type_.empty()) {
          complete_ = true;
          state_ = State::kStart;
          return 0;
        } else {
          state_ = State::kBodyToBlankLine;
        }
        break;
      }
      case State::kBody: {
        const size_t need = static_cast<size_t>(content_length_);
        if (n < need) return 0;
        consumed += need;
        complete_ = true;
        content_type_ = GetHeader("CONTENT-TYPE", "");
        if (content_type_ == "application/sdp") {
          ParseSdp(std::string_view(reinterpret_cast<const char*>(p), need), tracks_);
        }
        state_ = State::kStart;
        return 0;
      }
      case State::kBodyToBlankLine: {
        static constexpr std::string_view kBlank = "\r\n\r\n";
        std::string_view text(reinterpret_cast<const char*>(p), n);
        const size_t at = text.find(kBlank);
        if (at == std::string_view::npos) {
          if (!lenient_ && n > kMaxBody) return Refuse(Refusal::kTooLarge, "body");
          return 0;
        }
        content_length_ = static_cast<int32_t>(std::min<size_t>(at + kBlank.size(), INT32_MAX));
        state_ = State::kBody;
        break;
      }
    }
  }
  return 0;
}

std::string MakeDigestResponse(const std::string& realm, const std::string& user, const std::string& password,
                               const std::string& nonce, const std::string& method, const std::string& uri) {
  char ha1[33];
  char ha2[33];
  char response[33];
  Utils::Md5HexToBuffer((user + ":" + realm + ":" + password).c_str(), ha1);
  Utils::Md5HexToBuffer((method + ":" + uri).c_str(), ha2);
  Utils::Md5HexToBuffer((std::string(ha1) + ":" + nonce + ":" + ha2).c_str(), response);
  return response;
}

bool IsGetParameterSupported(const RTSPParser& parser) {
  const std::string value = parser.GetHeader("PUBLIC", "");
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    if (EqualsNoCase(TrimChars(std::string_view(value).substr(start, end - start), " \t\r\n"), "GET_PARAMETER")) {
      return true;
    }
    if (end == value.size()) break;
    start = end + 1;
  }
  return false;
}
