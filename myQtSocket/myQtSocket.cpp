#include "myQtSocket/myQtSocket.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

[[noreturn]] void throwSystem() {
  throw new myQtSocketException(0, nullptr);
}

[[noreturn]] void throwCode(int code, const char* text) {
  throw new myQtSocketException(code, text);
}

void putU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Receives up to `length` bytes, stopping early when the peer has gone or a call fails; the
// count that arrived.
int receiveUpTo(SOCKET socket, char* buffer, int length) {
  int got = 0;
  while (got < length) {
    const int want = length - got < myQtSocket::kMaxReceive ? length - got : myQtSocket::kMaxReceive;
    const int n = recv(socket, buffer + got, want, 0);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

ULONG lookUpHost(const char* host) {
  ULONG address = inet_addr(host);
  // inet_addr answers the broadcast address and "not an address" alike.
  if (address == INADDR_NONE && std::strcmp(host, "255.255.255.255") != 0) {
    const hostent* entry = gethostbyname(host);
    if (entry && entry->h_addr_list && entry->h_addr_list[0])
      std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  }
  return address;
}

}  // namespace

myQtSocketException::myQtSocketException(int code, const char* text) : m_code(code), m_message{} {
  if (code == 0) {
    m_code = WSAGetLastError();
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(m_code),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), m_message, sizeof m_message, nullptr);
    if (n == 0) m_message[0] = '\0';
  } else {
    std::snprintf(m_message, sizeof m_message, "%s[%d]", text ? text : "", code);
  }
}

myQtSocket::myQtSocket(SOCKET handle) : m_socket(handle) {}

myQtSocket::myQtSocket(int port, const char* host) {
  m_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (m_socket == INVALID_SOCKET) throwSystem();
  if (host && *host)
    m_localAddr.sin_addr.s_addr = lookUpHost(host);
  else
    m_localAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  m_port = static_cast<uint32_t>(port);
  m_localAddr.sin_family = AF_INET;
  m_localAddr.sin_port = htons(static_cast<u_short>(m_port));
  m_mode = 1;
}

myQtSocket::~myQtSocket() {
  Close();
}

void myQtSocket::Close() {
  if (m_socket != INVALID_SOCKET) {
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
}

void myQtSocket::setIntOption(int name, int value) {
  if (setsockopt(m_socket, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) == SOCKET_ERROR)
    throwSystem();
}

int myQtSocket::getIntOption(int name) {
  int value = 0;
  int size = sizeof value;
  if (getsockopt(m_socket, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size) == SOCKET_ERROR) throwSystem();
  return value;
}

void myQtSocket::getLinger(linger* value) {
  int size = sizeof *value;
  if (getsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(value), &size) == SOCKET_ERROR) throwSystem();
}

void myQtSocket::SetDebug(int on) {
  setIntOption(SO_DEBUG, on);
}
void myQtSocket::SetReuseAddr(int on) {
  setIntOption(SO_REUSEADDR, on);
}
void myQtSocket::SetKeepAlive(int on) {
  setIntOption(SO_KEEPALIVE, on);
}
void myQtSocket::SetSendBuffer(int bytes) {
  setIntOption(SO_SNDBUF, bytes);
}
void myQtSocket::SetRecvBuffer(int bytes) {
  setIntOption(SO_RCVBUF, bytes);
}

void myQtSocket::SetLinger(int on) {
  linger value{};
  value.l_onoff = on != 0 ? 1 : 0;
  value.l_linger = 0;
  if (setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) == SOCKET_ERROR)
    throwSystem();
}

void myQtSocket::SetLingerTime(int seconds) {
  linger value{};
  value.l_onoff = seconds >= 1 ? 1 : 0;
  value.l_linger = seconds >= 1 ? static_cast<u_short>(seconds) : 0;
  if (setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) == SOCKET_ERROR)
    throwSystem();
}

int myQtSocket::GetDebug() {
  return getIntOption(SO_DEBUG);
}
int myQtSocket::GetReuseAddr() {
  return getIntOption(SO_REUSEADDR);
}
int myQtSocket::GetKeepAlive() {
  return getIntOption(SO_KEEPALIVE);
}
int myQtSocket::GetSendBuffer() {
  return getIntOption(SO_SNDBUF);
}
int myQtSocket::GetRecvBuffer() {
  return getIntOption(SO_RCVBUF);
}

