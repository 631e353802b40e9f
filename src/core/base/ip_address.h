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

}  // namespace Utils
