#pragma once
// What log lines may show of texts that came from outside: URLs and stream
// ids with their credentials masked, and peers' bytes made printable. Every
// line that carries a request target, a management URL or a stream id goes
// through MaskUrlSecrets, so a secret masked in one line is masked in all.
#include <cstddef>
#include <string>
#include <string_view>

namespace Utils {

// The text with the userinfo of a "scheme://user:password@host" URL and the
// values of the credential parameters (hash, token, password, passphrase,
// srtauth, rtspauth, rtmpauth, whipauth, sign, publishsign, whipsign,
// response) replaced by
// "***", "=" and its percent-encoded form "%3D" alike; names compared
// without regard to case. A name counts wherever it stands, as the readers
// of URL parameters find it ("xhash=" is read as "hash="). A value ends at
// "&", a blank or a line end, and at "%26" after "%3D".
std::string MaskUrlSecrets(std::string_view text);

// The longest run of peer bytes a log line shows (before escaping).
constexpr size_t kLogBytesLimit = 200;

// Bytes a peer sent, for a log line: printable ASCII kept (a backslash
// doubled), every other byte as "\xNN", and anything past limit bytes cut,
// with "...(N bytes)" naming the whole length.
std::string EscapeLogBytes(std::string_view bytes, size_t limit = kLogBytesLimit);

}  // namespace Utils
