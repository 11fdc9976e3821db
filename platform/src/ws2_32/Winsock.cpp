// Windows Sockets over the host's BSD sockets. A SOCKET is the host's descriptor, known only
// when this layer made it: a value it did not hand out answers WSAENOTSOCK instead of reaching
// one of the process's other descriptors.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "HostSockets.h"
#include "platform/win32.h"
#include "platform/win/winsock.h"

namespace {

// Guards both g_startups and g_sockets. It is held just for the table access and released before a
// host call, so a recv or accept that blocks on one thread does not hold up socket calls on
// another.
std::mutex g_mutex;
int g_startups = 0;
// The descriptors socket and accept have handed out and closesocket has not yet taken back;
// membership here is what lookup tests.
std::unordered_set<int> g_sockets;

// The result is the plain SOCKET_ERROR. Callers with another failure value write `fail(code),
// INVALID_SOCKET` or `fail(code), false`: the comma keeps the side effect and drops the number.
int fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// The host's answer as the call's result: an error code becomes SOCKET_ERROR and the thread's
// last error.
int answer(int result) {
  // Host calls report failure as a negated error code: -10035 sets the last error to 10035 and
  // returns SOCKET_ERROR, while zero and positive results, such as byte counts, pass unchanged.
  return result < 0 ? fail(-result) : result;
}

bool started() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_startups > 0;
}

// The descriptor of a socket this layer made; false (with the last error set) otherwise.
bool lookup(SOCKET s, int* fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Tested before the table, so without a startup even a good socket answers WSANOTINITIALISED
  // rather than WSAENOTSOCK.
  if (g_startups <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return false;
  }
  // The range test must come before the narrowing cast. With a 64-bit SOCKET, 0x100000005 would
  // otherwise shrink to 5 and pass for descriptor 5. INVALID_SOCKET fails here too.
  if (s > static_cast<SOCKET>(INT32_MAX) || !g_sockets.count(static_cast<int>(s))) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  *fd = static_cast<int>(s);
  return true;
}

void adopt(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sockets.insert(fd);
}

// Maps the options that carry a plain integer. SO_LINGER carries a struct, so both callers deal
// with it before coming here; SO_TYPE is mapped for getsockopt, and setsockopt turns it down
// itself.
bool intOption(int name, hostsock::Option* option) {
  switch (name) {
    case SO_DEBUG:
      *option = hostsock::Option::Debug;
      return true;
    case SO_REUSEADDR:
      *option = hostsock::Option::ReuseAddr;
      return true;
    case SO_KEEPALIVE:
      *option = hostsock::Option::KeepAlive;
      return true;
    case SO_SNDBUF:
      *option = hostsock::Option::SendBuffer;
      return true;
    case SO_RCVBUF:
      *option = hostsock::Option::RecvBuffer;
      return true;
    case SO_SNDTIMEO:
      *option = hostsock::Option::SendTimeout;
      return true;
    case SO_RCVTIMEO:
      *option = hostsock::Option::RecvTimeout;
      return true;
    case SO_TYPE:
      *option = hostsock::Option::Type;
      return true;
    default:
      return false;
  }
}

// An IPv4 address record of the caller: false (with the last error set) when it is too short or
// of another family.
bool inetAddress(const sockaddr* name, int namelen, uint32_t* address, uint16_t* port) {
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT), false;
  sockaddr_in a;
  // Copied rather than cast, since the caller's buffer need not be aligned for a sockaddr_in.
  // Address and port are handed on in the byte order they came in, without a swap.
  std::memcpy(&a, name, sizeof a);
  if (a.sin_family != AF_INET) return fail(WSAEAFNOSUPPORT), false;
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return true;
}

// Does nothing without a buffer, which lets accept pass on its optional address unchecked. Address
// and port must already be in the order the caller expects.
void storeAddress(sockaddr* name, int* namelen, uint32_t address, uint16_t port) {
  if (!name || !namelen) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = address;
  // Copies no more than the caller's length, a negative one counting as zero, yet reports the full
  // record size afterwards.
  std::memcpy(name, &a, std::min<size_t>(sizeof a, static_cast<size_t>(std::max(*namelen, 0))));
  *namelen = sizeof a;
}

// The shift works on a promoted int, so the cast is needed to drop the bits above 16: 0x1234
// becomes 0x3412.
uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}
// Reverses all four bytes, so 0x11223344 becomes 0x44332211; applying it twice gives the value
// back.
uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// The per-thread record gethostbyname answers with, and the texts it points into.
struct HostRecord {
  // Its pointers lead into the members below, so it is good only while those stay unchanged, and
  // it must not be copied to outlive them.
  hostent entry{};
  std::string name;
  std::vector<uint32_t> addresses;
  std::vector<char*> addressList;
  char* noAliases[1] = {nullptr};
};
// One record per thread: a result stays readable until the same thread's next successful
// gethostbyname, whatever other threads resolve.
thread_local HostRecord t_host;
thread_local char t_ntoa[16];

}  // namespace

