// The Windows Sockets stand-in as strict as Windows: start-up required, only its own sockets
// known, the Windows option layouts, the WSAE codes of the host's errors and their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32.h"
#include "platform/win/winsock.h"

namespace {

class Started {
 public:
  Started() { ok_ = WSAStartup(0x0202, &data_) == 0; }
  ~Started() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }
  const WSADATA& data() const { return data_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

sockaddr_in loopback(u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

const sockaddr* asAddress(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

// A listening socket on 127.0.0.1 and its port.
SOCKET listening(u_short* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in a = loopback(0);
  EXPECT_EQ(bind(s, asAddress(a), sizeof a), 0);
  EXPECT_EQ(listen(s, 4), 0);
  sockaddr_in bound{};
  int size = sizeof bound;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  *port = ntohs(bound.sin_port);
  return s;
}

}  // namespace

TEST(Winsock, EveryCallNeedsStartUpFirst) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA data{};
  EXPECT_EQ(WSAStartup(0x0000, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), WSAEFAULT);
  {
    Started started;
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.data().wVersion, 0x0202);
    EXPECT_EQ(started.data().wHighVersion, 0x0202);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
  }
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
}

TEST(Winsock, OnlyItsOwnSocketsAreKnown) {
  Started started;
  ASSERT_TRUE(started.ok());
  // The process's standard output is no socket: it stays open.
  EXPECT_EQ(closesocket(1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(send(2, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(socket(23, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST(Winsock, OptionsTakeTheWindowsLayouts) {
  Started started;
  ASSERT_TRUE(started.ok());
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);

  linger l{};
  l.l_onoff = 1;
  l.l_linger = 7;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
  linger back{};
  int size = sizeof back;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 7);
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), 2), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  const DWORD on = 1;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on), 0);
  int value = 0;
  size = sizeof value;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &size), 0);
  EXPECT_EQ(value, 1);
  size = 2;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  const DWORD timeout = 1500;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout), 0);
  size = sizeof value;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&value), &size), 0);
  EXPECT_EQ(value, 1500);

  size = sizeof value;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &size), 0);
  EXPECT_EQ(value, SOCK_STREAM);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&value), &size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  closesocket(s);
}

TEST(Winsock, AddressesAndByteOrder) {
  Started started;
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(htonl(0x01020304u), 0x04030201u);
  EXPECT_EQ(ntohs(htons(80)), 80);
  struct Case {
    const char* text;
    ULONG address;
  };
  const Case cases[] = {
      {"127.0.0.1", htonl(0x7F000001u)},
      {"10.1.2.3", htonl(0x0A010203u)},
      {"255.255.255.255", INADDR_NONE},  // alike "not an address": callers must tell them apart
      {"", INADDR_NONE},
      {"localhost", INADDR_NONE},
      {"1.2.3.256", INADDR_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(inet_addr(c.text), c.address) << c.text;
  in_addr a{};
  a.s_addr = inet_addr("192.168.0.17");
  EXPECT_STREQ(inet_ntoa(a), "192.168.0.17");

  const hostent* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  ULONG first = 0;
  std::memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_EQ(first, inet_addr("127.0.0.1"));

  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSANO_DATA || error == WSATRY_AGAIN) << error;

  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(Winsock, ConnectionErrorsAreWsaCodesWithTheirTexts) {
  Started started;
  ASSERT_TRUE(started.ok());
  u_short port = 0;
  SOCKET l = listening(&port);
  closesocket(l);  // the port was just free: nobody listens there now

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port);
  EXPECT_EQ(connect(s, asAddress(a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
  char text[256] = {};
  EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WSAECONNREFUSED, 0,
                           text, sizeof text, nullptr),
            0u);
  EXPECT_STREQ(text, "No connection could be made because the target machine actively refused it.\r\n");
  EXPECT_EQ(connect(s, asAddress(a), 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);

  // The last error is the thread's own.
  int other = -1;
  std::thread([&] { other = WSAGetLastError(); }).join();
  EXPECT_EQ(other, 0);
}

TEST(Winsock, AcceptedSocketKeepsTheListenersNonBlockingMode) {
  Started started;
  ASSERT_TRUE(started.ok());
  u_short port = 0;
  SOCKET l = listening(&port);
  u_long on = 1;
  EXPECT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, asAddress(a), sizeof a), 0);
  SOCKET server = INVALID_SOCKET;
  sockaddr_in peer{};
  int size = sizeof peer;
  for (int i = 0; i < 2000 && server == INVALID_SOCKET; ++i) {
    server = accept(l, reinterpret_cast<sockaddr*>(&peer), &size);
    if (server == INVALID_SOCKET) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.1"));
  char byte = 0;
  EXPECT_EQ(recv(server, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  EXPECT_EQ(send(c, "ab", 2, 0), 2);
  EXPECT_EQ(shutdown(c, SD_SEND), 0);
  u_long ready = 0;
  for (int i = 0; i < 2000 && ready < 2; ++i) {
    ioctlsocket(server, FIONREAD, &ready);
    if (ready < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char two[2] = {};
  EXPECT_EQ(recv(server, two, 2, 0), 2);
  EXPECT_EQ(recv(server, two, 2, 0), 0);  // the peer's side is shut
  closesocket(server);
  closesocket(c);
  closesocket(l);
}
