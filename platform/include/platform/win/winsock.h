// Windows Sockets 2 as the flash-tool library calls them, with their 64-bit Windows meaning and
// layout. Not part of platform/win32.h: these names collide with the C library's socket calls
// (inet_addr differs only in its return type, send, recv and gethostname in their parameter
// types), so a unit that includes this header never includes <sys/socket.h>; the stand-in
// reaches the host's sockets from a unit of its own (platform/src/ws2_32/).
#pragma once

#include <sys/types.h>  // u_char, u_short, u_int, u_long

#include <cstdint>

#include "platform/win/basetypes.h"

// u_long comes from the host and is 64 bits wide here (32 on Windows): the structures and calls
// whose width matters use ULONG, the type the Windows headers give their address fields.
typedef uint64_t SOCKET;  // UINT_PTR

#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu

#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_TYPE 0x1008

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_WAITALL 0x8

#define FIONBIO static_cast<LONG>(0x8004667Eu)
#define FIONREAD static_cast<LONG>(0x4004667Fu)

#define SOMAXCONN 0x7fffffff

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// Windows Sockets error codes (winerror.h).
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};
#define s_addr S_un.S_addr
typedef struct in_addr IN_ADDR;

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
typedef struct sockaddr SOCKADDR;

struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
};
typedef struct sockaddr_in SOCKADDR_IN;

struct linger {
  u_short l_onoff;
  u_short l_linger;
};
typedef struct linger LINGER;

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
#define h_addr h_addr_list[0]
typedef struct hostent HOSTENT;

// The 64-bit layout: the two description fields follow the pointer-sized members.
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

static_assert(sizeof(in_addr) == 4, "in_addr layout");
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in layout");
static_assert(sizeof(linger) == 4, "linger layout");
static_assert(sizeof(hostent) == 32, "hostent layout");
static_assert(sizeof(WSADATA) == 408, "WSADATA layout");

// Process start-up: every other call fails with WSANOTINITIALISED until the process has called
// WSAStartup (as many WSACleanup calls as WSAStartup calls end it).
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
// The calling thread's last error; the same value as GetLastError.
int WSAGetLastError();
void WSASetLastError(int iError);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, LONG cmd, u_long* argp);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int shutdown(SOCKET s, int how);
// A send to a peer that has gone answers an error (never a signal).
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
ULONG inet_addr(const char* cp);
// The text is in a buffer of the calling thread, valid until its next call.
char* inet_ntoa(struct in_addr in);
// IPv4 addresses only; the record is the calling thread's, valid until its next call.
struct hostent* gethostbyname(const char* name);
int gethostname(char* name, int namelen);

u_short htons(u_short hostshort);
u_short ntohs(u_short netshort);
ULONG htonl(ULONG hostlong);
ULONG ntohl(ULONG netlong);
