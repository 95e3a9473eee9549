#pragma once

// Socket types, option numbers and error numbers of the socket stack.
//
// Sockets are the operating system's descriptors. Error numbers are those of the Windows Sockets
// interface whatever the platform: the stack maps the native error (errno, resolver codes) to the
// number of the same condition, so that every message and every caller that tests an error number
// sees one numbering (see SocketErrorFromErrno in System/IdStackLinux.h).

#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quill {

// Address family of a socket, a stack operation or a client. A plain enumeration, so that the
// values read as Id_IPv4 and Id_IPv6.
enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };

// A socket handle; Id_INVALID_SOCKET (-1) means "no socket".
using TIdStackSocketHandle = int;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
inline constexpr int32_t Id_SOCKET_ERROR = -1;

// Socket types and protocols passed to CreateSocket.
inline constexpr int32_t Id_SOCK_STREAM = SOCK_STREAM;
inline constexpr int32_t Id_SOCK_DGRAM = SOCK_DGRAM;
inline constexpr int32_t Id_SOCK_RAW = SOCK_RAW;
inline constexpr int32_t Id_IPPROTO_IP = IPPROTO_IP;
inline constexpr int32_t Id_IPPROTO_TCP = IPPROTO_TCP;
inline constexpr int32_t Id_IPPROTO_UDP = IPPROTO_UDP;
inline constexpr int32_t Id_IPPROTO_ICMP = IPPROTO_ICMP;
inline constexpr int32_t Id_IPPROTO_IPV6 = IPPROTO_IPV6;
inline constexpr int32_t Id_IPPROTO_ICMPV6 = IPPROTO_ICMPV6;

// Address families of the two IP versions.
inline constexpr int32_t Id_PF_INET4 = AF_INET;
inline constexpr int32_t Id_PF_INET6 = AF_INET6;

// Option levels and options read and written with ReadSocketOption / WriteSocketOption.
inline constexpr int32_t Id_SOL_SOCKET = SOL_SOCKET;
inline constexpr int32_t Id_SOL_IP = IPPROTO_IP;
inline constexpr int32_t Id_SOL_IPv6 = IPPROTO_IPV6;
inline constexpr int32_t Id_SOL_TCP = IPPROTO_TCP;
inline constexpr int32_t Id_SO_REUSEADDR = SO_REUSEADDR;
inline constexpr int32_t Id_SO_KEEPALIVE = SO_KEEPALIVE;
inline constexpr int32_t Id_SO_BROADCAST = SO_BROADCAST;
inline constexpr int32_t Id_SO_LINGER = SO_LINGER;
inline constexpr int32_t Id_SO_RCVBUF = SO_RCVBUF;
inline constexpr int32_t Id_SO_SNDBUF = SO_SNDBUF;
inline constexpr int32_t Id_SO_ERROR = SO_ERROR;
inline constexpr int32_t Id_SO_TYPE = SO_TYPE;
inline constexpr int32_t Id_TCP_NODELAY = TCP_NODELAY;

// Multicast and packet-information options. The numbers are the platform's own.
inline constexpr int32_t Id_IP_MULTICAST_TTL = IP_MULTICAST_TTL;
inline constexpr int32_t Id_IP_MULTICAST_LOOP = IP_MULTICAST_LOOP;
inline constexpr int32_t Id_IP_ADD_MEMBERSHIP = IP_ADD_MEMBERSHIP;
inline constexpr int32_t Id_IP_DROP_MEMBERSHIP = IP_DROP_MEMBERSHIP;
inline constexpr int32_t Id_IPV6_MULTICAST_HOPS = IPV6_MULTICAST_HOPS;
inline constexpr int32_t Id_IPV6_MULTICAST_LOOP = IPV6_MULTICAST_LOOP;
inline constexpr int32_t Id_IPV6_ADD_MEMBERSHIP = IPV6_ADD_MEMBERSHIP;
inline constexpr int32_t Id_IPV6_DROP_MEMBERSHIP = IPV6_DROP_MEMBERSHIP;
inline constexpr int32_t Id_IP_PKTINFO = IP_PKTINFO;
inline constexpr int32_t Id_IPV6_RECVPKTINFO = IPV6_RECVPKTINFO;