int myQtSocket::GetLingerTime() {
  linger value{};
  getLinger(&value);
  return value.l_linger;
}

bool myQtSocket::IsLinger() {
  linger value{};
  getLinger(&value);
  return value.l_onoff != 0;
}

void myQtSocket::SetNonBlocking(int on) {
  if ((on != 0) == (m_mode != 0)) return;
  m_mode = on != 0 ? 1 : 0;
  u_long mode = static_cast<u_long>(m_mode);
  if (ioctlsocket(m_socket, FIONBIO, &mode) == SOCKET_ERROR) throwSystem();
}

int myQtSocket::Send(const char* buffer, int length, int flags) {
  return send(m_socket, buffer, length, flags);
}

int myQtSocket::Receive(char* buffer, int length, int flags) {
  return RecvAll(m_socket, buffer, length, flags);
}

int myQtSocket::RecvAll(SOCKET socket, char* buffer, int length, int flags) {
  int got = 0;
  while (got < length) {
    const int want = length - got < kMaxReceive ? length - got : kMaxReceive;
    const int n = recv(socket, buffer + got, want, flags);
    if (n <= 0) throwSystem();
    got += n;
  }
  return got;
}

const char* myQtSocket::GetLocalIp() {
  char name[64] = {};
  if (gethostname(name, sizeof name) == SOCKET_ERROR) return "";
  const hostent* entry = gethostbyname(name);
  if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return "";
  in_addr address;
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return inet_ntoa(address);
}

myQtTcpSocket::myQtTcpSocket(SOCKET handle) : myQtSocket(handle) {}

myQtTcpSocket::myQtTcpSocket(int port, const char* host) : myQtSocket(port, host) {}

myQtTcpSocket::~myQtTcpSocket() = default;

void myQtTcpSocket::Bind() {
  if (bind(m_socket, reinterpret_cast<const sockaddr*>(&m_localAddr), sizeof m_localAddr) == SOCKET_ERROR)
    throwSystem();
}

void myQtTcpSocket::Listen(int backlog) {
  if (listen(m_socket, backlog) == SOCKET_ERROR) throwSystem();
}

myQtTcpSocket* myQtTcpSocket::Accept() {
  sockaddr_in peer{};
  int size = sizeof peer;
  const SOCKET handle = accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &size);
  if (handle == INVALID_SOCKET) throwSystem();
  auto* accepted = new myQtTcpSocket(handle);
  accepted->m_accepted = 1;
  accepted->m_remoteAddr = peer;
  accepted->m_maxFrameLength = m_maxFrameLength;
  return accepted;
}

void myQtTcpSocket::Connect(const char* host, int port) {
  if (port != -1) m_port = static_cast<uint32_t>(port);
  const hostent* entry = host ? gethostbyname(host) : nullptr;
  if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) throwSystem();
  in_addr first;
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  const char* dotted = inet_ntoa(first);
  m_remoteAddr = sockaddr_in{};
  m_remoteAddr.sin_family = AF_INET;
  m_remoteAddr.sin_port = htons(static_cast<u_short>(m_port));
  m_remoteAddr.sin_addr.s_addr = inet_addr(dotted);
  DoConnect();
}

void myQtTcpSocket::DoConnect() {
  if (connect(m_socket, reinterpret_cast<const sockaddr*>(&m_remoteAddr), sizeof m_remoteAddr) == SOCKET_ERROR)
    throwSystem();
}

int myQtTcpSocket::sendHeader(uint32_t type, int32_t length) {
  unsigned char wire[sizeof(myQtFrameHeader)] = {};
  std::memcpy(wire, "HDR", 3);
  putU32(wire + 4, type);
  putU32(wire + 8, static_cast<uint32_t>(length));
  const int n = send(m_socket, reinterpret_cast<const char*>(wire), sizeof wire, 0);
  if (n == SOCKET_ERROR) throwSystem();
  if (n != static_cast<int>(sizeof wire)) throwCode(1, "send HDR fail");
  return n;
}

void myQtTcpSocket::expectEnd() {
  char answer[3] = {};
  if (receiveUpTo(m_socket, answer, sizeof answer) != 3 || std::memcmp(answer, "end", 3) != 0)
    throwCode(1, "send HDR fail");
}

