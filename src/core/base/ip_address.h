#pragma once
// IPv4 address texts and masks, and host name resolution. The resolvers
// log their failures at error level; the rest only report by their result.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// "a.b.c.d" in host byte order; 0 unless the text starts with four decimal
// octets of 0..255 separated by dots.
uint32_t ParseIpv4(const std::string& text);

// The n highest bits set; n <= 0 gives 0, n >= 32 all ones.
uint32_t PrefixMask(int32_t n);

// Dotted text of an address in network byte order.
std::string Ipv4ToString(uint32_t address);

// Appends up to maximum IPv4 addresses (network byte order) of host, in the
// resolver's order; the list is not cleared. False (logged) when the name
// does not resolve.
bool ResolveHostIpv4(const std::string& host, std::vector<uint32_t>& addresses, size_t maximum);

// The first address of any family that the resolver gives for host (port
// 0). False with the resolver's code in code when there is none; nothing
// is logged.
bool ResolveFirstAddress(const std::string& host, sockaddr_storage& address, socklen_t& length, int& code);

// Fills the address field of ipv4 or of ipv6 (family and port stay the
// caller's) from a numeric text or, unless numeric_only, a name; is_ipv4
// tells which. IPv6 only when enable_ipv6 is on.
bool ResolveIpAddress(const std::string& host, bool numeric_only, sockaddr_in& ipv4, sockaddr_in6& ipv6,
                      bool& is_ipv4);

// The canonical text of a numeric IPv4 or IPv6 address (as inet_ntop
// writes it; an IPv4-mapped IPv6 address as its dotted IPv4 form, the form
// peer addresses are shown in), so that two spellings of one address
// compare equal. False for anything that is not an address literal.
bool NormalizeIpAddress(std::string_view text, std::string& normalized);

// Listen addresses: the one reading of every setting that names where a
// listener binds (listen_interfaces, management_listen_interfaces, the
// "interfaces" of the RTMP, RTSP and Icecast sections, SRT listeners). A
// listener binds exactly what was written, never the wildcard in place of
// a word it does not know.
//
// The forms a listener binds: "*" (every address: IPv4, or both families
// where IPv6 is on), "0.0.0.0" (every IPv4 address), "::" (every IPv6
// address), one IPv4 address, one IPv6 address (canonical text, no
// brackets, a "%zone" kept). ReadListenAddress appends the forms word
// stands for: "localhost" is 127.0.0.1 and ::1, "[IPv6]" the address
// inside. Anything else (a host name, "0", two words with a blank between
// them) is false with problem saying why, nothing appended.
bool ReadListenAddress(std::string_view word, std::vector<std::string>& addresses, std::string& problem);
// A comma-separated list of ReadListenAddress words, blanks trimmed and
// empty items dropped. Repeats and the addresses a wildcard of the list
// already takes (IsListenAddressCovered) are left out, so that the
// listeners of one port never collide. False at the first word refused.
bool ReadListenAddressList(std::string_view text, std::vector<std::string>& addresses, std::string& problem);
// A wildcard of others other than address itself takes address's
// connections too: "*" takes every address, "0.0.0.0" the IPv4 ones, "::"
// the IPv6 ones.
bool IsListenAddressCovered(const std::string& address, const std::vector<std::string>& others);
// 127.0.0.0/8 or ::1, in a form ReadListenAddress gives.
bool IsLoopbackListenAddress(std::string_view address);
// The forms ReadListenAddress takes, for refusals.
inline constexpr char kListenAddressForms[] =
    "an IPv4 or IPv6 address, [IPv6], localhost, 0.0.0.0, :: or *; several comma-separated";

}  // namespace Utils