// The major version sits in the low byte and the minor in the high one. Errors are the return
// value itself; the thread's last error is not touched.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  const int major = wVersionRequested & 0xff;
  const int minor = (wVersionRequested >> 8) & 0xff;
  if (!lpWSAData) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = 0x0202;
  // Grants what was asked for up to 2.2: 0x0101 stays 0x0101, while version 3.0 (0x0003) is
  // brought down to 0x0202.
  lpWSAData->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? 0x0202 : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  // The record is already filled in here, but the startup is not counted, so a refused caller owes
  // no WSACleanup.
  if (major < 1) return WSAVERNOTSUPPORTED;
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_startups;
  return 0;
}

// Startups nest. Calls go on working until there have been as many cleanups as successful
// startups; one cleanup too many fails and leaves the count at zero.
int WSACleanup() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_startups <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  --g_startups;
  return 0;
}

// Shares the slot of GetLastError, so any later call on the thread that sets the last error
// replaces the socket error. Read it right after the failure.
int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

void WSASetLastError(int iError) {
  SetLastError(static_cast<DWORD>(iError));
}

SOCKET socket(int af, int type, int protocol) {
  if (!started()) return fail(WSANOTINITIALISED), INVALID_SOCKET;
  if (af != AF_INET) return fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
  const int fd = hostsock::openStream(type, protocol);
  if (fd < 0) return fail(-fd), INVALID_SOCKET;
  // Until it is adopted the descriptor is unknown to lookup, and every other call would answer
  // WSAENOTSOCK for it.
  adopt(fd);
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  {
    // Forgotten before the host closes it, so that a descriptor number the host hands out again
    // at once is never taken for this socket.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sockets.erase(fd);
  }
  return answer(hostsock::close(fd));
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (level != SOL_SOCKET) return fail(WSAENOPROTOOPT);
  // Taken out before intOption because its value is a linger struct and not an int.
  if (optname == SO_LINGER) {
    if (!optval || optlen < static_cast<int>(sizeof(linger))) return fail(WSAEFAULT);
    linger l;
    std::memcpy(&l, optval, sizeof l);
    return answer(hostsock::setLinger(fd, l.l_onoff != 0, l.l_linger));
  }
  hostsock::Option option;
  // The type is fixed when the socket is made, so SO_TYPE can be read but not set.
  if (!intOption(optname, &option) || optname == SO_TYPE) return fail(WSAENOPROTOOPT);
  if (!optval) return fail(WSAEFAULT);
  // BOOL options may be given in one byte, as Windows accepts; the rest need a DWORD.
  int value = 0;
  // With four bytes or more the first four are the value. A single byte of 1 for SO_KEEPALIVE
  // gives 1, but the same length for SO_RCVBUF answers WSAEFAULT.
  if (optlen >= static_cast<int>(sizeof(int)))
    std::memcpy(&value, optval, sizeof value);
  else if (optlen >= 1 && (optname == SO_DEBUG || optname == SO_REUSEADDR || optname == SO_KEEPALIVE))
    value = static_cast<unsigned char>(optval[0]);
  else
    return fail(WSAEFAULT);
  return answer(hostsock::setIntOption(fd, option, value));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (level != SOL_SOCKET) return fail(WSAENOPROTOOPT);
  if (!optval || !optlen) return fail(WSAEFAULT);
  if (optname == SO_LINGER) {
    if (*optlen < static_cast<int>(sizeof(linger))) return fail(WSAEFAULT);
    bool on = false;
    int seconds = 0;
    const int rc = hostsock::getLinger(fd, &on, &seconds);
    if (rc < 0) return fail(-rc);
    linger l;
    l.l_onoff = on ? 1 : 0;
    // l_linger has 16 bits: 70000 seconds is reported as 65535 instead of wrapping to 4464.
    l.l_linger = static_cast<u_short>(std::clamp(seconds, 0, 0xffff));
    std::memcpy(optval, &l, sizeof l);
    *optlen = sizeof l;
    return 0;
  }
  hostsock::Option option;
  if (!intOption(optname, &option)) return fail(WSAENOPROTOOPT);
  // Reading needs a full int for BOOL options too, unlike setsockopt, which takes them in one
  // byte.
  if (*optlen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
  int value = 0;
  const int rc = hostsock::getIntOption(fd, option, &value);
  if (rc < 0) return fail(-rc);
  // Translates the host's number for the type: 1 means a stream, and anything else is reported as
  // a datagram socket.
  if (optname == SO_TYPE) value = value == 1 ? SOCK_STREAM : SOCK_DGRAM;
  std::memcpy(optval, &value, sizeof value);
  *optlen = sizeof value;
  return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, u_long* argp) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (!argp) return fail(WSAEFAULT);
  // Any nonzero argument switches to non-blocking, zero back to blocking.
  if (cmd == FIONBIO) return answer(hostsock::setNonBlocking(fd, *argp != 0));
  if (cmd == FIONREAD) {
    int count = 0;
    const int rc = hostsock::bytesReadable(fd, &count);
    if (rc < 0) return fail(-rc);
    *argp = static_cast<u_long>(count);
    return 0;
  }
  return fail(WSAEINVAL);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  int fd = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  // The socket is checked first, so a bad socket with a bad address reports the socket's error.
  if (!lookup(s, &fd) || !inetAddress(name, namelen, &address, &port)) return SOCKET_ERROR;
  return answer(hostsock::bind(fd, address, port));
}

