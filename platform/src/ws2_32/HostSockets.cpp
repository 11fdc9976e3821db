// The host side of the Windows Sockets stand-in: the only unit of the layer that includes the
// C library's socket headers.
#include "HostSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// shutdown passes its argument to the host unconverted, so the build has to stop if the numbers
// ever differ.
static_assert(SHUT_RD == 0 && SHUT_WR == 1 && SHUT_RDWR == 2, "SD_ numbers");

namespace hostsock {

namespace {

struct ErrnoCode {
  int error;
  int wsa;
};

// The Windows Sockets codes of the host's errors (winerror.h numbers).
const ErrnoCode kErrnoCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},        {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},        {ENFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10035},     {EALREADY, 10037},      {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},       {ECONNABORTED, 10053},  {ECONNRESET, 10054},
    {EPIPE, 10054},           {ENOBUFS, 10055},         {ENOMEM, 10055},        {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

// Must be called straight after the failing call, before anything else can change errno.
// ECONNREFUSED, for example, becomes -10061.
int failure() {
  return -wsaErrorFromErrno(errno);
}

// Sets *name only when it returns true. Callers turn false into -10042, the negative of the code
// that ENOPROTOOPT maps to.
bool hostOption(Option option, int* name) {
  switch (option) {
    case Option::Debug:
      *name = SO_DEBUG;
      return true;
    case Option::ReuseAddr:
      *name = SO_REUSEADDR;
      return true;
    case Option::KeepAlive:
      *name = SO_KEEPALIVE;
      return true;
    case Option::SendBuffer:
      *name = SO_SNDBUF;
      return true;
    case Option::RecvBuffer:
      *name = SO_RCVBUF;
      return true;
    case Option::SendTimeout:
      *name = SO_SNDTIMEO;
      return true;
    case Option::RecvTimeout:
      *name = SO_RCVTIMEO;
      return true;
    case Option::Type:
      *name = SO_TYPE;
      return true;
  }
  return false;
}

// Address and port arrive in network byte order and are stored as they are; an htons here would
// swap the port a second time.
sockaddr_in inet(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = address;
  return a;
}

}  // namespace

// Gives the positive code, which failure then negates. On Linux EAGAIN has the same value as
// EWOULDBLOCK, so that row covers both.
int wsaErrorFromErrno(int error) {
  for (const auto& c : kErrnoCodes)
    if (c.error == error) return c.wsa;
  return 10022;  // WSAEINVAL for what Windows Sockets has no word for
}

int openStream(int type, int protocol) {
  // Windows sockets are not inherited by programs the process starts unless asked for.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  // Descriptor 0 is a valid result, so only negative values count as failure.
  return fd < 0 ? failure() : fd;
}

// The leading :: is essential here and in the wrappers below that share a name with a host call:
// without it the function would call itself.
int close(int fd) {
  return ::close(fd) < 0 ? failure() : 0;
}

int setIntOption(int fd, Option option, int value) {
  int name = 0;
  if (!hostOption(option, &name)) return -10042;
  if (option == Option::SendTimeout || option == Option::RecvTimeout) {
    // Windows gives the time-out in milliseconds as a DWORD; 0 waits for ever, as on the host.
    const auto ms = static_cast<uint32_t>(value);
    // 1500 ms becomes 1 s and 500000 µs. The detour through uint32_t matters for a DWORD above
    // 0x7FFFFFFF, which arrives as a negative int and would otherwise give a negative time.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) < 0 ? failure() : 0;
  }
  return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) < 0 ? failure() : 0;
}

// Reverses the conversion of setIntOption for the time-outs: 1 s and 500000 µs read back as 1500,
// and any part below a millisecond is dropped.
int getIntOption(int fd, Option option, int* value) {
  int name = 0;
  if (!hostOption(option, &name)) return -10042;
  if (option == Option::SendTimeout || option == Option::RecvTimeout) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, name, &tv, &size) < 0) return failure();
    *value = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
  }
  socklen_t size = sizeof *value;
  return ::getsockopt(fd, SOL_SOCKET, name, value, &size) < 0 ? failure() : 0;
}

// Switched on with 0 seconds, this makes closing a TCP connection reset it and discard unsent
// data.
int setLinger(int fd, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? failure() : 0;
}

