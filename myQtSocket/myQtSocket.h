// The flash-tool library's own TCP transport: a socket with its options, a client/server TCP
// socket, and a framed exchange (a 24-byte "HDR" header acknowledged with "end", then the
// payload and, on request, a second "end").
//
// Every failure is thrown as a heap-allocated myQtSocketException*; the catcher deletes it.
// Windows Sockets must have been started in the process (WSAStartup); these classes do not do
// it. A socket object is used by one thread at a time.
#pragma once

#ifdef _WIN32
// Before windows.h, which would otherwise bring the older winsock.h and clash with this one.
#include <winsock2.h>
#endif
#include "platform/win32.h"
#ifndef _WIN32
#include "platform/win/winsock.h"
#endif

#include <cstdint>

class myQtSocketException {
 public:
  // Code 0 takes the calling thread's last Windows Sockets error and its system text; any other
  // code keeps `text` as "<text>[<code>]".
  myQtSocketException(int code, const char* text);

  int GetCode() const { return m_code; }
  const char* GetText() const { return m_message; }

 private:
  int m_code;
  char m_message[260];
};

class myQtSocket {
 public:
  // Wraps an existing handle (nothing is created).
  explicit myQtSocket(SOCKET handle);
  // A new TCP socket for `port`; `host` (dotted address or name) gives the local address, none
  // or an empty text means any address.
  explicit myQtSocket(int port, const char* host = nullptr);
  virtual ~myQtSocket();
  myQtSocket(const myQtSocket&) = delete;
  myQtSocket& operator=(const myQtSocket&) = delete;

  void Close();

  void SetDebug(int on);
  void SetReuseAddr(int on);
  void SetKeepAlive(int on);
  void SetLinger(int on);
  void SetLingerTime(int seconds);
  void SetSendBuffer(int bytes);
  void SetRecvBuffer(int bytes);
  int GetDebug();
  int GetReuseAddr();
  int GetKeepAlive();
  int GetSendBuffer();
  int GetRecvBuffer();
  int GetLingerTime();
  bool IsLinger();

  // The mode recorded at construction for a port is 1 while the socket itself stays blocking,
  // as the frame exchange needs; the first switch makes record and socket agree.
  void SetNonBlocking(int on);
  int IsNonBlocking() const { return m_mode; }
  SOCKET GetSocket() const { return m_socket; }
  uint32_t GetPort() const { return m_port; }

  // One send call; its result unchanged.
  int Send(const char* buffer, int length, int flags = 0);
  // Exactly `length` bytes (see RecvAll).
  int Receive(char* buffer, int length, int flags = 0);
  // Receives until `length` bytes have arrived, at most kMaxReceive per call; a call that gets
  // nothing (peer gone, error) throws.
  static int RecvAll(SOCKET socket, char* buffer, int length, int flags = 0);
  // The local host's first IPv4 address as dotted text (the sockets library's per-thread
  // buffer), or an empty text when the name does not resolve.
  static const char* GetLocalIp();

  static constexpr int kMaxReceive = 8096;

 protected:
  int getIntOption(int name);
  void setIntOption(int name, int value);
  void getLinger(linger* value);

  uint32_t m_port = 0;
  SOCKET m_socket = INVALID_SOCKET;
  int32_t m_mode = 0;
  sockaddr_in m_localAddr{};
};

// The header of a frame as the handler sees it. On the wire: tag "HDR", a reserved byte, type,
// length, a reserved word and eight zero bytes, numbers little-endian.
struct myQtFrameHeader {
  char tag[3];
  uint8_t reserved;
  uint32_t type;  // bits 0-15 the frame type; kAckBit asks for a final "end"
  int32_t length;
  uint32_t reserved2;
  uint64_t payload;  // while the handler runs: the address of the received payload (or 0)

  const char* Payload() const { return reinterpret_cast<const char*>(static_cast<uintptr_t>(payload)); }
};
static_assert(sizeof(myQtFrameHeader) == 24, "frame header is 24 bytes on the wire");

class myQtTcpSocket;
// Processes one received frame; 0 for success.
typedef int (*myQtFrameHandler)(void* context, myQtFrameHeader* header, myQtTcpSocket* socket);

class myQtTcpSocket : public myQtSocket {
 public:
  static constexpr uint32_t kTypeFile = 0x3001;
  static constexpr uint32_t kType1001 = 0x1001;
  static constexpr uint32_t kType9002 = 0x9002;
  static constexpr uint32_t kAckBit = 0x10000;
  static constexpr int kFolderFieldSize = 260;
  static constexpr int kAttempts = 10;
  static constexpr DWORD kReconnectWaitMs = 200;
  static constexpr uint32_t kDefaultMaxFrameLength = 64u << 20;

  explicit myQtTcpSocket(SOCKET handle);
  explicit myQtTcpSocket(int port, const char* host = nullptr);
  ~myQtTcpSocket() override;

  void Bind();
  void Listen(int backlog);
  // The accepted connection (server side); the caller owns it.
  myQtTcpSocket* Accept();
  // Resolves `host` and connects to it; port -1 keeps the stored port.
  virtual void Connect(const char* host, int port);
  virtual void DoConnect();

  // One frame of `type` with `length` bytes of data; with a handler, the answer frame is received
  // through ReceiveFrame. Up to kAttempts attempts, a client socket reconnecting between them;
  // the last attempt's failure is thrown. Answers the result of the last send call.
  int SendCommand(uint32_t type, const char* data, int length, void* context, myQtFrameHandler handler);
  // One kTypeFile frame: the 260-byte folder field, then the data; with waitAck the receiver's
  // final "end" is awaited. Attempts as SendCommand.
  int SendFile(const char* folderField, const char* data, int length, bool waitAck);
  int SendType1001();
  int SendType9002();
  // Receives one frame: -1 for 9002h, 0 for 1001h, else the payload length after the handler has
  // processed it.
  int ReceiveFrame(void* context, myQtFrameHandler handler);

  bool IsAccepted() const { return m_accepted != 0; }
  // The largest payload ReceiveFrame takes; a longer announcement fails as a bad header before
  // anything is allocated or acknowledged.
  void SetMaxFrameLength(uint32_t bytes) { m_maxFrameLength = bytes; }
  uint32_t GetMaxFrameLength() const { return m_maxFrameLength; }

 private:
  int sendHeader(uint32_t type, int32_t length);
  void expectEnd();
  int sendAll(const char* data, int length, const char* failText);
  void sendEnd();
  void recover();
  int sendHeaderOnly(uint32_t type);

  uint32_t m_accepted = 0;
  sockaddr_in m_remoteAddr{};
  uint32_t m_maxFrameLength = kDefaultMaxFrameLength;
};
