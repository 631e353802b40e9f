#pragma once
// Thin, logging helpers over the socket calls that every network part uses.
// Every socket is non-blocking and close-on-exec; descriptors are ints, -1
// for none. Nothing here throws: failures are logged and returned.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/socket_errors.h"

namespace OS {
class ISelector;
}

// Socket options; each logs its failure.
bool SetNonBlocking(int fd);
void SetReuseAddress(int fd);
// IPV6_V6ONLY: with only false an IPv6 socket serves IPv4 peers too (dual
// stack).
void SetIpv6Only(int fd, bool only = false);
// SO_RCVBUF = udp_so_receive_buffer.
bool SetUdpReceiveBufferSize(int fd);
// SO_SNDBUF = udp_so_send_buffer; the default (negative, not set) keeps the
// system's size and gives true.
bool SetUdpSendBufferSize(int fd);
// Sends each write at once instead of holding a short tail back until the
// peer acknowledges what went before (Nagle). An answer's last segment would
// otherwise wait for the viewer's acknowledgement, at worst its delayed one;
// writes that must travel together say so with MSG_MORE.
bool SetTcpNoDelay(int fd);
// The descriptor is a socket.
bool IsSocket(int fd);

// An outgoing IPv4 TCP connection to host (dotted text, or up to 5
// resolved addresses tried in order). The descriptor of a socket whose
// connect is under way or already done, or -1. The caller registers it for
// writing and reads its SO_ERROR when it becomes writable.
int ConnectTcp(const std::string& host, uint16_t port);

// Where a listener binds: one address of the forms Utils::ReadListenAddress
// gives ("[::1]" read as "::1"). "" and "*" are every address, both
// families in one dual-stack socket when enable_ipv6 is set, else IPv4; an
// IPv6 address (":: " too) is bound IPv6-only; an IPv4 address as IPv4.
// Anything else, "localhost" (two addresses) included, is false with
// failure saying why: a word that is no address never means every one.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool dual_stack = false;  // IPv6 any-address serving IPv4 peers too
};
bool ListenSocketAddress(const std::string& interface, uint16_t port, bool enable_ipv6, ListenAddress& out,
                         std::string& failure);
// A close-on-exec stream socket of address's family with SO_REUSEADDR and,
// for IPv6, IPV6_V6ONLY as address says; -1 (errno set) on failure.
int OpenListenSocket(const ListenAddress& address);

// A listening socket on interface:port (ListenSocketAddress) registered in
// selector for reading, or -1. A failure is logged at
// error level with the errno text; with failure given it is stored there
// instead ("bind: Address already in use") and logged at debug level, for
// a caller that says itself what the listener was for and what follows.
int CreateListenSocket(OS::ISelector* selector, uint16_t port, const std::string& interface,
                       const std::string& label, bool enable_ipv6, std::string* failure = nullptr);

// accept4 of one waiting connection as a non-blocking, close-on-exec
// socket; -1 when none could be taken (logged at debug level).
int AcceptSocket(int listen_fd, sockaddr* address, socklen_t* address_length);

// Closes the socket; label (may be null) names it in the log lines.
bool CloseSocket(int fd, const char* label = nullptr);

// Address text of an IPv4 or IPv6 socket address; an IPv4-mapped IPv6
// address gives the dotted IPv4 text. port (may be null) receives the port.
std::string GetPeerIp(const sockaddr* address, uint16_t* port = nullptr);
// The connected peer's address text; empty on failure.
std::string GetSocketPeerIp(int fd, uint16_t* port = nullptr);
// "ip:port" of an IPv4 socket's local end; empty on failure (IPv6 sockets
// included).
std::string GetSocketLocalAddress(int fd);