int getLinger(int fd, bool* on, int* seconds) {
  linger l{};
  socklen_t size = sizeof l;
  if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &size) < 0) return failure();
  *on = l.l_onoff != 0;
  *seconds = l.l_linger;
  return 0;
}

// The current flags are read first so that only O_NONBLOCK changes and the other status flags
// survive.
int setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return failure();
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0 ? failure() : 0;
}

// The return value tells only success or failure; the number of bytes goes to *count.
int bytesReadable(int fd, int* count) {
  return ::ioctl(fd, FIONREAD, count) < 0 ? failure() : 0;
}

// Port 0 lets the host choose a free one, which localName can then report.
int bind(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in a = inet(address, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 ? failure() : 0;
}

int listen(int fd, int backlog) {
  return ::listen(fd, backlog) < 0 ? failure() : 0;
}

int accept(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
  if (client < 0) return failure();
  // A Windows socket returned by accept has the listening socket's properties, its
  // non-blocking mode among them; the host's does not inherit it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) setNonBlocking(client, true);
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return client;
}

// On a non-blocking socket the host answers EINPROGRESS while the connection is being set up. The
// table turns that into -10035, the would-block code Windows programs expect from connect.
int connect(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in a = inet(address, port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 ? failure() : 0;
}

int shutdown(int fd, int how) {
  return ::shutdown(fd, how) < 0 ? failure() : 0;
}

// The outputs are written only on success.
int localName(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) < 0) return failure();
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return 0;
}

// Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE and by
// default end the process; with it the caller gets EPIPE, mapped to -10054. The result may be less
// than length.
int send(int fd, const char* data, int length, int flags) {
  const ssize_t n = ::send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  return n < 0 ? failure() : static_cast<int>(n);
}

// For a stream, 0 means that the peer has closed its side in order, provided length was not 0.
int recv(int fd, char* data, int length, int flags) {
  const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), flags);
  return n < 0 ? failure() : static_cast<int>(n);
}

// The flags have to be translated one by one because the two sides do not number them all alike:
// 0x8 is MSG_WAITALL for Windows but another flag on Linux. Bits not listed here are dropped.
int hostFlags(int windowsFlags) {
  int flags = 0;
  if (windowsFlags & 0x1) flags |= MSG_OOB;
  if (windowsFlags & 0x2) flags |= MSG_PEEK;
  if (windowsFlags & 0x8) flags |= MSG_WAITALL;
  return flags;
}

bool parseAddress(const char* text, uint32_t* address) {
  in_addr a{};
  if (::inet_aton(text, &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

std::string formatAddress(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int resolve(const char* name, std::vector<uint32_t>* addresses, std::string* canonical) {
  addrinfo hints{};
  // Restricting the family to AF_INET is what makes the cast to sockaddr_in in the loop below
  // valid.
  hints.ai_family = AF_INET;
  // With the socket type left open, getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
  // getaddrinfo returns its own codes and not errno values, so they need this mapping; only
  // EAI_SYSTEM leaves the reason in errno.
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
        return -11001;  // WSAHOST_NOT_FOUND
#ifdef EAI_NODATA
      case EAI_NODATA:
        return -11004;  // WSANO_DATA
#endif
      case EAI_AGAIN:
        return -11002;  // WSATRY_AGAIN
      case EAI_MEMORY:
        return -10055;
      case EAI_SYSTEM:
        return failure();
      default:
        return -11003;  // WSANO_RECOVERY
    }
  }
  addresses->clear();
  *canonical = list->ai_canonname ? list->ai_canonname : name;
  for (const addrinfo* p = list; p; p = p->ai_next) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    bool seen = false;
    // Skips an address already taken while keeping the resolver's order, so the first entry stays
    // first.
    for (uint32_t known : *addresses) seen = seen || known == a->sin_addr.s_addr;
    if (!seen) addresses->push_back(a->sin_addr.s_addr);
  }
  ::freeaddrinfo(list);
  return addresses->empty() ? -11004 : 0;
}

int hostName(std::string* name) {
  // The buffer starts zeroed and its last byte is withheld from gethostname, which need not
  // terminate a name it cuts short.
  char text[256] = {};
  if (::gethostname(text, sizeof text - 1) < 0) return failure();
  *name = text;
  return 0;
}

}  // namespace hostsock