int myQtTcpSocket::sendAll(const char* data, int length, const char* failText) {
  const int n = send(m_socket, data, length, 0);
  if (n == SOCKET_ERROR) throwSystem();
  if (n != length) throwCode(2, failText);
  return n;
}

void myQtTcpSocket::sendEnd() {
  if (send(m_socket, "end", 3, 0) == SOCKET_ERROR) throwSystem();
}

void myQtTcpSocket::recover() {
  // A server-side socket has no address to reconnect to: it retries on its connection.
  if (m_accepted) return;
  Close();
  m_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (m_socket == INVALID_SOCKET) throwSystem();
  // The new socket is blocking, whatever the old one was.
  m_mode = 1;
  DoConnect();
  Sleep(kReconnectWaitMs);
}

int myQtTcpSocket::SendCommand(uint32_t type, const char* data, int length, void* context, myQtFrameHandler handler) {
  int result = 0;
  for (int attempt = 1;; ++attempt) {
    try {
      result = sendHeader(type, length);
      expectEnd();
      if (length > 0) result = sendAll(data, length, "send DATA fail");
      if (handler) ReceiveFrame(context, handler);
      return result;
    } catch (myQtSocketException* e) {
      // The last attempt's failure is the caller's: a command that never got through must not
      // read as sent.
      if (attempt >= kAttempts) throw;
      delete e;
    }
    recover();
  }
}

int myQtTcpSocket::SendFile(const char* folderField, const char* data, int length, bool waitAck) {
  if (length <= 0) throwCode(2, "len>0");
  if (length > INT32_MAX - kFolderFieldSize) throwCode(2, "send DATA fail");
  int result = 0;
  for (int attempt = 1;; ++attempt) {
    try {
      result = sendHeader(kTypeFile | (waitAck ? kAckBit : 0), length + kFolderFieldSize);
      expectEnd();
      result = sendAll(folderField, kFolderFieldSize, "send FOLDER fail");
      result = sendAll(data, length, "send DATA fail");
      if (waitAck) expectEnd();
      return result;
    } catch (myQtSocketException* e) {
      if (attempt >= kAttempts) throw;
      delete e;
    }
    recover();
  }
}

int myQtTcpSocket::sendHeaderOnly(uint32_t type) {
  sendHeader(type, 0);
  expectEnd();
  return 0;
}

int myQtTcpSocket::SendType1001() {
  return sendHeaderOnly(kType1001);
}

int myQtTcpSocket::SendType9002() {
  return sendHeaderOnly(kType9002);
}

int myQtTcpSocket::ReceiveFrame(void* context, myQtFrameHandler handler) {
  unsigned char wire[sizeof(myQtFrameHeader)] = {};
  if (receiveUpTo(m_socket, reinterpret_cast<char*>(wire), sizeof wire) != static_cast<int>(sizeof wire))
    throwCode(1, "get HDR fail");
  myQtFrameHeader header{};
  std::memcpy(header.tag, wire, 3);
  header.reserved = wire[3];
  header.type = getU32(wire + 4);
  header.length = static_cast<int32_t>(getU32(wire + 8));
  header.reserved2 = getU32(wire + 12);
  header.payload = 0;
  if (std::memcmp(header.tag, "HDR", 3) != 0 || static_cast<int32_t>(header.type) <= 0) throwCode(1, "format HDR fail");

  const uint32_t frameType = header.type & 0xFFFFu;
  if (frameType == kType9002 || frameType == kType1001) {
    sendEnd();
    return frameType == kType9002 ? -1 : 0;
  }
  // The peer's length decides the allocation: refused before it is acknowledged.
  if (header.length > 0 && static_cast<uint32_t>(header.length) > m_maxFrameLength) throwCode(1, "format HDR fail");
  sendEnd();

  std::unique_ptr<char[]> payload;
  if (header.length > 0) {
    payload.reset(new (std::nothrow) char[static_cast<size_t>(header.length)]);
    if (!payload || receiveUpTo(m_socket, payload.get(), header.length) != header.length) throwCode(2, "get DATA fail");
  }
  const uint32_t fullType = header.type;
  header.type = frameType;
  header.payload = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(payload.get()));
  if (handler && handler(context, &header, this) != 0) throwCode(3, "do Process fail");
  header.type = fullType;
  if (header.type & kAckBit) sendEnd();
  return header.length;
}