// How ShutAndCloseSocket / RawShutdown stop a connection.
inline constexpr int32_t Id_SD_Recv = SHUT_RD;
inline constexpr int32_t Id_SD_Send = SHUT_WR;
inline constexpr int32_t Id_SD_Both = SHUT_RDWR;

// Error numbers (Windows Sockets numbering) that the stack and its callers test for.
inline constexpr int32_t Id_WSAEINTR = 10004;
inline constexpr int32_t Id_WSAEBADF = 10009;
inline constexpr int32_t Id_WSAEACCES = 10013;
inline constexpr int32_t Id_WSAEFAULT = 10014;
inline constexpr int32_t Id_WSAEINVAL = 10022;
inline constexpr int32_t Id_WSAEMFILE = 10024;
inline constexpr int32_t Id_WSAEWOULDBLOCK = 10035;
inline constexpr int32_t Id_WSAEINPROGRESS = 10036;
inline constexpr int32_t Id_WSAEALREADY = 10037;
inline constexpr int32_t Id_WSAENOTSOCK = 10038;
inline constexpr int32_t Id_WSAEDESTADDRREQ = 10039;
inline constexpr int32_t Id_WSAEMSGSIZE = 10040;
inline constexpr int32_t Id_WSAEPROTOTYPE = 10041;
inline constexpr int32_t Id_WSAENOPROTOOPT = 10042;
inline constexpr int32_t Id_WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t Id_WSAESOCKTNOSUPPORT = 10044;
inline constexpr int32_t Id_WSAEOPNOTSUPP = 10045;
inline constexpr int32_t Id_WSAEPFNOSUPPORT = 10046;
inline constexpr int32_t Id_WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t Id_WSAEADDRINUSE = 10048;
inline constexpr int32_t Id_WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t Id_WSAENETDOWN = 10050;
inline constexpr int32_t Id_WSAENETUNREACH = 10051;
inline constexpr int32_t Id_WSAENETRESET = 10052;
inline constexpr int32_t Id_WSAECONNABORTED = 10053;
inline constexpr int32_t Id_WSAECONNRESET = 10054;
inline constexpr int32_t Id_WSAENOBUFS = 10055;
inline constexpr int32_t Id_WSAEISCONN = 10056;
inline constexpr int32_t Id_WSAENOTCONN = 10057;
inline constexpr int32_t Id_WSAESHUTDOWN = 10058;
inline constexpr int32_t Id_WSAETOOMANYREFS = 10059;
inline constexpr int32_t Id_WSAETIMEDOUT = 10060;
inline constexpr int32_t Id_WSAECONNREFUSED = 10061;
inline constexpr int32_t Id_WSAELOOP = 10062;
inline constexpr int32_t Id_WSAENAMETOOLONG = 10063;
inline constexpr int32_t Id_WSAEHOSTDOWN = 10064;
inline constexpr int32_t Id_WSAEHOSTUNREACH = 10065;
inline constexpr int32_t Id_WSAENOTEMPTY = 10066;
inline constexpr int32_t Id_WSATYPE_NOT_FOUND = 10109;
inline constexpr int32_t Id_WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t Id_WSATRY_AGAIN = 11002;
inline constexpr int32_t Id_WSANO_RECOVERY = 11003;
inline constexpr int32_t Id_WSANO_DATA = 11004;
inline constexpr int32_t Id_WSA_NOT_ENOUGH_MEMORY = 8;

// Time-out of the readiness waits that means "no limit".
inline constexpr int32_t IdTimeoutInfinite = -2;

}  // namespace quill