int listen(SOCKET s, int backlog) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  // Keeps the backlog within 0 to 4096: a request for INT32_MAX becomes 4096, a negative one 0.
  return answer(hostsock::listen(fd, std::clamp(backlog, 0, 4096)));
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  int fd = -1;
  if (!lookup(s, &fd)) return INVALID_SOCKET;
  // Checked before the host accepts: afterwards, a bad buffer would cost the caller a connection
  // already taken from the queue.
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) return fail(WSAEFAULT), INVALID_SOCKET;
  uint32_t address = 0;
  uint16_t port = 0;
  const int client = hostsock::accept(fd, &address, &port);
  if (client < 0) return fail(-client), INVALID_SOCKET;
  // The new connection needs its own entry; it does not inherit the listener's.
  adopt(client);
  storeAddress(addr, addrlen, address, port);
  return static_cast<SOCKET>(client);
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  int fd = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  if (!lookup(s, &fd) || !inetAddress(name, namelen, &address, &port)) return SOCKET_ERROR;
  return answer(hostsock::connect(fd, address, port));
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  uint32_t address = 0;
  uint16_t port = 0;
  const int rc = hostsock::localName(fd, &address, &port);
  if (rc < 0) return fail(-rc);
  storeAddress(name, namelen, address, port);
  return 0;
}

int shutdown(SOCKET s, int how) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
  return answer(hostsock::shutdown(fd, how));
}

int send(SOCKET s, const char* buf, int len, int flags) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  // A null buffer is allowed with a length of zero, since nothing is then read from it.
  if (len < 0 || (!buf && len > 0)) return fail(WSAEFAULT);
  return answer(hostsock::send(fd, buf, len, hostsock::hostFlags(flags)));
}

int recv(SOCKET s, char* buf, int len, int flags) {
  int fd = -1;
  if (!lookup(s, &fd)) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return fail(WSAEFAULT);
  return answer(hostsock::recv(fd, buf, len, hostsock::hostFlags(flags)));
}

ULONG inet_addr(const char* cp) {
  uint32_t address = 0;
  if (!cp || !hostsock::parseAddress(cp, &address)) return INADDR_NONE;
  return address;
}

char* inet_ntoa(in_addr in) {
  const std::string text = hostsock::formatAddress(in.S_un.S_addr);
  // Overwrites the thread's previous text, so two calls in one printf would show the same address
  // twice.
  std::snprintf(t_ntoa, sizeof t_ntoa, "%s", text.c_str());
  return t_ntoa;
}

hostent* gethostbyname(const char* name) {
  if (!started()) return fail(WSANOTINITIALISED), nullptr;
  // Declared outside the branch because name may point into it until resolve has run.
  std::string local;
  if (!name) {
    const int rc = hostsock::hostName(&local);
    if (rc < 0) return fail(-rc), nullptr;
    name = local.c_str();
  }
  if (std::strlen(name) > 255) return fail(WSAEFAULT), nullptr;
  HostRecord& r = t_host;
  // Resolved into locals first, so a failed lookup leaves the thread's previous record intact.
  std::vector<uint32_t> addresses;
  std::string canonical;
  const int rc = hostsock::resolve(name, &addresses, &canonical);
  if (rc < 0) return fail(-rc), nullptr;
  r.name = canonical;
  r.addresses = addresses;
  r.addressList.clear();
  // Must follow the assignment above, which may move the vector's storage. Two addresses give
  // three entries, the last one null.
  for (auto& a : r.addresses) r.addressList.push_back(reinterpret_cast<char*>(&a));
  r.addressList.push_back(nullptr);
  r.entry.h_name = &r.name[0];
  r.entry.h_aliases = r.noAliases;
  r.entry.h_addrtype = AF_INET;
  r.entry.h_length = 4;
  r.entry.h_addr_list = r.addressList.data();
  return &r.entry;
}

int gethostname(char* name, int namelen) {
  if (!started()) return fail(WSANOTINITIALISED);
  if (!name || namelen <= 0) return fail(WSAEFAULT);
  std::string local;
  const int rc = hostsock::hostName(&local);
  if (rc < 0) return fail(-rc);
  // The closing zero has to fit as well: a name of 8 characters needs a namelen of 9. A name that
  // is too long is refused, not cut.
  if (static_cast<int>(local.size()) + 1 > namelen) return fail(WSAEFAULT);
  std::memcpy(name, local.c_str(), local.size() + 1);
  return 0;
}

// Swaps unconditionally, which is right for a little-endian host: port 80, 0x0050, becomes 0x5000.
// The way back is the same swap.
u_short htons(u_short hostshort) {
  return swap16(hostshort);
}
u_short ntohs(u_short netshort) {
  return swap16(netshort);
}
ULONG htonl(ULONG hostlong) {
  return swap32(hostlong);
}
ULONG ntohl(ULONG netlong) {
  return swap32(netlong);
}
